// Reads a classic-format header as netCDF lays it out:
//
//   header  = magic numrecs dim_list gatt_list var_list
//   list    = ABSENT (0, count 0) | tag count element...
//   dim     = name length
//   attr    = name nc_type nelems values (padded to 4 bytes)
//   var     = name rank dimid... att_list nc_type vsize begin
//   name    = nelems bytes (padded to 4 bytes)
//
// Counts, lengths and dimension ids take 4 bytes in versions 1 and 2 and 8
// in version 5; begin takes 4 bytes in version 1 and 8 otherwise; tags and
// types always 4. Everything is big-endian.
#include "netcdf/ClassicHeader.h"

#include <netcdf.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace zezavu_server {

namespace {

constexpr uint32_t kAbsent = 0;
constexpr uint32_t kDimensionTag = 0x0A;
constexpr uint32_t kVariableTag = 0x0B;
constexpr uint32_t kAttributeTag = 0x0C;

// Headers are read a piece of this size at a time (most fit in one).
constexpr size_t kPiece = size_t(1) << 16;

// netCDF keeps offsets and sizes in a signed 64-bit off_t.
constexpr uint64_t kOffMax = INT64_MAX;

// The largest variable (or record of one) netCDF lays out among others in
// a file of each version, so that the offsets after it still fit; the
// "- 3" leaves room for the rounding up to 4 bytes.
uint64_t vlen_max(int version) {
    switch (version) {
    case 1: return uint64_t(INT32_MAX) - 3;
    case 2: return uint64_t(UINT32_MAX) - 3;
    default: return kOffMax - 3;
    }
}

const char* format_name(int version) {
    switch (version) {
    case 1: return "a classic netCDF file";
    case 2: return "a 64-bit offset netCDF file";
    default: return "a 64-bit data netCDF file";
    }
}

uint64_t round4(uint64_t n) { return n + (4 - n % 4) % 4; }

// Thrown by the parser when the file is refused; read_classic_header
// catches it and hands the reason on.
struct Refusal {
    std::string why;
};

[[noreturn]] void refuse(std::string why) { throw Refusal{std::move(why)}; }

[[noreturn]] void ends_inside() { refuse("the file ends inside its header"); }

std::string n(uint64_t v) { return std::to_string(v); }

// Whether the length bytes at text are valid UTF-8 (shortest forms, no
// surrogates, nothing past U+10FFFF), holding NUL bytes only if nul is set.
bool utf8(const char* text, size_t length, bool nul) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + length;
    // Eight ASCII bytes at a time, none of them NUL, while they last.
    constexpr uint64_t kLow = 0x0101010101010101, kHigh = 0x8080808080808080;
    for (uint64_t word; end - p >= 8; p += 8) {
        memcpy(&word, p, 8);
        if ((word & kHigh) || (!nul && ((word - kLow) & ~word & kHigh))) break;
    }
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            if (c == 0 && !nul) return false;
            ++p;
            continue;
        }
        // The lead byte gives the sequence's length and, with the second
        // byte, rules out overlong forms, surrogates and code points past
        // U+10FFFF.
        size_t bytes;
        unsigned low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            bytes = 2;
        }
        else if (c >= 0xE0 && c <= 0xEF) {
            bytes = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        }
        else if (c >= 0xF0 && c <= 0xF4) {
            bytes = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        }
        else {
            return false;
        }
        if (static_cast<size_t>(end - p) < bytes) return false;
        if (p[1] < low || p[1] > high) return false;
        for (size_t i = 2; i < bytes; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += bytes;
    }
    return true;
}

// The header's bytes from fd through one buffer, refilled by pread as the
// position passes its end. Every read is first checked against the size of
// the file, so a count past the end refuses the file without a read.
class Bytes {
public:
    Bytes(int fd, uint64_t size)
        : d_fd(fd), d_size(size), d_cap(size < kPiece ? static_cast<size_t>(size) : kPiece),
          d_buf(new unsigned char[d_cap ? d_cap : 1]) {}

