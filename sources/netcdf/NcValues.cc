// Reading a netCDF variable's values: the hyperslab a constraint selects,
// through the netCDF library, or for a classic file's variables outside
// the records straight from the file into the response.
#include "netcdf/NcValues.h"

#include "netcdf_lock.h"
#include "SlabSource.h"
#include "StreamOut.h"
#include "internal/xdr_codec.h"

#include <netcdf_filter.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace zezavu_server {
namespace netcdf {

using namespace zezavu;

namespace {

Error read_error(const NcVar& v, int status) {
    return Error(cannot_read_file, v.file->name + ": cannot read '" + v.path + "': " + nc_strerror(status));
}

// Throws when a classic file no longer holds the values just read from
// the hyperslab (start, count, stride) of v: netCDF reads what lies past a
// file's end as zeros, and a file cut while a response reads it must end
// that response, not fill it with zeros.
void check_still_stored(const NcVar& v, size_t dims, const size_t* start, const size_t* count,
                        const ptrdiff_t* stride) {
    const NcFile& f = *v.file;
    if (f.fd < 0 || v.grp != f.ncid || v.varid < 0 || static_cast<size_t>(v.varid) >= f.layout.size()) return;
    const ClassicVar& cv = f.layout[static_cast<size_t>(v.varid)];
    uint64_t end = cv.begin + cv.bytes;
    if (cv.record && dims > 0 && count[0] > 0)
        end = cv.begin + (start[0] + (count[0] - 1) * static_cast<uint64_t>(stride[0])) * f.recsize + cv.bytes;
    struct stat st;
    if (fstat(f.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < end)
        throw Error(cannot_read_file,
                    f.name + ": cannot read '" + v.path + "': the file is shorter than its header says");
}

// The longest innermost stride read as whole rows (below): in a classic
// file, and in a netCDF-4 variable read straight from its chunks, where a
// strided selection costs HDF5 about a microsecond a value and a run of
// the file costs a nanosecond.
constexpr ptrdiff_t kMaxRowStride = 8;
constexpr ptrdiff_t kMaxDirectRowStride = 64;
// The most values of one row read at once, so that a long row of a large
// stride does not need a buffer of the whole row.
constexpr size_t kRowPiece = size_t(1) << 20;

// Reads the hyperslab (start, count, stride) of dims dimensions into out
// through get(start, count, stride, out), which returns a netCDF status.
// In classic-format files the library reads a strided selection one value
// at a time, and HDF5 one hyperslab element at a time; reading each row of
// the innermost dimension whole (in pieces of a bounded length) and
// keeping every stride-th value is many times faster when that stride is
// small.
template <class T, class Get>
int get_slab(const NcVar& v, size_t dims, Get get, const size_t* start, const size_t* count, const ptrdiff_t* stride,
             T* out) {
    bool strided = false;
    for (size_t d = 0; d < dims; ++d) strided = strided || stride[d] > 1;
    if (!strided) return get(start, count, stride, out);
    const size_t last = dims - 1;
    const ptrdiff_t limit = v.file->classic ? kMaxRowStride : v.direct ? kMaxDirectRowStride : 0;
    if (stride[last] > limit) return get(start, count, stride, out);
    const size_t step = static_cast<size_t>(stride[last]);
    const size_t piece = std::max<size_t>(1, kRowPiece / step);
    std::vector<size_t> s(start, start + dims), c(dims, 1);
    const std::vector<ptrdiff_t> ones(dims, 1);
    std::vector<T> row(step > 1 ? (std::min(piece, count[last]) - 1) * step + 1 : 0);
    std::vector<size_t> pos(last, 0);
    for (;;) {
        for (size_t d = 0; d < last; ++d) s[d] = start[d] + pos[d] * static_cast<size_t>(stride[d]);
        for (size_t k0 = 0; k0 < count[last]; k0 += piece) {
            const size_t n = std::min(piece, count[last] - k0);
            s[last] = start[last] + k0 * step;
            c[last] = (n - 1) * step + 1;
            const int status = get(s.data(), c.data(), ones.data(), step > 1 ? row.data() : out);
            if (status != NC_NOERR) return status;
            if (step > 1)
                for (size_t k = 0; k < n; ++k) out[k] = row[k * step];
            out += n;
        }
        size_t d = last;
        while (d > 0 && ++pos[d - 1] == count[d - 1]) pos[--d] = 0;
        if (d == 0) return NC_NOERR;
    }
}

// 64-bit integers as Float64, refusing any value that a Float64 cannot hold
// exactly.
template <class T, class Get>
int get_wide_integers(const NcVar& v, size_t dims, Get get, const size_t* start, const size_t* count,
                      const ptrdiff_t* stride, double* out, size_t n) {
    std::vector<T> raw(n);
    const int status = get_slab(v, dims, get, start, count, stride, raw.data());
    for (size_t i = 0; status == NC_NOERR && i < n; ++i) {
        const double x = static_cast<double>(raw[i]);
        // 2^63 and 2^64 themselves are out of range of the integer types.
        const double limit = std::is_signed<T>::value ? 9223372036854775808.0 : 18446744073709551616.0;
        if (x >= limit || static_cast<T>(x) != raw[i])
            throw Error(cannot_read_file, v.file->name + ": '" + v.path + "' holds the 64-bit integer " +
                                              std::to_string(raw[i]) + ", which a Float64 cannot hold exactly.");
        out[i] = x;
    }
    return status;
}

// The n values of an enumeration, read in the base type (v.type) they are
// stored as and put into out as NEV2's type t, which holds every value of it.
template <class Get>
int get_enumeration(const NcVar& v, size_t dims, Type t, Get get, const size_t* start, const size_t* count,
                    const ptrdiff_t* stride, void* out, size_t n) {
    auto copy = [&](auto zero) {
        using T = decltype(zero);
        std::vector<T> raw(n);
        const int status = get_slab(v, dims, get, start, count, stride, raw.data());
        if (status != NC_NOERR) return status;
        auto put = [&](auto* to) {
            for (size_t i = 0; i < n; ++i) to[i] = static_cast<std::remove_pointer_t<decltype(to)>>(raw[i]);
        };
        switch (t) {
            case vorn_byte_c: put(static_cast<unsigned char*>(out)); break;
            case vorn_int16_c: put(static_cast<short*>(out)); break;
            case vorn_uint16_c: put(static_cast<unsigned short*>(out)); break;
            case vorn_int32_c: put(static_cast<int*>(out)); break;
            case vorn_uint32_c: put(static_cast<unsigned int*>(out)); break;
            case vorn_float64_c:
                for (size_t i = 0; i < n; ++i) {
                    const double x = static_cast<double>(raw[i]);
                    if (std::fabs(x) >= 9223372036854775808.0 || static_cast<T>(x) != raw[i])
                        throw Error(cannot_read_file, v.file->name + ": '" + v.path + "' holds the 64-bit integer " +
                                                          std::to_string(raw[i]) + ", which a Float64 cannot hold exactly.");
                    static_cast<double*>(out)[i] = x;
                }
                break;
            default: throw InternalErr(__FILE__, __LINE__, "No enumeration reading for the type " + type_name(t) + ".");
        }
        return status;
    };
    switch (v.type) {
        case NC_BYTE: return copy(static_cast<signed char>(0));
        case NC_UBYTE: return copy(static_cast<unsigned char>(0));
        case NC_SHORT: return copy(static_cast<short>(0));
        case NC_USHORT: return copy(static_cast<unsigned short>(0));
        case NC_INT: return copy(0);
        case NC_UINT: return copy(0u);
        case NC_INT64: return copy(0LL);
        case NC_UINT64: return copy(0ULL);
        default: throw InternalErr(__FILE__, __LINE__, "An enumeration over no integer type.");
    }
}

// Reads the n values of the hyperslab (start, count, stride) of v, which has
// dims dimensions, as NEV2's type t into out. The netCDF library converts
// between the file's type and the memory type; every pairing used here
// keeps every value.
void get_values(const NcVar& v, size_t dims, Type t, const size_t* start, const size_t* count,
                const ptrdiff_t* stride, void* out, size_t n) {
    if (n == 0) return;
    NetcdfLock lock;
    const int g = v.grp, id = v.varid;
    // The reader of the library for the memory type T.
    auto reader = [g, id](auto fn) {
        return [g, id, fn](const size_t* s, const size_t* c, const ptrdiff_t* st, auto* o) {
            return fn(g, id, s, c, st, o);
        };
    };
    int status = NC_NOERR;
    if (v.enumeration) {
        status = get_enumeration(v, dims, t, reader(nc_get_vars), start, count, stride, out, n);
        if (status != NC_NOERR) throw read_error(v, status);
        return;
    }
    switch (t) {
        case vorn_byte_c:
            status = get_slab(v, dims, reader(nc_get_vars_uchar), start, count, stride, static_cast<unsigned char*>(out));
            break;
        case vorn_int16_c:
            status = get_slab(v, dims, reader(nc_get_vars_short), start, count, stride, static_cast<short*>(out));
            break;
        case vorn_uint16_c:
            status =
                get_slab(v, dims, reader(nc_get_vars_ushort), start, count, stride, static_cast<unsigned short*>(out));
            break;
        case vorn_int32_c:
            status = get_slab(v, dims, reader(nc_get_vars_int), start, count, stride, static_cast<int*>(out));
            break;
        case vorn_uint32_c:
            status = get_slab(v, dims, reader(nc_get_vars_uint), start, count, stride, static_cast<unsigned int*>(out));
            break;
        case vorn_float32_c:
            status = get_slab(v, dims, reader(nc_get_vars_float), start, count, stride, static_cast<float*>(out));
            break;
        case vorn_float64_c:
            if (v.type == NC_INT64)
                status = get_wide_integers<long long>(v, dims, reader(nc_get_vars_longlong), start, count, stride,
                                                      static_cast<double*>(out), n);
            else if (v.type == NC_UINT64)
                status = get_wide_integers<unsigned long long>(v, dims, reader(nc_get_vars_ulonglong), start, count,
                                                               stride, static_cast<double*>(out), n);
            else
                status = get_slab(v, dims, reader(nc_get_vars_double), start, count, stride, static_cast<double*>(out));
            break;
        default: throw InternalErr(__FILE__, __LINE__, "No netCDF reading for the type " + type_name(t) + ".");
    }
    if (status != NC_NOERR) throw read_error(v, status);
    check_still_stored(v, dims, start, count, stride);
}

// How a char variable holds its strings: its dimensions, and the
// characters of each string (its last dimension's length; 1 for a 0-d
// variable). Called with the netCDF lock held.
struct TextShape {
    int ndims = 0;
    size_t width = 1;
};

TextShape text_shape(const NcVar& v) {
    TextShape t;
    int dimids[NC_MAX_VAR_DIMS];
    int status = nc_inq_var(v.grp, v.varid, nullptr, nullptr, &t.ndims, dimids, nullptr);
    if (status == NC_NOERR && t.ndims > 0) status = nc_inq_dimlen(v.grp, dimids[t.ndims - 1], &t.width);
    if (status != NC_NOERR) throw read_error(v, status);
    return t;
}

// The strings netCDF hands out, freed by it when they go.
struct NcStrings {
    std::vector<char*> p;
    explicit NcStrings(size_t n) : p(n, nullptr) {}
    NcStrings(const NcStrings&) = delete;
    NcStrings& operator=(const NcStrings&) = delete;
    ~NcStrings() { nc_free_string(p.size(), p.data()); }
};

// Reads strings: those of an NC_STRING variable, or those of a char
// variable, whose last dimension (not in start, count and stride) holds the
// characters of each string. Trailing NULs end a char string.
std::vector<std::string> get_strings(const NcVar& v, std::vector<size_t> start, std::vector<size_t> count,
                                     std::vector<ptrdiff_t> stride, size_t n) {
    std::vector<std::string> out;
    if (n == 0) return out;
    out.reserve(n);
    NetcdfLock lock;
    if (v.type == NC_STRING) {
        NcStrings raw(n);
        const int status = nc_get_vars_string(v.grp, v.varid, start.data(), count.data(), stride.data(), raw.p.data());
        if (status != NC_NOERR) throw read_error(v, status);
        for (char* s : raw.p) out.emplace_back(s ? s : "");
        return out;
    }
    const TextShape shape = text_shape(v);
    const size_t width = shape.width;
    if (shape.ndims > 0) {
        start.push_back(0);
        count.push_back(width);
        stride.push_back(1);
    }
    // A char variable whose strings have no room (a last dimension of
    // length 0) holds empty strings.
    if (width == 0) return std::vector<std::string>(n);
    std::vector<char> raw(n * width);
    const int status = nc_get_vars_text(v.grp, v.varid, start.data(), count.data(), stride.data(), raw.data());
    if (status != NC_NOERR) throw read_error(v, status);
    check_still_stored(v, start.size(), start.data(), count.data(), stride.data());
    for (size_t i = 0; i < n; ++i) {
        const char* s = raw.data() + i * width;
        out.emplace_back(s, strnlen(s, width));
    }
    return out;
}

// The most strings of v read at a time: those of kChunkChars characters
// for a char variable, kChunkStrings for an NC_STRING variable, whose
// lengths are not known before they are read. Each becomes a std::string
// of its own, which takes more than its characters.
size_t strings_per_piece(const NcVar& v) {
    constexpr size_t kChunkChars = size_t(1) << 18, kChunkStrings = size_t(1) << 14;
    if (v.type == NC_STRING) return kChunkStrings;
    NetcdfLock lock;
    return std::max<size_t>(1, kChunkChars / std::max<size_t>(1, text_shape(v).width));
}

// The XDR form of n values of type t, in place: big-endian, and 16-bit
// integers widened to the 4 bytes they take on the wire (into wide).
// Returns the encoded bytes. The marshallers' own bulk conversion does the
// work (vector byte shuffles where the processor has them): a plain loop
// of byte swaps cost a third of serving a hyperslab from the page cache.
char* encode_xdr(Type t, char* values, size_t n, std::vector<uint32_t>& wide) {
    const internal::xdr_elem e = internal::xdr_elem_of(t);
    if (e == internal::xdr_elem::int16 || e == internal::xdr_elem::uint16) {
        wide.resize(n);
        internal::xdr_encode(e, values, internal::xdr_mem_size(e), n, reinterpret_cast<char*>(wide.data()));
        return reinterpret_cast<char*>(wide.data());
    }
    internal::xdr_encode(e, values, internal::xdr_mem_size(e), n, values);
    return values;
}

size_t wire_size(Type t) { return t == vorn_float64_c ? 8 : 4; }

// Values read and sent in pieces of at most this many elements.
constexpr size_t kChunkElements = size_t(1) << 20;

// A hyperslab (start, count, stride) cut into pieces of at most limit
// elements, in the order of its values: the last dimensions whole as long
// as they fit a piece, the one before them in runs that fit, those before
// it one index at a time.
class Pieces {
public:
    Pieces(const std::vector<size_t>& start, const std::vector<size_t>& count, const std::vector<ptrdiff_t>& stride,
           size_t limit)
        : d_start(start), d_count(count), d_stride(stride) {
        const size_t dims = count.size();
        d_whole = dims;
        while (d_whole > 0 && d_inner * count[d_whole - 1] <= limit) d_inner *= count[--d_whole];
        d_split = d_whole > 0 ? d_whole - 1 : 0;
        d_run = d_whole > 0 ? std::max<size_t>(1, limit / d_inner) : 1;
        d_split_count = d_whole > 0 ? count[d_split] : 1;
    }

    // The most elements a piece holds.
    size_t largest() const { return std::min(d_run, d_split_count) * d_inner; }

    // Calls each(s, c, n) for each piece in turn: its start and count, of
    // as many dimensions as the hyperslab (its stride is the hyperslab's),
    // and its element count.
    template <class Each>
    void each(Each each) const {
        std::vector<size_t> pos(d_split, 0);  // the outer dimensions' current index among count[d]
        std::vector<size_t> s(d_start), c(d_count);
        for (;;) {
            for (size_t d = 0; d < d_split; ++d) {
                s[d] = d_start[d] + pos[d] * static_cast<size_t>(d_stride[d]);
                c[d] = 1;
            }
            for (size_t k = 0; k < d_split_count; k += d_run) {
                size_t got = d_inner;
                if (d_whole > 0) {
                    s[d_split] = d_start[d_split] + k * static_cast<size_t>(d_stride[d_split]);
                    c[d_split] = std::min(d_run, d_split_count - k);
                    got = c[d_split] * d_inner;
                }
                each(s, c, got);
            }
            size_t d = d_split;
            while (d > 0 && ++pos[d - 1] == d_count[d - 1]) pos[--d] = 0;
            if (d == 0) break;
        }
    }

private:
    const std::vector<size_t>& d_start;
    const std::vector<size_t>& d_count;
    const std::vector<ptrdiff_t>& d_stride;
    size_t d_whole = 0, d_split = 0, d_run = 1, d_split_count = 1, d_inner = 1;
};

class NcArray : public Array, public SlabSource {
public:
    NcArray(const std::string& n, BaseType* proto, NcVar v) : Array(n, proto), d_var(std::move(v)) {}
    BaseType* ptr_duplicate() override { return new NcArray(*this); }

    bool reads_outer() override {
        const Type t = var()->type();
        return t != vorn_str_c && t != vorn_url_c && dimensions() > 0;
    }
    void read_outer(size_t first, size_t rows, void* out) override {
        std::vector<size_t> start, count;
        std::vector<ptrdiff_t> stride;
        const size_t n = slab(start, count, stride);
        if (n == 0 || rows == 0) return;
        start[0] += first * static_cast<size_t>(stride[0]);
        const size_t inner = n / count[0];
        count[0] = rows;
        get_values(d_var, start.size(), var()->type(), start.data(), count.data(), stride.data(), out, rows * inner);
    }

    bool write_stored(std::ostream& out, int type) override {
        if (read_p() || type != d_var.type) return false;
        std::vector<size_t> start, count;
        std::vector<ptrdiff_t> stride;
        if (slab(start, count, stride) == 0) return false;
        return send_stored(out, start, count, stride, false);
    }

    bool read(const std::string&) override {
        std::vector<size_t> start, count;
        std::vector<ptrdiff_t> stride;
        const size_t n = slab(start, count, stride);
        const Type t = var()->type();
        if (n == 0 && length() > 0) {
            // No values, yet the declarations count a dimension of size 0 as
            // 1: the array carries that many placeholders, which a reader of
            // the declarations never shows: it sees the dimension of size 0.
            if (t == vorn_str_c) {
                std::vector<std::string> none(static_cast<size_t>(length()));
                set_value(none, length());
            }
            else
                std::memset(value_storage(), 0, static_cast<size_t>(length()) * var()->width());
        }
        else if (t == vorn_str_c) {
            std::vector<std::string> values = get_strings(d_var, start, count, stride, n);
            set_value(values, static_cast<int>(n));
        }
        else {
            // Straight into the array's own storage: no copy.
            get_values(d_var, start.size(), t, start.data(), count.data(), stride.data(), value_storage(), n);
        }
        set_read_p(true);
        return true;
    }

    // Values not yet read go from the file to the marshaller a piece at a
    // time, so that a large selection never sits in memory whole (nor
    // twice, as it would in the array's own buffer). The bytes are those of
    // the array's own serialize: for numbers the count twice, then the XDR
    // values; for bytes the count, then one opaque; for strings the count,
    // then each string.
    bool serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                   bool ce_eval) override {
        if (read_p()) return Array::serialize(dataset, eval, dds, m, ce_eval);
        dds.timeout_on();
        struct AlarmOff {
            DDS& dds;
            ~AlarmOff() { dds.timeout_off(); }
        } alarm_off{dds};
        if (ce_eval && !eval.eval_selection(dds, dataset)) return true;

        std::vector<size_t> start, count;
        std::vector<ptrdiff_t> stride;
        const size_t n = slab(start, count, stride);
        if (n == 0 && length() > 0) return Array::serialize(dataset, eval, dds, m, false);
        const Type t = var()->type();
        if (t == vorn_str_c || t == vorn_url_c)
            send_strings(m, start, count, stride, n);
        else if (t == vorn_byte_c)
            send_bytes(m, start, count, stride, n);
        else
            send_numbers(m, start, count, stride, n);
        return true;
    }

private:
    void send_numbers(Marshaller& m, const std::vector<size_t>& start, const std::vector<size_t>& count,
                      const std::vector<ptrdiff_t>& stride, size_t n) {
        const Type t = var()->type();
        m.put_int(static_cast<int>(n));
        m.put_int(static_cast<int>(n));
        if (n == 0) return;
        if (StreamOut* out = dynamic_cast<StreamOut*>(&m)) {
            if (send_stored(out->stream(), start, count, stride)) return;
        }
        // The XDR stream marshaller takes fixed-length opaque values of at
        // most 256 bytes; the others take any length.
        const size_t piece = dynamic_cast<XDRStreamMarshaller*>(&m) ? 256 : SIZE_MAX;
        const Pieces pieces(start, count, stride, kChunkElements);
        std::unique_ptr<char[]> buf(new char[pieces.largest() * var()->width()]);
        std::vector<uint32_t> wide;
        pieces.each([&](const std::vector<size_t>& s, const std::vector<size_t>& c, size_t got) {
            get_values(d_var, c.size(), t, s.data(), c.data(), stride.data(), buf.get(), got);
            char* out = encode_xdr(t, buf.get(), got, wide);
            const size_t bytes = got * wire_size(t);
            for (size_t off = 0; off < bytes; off += piece)
                m.put_opaque(out + off, static_cast<unsigned int>(std::min(piece, bytes - off)));
        });
    }

    // One opaque, its bytes put as they are read: every piece but the last
    // a multiple of 4 bytes long, so that only the end is padded.
    void send_bytes(Marshaller& m, const std::vector<size_t>& start, const std::vector<size_t>& count,
                    const std::vector<ptrdiff_t>& stride, size_t n) {
        m.put_vector_start(static_cast<int>(n));
        if (n == 0) return;
        const Pieces pieces(start, count, stride, kChunkElements);
        // Up to 3 bytes of a piece wait for the next one.
        std::unique_ptr<char[]> buf(new char[pieces.largest() + 3]);
        size_t held = 0;
        pieces.each([&](const std::vector<size_t>& s, const std::vector<size_t>& c, size_t got) {
            get_values(d_var, c.size(), vorn_byte_c, s.data(), c.data(), stride.data(), buf.get() + held, got);
            const size_t all = held + got, sent = all / 4 * 4;
            if (sent > 0) m.put_vector_part(buf.get(), static_cast<unsigned int>(sent));
            held = all - sent;
            std::memmove(buf.get(), buf.get() + sent, held);
        });
        m.put_vector_part(buf.get(), static_cast<unsigned int>(held));
    }

    // The count, then each string as it is read, a piece of them at a time.
    void send_strings(Marshaller& m, const std::vector<size_t>& start, const std::vector<size_t>& count,
                      const std::vector<ptrdiff_t>& stride, size_t n) {
        m.put_int(static_cast<int>(n));
        if (n == 0) return;
        const Pieces pieces(start, count, stride, strings_per_piece(d_var));
        pieces.each([&](const std::vector<size_t>& s, const std::vector<size_t>& c, size_t got) {
            for (const std::string& x : get_strings(d_var, s, c, stride, got)) m.put_str(x);
        });
    }

    // The stored size of one value of the file type ft when it is sent as
    // t straight from a classic file (big-endian there as on the wire), or
    // 0 when it is not: 2-byte integers are widened to the 4 bytes they
    // take on the wire, 4- and 8-byte values go as they are.
    static size_t stored_size(nc_type ft, Type t) {
        switch (ft) {
            case NC_SHORT: return t == vorn_int16_c ? 2 : 0;
            case NC_USHORT: return t == vorn_uint16_c ? 2 : 0;
            case NC_INT: return t == vorn_int32_c ? 4 : 0;
            case NC_UINT: return t == vorn_uint32_c ? 4 : 0;
            case NC_FLOAT: return t == vorn_float32_c ? 4 : 0;
            case NC_DOUBLE: return t == vorn_float64_c ? 8 : 0;
            default: return 0;
        }
    }

    // Sends the selected values of a classic file's variable outside the
    // records straight from the file: runs of contiguous values read by
    // pread into the response's own pieces where its stream lends them,
    // without the netCDF library (nor its lock) and without converting
    // them to native order and back. False, with nothing written, when the
    // variable is not stored so or the innermost stride is not 1.
    bool send_stored(std::ostream& os, const std::vector<size_t>& start, const std::vector<size_t>& count,
                     const std::vector<ptrdiff_t>& stride, bool widen = true) {
        const NcFile& f = *d_var.file;
        if (d_var.grp != f.ncid || d_var.varid < 0 || static_cast<size_t>(d_var.varid) >= f.layout.size()) return false;
        const ClassicVar& cv = f.layout[static_cast<size_t>(d_var.varid)];
        const size_t es = stored_size(cv.type, var()->type());
        const size_t dims = count.size();
        if (cv.record || cv.type != d_var.type || es == 0 || dims == 0 || stride[dims - 1] != 1) return false;
        std::vector<uint64_t> shape;
        uint64_t total = 1;
        for (Dim_iter d = dim_begin(); d != dim_end(); ++d) {
            shape.push_back(static_cast<uint64_t>(dimension_size(d, false)));
            total *= shape.back();
        }
        if (shape.size() != dims || total * es != cv.bytes) return false;
        const int fd = f.fd;
        if (fd < 0) return false;

        // Elements between consecutive indices of each dimension.
        std::vector<uint64_t> pitch(dims, 1);
        for (size_t i = dims - 1; i > 0; --i) pitch[i - 1] = pitch[i] * shape[i];
        // A run: the innermost count, grown by the dimensions outside it
        // while the ones inside are selected whole.
        size_t d = dims - 1;
        uint64_t run = count[d];
        while (d > 0 && count[d] == shape[d] && stride[d - 1] == 1) run *= count[--d];

        SpanBuf* span = dynamic_cast<SpanBuf*>(os.rdbuf());
        std::unique_ptr<char[]> scratch;
        constexpr size_t kScratch = size_t(1) << 18;
        auto read_at = [&](char* p, size_t bytes, uint64_t at) {
            while (bytes) {
                const ssize_t got = pread(fd, p, bytes, static_cast<off_t>(at));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0)
                    throw Error(cannot_read_file, f.name + ": cannot read '" + d_var.path + "': " +
                                                      (got < 0 ? std::string(strerror(errno))
                                                               : std::string("the file is shorter than its header says")));
                p += got;
                at += static_cast<uint64_t>(got);
                bytes -= static_cast<size_t>(got);
            }
        };
        auto send = [&](uint64_t at, uint64_t bytes) {
            while (bytes) {
                if (es == 2 && widen) {  // widened through scratch: the stored values, then their wire form
                    if (!scratch) scratch.reset(new char[kScratch * 3]);
                    const size_t k = static_cast<size_t>(std::min<uint64_t>(bytes, kScratch));
                    read_at(scratch.get(), k, at);
                    const bool sign = cv.type == NC_SHORT;
                    unsigned char* in = reinterpret_cast<unsigned char*>(scratch.get());
                    char* wide = scratch.get() + kScratch;
                    for (size_t i = 0; i < k / 2; ++i) {
                        const uint32_t u = (uint32_t(in[2 * i]) << 8) | in[2 * i + 1];
                        internal::put_be32(wide + 4 * i, sign && (u & 0x8000) ? u | 0xffff0000u : u);
                    }
                    os.write(wide, static_cast<std::streamsize>(k * 2));
                    at += k;
                    bytes -= k;
                    continue;
                }
                size_t room = 0;
                char* p = span ? span->room(room) : nullptr;
                if (!p) {
                    if (!scratch) scratch.reset(new char[kScratch]);
                    p = scratch.get();
                    room = kScratch;
                }
                const size_t k = static_cast<size_t>(std::min<uint64_t>(bytes, room));
                read_at(p, k, at);
                if (p == scratch.get())
                    os.write(p, static_cast<std::streamsize>(k));
                else
                    span->commit(k);
                at += k;
                bytes -= k;
            }
            if (!os) throw Error(unknown_error, "Could not write the response.");
        };
        std::vector<size_t> pos(d, 0);  // the index among count[i] of each dimension outside the run
        for (;;) {
            uint64_t at = start[d] * pitch[d];
            for (size_t i = 0; i < d; ++i) at += (start[i] + pos[i] * static_cast<uint64_t>(stride[i])) * pitch[i];
            send(cv.begin + at * es, run * es);
            size_t k = d;
            while (k > 0 && ++pos[k - 1] == count[k - 1]) pos[--k] = 0;
            if (k == 0) break;
        }
        return true;
    }

