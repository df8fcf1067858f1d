// The header of a classic netCDF file ("CDF\x01"), a 64-bit offset file
// ("CDF\x02") or a 64-bit data file ("CDF\x05"), read and checked by our own
// code before the netCDF library sees the file.
//
// The netCDF library trusts these headers: it allocates what their counts
// claim before it knows the file holds them, reads past the end of the file
// as zeros, and divides by the size of types the format does not have. A
// file in a served folder is untrusted, so read_classic_header() reads the
// whole header by pread from a descriptor, checks every count and length
// against the size of the file before anything is allocated for it, and
// refuses what netCDF would misread or refuse itself, with one short
// sentence saying why. What it accepts, netCDF opens and reads as this
// header says (fuzz/classic_header_fuzz.cc holds the two to that).
//
// Refused: a file cut inside its header; a count, a name or an attribute's
// values larger than the rest of the file; a name longer than NC_MAX_NAME
// (netCDF hands names out into buffers of NC_MAX_NAME + 1 bytes); a tag that
// does not belong where it stands, or a nonzero count after an absent tag;
// a type the version lacks (versions 1 and 2: NC_BYTE to NC_DOUBLE; 5 adds
// NC_UBYTE to NC_UINT64; NC_STRING never); more than NC_MAX_VAR_DIMS
// dimensions to a variable; a dimension id out of range; more than one
// unlimited dimension, or the unlimited one anywhere but first; a size or
// an offset that does not fit in 63 bits; variables too large for the
// version where netCDF refuses them (one variable at most may take more
// bytes than the version lays out among others, 2^31-4 in version 1 and
// 2^32-4 in version 2: the last record variable's record, or the last
// fixed-size variable when there are no record variables); a variable that
// begins inside the header, before the one of the previous id ends, or
// (record variables) before the fixed-size variables end.
//
// Not refused, though netCDF reads no record past index 2^32 - 1 (its index
// check, in every version): a 64-bit data file that claims more records;
// netCDF opens it and reads the records up to there.
//
// Not refused, as netCDF reads such files well: padding bytes that are not
// zero, a vsize that disagrees with the variable's shape (netCDF recomputes
// it, as do we), a tag of the right kind with a count of 0, and data past
// the end of the file (compare need with the file's size for that).
//
// Names are kept as stored, and not refused: each says whether it is empty
// and whether it is valid UTF-8, so that the caller can leave out or rename
// just that item. What netCDF 4.9 does with such names, in a file it opens
// without complaint: it lists an empty or non-UTF-8 name by index
// (nc_inq_varname, nc_inq_attname) but finds no variable named "" with
// nc_inq_varid (NC_ENOTVAR); nc_inq_att and nc_get_att by a non-UTF-8 name
// fail (NC_ENOTATT), as they do for any name not in Unicode normal form C,
// since netCDF normalizes the name asked for and compares it with the name
// stored; an attribute named "" is found. A name holding a NUL byte is
// listed and found only up to that byte. The values of an attribute netCDF
// cannot find by name can still be read from the file, at value_offset.
#ifndef ZEZAVU_SOURCES_NETCDF_CLASSICHEADER_H
#define ZEZAVU_SOURCES_NETCDF_CLASSICHEADER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zezavu_server {

