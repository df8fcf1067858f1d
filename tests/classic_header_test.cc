// The project's own reader of classic netCDF headers: hostile headers,
// written here byte by byte, are refused with their reason before netCDF
// would see them; names netCDF reads but cannot look up are flagged, not
// refused; and files the netCDF library writes in each classic format read
// back as netCDF itself reports them, down to where each value lies.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "netcdf/ClassicHeader.h"
#include "test_util.h"

using namespace zezavu_server;
using zezavu_test::TempDir;

namespace {

// Tests read_classic_header on header bytes built here and on files the netCDF library writes.
// Hand-built headers go into anonymous memory files padded with zeros to a stated size. Refusal
// returns the reader's reason, or empty text on acceptance, and cases match that reason by
// substring. Layout builds headers with multi-gigabyte variables in files grown with holes, and
// each is judged both by the reader and by nc_open. For library-written files, each scenario in
// kWritten is written in each mode of kModes, and names, types, counts, attribute bytes and the
// places of first and last values are compared with what netCDF reports. The NC macro is
// ASSERT-based, so a failing call returns from the enclosing void function after printing
// nc_strerror's text.
#define NC(call)                                                  \
    do {                                                          \
        const int nc_status_ = (call);                            \
        ASSERT_EQ(NC_NOERR, nc_status_) << nc_strerror(nc_status_); \
    } while (0)

// An anonymous file holding bytes, then zeros up to size.
class MemFile {
public:
    // Writes the bytes in one call and treats a short write as failure. When size exceeds the
    // bytes, ftruncate extends the file with zeros; a smaller size leaves the file at the bytes'
    // length.
    explicit MemFile(const std::vector<unsigned char>& bytes, size_t size = 0)
        : d_fd(memfd_create("classic-header-test", MFD_CLOEXEC)) {
        if (d_fd < 0) throw std::runtime_error("memfd_create failed");
        if (!bytes.empty() && write(d_fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write failed");
        if (size > bytes.size() && ftruncate(d_fd, static_cast<off_t>(size)) != 0)
            throw std::runtime_error("ftruncate failed");
    }
    // Owns its descriptor and closes it on destruction; copying is deleted so that no two objects
    // close the same descriptor.
    ~MemFile() { close(d_fd); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    int fd() const { return d_fd; }
    // Reports the file's current length from fstat, or 0 if fstat fails. Tests pass this length to
    // the reader as the file's size.
    uint64_t size() const {
        struct stat st;
        return fstat(d_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }

private:
    int d_fd;
};

// Reads a whole file in 4096-byte chunks; a path that cannot be opened yields an empty vector.
std::vector<unsigned char> ReadAll(const std::string& path) {
    std::vector<unsigned char> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    unsigned char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
    fclose(f);
    return bytes;
}

// What read_classic_header says of the bytes: "" when it accepts them.
std::string Refusal(const std::vector<unsigned char>& bytes, size_t size = 0) {
    MemFile file(bytes, size);
    ClassicHeader header;
    std::string why;
    // The reason only matters when the reader returns false; after a success it is dropped.
    return read_classic_header(file.fd(), file.size(), header, why) ? "" : why;
}

// Hostile headers, each refused for its reason. Sizes pad a file with
// zeros past its bytes, as the hostile files came.
struct Hostile {
    const char* what;
    std::vector<unsigned char> bytes;
    size_t size;
    const char* why;  // a part of the reason
};

// Each header stops right after its oversized count or name length, and its stated size is far
// smaller than that count implies. Each reason quotes the count read big-endian; for example, the
// bytes 7F FF FF FF give 2147483647.
const Hostile kCounts[] = {
    {"2^31-1 dimensions in 80 bytes",
     {'C', 'D', 'F', 1, 0, 0, 0, 0,  // numrecs
      0, 0, 0, 0x0A, 0x7F, 0xFF, 0xFF, 0xFF},
     80, "the header claims 2147483647 dimensions, more than a file of 80 bytes can hold"},
    {"an attribute of 2^31-16 characters in 104 bytes",
     {'C', 'D', 'F', 1, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0,                       // no dimensions
      0, 0, 0, 0x0C, 0, 0, 0, 1,                    // one global attribute
      0, 0, 0, 5, 't', 'i', 't', 'l', 'e', 0, 0, 0,  // "title"
      0, 0, 0, 2, 0x7F, 0xFF, 0xFF, 0xF0},          // NC_CHAR, 2^31-16 of them
     104, "global attribute 0 claims 2147483632 values, more than a file of 104 bytes can hold"},
    {"2^28 variables, 2 GiB of pointers",
     {'C', 'D', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0x0B, 0x10, 0, 0, 0},
     300, "the header claims 268435456 variables, more than a file of 300 bytes can hold"},
    {"a name of 4 GiB",
     {'C', 'D', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xF0},
     300, "a name of 4294967280 bytes, longer than the 256 netCDF allows"},
    {"a name of 257 bytes",
     {'C', 'D', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 1, 0, 0, 1, 1},
     400, "a name of 257 bytes"},
    {"2^60 doubles in a 64-bit data attribute, past 64 bits in bytes",
     {'C', 'D', 'F', 5, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, 0, 1,
      0, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 0,
      0, 0, 0, 6, 0x10, 0, 0, 0, 0, 0, 0, 0},
     128, "global attribute 0 claims 1152921504606846976 values"},
    {"1025 dimensions to a variable",
     {'C', 'D', 'F', 1, 0, 0, 0, 0,
      0, 0, 0, 0x0A, 0, 0, 0, 1, 0, 0, 0, 1, 'x', 0, 0, 0, 0, 0, 0, 4,
      0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0x0B, 0, 0, 0, 1, 0, 0, 0, 1, 'v', 0, 0, 0, 0, 0, 0x04, 0x01},
     8192, "variable 0 claims 1025 dimensions, more than the 1024 netCDF allows"},
    {"2^62 records of 8 bytes",
     {'C', 'D', 'F', 5, 0x40, 0, 0, 0, 0, 0, 0, 0,                      // numrecs
      0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1,                            // one dimension
      0, 0, 0, 0, 0, 0, 0, 1, 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,     // t, unlimited
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                               // no attributes
      0, 0, 0, 0x0B, 0, 0, 0, 0, 0, 0, 0, 1,                            // one variable
      0, 0, 0, 0, 0, 0, 0, 1, 'v', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,     // v, rank 1
      0, 0, 0, 0, 0, 0, 0, 0,                                           // (t)
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                               // no attributes
      0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 128},    // double, vsize 8, begin 128
     136, "the header claims 4611686018427387904 records of 8 bytes, more than a file can hold"},
};

// A CDF-1 header of one dimension x of 4 and one variable v(x) of the given
// type (at byte 71), beginning at 80 (bytes 76-79), as the cases below
// change it.
std::vector<unsigned char> OneVariable(unsigned char type = 4) {
    // The variable's four values take its 16 bytes from offset 80, so a 96-byte file holds it
    // exactly; MalformedStructureRefused first checks that this unpatched header is accepted.
    return {'C', 'D', 'F', 1, 0, 0, 0, 0,
            0, 0, 0, 0x0A, 0, 0, 0, 1, 0, 0, 0, 1, 'x', 0, 0, 0, 0, 0, 0, 4,  // x = 4
            0, 0, 0, 0, 0, 0, 0, 0,                                          // no attributes
            0, 0, 0, 0x0B, 0, 0, 0, 1, 0, 0, 0, 1, 'v', 0, 0, 0,             // one variable, v
            0, 0, 0, 1, 0, 0, 0, 0,                                          // rank 1: (x)
            0, 0, 0, 0, 0, 0, 0, 0,                                          // no attributes
            0, 0, 0, type, 0, 0, 0, 16, 0, 0, 0, 80};                        // vsize 16, begin 80
}

// Resizes a copy of the bytes; callers use it to cut a header short.
std::vector<unsigned char> Cut(std::vector<unsigned char> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

// Overwrites bytes from at onward with to and keeps the length; at plus the size of to must stay
// within the vector.
std::vector<unsigned char> Changed(std::vector<unsigned char> bytes, size_t at,
                                   std::initializer_list<unsigned char> to) {
    std::copy(to.begin(), to.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
    return bytes;
}

// Most cases patch OneVariable. Byte 11 ends the dimension list's tag, 28-31 hold the global
// attribute tag, 36-39 the variable list's tag, 56-59 the variable's dimension id and 76-79 its
// begin. Writing 76 at byte 79 puts the variable inside the 80-byte header, and 80 00 00 00 at
// byte 76 puts it at 2147483648.
const Hostile kStructure[] = {
    {"a variable of type 12 (NC_STRING) in a classic file", OneVariable(12), 96,
     "variable 0 has type 12, which a classic netCDF file cannot hold"},
    {"a variable of type 7 (NC_UBYTE) in a classic file", OneVariable(7), 96,
     "variable 0 has type 7, which a classic netCDF file cannot hold"},
    {"a variable of type 0", OneVariable(0), 96, "has type 0"},
    {"a file of 9 bytes", {'C', 'D', 'F', 1, 0, 0, 0, 0, 0}, 9, "the file ends inside its header"},
    {"a file of 30 bytes", Cut(OneVariable(), 30), 30,
     "the file ends inside its header"},
    {"not netCDF", {'H', 'D', 'F', 1, 0, 0, 0, 0}, 96, "not a classic netCDF file"},
    {"version 3", {'C', 'D', 'F', 3, 0, 0, 0, 0}, 96, "format version 3, not 1, 2 or 5"},
    {"a variable list where the dimensions go", Changed(OneVariable(), 11, {0x0B}), 96,
     "tag 11 where its list of dimensions begins"},
    {"an unknown tag", Changed(OneVariable(), 39, {0x0D}), 96, "tag 13 where its list of variables begins"},
    {"an unknown tag over an empty list", Changed(OneVariable(), 28, {0, 0, 0, 0x4D}), 96,
     "tag 77 where its list of global attributes begins"},
    {"an absent list that claims a dimension", Changed(OneVariable(), 11, {0}), 96,
     "marks its list of dimensions absent but claims 1 of them"},
    {"a dimension id out of range", Changed(OneVariable(), 59, {1}), 96,
     "variable 0 names dimension 1, of 1 in the header"},
    {"a negative dimension id", Changed(OneVariable(), 56, {0xFF, 0xFF, 0xFF, 0xFF}), 96,
     "variable 0 names dimension 4294967295"},
    {"a variable inside the header", Changed(OneVariable(), 79, {76}), 96,
     "the variables begin at offset 76, inside the header, which ends at 80"},
    {"a classic file's offset past 2 GiB", Changed(OneVariable(), 76, {0x80, 0, 0, 0}), 96,
     "variable 0 begins at offset 2147483648, past what a classic netCDF file can address"},
    {"two unlimited dimensions",
     {'C', 'D', 'F', 1, 0, 0, 0, 0,
      0, 0, 0, 0x0A, 0, 0, 0, 2,
      0, 0, 0, 1, 't', 0, 0, 0, 0, 0, 0, 0,   // t, unlimited
      0, 0, 0, 1, 'u', 0, 0, 0, 0, 0, 0, 0,   // u, unlimited
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     60, "two unlimited dimensions, 0 and 1"},
    {"the record dimension not first",
     {'C', 'D', 'F', 1, 0, 0, 0, 1,
      0, 0, 0, 0x0A, 0, 0, 0, 2,
      0, 0, 0, 1, 'x', 0, 0, 0, 0, 0, 0, 2,   // x = 2
      0, 0, 0, 1, 't', 0, 0, 0, 0, 0, 0, 0,   // t, unlimited
      0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0x0B, 0, 0, 0, 1, 0, 0, 0, 1, 'v', 0, 0, 0,
      0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1,     // (x, t)
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0, 96},
     104, "variable 0 has the unlimited dimension in place 1, where only the first may be"},
    {"a fixed-size variable after the records begin",
     {'C', 'D', 'F', 1, 0, 0, 0, 0,
      0, 0, 0, 0x0A, 0, 0, 0, 2,
      0, 0, 0, 1, 't', 0, 0, 0, 0, 0, 0, 0,   // t, unlimited
      0, 0, 0, 1, 'x', 0, 0, 0, 0, 0, 0, 4,   // x = 4
      0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0x0B, 0, 0, 0, 2,
      0, 0, 0, 1, 'r', 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 128,   // int r(t) at 128
      0, 0, 0, 1, 'f', 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 4, 0, 0, 0, 16, 0, 0, 0, 132}, // int f(x) at 132
     148, "the record variables begin at offset 128, before the last fixed-size variable ends at 148"},
    {"two classic variables past 2 GiB each",
     {'C', 'D', 'F', 1, 0, 0, 0, 0,
      0, 0, 0, 0x0A, 0, 0, 0, 1, 0, 0, 0, 1, 'x', 0, 0, 0, 0x40, 0, 0, 0,  // x = 2^30
      0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0x0B, 0, 0, 0, 2,
      0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 112,                    // int a(x) at 112
      0, 0, 0, 1, 'b', 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xF0},          // int b(x) near 2 GiB
     256, "variables 0 and 1 are both larger than a classic netCDF file can lay out among others"},
};

TEST(ClassicHeaderRead, HostileCountsRefusedBeforeAllocating) {
    for (const Hostile& c : kCounts) {
        SCOPED_TRACE(c.what);
        // Refusal runs a second time only so that a failing match prints the actual reason.
        EXPECT_NE(std::string::npos, Refusal(c.bytes, c.size).find(c.why)) << Refusal(c.bytes, c.size);
    }
}

TEST(ClassicHeaderRead, MalformedStructureRefused) {
    // The unpatched header must be accepted, so each refusal below comes from its one patch.
    EXPECT_EQ("", Refusal(OneVariable(), 96));
    for (const Hostile& c : kStructure) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(std::string::npos, Refusal(c.bytes, c.size).find(c.why)) << Refusal(c.bytes, c.size);
    }
}

// Variables out of order, overlapping or interleaved with the records are
// refused as netCDF refuses them; a gap after the header, a vsize that
// disagrees with the shape, junk in padding and an empty list tagged as
// its kind are read, as netCDF reads them.
TEST(ClassicHeaderRead, LayoutCheckedAsNetcdfDoes) {
    // Two int variables after a header of 116 bytes: a(x) at 120 (begin at
    // bytes 76-79) and b(x) at 136 (bytes 112-115).
    const std::vector<unsigned char> two = {
        'C', 'D', 'F', 1, 0, 0, 0, 0,
        0, 0, 0, 0x0A, 0, 0, 0, 1, 0, 0, 0, 1, 'x', 0, 0, 0, 0, 0, 0, 4,
        0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0x0B, 0, 0, 0, 2,
        0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // a(x)
        0, 0, 0, 4, 0, 0, 0, 16, 0, 0, 0, 120,                                    // int, at 120
        0, 0, 0, 1, 'b', 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // b(x)
        0, 0, 0, 4, 0, 0, 0, 16, 0, 0, 0, 136};                                   // int, at 136
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        const char* why;  // "" when read
    };
    // The patches, in order: b moved from 136 to 200, after a 4-byte gap past the header; a and b
    // swapped to 136 and 120; b at 132 inside a's 120-136; a's vsize at 72-75 overwritten; junk in
    // the three pad bytes after the name x; and the empty attribute list at 28-31 tagged with
    // 0x0C.
    const Case cases[] = {
        {"in order", two, ""},
        {"a gap between them", Changed(two, 115, {200}), ""},
        {"b before a", Changed(Changed(two, 79, {136}), 115, {120}), "variable 1 begins at offset 120, before"},
        {"b overlapping a", Changed(two, 115, {132}),
         "variable 1 begins at offset 132, before the values ahead of it end at 136"},
        {"a wrong vsize", Changed(two, 72, {0x12, 0x34, 0x56, 0x78}), ""},
        {"junk in padding", Changed(two, 21, {'j', 'n', 'k'}), ""},
        {"an empty list of attributes tagged as such", Changed(two, 28, {0, 0, 0, 0x0C}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A 256-byte file holds b's 16 bytes even when b is moved to 200.
        const std::string why = Refusal(c.bytes, 256);
        EXPECT_NE(std::string::npos, why.find(c.why)) << why;
        // Every text contains the empty reason, so cases meant to be read must also check that
        // nothing was said.
        if (!*c.why) {
            EXPECT_EQ("", why);
        }
    }
}

// Empty names and names netCDF cannot look up are flagged for the caller
// to leave out or rename, not refused: the rest of the file reads.
TEST(ClassicHeaderRead, OddNamesFlaggedNotRefused) {
    // Names are padded to four bytes and the empty dimension name takes none, so the first global
    // attribute's value lands at 48. After the variable's 2-byte overlong name, its attribute's
    // value lands at 120. The header ends at 136.
    const std::vector<unsigned char> bytes = {
        'C', 'D', 'F', 1, 0, 0, 0, 0,
        0, 0, 0, 0x0A, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4,       // "" = 4
        0, 0, 0, 0x0C, 0, 0, 0, 2,
        0, 0, 0, 2, 'a', 0xFF, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 'z', 0, 0, 0,     // "a\xFF" = "z"
        0, 0, 0, 3, 'n', 0, 'l', 0, 0, 0, 0, 1, 0, 0, 0, 1, 7, 0, 0, 0,        // "n\0l" = 7b
        0, 0, 0, 0x0B, 0, 0, 0, 1,
        0, 0, 0, 3, 0xC3, 0xA9, 'e', 0, 0, 0, 0, 1, 0, 0, 0, 0,  // "\xC3\xA9e"(""), valid
        0, 0, 0, 0x0C, 0, 0, 0, 1,
        0, 0, 0, 2, 0xC0, 0x80, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 1, 0, 0,      // "\xC0\x80", overlong
        0, 0, 0, 3, 0, 0, 0, 16, 0, 0, 0, 136};                  // short, begins at 136
    // 144 bytes: the 136-byte header plus four shorts over the dimension of length 4.
    MemFile file(bytes, 144);
    ClassicHeader h;
    std::string why;
    // The header is accepted despite an empty name, a name with byte 0xFF, one with an embedded
    // NUL and an overlong encoding; each of these is flagged instead of refused.
    ASSERT_TRUE(read_classic_header(file.fd(), file.size(), h, why)) << why;
    struct Expected {
        const ClassicHeader::Name& name;
        std::string text;
        bool empty, utf8;
    };
    ASSERT_EQ(1u, h.dims.size());
    ASSERT_EQ(2u, h.global_attrs().size());
    ASSERT_EQ(1u, h.vars.size());
    ASSERT_EQ(1u, h.attrs_of(h.vars[0]).size());
    // An empty name counts as UTF-8. "n\0l" is flagged not UTF-8 even though is_utf8 accepts an
    // embedded NUL, so name.utf8 and is_utf8 differ on such names.
    const Expected expected[] = {
        {h.dims[0].name, "", true, true},
        {h.global_attrs()[0].name, "a\xFF", false, false},
        {h.global_attrs()[1].name, std::string("n\0l", 3), false, false},
        {h.vars[0].name, "\xC3\xA9" "e", false, true},
        {h.attrs_of(h.vars[0])[0].name, "\xC0\x80", false, false},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.text);
        // h.text gives the name's raw bytes, embedded NUL included, which is why the expected text
        // is built with an explicit length of 3.
        EXPECT_EQ(e.text, h.text(e.name));
        EXPECT_EQ(e.empty, e.name.empty);
        EXPECT_EQ(e.utf8, e.name.utf8);
    }
    EXPECT_EQ(48u, h.global_attrs()[0].value_offset);
    EXPECT_EQ(120u, h.attrs_of(h.vars[0])[0].value_offset);
}

// A header of int variables over one-letter dimensions, each variable
// beginning at its offset past the header's end: for layouts too large to
// spell out byte by byte.
struct IntVar {
    char name;
    std::vector<int> dims;
    uint64_t after;  // begin, less the header's size
};

// Builds the header twice. The first pass, with header 0, writes offsets equal to after only to
// measure the header's length; the second adds that length to every offset. Offsets have a fixed
// width, so both passes produce headers of the same length.
std::vector<unsigned char> Layout(int version, const std::vector<std::pair<char, uint32_t>>& dims,
                                  const std::vector<IntVar>& vars, uint64_t header = 0) {
    // Counts and numrecs are four bytes, which matches versions 1 and 2, the only ones callers
    // pass. numrecs is 1, so each record variable occupies one record.
    std::vector<unsigned char> out = {'C', 'D', 'F', static_cast<unsigned char>(version), 0, 0, 0, 1};  // 1 record
    // Appends the low 32 bits of v as four big-endian bytes.
    auto u32 = [&](uint64_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
    };
    u32(0x0A);
    u32(dims.size());
    for (const auto& d : dims) {
        u32(1);
        // Each name is one letter, padded with zeros to four bytes.
        out.insert(out.end(), {static_cast<unsigned char>(d.first), 0, 0, 0});
        u32(d.second);
    }
    // Two zero words mark an absent global attribute list.
    u32(0);
    u32(0);
    u32(0x0B);
    u32(vars.size());
    for (const IntVar& v : vars) {
        u32(1);
        out.insert(out.end(), {static_cast<unsigned char>(v.name), 0, 0, 0});
        u32(v.dims.size());
        for (int id : v.dims) u32(static_cast<uint64_t>(id));
        // Each variable gets no attributes, type NC_INT and a vsize of 0; the wrong-vsize case
        // shows that the reader does not hold vsize to the shape.
        u32(0);
        u32(0);
        u32(NC_INT);
        u32(0);
        // Version 2 offsets take eight bytes, high word first; version 1 keeps only the low 32
        // bits.
        if (version != 1) u32((header + v.after) >> 32);
        u32((header + v.after) & 0xFFFFFFFF);
    }
    return header ? out : Layout(version, dims, vars, out.size());
}

// Variables past what a version's offsets hold, in files grown with a hole
// to their size: the check accepts and refuses them as netCDF does.
TEST(ClassicHeaderRead, LargeVariablesJudgedAsNetcdfJudgesThem) {
    const uint64_t k4G = uint64_t(1) << 32, k2G = uint64_t(1) << 31, k1G = uint64_t(1) << 30;
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        bool ok;
    };
    // t unlimited, s = 4, x = 2^30 (int x: 4 GiB), h = 2^29 (2 GiB), q = 2^28 (1 GiB).
    const std::vector<std::pair<char, uint32_t>> dims = {{'t', 0}, {'s', 4}, {'x', 1u << 30}, {'h', 1u << 29},
                                                         {'q', 1u << 28}};
    // In version 2, only the last fixed variable or the last record variable may pass 4 GiB. A
    // large variable followed by another is refused, and so is a large last fixed variable when
    // records follow it. In version 1, a last variable of 2 GiB and variables of 1 GiB are
    // accepted, but an offset of 2^31 is not. In the first case, a over s takes 16 bytes, so b
    // begins 16 past the header.
    const Case cases[] = {
        {"the last fixed variable large", Layout(2, dims, {{'a', {1}, 0}, {'b', {2}, 16}}), true},
        {"a large fixed variable before another", Layout(2, dims, {{'b', {2}, 0}, {'a', {1}, k4G}}), false},
        {"the last fixed variable large, and records",
         Layout(2, dims, {{'a', {1}, 0}, {'b', {2}, 16}, {'r', {0}, 16 + k4G}}), false},
        {"the last record variable large", Layout(2, dims, {{'r', {0, 1}, 0}, {'b', {0, 2}, 16}}), true},
        {"a large record variable before another", Layout(2, dims, {{'b', {0, 2}, 0}, {'r', {0, 1}, k4G}}), false},
        {"two large variables", Layout(2, dims, {{'a', {2}, 0}, {'b', {2}, k4G}}), false},
        {"a classic file's last variable of 2 GiB", Layout(1, dims, {{'a', {1}, 0}, {'b', {3}, 16}}), true},
        {"a classic file's variables of 1 GiB", Layout(1, dims, {{'a', {4}, 0}, {'b', {4}, k1G}}), true},
        {"a classic file's variable past 2 GiB", Layout(1, dims, {{'a', {3}, 0}, {'b', {1}, k2G}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file gets 64 spare bytes past the header; any layout the reader accepts is then
        // grown to h.need by ftruncate, which leaves a hole instead of writing gigabytes.
        MemFile file(c.bytes, c.bytes.size() + 64);
        ClassicHeader h;
        std::string why;
        const bool ours = read_classic_header(file.fd(), file.size(), h, why);
        EXPECT_EQ(c.ok, ours) << why;
        if (ours) {
            // Growing the file to need gives nc_open a file that holds every variable the header
            // lays out.
            ASSERT_EQ(0, ftruncate(file.fd(), static_cast<off_t>(h.need)));
        }
        int nc;
        // The memory file has no path of its own, so netCDF opens it through /proc/self/fd, and
        // netCDF's verdict must match the case as well.
        const int status = nc_open(("/proc/self/fd/" + std::to_string(file.fd())).c_str(), NC_NOWRITE, &nc);
        EXPECT_EQ(c.ok, status == NC_NOERR) << nc_strerror(status);
        if (status == NC_NOERR) nc_close(nc);
    }
}

// is_utf8 accepts only shortest-form UTF-8 up to U+10FFFF without surrogates; an embedded NUL
// passes because the string's length, not a terminator, bounds the text.
TEST(ClassicHeaderUtf8, ShortestFormsOnly) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"", true}, {"plain", true}, {std::string("a\0b", 3), true},
        {"\xC3\xA9", true}, {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true}, {"\xF4\x8F\xBF\xBF", true},
        {"\xC0\xAF", false}, {"\xC1\xBF", false}, {"\xE0\x9F\xBF", false}, {"\xF0\x8F\xBF\xBF", false},  // overlong
        {"\xED\xA0\x80", false}, {"\xED\xBF\xBF", false},   // surrogates
        {"\xF4\x90\x80\x80", false}, {"\xF5\x80\x80\x80", false}, {"\xFF", false},  // past U+10FFFF
        {"\xC3", false}, {"\xE2\x82", false}, {"\x80", false}, {"\xC3\x28", false},  // cut, stray, bad follower
    };
    for (const Case& c : cases) {
        // PrintToString escapes the raw bytes, so a failure shows which sequence was judged.
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(c.ok, is_utf8(c.text));
    }
}

// Files the netCDF library writes, in each classic format.
struct Written {
    const char* what;
    int mode;
    std::function<void(int nc, bool cdf5)> define;  // defines and fills the file
};

// Writes every value of a variable as the doubles i % 100 + 1, that is 1 to 100 repeating, which
// fit even a signed byte. A rank-0 variable has a total of 1, and a zero-length dimension makes
// the total 0, which skips the write.
void Fill(int nc, int var) {
    int ndims, dims[NC_MAX_VAR_DIMS];
    ASSERT_EQ(NC_NOERR, nc_inq_var(nc, var, nullptr, nullptr, &ndims, dims, nullptr));
    // start stays all zeros, and count takes each dimension's length.
    size_t count[NC_MAX_VAR_DIMS], start[NC_MAX_VAR_DIMS] = {}, total = 1;
    for (int d = 0; d < ndims; ++d) {
        ASSERT_EQ(NC_NOERR, nc_inq_dimlen(nc, dims[d], &count[d]));
        total *= count[d];
    }
    std::vector<double> values(total);
    for (size_t i = 0; i < total; ++i) values[i] = static_cast<double>(i % 100 + 1);
    if (total > 0) {
        NC(nc_put_vara_double(nc, var, start, count, values.data()));
    }
}

// Attributes of every type the format has, of counts that need padding.
void TypedAttributes(int nc, int var, bool cdf5) {
    // Counts such as 3 bytes, 5 characters and 3 shorts leave value blocks that are not a multiple
    // of four bytes, so the header must pad after them.
    const signed char b[] = {1, -2, 3};
    const short s[] = {-1, 2, 3};
    const int i[] = {7, -8};
    const float f[] = {1.5f};
    const double d[] = {2.25, -1e300};
    NC(nc_put_att_text(nc, var, "title", 5, "hello"));
    // The zero-length text attribute covers an empty value, which ExpectAttributes handles with a
    // spare byte.
    NC(nc_put_att_text(nc, var, "nothing", 0, ""));
    NC(nc_put_att_schar(nc, var, "b", NC_BYTE, 3, b));
    NC(nc_put_att_short(nc, var, "s", NC_SHORT, 3, s));
    NC(nc_put_att_int(nc, var, "i", NC_INT, 2, i));
    NC(nc_put_att_float(nc, var, "f", NC_FLOAT, 1, f));
    NC(nc_put_att_double(nc, var, "d", NC_DOUBLE, 2, d));
    // The unsigned and 64-bit types exist only in CDF-5, so the other formats stop here.
    if (!cdf5) return;
    const unsigned char ub[] = {250};
    const unsigned short us[] = {65535, 1, 2};
    const unsigned ui[] = {4000000000u};
    const long long ll[] = {-(1LL << 62)};
    const unsigned long long ull[] = {~0ULL, 5};
    NC(nc_put_att_uchar(nc, var, "ub", NC_UBYTE, 1, ub));
    NC(nc_put_att_ushort(nc, var, "us", NC_USHORT, 3, us));
    NC(nc_put_att_uint(nc, var, "ui", NC_UINT, 1, ui));
    NC(nc_put_att_longlong(nc, var, "ll", NC_INT64, 1, ll));
    NC(nc_put_att_ulonglong(nc, var, "ull", NC_UINT64, 2, ull));
}

void FixedOnly(int nc, bool cdf5) {
    int x, y, v;
    NC(nc_def_dim(nc, "x", 3, &x));
    NC(nc_def_dim(nc, "y", 5, &y));
    const int xy[] = {x, y};
    TypedAttributes(nc, NC_GLOBAL, cdf5);
    std::vector<int> vars;
    const nc_type types[] = {NC_BYTE, NC_CHAR, NC_SHORT, NC_INT, NC_FLOAT, NC_DOUBLE,
                             NC_UBYTE, NC_USHORT, NC_UINT, NC_INT64, NC_UINT64};
    for (nc_type t : types) {
        // types is listed in netCDF's type-number order, so the first type past NC_DOUBLE ends the
        // loop for formats without the CDF-5 types.
        if (t > NC_DOUBLE && !cdf5) break;
        // Each variable is named v plus its type number; odd type numbers get shape (x) and even
        // ones (x, y).
        NC(nc_def_var(nc, ("v" + std::to_string(t)).c_str(), t, t % 2 ? 1 : 2, t % 2 ? &x : xy, &v));
        TypedAttributes(nc, v, cdf5);
        // NC_CHAR variables are left unfilled, because Fill writes doubles and netCDF does not
        // convert numbers to text.
        if (t != NC_CHAR) vars.push_back(v);
    }
    NC(nc_def_var(nc, "scalar", NC_DOUBLE, 0, nullptr, &v));
    vars.push_back(v);
    // Values can only be written after nc_enddef leaves define mode.
    NC(nc_enddef(nc));
    for (int var : vars) Fill(nc, var);
}

// Record variables of types that need padding and not, beside fixed ones.
void Records(int nc, bool cdf5, int records, bool lone) {
    int t, x, v;
    NC(nc_def_dim(nc, "time", NC_UNLIMITED, &t));
    NC(nc_def_dim(nc, "x", 3, &x));
    const int tx[] = {t, x};
    std::vector<int> vars;
    NC(nc_def_var(nc, "fixed", NC_FLOAT, 1, &x, &v));
    vars.push_back(v);
    NC(nc_def_var(nc, "scalar", NC_SHORT, 0, nullptr, &v));
    vars.push_back(v);
    NC(nc_def_var(nc, "rs", NC_SHORT, 2, tx, &v));
    NC(nc_put_att_text(nc, v, "units", 1, "m"));
    // rb and rd are defined next, so their ids are rs + 1 and rs + 2, which the writes below rely
    // on.
    const int rs = v;
    if (!lone) {
        NC(nc_def_var(nc, "rb", cdf5 ? NC_UBYTE : NC_BYTE, 1, &t, &v));
        NC(nc_def_var(nc, "rd", NC_DOUBLE, 2, tx, &v));
    }
    NC(nc_enddef(nc));
    for (int var : vars) Fill(nc, var);
    // With records set to 0, nothing is written along time and numrecs stays 0.
    if (records == 0) return;
    // Each record is a row of 3 values, counting up from 10; writing them sets the record count.
    const size_t start[] = {0, 0}, count[] = {static_cast<size_t>(records), 3};
    std::vector<double> values(static_cast<size_t>(records) * 3);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i + 10);
    NC(nc_put_vara_double(nc, rs, start, count, values.data()));
    if (!lone) {
        // rb has rank 1, so it takes only count's first entry, the number of records.
        NC(nc_put_vara_double(nc, rs + 1, start, count, values.data()));
        NC(nc_put_vara_double(nc, rs + 2, start, count, values.data()));
    }
}

// Uses names of exactly NC_MAX_NAME bytes, the longest netCDF allows, and a name with a two-byte
// UTF-8 character, on a dimension, on variables and on attributes.
void LongNames(int nc, bool) {
    const std::string longest(NC_MAX_NAME, 'n');
    const std::string accented = "temp\xC3\xA9rature";
    int x, v;
    NC(nc_def_dim(nc, longest.c_str(), 2, &x));
    NC(nc_def_var(nc, longest.c_str(), NC_INT, 1, &x, &v));
    NC(nc_put_att_text(nc, v, longest.c_str(), 3, "abc"));
    NC(nc_def_var(nc, accented.c_str(), NC_BYTE, 1, &x, &v));
    NC(nc_put_att_text(nc, NC_GLOBAL, accented.c_str(), 1, "x"));
    NC(nc_enddef(nc));
    // Ids 0 and 1 are the two variables, in the order they were defined.
    Fill(nc, 0);
    Fill(nc, 1);
}

// Tests refer to scenarios by index: 0 is fixed variables only, 1 records, 2 the lone record
// variable and 3 no records written.
const Written kWritten[] = {
    {"fixed-size variables and attributes of every type", 0, FixedOnly},
    {"records", 0, [](int nc, bool cdf5) { Records(nc, cdf5, 3, false); }},
    {"a lone record variable", 0, [](int nc, bool cdf5) { Records(nc, cdf5, 4, true); }},
    {"no records written", 0, [](int nc, bool cdf5) { Records(nc, cdf5, 0, false); }},
    {"the longest names", 0, LongNames},
    {"nothing", 0, [](int nc, bool) { NC(nc_enddef(nc)); }},
};

// NC_CLASSIC_MODEL alone gives a CDF-1 file, NC_64BIT_OFFSET CDF-2 and NC_64BIT_DATA CDF-5, as
// ExpectAsNetcdfReads checks through the version.
const int kModes[] = {NC_CLASSIC_MODEL, NC_64BIT_OFFSET, NC_64BIT_DATA};

std::string Path(const TempDir& dir, size_t scenario, int mode) {
    // Both the scenario and the mode go into the name, so each pair gets its own file in dir.
    return dir / ("w" + std::to_string(scenario) + "-" + std::to_string(mode) + ".nc");
}

void Write(const std::string& path, int mode, const Written& w) {
    int nc;
    NC(nc_create(path.c_str(), NC_CLOBBER | mode, &nc));
    // The define callback learns whether the format is CDF-5, so the extra types are added only
    // there.
    w.define(nc, mode == NC_64BIT_DATA);
    NC(nc_close(nc));
}

// The n-th value (of size bytes) of the big-endian bytes at offset in
// file, in the host's order.
std::vector<unsigned char> Native(const std::vector<unsigned char>& file, uint64_t offset, size_t size,
                                  size_t count) {
    // Returns count values of size bytes each, byte-reversed on a little-endian host so they
    // compare with netCDF's values in memory; a range past the file's end gives an empty vector.
    std::vector<unsigned char> out(size * count);
    if (offset + out.size() > file.size()) return {};
    const uint16_t one = 1;
    unsigned char first;
    // first is 1 on a little-endian host, where the low byte of 1 comes first. There, the file
    // bytes 00 01 of a short become 01 00.
    memcpy(&first, &one, 1);
    for (size_t i = 0; i < count; ++i)
        for (size_t b = 0; b < size; ++b)
            out[i * size + b] = file[offset + i * size + (first ? size - 1 - b : b)];
    return out;
}

void ExpectAttributes(int nc, int var, const ClassicHeader& h, ClassicHeader::Span<ClassicHeader::Attr> attrs,
                      const std::vector<unsigned char>& file) {
    int natts;
    NC(nc_inq_varnatts(nc, var, &natts));
    // Attribute i in the header must be netCDF's attribute i, with the same name, type, count and
    // bytes at its value_offset.
    ASSERT_EQ(static_cast<size_t>(natts), attrs.size());
    for (size_t i = 0; i < attrs.size(); ++i) {
        const ClassicHeader::Attr& a = attrs[i];
        const std::string text(h.text(a.name));
        SCOPED_TRACE(text);
        char name[NC_MAX_NAME + 1];
        NC(nc_inq_attname(nc, var, static_cast<int>(i), name));
        EXPECT_EQ(name, text);
        nc_type type;
        size_t count;
        NC(nc_inq_att(nc, var, name, &type, &count));
        EXPECT_EQ(type, a.type);
        EXPECT_EQ(count, a.count);
        const size_t size = classic_type_size(a.type);
        // One spare byte keeps the buffer non-empty for a zero-length attribute and is dropped
        // before the comparison.
        std::vector<unsigned char> values(size * count + 1);
        // nc_get_att returns values in the attribute's own type and host order, which Native's
        // reordering of the file's bytes matches.
        NC(nc_get_att(nc, var, name, values.data()));
        values.pop_back();
        EXPECT_EQ(values, Native(file, a.value_offset, size, count));
    }
}

// The first value of each variable, and the last of its last record, lie
// where the header says.
void ExpectValuesWhereSaid(int nc, int var, const ClassicHeader& h, const std::vector<unsigned char>& file) {
    const ClassicHeader::Var& v = h.vars[static_cast<size_t>(var)];
    // Record variables span h.numrecs records and fixed ones span one; with no records there is
    // nothing to read.
    const uint64_t records = v.record ? h.numrecs : 1;
    if (records == 0) return;
    const size_t size = classic_type_size(v.type);
    size_t first[NC_MAX_VAR_DIMS] = {}, last[NC_MAX_VAR_DIMS] = {};
    for (size_t d = 0; d < v.rank; ++d) {
        const ClassicHeader::Dim& dim = h.dims[static_cast<size_t>(h.dims_of(v)[d])];
        // last holds each dimension's final index, numrecs - 1 along the unlimited one; first
        // stays all zeros, and a scalar uses neither.
        last[d] = (dim.unlimited ? h.numrecs : dim.length) - 1;
    }
    // Eight bytes hold the widest classic type.
    unsigned char value[8];
    NC(nc_get_var1(nc, var, first, value));
    EXPECT_EQ(std::vector<unsigned char>(value, value + size), Native(file, v.begin, size, 1));
    NC(nc_get_var1(nc, var, last, value));
    // The last value ends the variable's bytes in the last record. For the lone record variable,
    // with 4 records of 6 bytes, that is begin + 3*6 + 6 - 2 = begin + 22.
    const uint64_t at = v.begin + (records - 1) * h.record_size + v.bytes - size;
    EXPECT_EQ(std::vector<unsigned char>(value, value + size), Native(file, at, size, 1));
    // need must reach at least to the end of that last value.
    EXPECT_LE(at + size, h.need);
}

// Everything netCDF reports of the file, as the header reads.
void ExpectAsNetcdfReads(const std::string& path, int mode) {
    const std::vector<unsigned char> file = ReadAll(path);
    // The reader sees a copy in a memory file of exactly the bytes read, while netCDF opens the
    // path itself.
    MemFile copy(file);
    ClassicHeader h;
    std::string why;
    ASSERT_TRUE(read_classic_header(copy.fd(), copy.size(), h, why)) << why;
    EXPECT_EQ(mode == NC_CLASSIC_MODEL ? 1 : mode == NC_64BIT_OFFSET ? 2 : 5, h.version);
    EXPECT_LE(h.need, file.size());
    // A file the library writes must not carry the streaming marker.
    EXPECT_FALSE(h.streaming);
    int nc;
    NC(nc_open(path.c_str(), NC_NOWRITE, &nc));
    int ndims, nvars, natts, unlimited;
    NC(nc_inq(nc, &ndims, &nvars, &natts, &unlimited));
    EXPECT_EQ(static_cast<size_t>(ndims), h.dims.size());
    EXPECT_EQ(static_cast<size_t>(nvars), h.vars.size());
    EXPECT_EQ(unlimited, h.unlimited);
    for (size_t d = 0; d < h.dims.size(); ++d) {
        char name[NC_MAX_NAME + 1];
        size_t length;
        NC(nc_inq_dim(nc, static_cast<int>(d), name, &length));
        EXPECT_EQ(name, h.text(h.dims[d].name));
        // Every dimension name netCDF wrote must be flagged as UTF-8.
        EXPECT_TRUE(h.dims[d].name.utf8);
        // An unlimited dimension's length is the record count.
        EXPECT_EQ(length, h.dims[d].unlimited ? h.numrecs : h.dims[d].length);
    }
    ExpectAttributes(nc, NC_GLOBAL, h, h.global_attrs(), file);
    for (size_t v = 0; v < h.vars.size(); ++v) {
        const ClassicHeader::Var& var = h.vars[v];
        SCOPED_TRACE(std::string(h.text(var.name)));
        char name[NC_MAX_NAME + 1];
        nc_type type;
        int rank, dims[NC_MAX_VAR_DIMS];
        NC(nc_inq_var(nc, static_cast<int>(v), name, &type, &rank, dims, nullptr));
        EXPECT_EQ(name, h.text(var.name));
        EXPECT_EQ(type, var.type);
        EXPECT_EQ(std::vector<int>(dims, dims + rank),
                  std::vector<int>(h.dims_of(var).begin(), h.dims_of(var).end()));
        // A variable is a record variable exactly when its first dimension is the unlimited one.
        EXPECT_EQ(var.record, rank > 0 && dims[0] == unlimited);
        ExpectAttributes(nc, static_cast<int>(v), h, h.attrs_of(var), file);
        ExpectValuesWhereSaid(nc, static_cast<int>(v), h, file);
    }
    nc_close(nc);
}

TEST(ClassicHeaderRead, FilesNetcdfWritesReadAsNetcdfReadsThem) {
    TempDir dir;
    // Every scenario is written in every mode and read back, 6 scenarios by 3 modes.
    for (int mode : kModes)
        for (size_t s = 0; s < sizeof kWritten / sizeof kWritten[0]; ++s) {
            SCOPED_TRACE(std::string(kWritten[s].what) + ", mode " + std::to_string(mode));
            const std::string path = Path(dir, s, mode);
            Write(path, mode, kWritten[s]);
            ExpectAsNetcdfReads(path, mode);
        }
}

// A lone record variable is stored without padding between its records;
// among others each takes its slot, padded to 4 bytes.
TEST(ClassicHeaderRead, RecordSizes) {
    TempDir dir;
    struct Case {
        size_t scenario;
        uint64_t record_size;
        uint64_t numrecs;
    };
    // rs is 3 shorts, 6 bytes padded to 8; rb is 1 byte padded to 4; rd is 3 doubles, 24 bytes;
    // together they make 36. Alone, rs is stored unpadded at 6 bytes. With no records written, the
    // record size is still 36 and numrecs is 0.
    const Case cases[] = {{1, 8 + 4 + 24, 3}, {2, 6, 4}, {3, 8 + 4 + 24, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(kWritten[c.scenario].what);
        const std::string path = Path(dir, c.scenario, NC_64BIT_OFFSET);
        Write(path, NC_64BIT_OFFSET, kWritten[c.scenario]);
        const std::vector<unsigned char> file = ReadAll(path);
        MemFile copy(file);
        ClassicHeader h;
        std::string why;
        ASSERT_TRUE(read_classic_header(copy.fd(), copy.size(), h, why)) << why;
        EXPECT_EQ(c.record_size, h.record_size);
        EXPECT_EQ(c.numrecs, h.numrecs);
        const ClassicHeader::Var& last = h.vars.back();
        // vars[1] is scalar, the last fixed variable defined in Records, so without records need
        // ends where scalar ends; otherwise need ends with the last variable's last record.
        const ClassicHeader::Var& scalar = h.vars[1];
        EXPECT_EQ(c.numrecs ? last.begin + (c.numrecs - 1) * c.record_size + last.bytes : scalar.begin + scalar.bytes,
                  h.need);
    }
}

// Cut at any byte inside its header, a file netCDF wrote is refused: as
// ending there, or for a count that the bytes left cannot hold; and as
// ending there when the file shrank below the size given.
TEST(ClassicHeaderRead, CutAtEveryByteOfTheHeaderRefused) {
    TempDir dir;
    for (int mode : kModes)
        for (size_t scenario : {0, 1}) {
            SCOPED_TRACE(std::string(kWritten[scenario].what) + ", mode " + std::to_string(mode));
            const std::string path = Path(dir, scenario, mode);
            Write(path, mode, kWritten[scenario]);
            const std::vector<unsigned char> file = ReadAll(path);
            MemFile whole(file);
            ClassicHeader h;
            std::string why;
            ASSERT_TRUE(read_classic_header(whole.fd(), whole.size(), h, why)) << why;
            // Every prefix shorter than the header, from 0 bytes up, must be refused.
            for (size_t cut = 0; cut < h.header_size; ++cut) {
                MemFile part(Cut(file, cut));
                ClassicHeader ignored;
                // Told the cut length, the reader may stop at the cut or at a count that needs
                // more bytes than remain.
                EXPECT_FALSE(read_classic_header(part.fd(), cut, ignored, why)) << cut;
                EXPECT_TRUE(why == "the file ends inside its header" ||
                            why.find("more than a file of " + std::to_string(cut) + " bytes can hold") !=
                                std::string::npos)
                    << cut << ": " << why;
                // Told the original, larger size, the reader can only be stopped by the file's
                // actual end, so the reason must be the cut itself.
                EXPECT_FALSE(read_classic_header(part.fd(), file.size(), ignored, why)) << cut;
                EXPECT_EQ("the file ends inside its header", why) << cut;
            }
        }
}

// The streaming marker leaves the records uncounted.
TEST(ClassicHeaderRead, StreamingRecordsNotCounted) {
    // numrecs is all 0xFF bytes, four in version 1 and eight in version 5, and v begins at the
    // header's end, 80 or 128.
    for (int version : {1, 5}) {
        SCOPED_TRACE(version);
        const std::vector<unsigned char> bytes = version == 1
                    ? std::vector<unsigned char>{'C', 'D', 'F', 1, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0, 0, 0, 0x0A, 0, 0, 0, 1, 0, 0, 0, 1, 't', 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0x0B, 0, 0, 0, 1, 0, 0, 0, 1, 'v', 0, 0, 0,
                                                 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 80}
                    : std::vector<unsigned char>{'C', 'D', 'F', 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1,
                                                 0, 0, 0, 0, 0, 0, 0, 1, 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0x0B, 0, 0, 0, 0, 0, 0, 0, 1,
                                                 0, 0, 0, 0, 0, 0, 0, 1, 'v', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                                 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 128};
        MemFile file(bytes);
        ClassicHeader h;
        std::string why;
        ASSERT_TRUE(read_classic_header(file.fd(), file.size(), h, why)) << why;
        EXPECT_TRUE(h.streaming);
        // No records count toward need, so header_size and need both equal the whole file.
        EXPECT_EQ(bytes.size(), h.header_size);
        EXPECT_EQ(bytes.size(), h.need);
        // One int per record over t gives a record size of 4.
        EXPECT_EQ(4u, h.record_size);
    }
}

}  // namespace