    // The hyperslab the constraint selects; returns its element count.
    size_t slab(std::vector<size_t>& start, std::vector<size_t>& count, std::vector<ptrdiff_t>& stride) {
        size_t n = 1;
        for (Dim_iter d = dim_begin(); d != dim_end(); ++d) {
            const int size = dimension_size(d, false);
            const int first = dimension_start(d, true), last = dimension_stop(d, true);
            const int step = dimension_stride(d, true);
            size_t c = 0;
            if (size > 0) {
                if (first < 0 || last >= size || first > last || step < 1)
                    throw Error(malformed_expression, "The index range [" + std::to_string(first) + ":" +
                                                          std::to_string(step) + ":" + std::to_string(last) +
                                                          "] of '" + name() + "' selects nothing.");
                c = static_cast<size_t>((last - first) / step + 1);
            }
            start.push_back(size > 0 ? static_cast<size_t>(first) : 0);
            count.push_back(c);
            stride.push_back(step < 1 ? 1 : step);
            n *= c;
        }
        // A dimension of size 0 (a record dimension before the first record)
        // selects nothing; the array's length still counts it as 1.
        if (n == 0) return 0;
        if (n != static_cast<size_t>(length()))
            throw InternalErr(__FILE__, __LINE__, "The selection of '" + name() + "' does not match its length.");
        return n;
    }

