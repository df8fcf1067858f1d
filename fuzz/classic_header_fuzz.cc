// Reads arbitrary bytes as a classic-format netCDF file with our own header
// check (read_classic_header), and holds the check to the netCDF library:
// when it accepts the bytes, netCDF opens the same bytes (grown with a hole
// to the check's need when shorter, so that layouts of large variables are
// opened too) and must read what the check read. Format, numrecs, every
// dimension (name, length, unlimited), every variable (name, type,
// dimensions, attribute count, and the bytes of its first value and of the
// last value of its last record, which are where the check's begin and
// record size put them), every attribute (name, type, count and the bytes
// of its values). A difference, or netCDF refusing bytes the check
// accepted, aborts as a crash would. What the check refuses never reaches
// netCDF, so the hostile headers that make netCDF crash or allocate
// gigabytes must be refused here first (run under -malloc_limit_mb).
//
// Where netCDF and the check differ by design, nothing is compared:
// - a name netCDF cannot look up: netCDF finds an attribute by its name
//   normalized to Unicode form C, so one stored under another form, or not
//   UTF-8 at all, is listed but not found; only names of ASCII bytes must
//   be found (a name is found up to its first NUL, as netCDF lists it);
// - when two attributes of one variable share a name, netCDF finds the
//   first, which is the one compared;
// - netCDF reads no record past index 2^32 - 1, even in a 64-bit data file
//   whose numrecs is larger (its index check), so the last value compared
//   is that of the last record it reads.
#include <netcdf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netcdf/ClassicHeader.h"

using namespace zezavu_server;

