// A classic netCDF file streamed as its values are read.
#include "netcdf/ClassicWriter.h"

#include "Serve.h"
#include "SlabSource.h"
#include "netcdf/ClassicHeader.h"

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <type_traits>

namespace zezavu_server {
namespace netcdf {

using namespace zezavu;

namespace {

// The list tags of a classic header.
constexpr uint32_t kDimensionTag = 0x0A, kVariableTag = 0x0B, kAttributeTag = 0x0C;
// The most bytes a variable may take among others in versions 1 and 2.
constexpr uint64_t kVlenMax1 = (uint64_t(1) << 31) - 4, kVlenMax2 = (uint64_t(1) << 32) - 4;
// Values go out through a buffer of this many bytes.
constexpr size_t kBuffer = size_t(256) << 10;

// Rounds up to a multiple of 4 by adding 3 and clearing the low two bits: 5 gives 8, 8 stays 8, 0
// stays 0. Both the header's padding and each variable's slot use it.
uint64_t round4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

// Writes x into the first sizeof(U) bytes at to, with its bytes in reverse order. Floats are
// copied into an unsigned integer of the same width, so their raw bytes are reversed and no value
// is converted.
template <class U>
void store(U x, char* to) {
    // A single byte has no order to reverse, so it is copied as it is.
    if constexpr (sizeof(U) == 1) {
        memcpy(to, &x, 1);
    }
    else {
        using Bits = std::conditional_t<sizeof(U) == 2, uint16_t, std::conditional_t<sizeof(U) == 4, uint32_t, uint64_t>>;
        Bits b;
        memcpy(&b, &x, sizeof b);
        // The branches match the three widths Bits can have, so each type of 2, 4 or 8 bytes has a
        // swap of its own width.
        if constexpr (sizeof(U) == 2) b = __builtin_bswap16(b);
        else if constexpr (sizeof(U) == 4) b = __builtin_bswap32(b);
        else b = __builtin_bswap64(b);
        memcpy(to, &b, sizeof b);
    }
}

// Whether the number x of type T is one that type U holds.
template <class U, class T>
bool fits(T x) {
    // For a floating x, the test is x >= lowest and x < max + 1. Values that truncate into range
    // pass: for int8_t, 127.9 fits and 128.0 does not. Every comparison with a NaN is false, so a
    // NaN never fits.
    if constexpr (std::is_floating_point_v<T>) {
        const long double lo = static_cast<long double>(std::numeric_limits<U>::lowest());
        const long double hi = static_cast<long double>(std::numeric_limits<U>::max()) + 1;
        return static_cast<long double>(x) >= lo && static_cast<long double>(x) < hi;  // false for NaN
    }
    else if constexpr (std::is_signed_v<T>) {
        // A negative x fits only a signed U at or above its lowest value: int16_t -200 does not
        // fit int8_t (lowest -128), and -1 never fits an unsigned type.
        if (x < 0) return std::is_signed_v<U> && static_cast<intmax_t>(x) >= static_cast<intmax_t>(std::numeric_limits<U>::lowest());
        return static_cast<uintmax_t>(x) <= static_cast<uintmax_t>(std::numeric_limits<U>::max());
    }
    else {
        // An unsigned x can only go past the top of U, so only the maximum is compared.
        return static_cast<uintmax_t>(x) <= static_cast<uintmax_t>(std::numeric_limits<U>::max());
    }
}

// A number as the file's type holds it. One an integer type cannot hold (a
// NaN, or past its range: a Float64 said to hold 64-bit integers, an Int16
// said to hold signed bytes) ends the file, as the library's writer
// refuses it: a file with a made-up number in it would be worse than none.
template <class U, class T>
U cast(T x) {
    // Only integral targets of a different type are checked. Converting to float or double, or to
    // the type the value already has, passes through static_cast unchecked.
    if constexpr (std::is_integral_v<U> && !std::is_same_v<U, T>) {
        if (!fits<U>(x))
            throw Error(unknown_error, std::string("Could not write the netCDF file (writing values): ") +
                                           nc_strerror(NC_ERANGE));
    }
    return static_cast<U>(x);
}

// Converts n values of T, one by one, and stores each at its own offset: value i goes to out + i *
// sizeof(U).
template <class T, class U>
void convert(const T* in, size_t n, char* out) {
    for (size_t i = 0; i < n; ++i) store<U>(cast<U>(in[i]), out + i * sizeof(U));
}

template <class T>
void convert_from(const T* in, size_t n, int to, char* out) {
    switch (to) {
    case NC_BYTE: convert<T, int8_t>(in, n, out); break;
    // A char and an unsigned byte both go out as one unsigned byte each, so they share a
    // conversion.
    case NC_CHAR:
    case NC_UBYTE: convert<T, uint8_t>(in, n, out); break;
    case NC_SHORT: convert<T, int16_t>(in, n, out); break;
    case NC_USHORT: convert<T, uint16_t>(in, n, out); break;
    case NC_INT: convert<T, int32_t>(in, n, out); break;
    case NC_UINT: convert<T, uint32_t>(in, n, out); break;
    case NC_FLOAT: convert<T, float>(in, n, out); break;
    case NC_DOUBLE: convert<T, double>(in, n, out); break;
    case NC_INT64: convert<T, int64_t>(in, n, out); break;
    case NC_UINT64: convert<T, uint64_t>(in, n, out); break;
    default: throw InternalErr(__FILE__, __LINE__, "A classic file has no such type.");
    }
}

// n values of the source's type t at in, as big-endian values of the
// file's type to at out.
void convert_piece(Type t, const void* in, size_t n, int to, char* out) {
    // The source's byte type is read as unsigned (uint8_t), so a byte of 200 becomes NC_SHORT 200
    // and does not fit NC_BYTE, which then ends the file through cast.
    switch (t) {
    case vorn_byte_c: convert_from(static_cast<const uint8_t*>(in), n, to, out); break;
    case vorn_int16_c: convert_from(static_cast<const int16_t*>(in), n, to, out); break;
    case vorn_uint16_c: convert_from(static_cast<const uint16_t*>(in), n, to, out); break;
    case vorn_int32_c: convert_from(static_cast<const int32_t*>(in), n, to, out); break;
    case vorn_uint32_c: convert_from(static_cast<const uint32_t*>(in), n, to, out); break;
    case vorn_float32_c: convert_from(static_cast<const float*>(in), n, to, out); break;
    case vorn_float64_c: convert_from(static_cast<const double*>(in), n, to, out); break;
    default: throw InternalErr(__FILE__, __LINE__, "Values of this type have no classic form.");
    }
}

// n values of the file's type as the library hands them, big-endian.
void native_to_big_endian(int type, const char* in, size_t n, char* out) {
    // Attribute values come from nc_get_att in the host's order. Converting a type to itself does
    // no range check and only reverses bytes, and one-byte types are copied as they are.
    switch (type) {
    case NC_BYTE: convert<int8_t, int8_t>(reinterpret_cast<const int8_t*>(in), n, out); break;
    case NC_CHAR:
    case NC_UBYTE: memcpy(out, in, n); break;
    case NC_SHORT: convert<int16_t, int16_t>(reinterpret_cast<const int16_t*>(in), n, out); break;
    case NC_USHORT: convert<uint16_t, uint16_t>(reinterpret_cast<const uint16_t*>(in), n, out); break;
    case NC_INT: convert<int32_t, int32_t>(reinterpret_cast<const int32_t*>(in), n, out); break;
    case NC_UINT: convert<uint32_t, uint32_t>(reinterpret_cast<const uint32_t*>(in), n, out); break;
    case NC_FLOAT: convert<float, float>(reinterpret_cast<const float*>(in), n, out); break;
    case NC_DOUBLE: convert<double, double>(reinterpret_cast<const double*>(in), n, out); break;
    case NC_INT64: convert<int64_t, int64_t>(reinterpret_cast<const int64_t*>(in), n, out); break;
    case NC_UINT64: convert<uint64_t, uint64_t>(reinterpret_cast<const uint64_t*>(in), n, out); break;
    default: throw InternalErr(__FILE__, __LINE__, "A classic file has no such type.");
    }
}

// These are the five integer types, NC_UBYTE through NC_UINT64, that the header says only version
// 5 has. Any one of them forces version 5.
bool wide_type(int type) { return type >= NC_UBYTE && type <= NC_UINT64; }

// The header's numbers: counts of 8 bytes in version 5, of 4 in the others.
class HeaderText {
public:
    // Only version 5 writes counts in 8 bytes. The text starts empty, and header() puts the magic
    // number in first, so a size here is also an offset in the file.
    explicit HeaderText(int version) : d_wide(version == 5) {}
    void u32(uint32_t x) {
        char b[4];
        store(x, b);
        d_text.append(b, 4);
    }
    void u64(uint64_t x) {
        char b[8];
        store(x, b);
        d_text.append(b, 8);
    }
    // In versions 1 and 2 the count is cut to 32 bits. classic_version keeps numrecs below
    // UINT32_MAX for those versions, so the all-ones count that means streaming is never written
    // for a real count.
    void count(uint64_t x) { d_wide ? u64(x) : u32(static_cast<uint32_t>(x)); }
    // Zero-fills up to the next multiple of 4 of the whole text. Because the text begins at offset
    // 0 of the file, this aligns each item in the file.
    void pad() { d_text.append(round4(d_text.size()) - d_text.size(), '\0'); }
    // A name is its length as a count, then its bytes, then zeros up to 4-byte alignment: "lat"
    // takes 4 + 3 + 1 bytes in version 1.
    void name(const std::string& s) {
        count(s.size());
        d_text += s;
        pad();
    }
    std::string& text() { return d_text; }

private:
    bool d_wide;
    std::string d_text;
};

// Bytes written through a buffer, counted.
class Out {
public:
    // Out has no destructor that flushes, so bytes still in the buffer when it goes away are never
    // written. Each user calls flush() at the end.
    explicit Out(std::ostream& out) : d_out(out), d_buf(new char[kBuffer]) {}
    // Room for n bytes (n <= kBuffer), to be filled and then taken by took(n).
    char* room(size_t n) {
        // When the buffer lacks n bytes of room, what it holds goes out first. A request larger
        // than kBuffer would run past the buffer, so every caller cuts its writes to chunks of at
        // most kBuffer.
        if (d_used + n > kBuffer) flush();
        return d_buf.get() + d_used;
    }
    void took(size_t n) {
        d_used += n;
        d_count += n;
    }
    // Zeros go out in chunks of at most kBuffer bytes, which keeps each room() request within the
    // buffer.
    void zeros(size_t n) {
        while (n > 0) {
            const size_t k = std::min(n, kBuffer);
            memset(room(k), 0, k);
            took(k);
            n -= k;
        }
    }
    void flush() {
        if (d_used) d_out.write(d_buf.get(), static_cast<std::streamsize>(d_used));
        d_used = 0;
    }
    uint64_t count() const { return d_count; }

private:
    std::ostream& d_out;
    std::unique_ptr<char[]> d_buf;
    size_t d_used = 0;
    uint64_t d_count = 0;
};

// The values of a piece, as the file's type to holds them (strings as
// chars, each strlen long), onto out.
void put_piece(Out& out, const Piece& p, int to, size_t strlen) {
    // Every string takes exactly strlen chars. A longer one is cut and a shorter one is filled
    // with NUL: with strlen 5, "ab" gives a, b, 0, 0, 0 and "abcdefg" gives abcde.
    if (p.strings) {
        if (to != NC_CHAR) throw InternalErr(__FILE__, __LINE__, "Strings in a classic file are chars.");
        for (const std::string& s : *p.strings) {
            for (size_t done = 0; done < strlen;) {
                const size_t k = std::min(strlen - done, kBuffer);
                char* at = out.room(k);
                // This is the part of this chunk the string still covers. It is 0 once done has
                // passed the string's end, and then the whole chunk is NUL.
                const size_t from = done < s.size() ? std::min(s.size() - done, k) : 0;
                if (from) memcpy(at, s.data() + done, from);
                memset(at + from, 0, k - from);
                out.took(k);
                done += k;
            }
        }
        return;
    }
    const size_t width = classic_type_size(to);
    // This is the width of one source value: 1 byte, 2 for the 16-bit types, 8 for float64, and 4
    // for the rest (int32, uint32, float32).
    const size_t in_width = p.type == vorn_byte_c ? 1 : p.type == vorn_int16_c || p.type == vorn_uint16_c ? 2
                          : p.type == vorn_float64_c ? 8 : 4;
    // At most this many values are converted at a time, so that room(k * width) never asks for
    // more than kBuffer. For NC_DOUBLE that is 262144 / 8 = 32768 values.
    const size_t block = kBuffer / width;
    for (size_t i = 0; i < p.n; i += block) {
        const size_t k = std::min(block, p.n - i);
        convert_piece(p.type, static_cast<const char*>(p.numbers) + i * in_width, k, to, out.room(k * width));
        out.took(k * width);
    }
}

}  // namespace

// Picks the lowest version that holds the file. Wide types need 5. So does numrecs of UINT32_MAX
// or more, since a 4-byte count of all ones reads as streaming. Otherwise version 1 and then 2 are
// tried, and 5 is the fallback.
int classic_version(const ClassicSizes& s) {
    if (s.wide_types) return 5;
    if (s.numrecs >= UINT32_MAX) return 5;
    for (int version : {1, 2}) {
        const uint64_t limit = version == 1 ? kVlenMax1 : kVlenMax2;
        bool fits = true;
        // Only the last fixed variable, when there are no record variables, and the last record
        // variable may pass the limit. With fixed sizes {3e9, 10}, version 1 fails and version 2,
        // whose limit is 4294967292, holds it.
        for (size_t i = 0; i < s.fixed.size(); ++i)
            if (s.fixed[i] > limit && !(s.records.empty() && i + 1 == s.fixed.size())) fits = false;
        for (size_t i = 0; i < s.records.size(); ++i)
            if (s.records[i] > limit && i + 1 != s.records.size()) fits = false;
        // Version 1 stores begin in 32 bits, so each variable must start at or below INT32_MAX.
        // The offsets are summed the same way lay_out places variables: fixed ones first, then the
        // record variables within the first record.
        if (fits && version == 1) {
            // Every variable's offset in 31 bits.
            uint64_t at = s.header;
            for (uint64_t b : s.fixed) {
                if (at > uint64_t(INT32_MAX)) fits = false;
                at += round4(b);
            }
            for (uint64_t b : s.records) {
                if (at > uint64_t(INT32_MAX)) fits = false;
                at += round4(b);
            }
        }
        if (fits) return version;
    }
    return 5;
}

ClassicFile::ClassicFile(int ncid, std::vector<Job> jobs, int version) : d_jobs(std::move(jobs)) {
    int ndims = 0, nvars = 0, ngatts = 0;
    // The unlimited dimension's id goes straight into d_unlimited, and it stays -1 when there is
    // none.
    nc("reading its definitions", [&] { return nc_inq(ncid, &ndims, &nvars, &ngatts, &d_unlimited); });
    char name[NC_MAX_NAME + 1];
    for (int i = 0; i < ndims; ++i) {
        size_t length = 0;
        nc("reading its definitions", [&] { return nc_inq_dim(ncid, i, name, &length); });
        // The unlimited dimension is stored with length 0, as the classic header requires; its
        // length is numrecs.
        d_dims.emplace_back(name, i == d_unlimited ? 0 : length);
    }
    auto attributes = [&](int varid, int n, std::vector<Att>& into) {
        for (int k = 0; k < n; ++k) {
            Att a;
            nc_type type;
            nc("reading its definitions", [&] { return nc_inq_attname(ncid, varid, k, name); });
            a.name = name;
            nc("reading its definitions", [&] { return nc_inq_att(ncid, varid, name, &type, &a.count); });
            a.type = type;
            // The buffer is count times the value size, so nc_get_att has room for every value.
            // For a count of 0 no call is made, because &a.values[0] would index an empty string.
            a.values.assign(a.count * classic_type_size(type), '\0');
            if (!a.values.empty()) nc("reading its definitions", [&] { return nc_get_att(ncid, varid, name, &a.values[0]); });
            into.push_back(std::move(a));
        }
    };
    attributes(NC_GLOBAL, ngatts, d_global);
    bool wide = false;
    for (int i = 0; i < nvars; ++i) {
        Var v;
        nc_type type;
        int rank = 0, natts = 0, dimids[NC_MAX_VAR_DIMS];
        nc("reading its definitions", [&] { return nc_inq_var(ncid, i, name, &type, &rank, dimids, &natts); });
        v.name = name;
        v.type = type;
        v.dims.assign(dimids, dimids + rank);
        attributes(i, natts, v.atts);
        // A variable is a record variable only when its outermost dimension is the unlimited one.
        v.record = rank > 0 && dimids[0] == d_unlimited;
        v.values = 1;
        // values multiplies the lengths of the non-record dimensions, so a record variable counts
        // one record: dims (time, 10, 20) give 200. A scalar keeps 1.
        for (int d = v.record ? 1 : 0; d < rank; ++d) v.values *= d_dims[static_cast<size_t>(dimids[d])].second;
        v.bytes = v.values * classic_type_size(type);
        // When several jobs name this varid, the last one found is used.
        for (const Job& j : d_jobs)
            if (j.varid == i) v.job = &j;
        if (!v.job) throw InternalErr(__FILE__, __LINE__, "A variable of the file has no values to write.");
        if (v.record) {
            // The records the values hold: a column's length or an array's outer size.
            const uint64_t n = v.job->column ? std::max(v.job->column->numbers.size(), v.job->column->strings.size())
                             : v.job->array ? static_cast<uint64_t>(std::max(0, v.job->array->dimension_size(v.job->array->dim_begin(), true)))
                                            : 0;
            // numrecs is the most records any record variable holds. Shorter variables are filled
            // with zeros in write_records.
            d_numrecs = std::max(d_numrecs, n);
        }
        wide = wide || wide_type(type);
        d_vars.push_back(std::move(v));
    }
    ClassicSizes sizes;
    sizes.wide_types = wide;
    // The header's size depends only on the version and the definitions, not on the begin offsets
    // it holds, so version 1's header can be measured before anything is laid out.
    sizes.header = header(1).size();
    sizes.numrecs = d_numrecs;
    for (const Var& v : d_vars) (v.record ? sizes.records : sizes.fixed).push_back(v.bytes);
    const int needed = classic_version(sizes);
    // A requested version of 0 means choose. A requested version lower than needed is refused, and
    // a higher one is used as asked.
    if (version != 0 && needed > version)
        throw Error(malformed_expression,
                    wide ? "A netCDF-3 file holds no unsigned or 64-bit integers; ask for format=cdf5 or format=nc4."
                         : "This selection is larger than a netCDF-3 64-bit offset file holds; ask for format=nc4 or "
                           "format=cdf5, or for a smaller part.");
    d_version = version != 0 ? version : needed;
    // Offsets depend on the header's size for the chosen version, and the header holds those
    // offsets. So the layout comes first and the header is built again afterwards with them.
    lay_out(header(d_version).size());
    d_header = header(d_version);
}

// Fixed variables follow the header by id, each in a slot padded to 4 bytes. With a 100-byte
// header, a 6-byte fixed variable starts at 100 and the next at 108.
void ClassicFile::lay_out(uint64_t header_bytes) {
    uint64_t at = header_bytes;
    for (Var& v : d_vars)
        if (!v.record) {
            v.begin = at;
            at += round4(v.bytes);
        }
    size_t records = 0;
    for (Var& v : d_vars)
        if (v.record) {
            // Record variables start where the fixed variables end, each at its offset within a
            // record. With sizes 2 and 8, they start at 108 and 112, and a record is 4 + 8 = 12
            // bytes.
            v.begin = at + d_record_size;
            d_record_size += round4(v.bytes);
            ++records;
        }
    // A lone record variable's records lie one after another, unpadded.
    if (records == 1)
        for (const Var& v : d_vars)
            if (v.record) d_record_size = v.bytes;
    // Continuing the example, 3 records give a file of 108 + 3 * 12 = 144 bytes. A lone 2-byte
    // record variable would give 108 + 3 * 2 = 114.
    d_size = at + d_numrecs * d_record_size;
}

std::string ClassicFile::header(int version) const {
    HeaderText h(version);
    // The magic number is "CDF" followed by the version as a raw byte: 1, 2 or 5.
    h.text() = std::string("CDF") + static_cast<char>(version);
    h.count(d_numrecs);
    // An empty list is written as a zero tag and a zero count, each in its version's width.
    if (d_dims.empty()) {
        h.u32(0);
        h.count(0);
    }
    else {
        h.u32(kDimensionTag);
        h.count(d_dims.size());
        for (const auto& d : d_dims) {
            h.name(d.first);
            h.count(d.second);
        }
    }
    auto attributes = [&](const std::vector<Att>& atts) {
        if (atts.empty()) {
            h.u32(0);
            h.count(0);
            return;
        }
        h.u32(kAttributeTag);
        h.count(atts.size());
        for (const Att& a : atts) {
            h.name(a.name);
            h.u32(static_cast<uint32_t>(a.type));
            h.count(a.count);
            std::string be(a.values.size(), '\0');
            // The values are converted to big-endian in a copy of the same length, and then padded
            // to 4 bytes like a name.
            native_to_big_endian(a.type, a.values.data(), a.count, &be[0]);
            h.text() += be;
            h.pad();
        }
    };
    attributes(d_global);
    if (d_vars.empty()) {
        h.u32(0);
        h.count(0);
    }
    else {
        h.u32(kVariableTag);
        h.count(d_vars.size());
        for (const Var& v : d_vars) {
            h.name(v.name);
            h.count(v.dims.size());
            for (int d : v.dims) h.count(static_cast<uint64_t>(d));
            attributes(v.atts);
            h.u32(static_cast<uint32_t>(v.type));
            // A size past 32 bits is written as all ones; readers recompute it.
            const uint64_t vsize = round4(v.bytes);
            h.count(version != 5 && vsize > UINT32_MAX ? UINT32_MAX : vsize);
            // Only version 1 stores begin in 32 bits. classic_version keeps each offset at or
            // below INT32_MAX when it picks that version.
            if (version == 1)
                h.u32(static_cast<uint32_t>(v.begin));
            else
                h.u64(v.begin);
        }
    }
    return std::move(h.text());
}

void ClassicFile::write_header(std::ostream& out) const {
    // The header was built whole in the constructor, so writing it is one copy.
    out.write(d_header.data(), static_cast<std::streamsize>(d_header.size()));
}

void ClassicFile::write_values(std::ostream& out, const std::string& dataset, const Limits& limits) const {
    // Fixed variables are written in id order and the records after them, which is the order
    // lay_out gave their offsets. Without records, nothing follows.
    for (const Var& v : d_vars)
        if (!v.record) write_variable(out, v, dataset, limits);
    if (d_numrecs > 0) write_records(out, dataset, limits);
}

void ClassicFile::write_variable(std::ostream& out, const Var& v, const std::string& dataset, const Limits& limits) const {
    Out o(out);
    // A classic source's values of the same type are the bytes the file
    // stores: straight from it into the response, unconverted.
    SlabSource* stored = v.job->array ? dynamic_cast<SlabSource*>(v.job->array) : nullptr;
    // write_stored writes to out directly, which keeps the order because o has nothing buffered
    // yet. On success only the padding to the 4-byte slot goes through o.
    if (stored && stored->write_stored(out, v.type)) {
        o.zeros(static_cast<size_t>(round4(v.bytes) - v.bytes));
        o.flush();
        limits.check_deadline();
        return;
    }
    read_pieces(*v.job, dataset, limits, [&](const Piece& p) { put_piece(o, p, v.type, v.job->strlen); });
    // Values that differ in size from the variable's shape would shift every later offset in the
    // header, so any mismatch ends the file.
    if (o.count() != v.bytes)
        throw InternalErr(__FILE__, __LINE__, "The values of " + v.name + " came to " + std::to_string(o.count()) +
                                                  " bytes, not the " + std::to_string(v.bytes) + " its shape takes.");
    o.zeros(static_cast<size_t>(round4(v.bytes) - v.bytes));
    o.flush();
}

// Records interleave the record variables, so each one's values are read
// first; they are a sequence's columns, held whole already.
void ClassicFile::write_records(std::ostream& out, const std::string& dataset, const Limits& limits) const {
    // Every record variable's values are held whole in memory as encoded bytes before the first
    // record goes out.
    std::vector<std::pair<const Var*, std::string>> encoded;
    for (const Var& v : d_vars) {
        if (!v.record) continue;
        std::ostringstream bytes;
        {
            Out o(bytes);
            read_pieces(*v.job, dataset, limits, [&](const Piece& p) { put_piece(o, p, v.type, v.job->strlen); });
            o.flush();
        }
        encoded.emplace_back(&v, bytes.str());
    }
    const bool lone = encoded.size() == 1;
    Out o(out);
    for (uint64_t r = 0; r < d_numrecs; ++r) {
        for (const auto& e : encoded) {
            // In record r, a variable's values are its bytes from r * b. A variable that has fewer
            // records than numrecs gets zeros for the ones it lacks.
            const uint64_t b = e.first->bytes, at = r * b;
            const size_t have = at < e.second.size() ? static_cast<size_t>(std::min<uint64_t>(b, e.second.size() - at)) : 0;
            for (size_t done = 0; done < have;) {
                const size_t k = std::min(have - done, kBuffer);
                memcpy(o.room(k), e.second.data() + at + done, k);
                o.took(k);
                done += k;
            }
            // This fills the missing part of the record and, unless there is a lone variable, pads
            // to 4 bytes. With b = 4 and 8 bytes encoded, record 2 has have = 0 and is written as
            // 4 zeros.
            o.zeros(static_cast<size_t>(b - have + (lone ? 0 : round4(b) - b)));
        }
    }
    // The last partial buffer is written here, since Out never flushes on its own.
    o.flush();
}

}  // namespace netcdf
}  // namespace zezavu_server