    NcVar d_var;
};

// A scalar: a 0-d variable, or a string held by a 1-d char variable.
template <class T>
class NcScalar : public T {
public:
    NcScalar(const std::string& n, NcVar v) : T(n), d_var(std::move(v)) {}
    BaseType* ptr_duplicate() override { return new NcScalar(*this); }

    bool read(const std::string&) override {
        if (this->type() == vorn_str_c) {
            std::vector<std::string> s = get_strings(d_var, {}, {}, {}, 1);
            this->val2buf(&s[0]);
        }
        else {
            char buf[sizeof(double)];
            get_values(d_var, 0, this->type(), nullptr, nullptr, nullptr, buf, 1);
            this->val2buf(buf);
        }
        this->set_read_p(true);
        return true;
    }

private:
    NcVar d_var;
};

}  // namespace

bool read_directly(int grp, int varid) {
    int storage = 0;
    size_t filters = 0;
    if (nc_inq_var_chunking(grp, varid, &storage, nullptr) != NC_NOERR || storage != NC_CHUNKED) return false;
    if (nc_inq_var_filter_ids(grp, varid, &filters, nullptr) != NC_NOERR || filters != 0) return false;
    // The handle is shared by the datasets open on the file: the cache is
    // emptied once, as emptying it reopens the variable in HDF5.
    size_t size = 0, elements = 0;
    float preemption = 0;
    if (nc_get_var_chunk_cache(grp, varid, &size, &elements, &preemption) != NC_NOERR) return false;
    return size == 0 || nc_set_var_chunk_cache(grp, varid, 0, elements, preemption) == NC_NOERR;
}

Array* new_array(const std::string& n, BaseType* proto, const NcVar& v) { return new NcArray(n, proto, v); }

BaseType* new_scalar(Type t, const std::string& n, const NcVar& v) {
    switch (t) {
        case vorn_byte_c: return new NcScalar<Byte>(n, v);
        case vorn_int16_c: return new NcScalar<Int16>(n, v);
        case vorn_uint16_c: return new NcScalar<UInt16>(n, v);
        case vorn_int32_c: return new NcScalar<Int32>(n, v);
        case vorn_uint32_c: return new NcScalar<UInt32>(n, v);
        case vorn_float32_c: return new NcScalar<Float32>(n, v);
        case vorn_float64_c: return new NcScalar<Float64>(n, v);
        case vorn_str_c: return new NcScalar<Str>(n, v);
        default: throw InternalErr(__FILE__, __LINE__, "No scalar for the type " + type_name(t) + ".");
    }
}

}  // namespace netcdf
}  // namespace zezavu_server