namespace {

// The largest file grown to its need.
constexpr uint64_t kLargest = uint64_t(1) << 50;

[[noreturn]] void finding(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "classic header fuzz: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    abort();
}

// The bytes as a file that nc_open can name.
class MemFd {
public:
    MemFd(const uint8_t* data, size_t size) : d_fd(memfd_create("classic_header_fuzz", MFD_CLOEXEC)) {
        if (d_fd < 0) finding("memfd_create failed");
        for (size_t done = 0; done < size;) {
            const ssize_t wrote = write(d_fd, data + done, size - done);
            if (wrote <= 0) finding("write failed");
            done += static_cast<size_t>(wrote);
        }
    }
    ~MemFd() { close(d_fd); }
    MemFd(const MemFd&) = delete;
    MemFd& operator=(const MemFd&) = delete;
    int fd() const { return d_fd; }

private:
    int d_fd;
};

// An open netCDF file, closed when it goes.
class NcFile {
public:
    explicit NcFile(int ncid) : d_ncid(ncid) {}
    ~NcFile() { nc_close(d_ncid); }
    NcFile(const NcFile&) = delete;
    NcFile& operator=(const NcFile&) = delete;
    int id() const { return d_ncid; }

private:
    int d_ncid;
};

void ok(int status, const char* what) {
    if (status != NC_NOERR) finding("%s: %s", what, nc_strerror(status));
}

// A name as netCDF lists it: up to its first NUL.
std::string listed(const ClassicHeader& h, const ClassicHeader::Name& name) {
    return std::string(h.text(name).substr(0, h.text(name).find('\0')));
}

bool ascii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// count values of size bytes at offset in the file, big-endian there, in
// the host's order.
std::vector<unsigned char> native(int fd, uint64_t offset, size_t size, uint64_t count) {
    std::vector<unsigned char> stored(size * count), out(size * count);
    if (pread(fd, stored.data(), stored.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(stored.size()))
        finding("cannot read %zu bytes at %llu", stored.size(), static_cast<unsigned long long>(offset));
    const uint16_t one = 1;
    unsigned char little;
    memcpy(&little, &one, 1);
    for (uint64_t i = 0; i < count; ++i)
        for (size_t b = 0; b < size; ++b) out[i * size + b] = stored[i * size + (little ? size - 1 - b : b)];
    return out;
}

// What the check says of itself, whatever netCDF says.
void consistent(const ClassicHeader& h, size_t size) {
    if (h.header_size > size || h.need < h.header_size)
        finding("header of %llu bytes, need %llu, in %zu", static_cast<unsigned long long>(h.header_size),
                static_cast<unsigned long long>(h.need), size);
    auto attrs_inside = [&](ClassicHeader::Span<ClassicHeader::Attr> attrs) {
        for (const ClassicHeader::Attr& a : attrs)
            if (a.value_offset + a.count * classic_type_size(a.type) > h.header_size)
                finding("attribute values past the header");
    };
    if (h.natts > h.attrs.size()) finding("global attributes past the list");
    attrs_inside(h.global_attrs());
    size_t dimids = 0, attrs = h.natts, names = 0;
    for (const ClassicHeader::Dim& d : h.dims) names += d.name.size;
    for (const ClassicHeader::Var& v : h.vars) {
        if (v.dims_at != dimids || v.attrs_at != attrs) finding("a variable's dimensions or attributes out of place");
        dimids += v.rank;
        attrs += v.natts;
        names += v.name.size;
        attrs_inside(h.attrs_of(v));
        if (v.begin < h.header_size) finding("a variable inside the header");
        if (v.bytes != v.values * classic_type_size(v.type) || v.slot < v.bytes || v.slot % 4 != 0)
            finding("a variable's sizes disagree");
    }
    for (const ClassicHeader::Attr& a : h.attrs) names += a.name.size;
    if (dimids != h.dimids.size() || attrs != h.attrs.size() || names != h.names.size())
        finding("the flat arrays hold more than the items");
}

void compare_attributes(int nc, int var, const ClassicHeader& h, ClassicHeader::Span<ClassicHeader::Attr> attrs,
                        int fd) {
    int natts = -1;
    ok(nc_inq_varnatts(nc, var, &natts), "nc_inq_varnatts");
    if (static_cast<size_t>(natts) != attrs.size()) finding("%d attributes, the check read %zu", natts, attrs.size());
    for (size_t i = 0; i < attrs.size(); ++i) {
        char name[NC_MAX_NAME + 1];
        ok(nc_inq_attname(nc, var, static_cast<int>(i), name), "nc_inq_attname");
        if (name != listed(h, attrs[i].name)) finding("attribute %zu of %d is named differently", i, var);
        int found = -1;
        const int status = nc_inq_attid(nc, var, name, &found);
        if (status != NC_NOERR) {
            if (ascii(name)) finding("attribute %zu of %d not found by its name: %s", i, var, nc_strerror(status));
            continue;
        }
        size_t first = 0;
        while (listed(h, attrs[first].name) != name) ++first;
        if (ascii(name) && static_cast<size_t>(found) != first)
            finding("attribute %zu of %d found as %d", i, var, found);
        if (found < 0 || static_cast<size_t>(found) >= attrs.size()) finding("attribute id %d", found);
        const ClassicHeader::Attr& a = attrs[static_cast<size_t>(found)];
        nc_type type;
        size_t count;
        ok(nc_inq_att(nc, var, name, &type, &count), "nc_inq_att");
        if (type != a.type || count != a.count)
            finding("attribute %d of %d: type %d count %zu, the check read %d %llu", found, var, type, count, a.type,
                    static_cast<unsigned long long>(a.count));
        const size_t size = classic_type_size(a.type);
        std::vector<unsigned char> values(size * count + 1);
        ok(nc_get_att(nc, var, name, values.data()), "nc_get_att");
        values.pop_back();
        if (values != native(fd, a.value_offset, size, a.count))
            finding("attribute %d of %d: other values", found, var);
    }
}

// The first value of a variable and the last of its last record, from
// netCDF and from where the check says they are.
void compare_values(int nc, int var, const ClassicHeader& h, int fd) {
    const ClassicHeader::Var& v = h.vars[static_cast<size_t>(var)];
    if (v.record && (h.streaming || h.numrecs == 0)) return;
    const uint64_t records = v.record ? std::min<uint64_t>(h.numrecs, uint64_t(UINT32_MAX) + 1) : 1;
    const size_t size = classic_type_size(v.type);
    size_t first[NC_MAX_VAR_DIMS] = {}, last[NC_MAX_VAR_DIMS] = {};
    for (size_t d = 0; d < v.rank; ++d) {
        const ClassicHeader::Dim& dim = h.dims[static_cast<size_t>(h.dims_of(v)[d])];
        last[d] = static_cast<size_t>((dim.unlimited ? records : dim.length) - 1);
    }
    unsigned char value[8];
    ok(nc_get_var1(nc, var, first, value), "nc_get_var1 of the first value");
    if (std::vector<unsigned char>(value, value + size) != native(fd, v.begin, size, 1))
        finding("variable %d: another first value", var);
    ok(nc_get_var1(nc, var, last, value), "nc_get_var1 of the last value");
    const uint64_t at = v.begin + (records - 1) * h.record_size + v.bytes - size;
    if (at + size > h.need) finding("variable %d ends past need", var);
    if (std::vector<unsigned char>(value, value + size) != native(fd, at, size, 1))
        finding("variable %d: another last value", var);
}

void compare(int nc, const ClassicHeader& h, int fd) {
    int format = 0;
    ok(nc_inq_format(nc, &format), "nc_inq_format");
    const int expected = h.version == 1 ? NC_FORMAT_CLASSIC : h.version == 2 ? NC_FORMAT_64BIT_OFFSET : NC_FORMAT_CDF5;
    if (format != expected) finding("format %d, the check read version %d", format, h.version);
    int ndims, nvars, natts, unlimited;
    ok(nc_inq(nc, &ndims, &nvars, &natts, &unlimited), "nc_inq");
    if (static_cast<size_t>(ndims) != h.dims.size() || static_cast<size_t>(nvars) != h.vars.size() ||
        unlimited != h.unlimited)
        finding("%d dimensions, %d variables, unlimited %d; the check read %zu, %zu, %d", ndims, nvars, unlimited,
                h.dims.size(), h.vars.size(), h.unlimited);
    for (size_t d = 0; d < h.dims.size(); ++d) {
        char name[NC_MAX_NAME + 1];
        size_t length;
        ok(nc_inq_dim(nc, static_cast<int>(d), name, &length), "nc_inq_dim");
        const ClassicHeader::Dim& dim = h.dims[d];
        if (name != listed(h, dim.name) || length != (dim.unlimited ? h.numrecs : dim.length))
            finding("dimension %zu: %zu long, the check read %llu", d, length,
                    static_cast<unsigned long long>(dim.length));
    }
    compare_attributes(nc, NC_GLOBAL, h, h.global_attrs(), fd);
    for (size_t i = 0; i < h.vars.size(); ++i) {
        const ClassicHeader::Var& v = h.vars[i];
        char name[NC_MAX_NAME + 1];
        nc_type type;
        int rank, dims[NC_MAX_VAR_DIMS];
        ok(nc_inq_var(nc, static_cast<int>(i), name, &type, &rank, dims, nullptr), "nc_inq_var");
        const ClassicHeader::Span<int> ids = h.dims_of(v);
        if (name != listed(h, v.name) || type != v.type ||
            std::vector<int>(dims, dims + rank) != std::vector<int>(ids.begin(), ids.end()))
            finding("variable %zu differs", i);
        compare_attributes(nc, static_cast<int>(i), h, h.attrs_of(v), fd);
        compare_values(nc, static_cast<int>(i), h, fd);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemFd file(data, size);
    ClassicHeader header;
    std::string why;
    if (!read_classic_header(file.fd(), size, header, why)) {
        if (why.empty() || why.find('\n') != std::string::npos) finding("refused without a sentence");
        return 0;
    }
    consistent(header, size);
    // A file shorter than its need is refused by the server; grown with a
    // hole to its need (no memory), it still shows whether netCDF accepts
    // the layout the check accepted, large variables and all.
    if (header.need > size && (header.need > kLargest || ftruncate(file.fd(), static_cast<off_t>(header.need)) != 0))
        return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(file.fd());
    int ncid = -1;
    const int status = nc_open(path.c_str(), NC_NOWRITE, &ncid);
    if (status != NC_NOERR) finding("netCDF refuses what the check accepted: %s", nc_strerror(status));
    NcFile nc(ncid);
    compare(nc.id(), header, file.fd());
    return 0;
}