    uint64_t pos() const { return d_pos; }
    uint64_t size() const { return d_size; }
    uint64_t left() const { return d_size - d_pos; }

    // Moves past n bytes the caller does not need (an attribute's values).
    void skip(uint64_t count) {
        if (count > left()) ends_inside();
        d_pos += count;
    }

    // Makes the next count bytes (at most kPiece) readable at at().
    void want(size_t count) {
        if (d_pos - d_at + count > d_len) fill(count);
    }
    const unsigned char* at() const { return d_buf.get() + (d_pos - d_at); }

    uint32_t u32() {
        want(4);
        const unsigned char* p = at();
        d_pos += 4;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    uint64_t u64() {
        const uint64_t high = u32();
        return high << 32 | u32();
    }

private:
    // Reads from d_pos on (the position only grows, so d_pos >= d_at).
    __attribute__((noinline)) void fill(size_t count) {
        if (count > left()) ends_inside();
        const uint64_t room = left();
        const size_t want = room < d_cap ? static_cast<size_t>(room) : d_cap;
        size_t got = 0;
        while (got < want) {
            const ssize_t r = pread(d_fd, d_buf.get() + got, want - got, static_cast<off_t>(d_pos + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) refuse(std::string("the file could not be read: ") + strerror(errno));
            if (r == 0) break;  // shorter than the caller's size: cut while we read
            got += static_cast<size_t>(r);
        }
        d_at = d_pos;
        d_len = got;
        if (got < count) ends_inside();
    }

    int d_fd;
    uint64_t d_size;
    size_t d_cap;
    std::unique_ptr<unsigned char[]> d_buf;
    uint64_t d_at = 0;   // file offset of d_buf[0]
    size_t d_len = 0;    // bytes held in d_buf
    uint64_t d_pos = 0;  // file offset of the next byte to read
};

class Parser {
public:
    Parser(int fd, uint64_t size, ClassicHeader& header) : d_in(fd, size), d_h(header) {}

    void parse() {
        magic();
        d_h.numrecs = count();
        d_h.streaming = d_h.numrecs == (d_wide ? UINT64_MAX : UINT32_MAX);
        dimensions();
        d_h.natts = attributes();
        variables();
        d_h.header_size = d_in.pos();
        shapes();
        sizes();
        offsets();
        need();
    }

private:
    // Counts and lengths: 8 bytes in version 5, 4 before.
    uint64_t count() { return d_wide ? d_in.u64() : d_in.u32(); }
    unsigned count_bytes() const { return d_wide ? 8 : 4; }

    void magic() {
        static const unsigned char kCdf[3] = {'C', 'D', 'F'};
        const size_t have = d_in.size() < 4 ? static_cast<size_t>(d_in.size()) : 4;
        if (have > 0) d_in.want(have);
        if (memcmp(d_in.at(), kCdf, have < 3 ? have : 3) != 0) refuse("the file is not a classic netCDF file");
        if (have < 4) ends_inside();
        const int version = d_in.at()[3];
        d_in.skip(4);
        if (version != 1 && version != 2 && version != 5)
            refuse("the file is of netCDF format version " + n(version) + ", not 1, 2 or 5");
        d_h.version = version;
        d_wide = version == 5;
    }

    // The item being read, for messages: "variable 3", "attribute 1 of
    // variable 3", "global attribute 0". Built only for a refusal.
    std::string item() const {
        const std::string of = d_var == kNone ? "" : " of variable " + n(d_var);
        if (d_attr != kNone) return (d_var == kNone ? "global attribute " : "attribute ") + n(d_attr) + of;
        return d_var == kNone ? "" : "variable " + n(d_var);
    }
    std::string of_var() const { return d_var == kNone ? "" : " of variable " + n(d_var); }

    // Reads the tag and count that begin a list, and checks the count
    // against the bytes left, at least cost bytes an element. what names
    // the elements in messages.
    uint64_t list(uint32_t tag_wanted, uint64_t cost, const char* what) {
        const uint32_t tag = d_in.u32();
        const uint64_t elements = count();
        if (tag == kAbsent) {
            if (elements != 0)
                refuse(std::string("the header marks its list of ") + what + of_var() + " absent but claims " +
                       n(elements) + " of them");
            return 0;
        }
        if (tag != tag_wanted)
            refuse("the header has tag " + n(tag) + " where its list of " + what + of_var() + " begins");
        if (elements > d_in.left() / cost)
            refuse("the header claims " + n(elements) + " " + what + of_var() + ", more than a file of " +
                   n(d_in.size()) + " bytes can hold");
        if (elements > uint64_t(INT_MAX))
            refuse("the header claims " + n(elements) + " " + what + of_var() + ", more than netCDF can number");
        return elements;
    }

    void name(ClassicHeader::Name& out) {
        const uint64_t length = count();
        if (length > NC_MAX_NAME)
            refuse("the header claims a name of " + n(length) + " bytes, longer than the " + n(NC_MAX_NAME) +
                   " netCDF allows");
        const size_t padded = static_cast<size_t>(round4(length));
        d_in.want(padded);
        const char* bytes = reinterpret_cast<const char*>(d_in.at());
        out.at = d_h.names.size();
        out.size = static_cast<size_t>(length);
        out.empty = length == 0;
        out.utf8 = utf8(bytes, out.size, false);
        d_h.names.append(bytes, out.size);
        d_in.skip(padded);
    }

    int type() {
        const uint32_t t = d_in.u32();
        const bool known = (t >= uint32_t(NC_BYTE) && t <= uint32_t(NC_DOUBLE)) ||
                           (d_wide && t >= uint32_t(NC_UBYTE) && t <= uint32_t(NC_UINT64));
        if (!known) refuse(item() + " has type " + n(t) + ", which " + format_name(d_h.version) + " cannot hold");
        return static_cast<int>(t);
    }

    void dimensions() {
        const uint64_t total = list(kDimensionTag, 2 * count_bytes(), "dimensions");
        d_h.dims.reserve(static_cast<size_t>(total));
        for (uint64_t i = 0; i < total; ++i) {
            ClassicHeader::Dim& dim = d_h.dims.emplace_back();
            name(dim.name);
            dim.length = count();
            if (dim.length == 0) {
                if (d_h.unlimited >= 0)
                    refuse("the header declares two unlimited dimensions, " + n(d_h.unlimited) + " and " + n(i));
                dim.unlimited = true;
                d_h.unlimited = static_cast<int>(i);
            }
        }
    }

    // The attributes of the variable being read, or the global ones, added
    // to attrs; returns how many.
    size_t attributes() {
        const uint64_t total =
            list(kAttributeTag, 4 + 2 * count_bytes(), d_var == kNone ? "global attributes" : "attributes");
        for (d_attr = 0; d_attr < total; ++d_attr) {
            ClassicHeader::Attr& attr = d_h.attrs.emplace_back();
            name(attr.name);
            attr.type = type();
            attr.count = count();
            const uint64_t size = classic_type_size(attr.type);
            if (attr.count > d_in.left() / size)
                refuse(item() + " claims " + n(attr.count) + " values, more than a file of " + n(d_in.size()) +
                       " bytes can hold");
            attr.value_offset = d_in.pos();
            d_in.skip(round4(attr.count * size));
        }
        d_attr = kNone;
        return static_cast<size_t>(total);
    }

    void variables() {
        const uint64_t cost = 3 * count_bytes() + 4 + count_bytes() + 4 + count_bytes() + (d_h.version == 1 ? 4 : 8);
        const uint64_t total = list(kVariableTag, cost, "variables");
        d_h.vars.reserve(static_cast<size_t>(total));
        // Most variables have a few attributes: room for two each spares
        // most of the copying as the list grows.
        d_h.attrs.reserve(d_h.attrs.size() + 2 * static_cast<size_t>(total));
        for (d_var = 0; d_var < total; ++d_var) {
            ClassicHeader::Var& var = d_h.vars.emplace_back();
            name(var.name);
            const uint64_t rank = count();
            if (rank > NC_MAX_VAR_DIMS)
                refuse(item() + " claims " + n(rank) + " dimensions, more than the " + n(NC_MAX_VAR_DIMS) +
                       " netCDF allows");
            var.rank = static_cast<size_t>(rank);
            var.dims_at = d_h.dimids.size();
            for (uint64_t d = 0; d < rank; ++d) {
                const uint64_t id = count();
                if (id >= d_h.dims.size())
                    refuse(item() + " names dimension " + n(id) + ", of " + n(d_h.dims.size()) + " in the header");
                if (d > 0 && static_cast<int>(id) == d_h.unlimited)
                    refuse(item() + " has the unlimited dimension in place " + n(d) + ", where only the first may be");
                d_h.dimids.push_back(static_cast<int>(id));
            }
            var.attrs_at = d_h.attrs.size();
            var.natts = attributes();
            var.type = type();
            var.vsize = count();
            var.begin = d_h.version == 1 ? d_in.u32() : d_in.u64();
            var.record = rank > 0 && d_h.dimids[var.dims_at] == d_h.unlimited;
        }
        d_var = kNone;
    }

    // Values and bytes of each variable (of one record of a record
    // variable), computed from its dimensions.
    void shapes() {
        for (size_t i = 0; i < d_h.vars.size(); ++i) {
            ClassicHeader::Var& var = d_h.vars[i];
            uint64_t values = 1;
            const ClassicHeader::Span<int> dims = d_h.dims_of(var);
            for (size_t d = var.record ? 1 : 0; d < dims.size(); ++d) {
                const uint64_t length = d_h.dims[static_cast<size_t>(dims[d])].length;
                if (values > kOffMax / length) too_large(i);
                values *= length;
            }
            const uint64_t size = classic_type_size(var.type);
            if (values > (kOffMax - 3) / size) too_large(i);
            var.values = values;
            var.bytes = values * size;
            var.slot = round4(var.bytes);
            const uint64_t begin_max = d_h.version == 1 ? uint64_t(INT32_MAX) : kOffMax;
            if (var.begin > begin_max)
                refuse("variable " + n(i) + " begins at offset " + n(var.begin) + ", past what " +
                       format_name(d_h.version) + " can address");
            if (var.begin > kOffMax - var.slot)
                refuse("variable " + n(i) + " ends past what a file can address");
        }
    }

    [[noreturn]] void too_large(size_t i) {
        refuse("variable " + n(i) + " takes more bytes than a file can hold");
    }

    // Only one variable may be larger than the version lays out among
    // others: the last fixed-size one when there are no record variables,
    // or the last record variable (its one record's bytes).
    void sizes() {
        const uint64_t limit = vlen_max(d_h.version);
        size_t last_fixed = SIZE_MAX, last_record = SIZE_MAX, large = SIZE_MAX;
        for (size_t i = 0; i < d_h.vars.size(); ++i) {
            (d_h.vars[i].record ? last_record : last_fixed) = i;
            if (d_h.vars[i].bytes <= limit) continue;
            if (large != SIZE_MAX)
                refuse("variables " + n(large) + " and " + n(i) + " are both larger than " +
                       format_name(d_h.version) + " can lay out among others");
            large = i;
        }
        if (large == SIZE_MAX) return;
        const bool ok = d_h.vars[large].record ? large == last_record : large == last_fixed && last_record == SIZE_MAX;
        if (!ok)
            refuse("variable " + n(large) + " is larger than " + format_name(d_h.version) +
                   " can lay out before other variables");
    }

    // Where the variables lie, as netCDF checks it: the fixed-size ones in
    // the order of their ids after the header, then the record variables,
    // each beginning where the one before it ends or later.
    void offsets() {
        const std::vector<ClassicHeader::Var>& vars = d_h.vars;
        if (vars.empty()) return;
        const ClassicHeader::Var* first_fixed = nullptr;
        const ClassicHeader::Var* first_record = nullptr;
        uint64_t fixed_end = d_h.header_size;
        for (const ClassicHeader::Var& var : vars) {
            if (var.record) {
                if (!first_record) first_record = &var;
            }
            else {
                if (!first_fixed) first_fixed = &var;
                fixed_end = var.begin + var.slot;
            }
        }
        const uint64_t records_begin = first_record ? first_record->begin : fixed_end;
        if (first_record && fixed_end > records_begin)
            refuse("the record variables begin at offset " + n(records_begin) + ", before " +
                   (first_fixed ? "the last fixed-size variable ends at " : "the header ends at ") + n(fixed_end));
        const uint64_t fixed_begin = first_fixed ? first_fixed->begin : records_begin;
        if (fixed_begin < d_h.header_size)
            refuse("the variables begin at offset " + n(fixed_begin) + ", inside the header, which ends at " +
                   n(d_h.header_size));
        if (fixed_begin > records_begin)
            refuse("the fixed-size variables begin at offset " + n(fixed_begin) + ", after the record variables");
        uint64_t end = fixed_begin;
        for (size_t pass = 0; pass < 2; ++pass) {
            for (size_t i = 0; i < vars.size(); ++i) {
                if (vars[i].record != (pass == 1)) continue;
                if (vars[i].begin < end)
                    refuse("variable " + n(i) + " begins at offset " + n(vars[i].begin) +
                           ", before the values ahead of it end at " + n(end));
                end = vars[i].begin + vars[i].slot;
            }
            if (pass == 0 && records_begin < end)
                refuse("the record variables begin at offset " + n(records_begin) +
                       ", before the fixed-size variables end at " + n(end));
            end = records_begin;
        }
    }

    void need() {
        uint64_t record_size = 0, records = 0, lone = 0;
        for (const ClassicHeader::Var& var : d_h.vars) {
            if (!var.record) continue;
            if (record_size > kOffMax - var.slot) refuse("a record takes more bytes than a file can hold");
            record_size += var.slot;
            lone = var.bytes;
            ++records;
        }
        d_h.record_size = records == 1 ? lone : record_size;
        uint64_t need = d_h.header_size;
        const bool counted = !d_h.streaming && d_h.numrecs > 0;
        if (counted && records > 0 && d_h.numrecs - 1 > kOffMax / d_h.record_size)
            refuse("the header claims " + n(d_h.numrecs) + " records of " + n(d_h.record_size) +
                   " bytes, more than a file can hold");
        for (const ClassicHeader::Var& var : d_h.vars) {
            uint64_t end = var.begin + var.bytes;
            if (var.record) {
                if (!counted) continue;
                end += (d_h.numrecs - 1) * d_h.record_size;
            }
            if (end > need) need = end;
        }
        d_h.need = need;
    }

    Bytes d_in;
    ClassicHeader& d_h;
    bool d_wide = false;  // version 5: counts and lengths of 8 bytes
    static constexpr uint64_t kNone = UINT64_MAX;
    uint64_t d_var = kNone;   // the variable being read
    uint64_t d_attr = kNone;  // the attribute being read
};

}  // namespace

unsigned classic_type_size(int type) {
    switch (type) {
    case NC_BYTE: case NC_CHAR: case NC_UBYTE: return 1;
    case NC_SHORT: case NC_USHORT: return 2;
    case NC_INT: case NC_FLOAT: case NC_UINT: return 4;
    case NC_DOUBLE: case NC_INT64: case NC_UINT64: return 8;
    default: return 0;
    }
}

bool is_utf8(const std::string& text) { return utf8(text.data(), text.size(), true); }

bool read_classic_header(int fd, uint64_t size, ClassicHeader& header, std::string& why) {
    header = ClassicHeader();
    try {
        Parser(fd, size, header).parse();
        return true;
    }
    catch (const Refusal& refusal) {
        why = refusal.why;
        header = ClassicHeader();
        return false;
    }
}

}  // namespace zezavu_server