// Everything a classic-format header holds. The items keep their places in
// a few flat arrays (every name's bytes in one string, every variable's
// dimension ids in one vector, every attribute in one vector), so that a
// header of many thousands of variables costs a handful of allocations;
// text(), dims_of() and attrs_of() give an item's own part of them.
struct ClassicHeader {
    // A run of items in one of the flat arrays.
    template <class T>
    struct Span {
        const T* first = nullptr;
        size_t count = 0;
        const T* begin() const { return first; }
        const T* end() const { return first + count; }
        size_t size() const { return count; }
        bool empty() const { return count == 0; }
        const T& operator[](size_t i) const { return first[i]; }
    };
    // A name of a dimension, attribute or variable; its bytes, as stored,
    // are text(name).
    struct Name {
        size_t at = 0;  // in names
        size_t size = 0;
        bool empty = true;
        // Valid UTF-8 (shortest forms, no surrogates, nothing past U+10FFFF)
        // holding no NUL byte, which netCDF would cut the name at.
        bool utf8 = false;
    };
    struct Dim {
        Name name;
        uint64_t length = 0;  // as stored: 0 for the unlimited dimension, whose length is numrecs
        bool unlimited = false;
    };
    struct Attr {
        Name name;
        int type = 0;               // an nc_type
        uint64_t count = 0;         // values (characters for NC_CHAR)
        uint64_t value_offset = 0;  // where in the file the values begin, big-endian, count * type size bytes
    };
    struct Var {
        Name name;
        size_t rank = 0;      // dimensions: dims_of(var), dimids[dims_at, dims_at + rank)
        size_t dims_at = 0;
        size_t natts = 0;     // attributes: attrs_of(var), attrs[attrs_at, attrs_at + natts)
        size_t attrs_at = 0;
        int type = 0;         // an nc_type
        uint64_t vsize = 0;   // as stored; neither checked nor used
        uint64_t begin = 0;   // file offset of the values (of the first record's, for a record variable)
        bool record = false;  // its first dimension is the unlimited one
        // Values (elements) in the variable, or in one record of a record
        // variable, and their bytes without padding; slot is what netCDF
        // sets aside for them: bytes rounded up to a multiple of 4.
        uint64_t values = 0;
        uint64_t bytes = 0;
        uint64_t slot = 0;
    };

    int version = 0;         // 1, 2 or 5, the last byte of the magic number
    uint64_t numrecs = 0;    // as stored
    bool streaming = false;  // numrecs is all ones: records still being written, their number unknown
    std::vector<Dim> dims;   // by id
    int unlimited = -1;      // the unlimited dimension's id, or -1
    std::vector<Var> vars;   // by id
    size_t natts = 0;        // global attributes: attrs[0, natts)
    // Bytes from one record to the next: the sum of the record variables'
    // slots, or the bytes of a lone record variable, which netCDF stores
    // without padding between records.
    uint64_t record_size = 0;
    uint64_t header_size = 0;  // bytes the header takes, from the start of the file
    // The least file size that holds the header and every value it
    // declares, records up to numrecs (none when streaming). A shorter file
    // is cut short or still being written; netCDF would read zeros there.
    uint64_t need = 0;

    std::string names;          // every name's bytes, one after another
    std::vector<int> dimids;    // every variable's dimension ids, outermost first
    std::vector<Attr> attrs;    // the global attributes, then every variable's

    std::string_view text(const Name& name) const { return std::string_view(names).substr(name.at, name.size); }
    Span<int> dims_of(const Var& var) const { return {dimids.data() + var.dims_at, var.rank}; }
    Span<Attr> attrs_of(const Var& var) const { return {attrs.data() + var.attrs_at, var.natts}; }
    Span<Attr> global_attrs() const { return {attrs.data(), natts}; }
};

// Reads and checks the header of the classic-format netCDF file open on fd,
// whose size is size bytes (the caller's fstat). Reads by pread, leaving
// fd's offset alone, and makes no netCDF call. False, with why set to the
// reason (one sentence naming no path), when the file must not be opened;
// header then holds nothing of use. Before nc_open, as open_netcdf would:
//
//   ClassicHeader header;
//   std::string why;
//   if (!read_classic_header(fd, st.st_size, header, why))
//       throw Error(cannot_read_file, name + ": " + why);
//   if (header.need > uint64_t(st.st_size))
//       throw Error(cannot_read_file, name + ": the file is shorter than its header says ...");
//   for (const ClassicHeader::Var& var : header.vars) {  // in the order of netCDF's ids
//       if (var.name.empty || !var.name.utf8) ...        // leave out or rename
//       ... header.text(var.name), header.dims_of(var), header.attrs_of(var) ...
//   }
bool read_classic_header(int fd, uint64_t size, ClassicHeader& header, std::string& why);

// Bytes of one value of the given nc_type in a classic-format file, 0 for
// a type these formats do not have.
unsigned classic_type_size(int type);

// Whether text is valid UTF-8: shortest forms only, no surrogates, nothing
// past U+10FFFF. NUL bytes are valid UTF-8.
bool is_utf8(const std::string& text);

}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NETCDF_CLASSICHEADER_H
