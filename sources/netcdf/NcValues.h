// What a netCDF dataset's variables keep of their file, and the variables
// that read their values from it: shared by the code that builds a dataset
// (NetcdfDataset.cc) and the code that reads and sends values
// (NcValues.cc). Internal to the sources library.
#ifndef ZEZAVU_SOURCES_NETCDF_NCVALUES_H
#define ZEZAVU_SOURCES_NETCDF_NCVALUES_H

#include <netcdf.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zezavu.h>

namespace zezavu_server {
namespace netcdf {

// An open netCDF handle, closed when the last dataset that reads from it
// goes.
struct NcHandle {
    int ncid = -1;
    bool shared = false;  // listed in shared_open() under key
    std::pair<dev_t, ino_t> key;
    ~NcHandle();
};

// Where a classic file keeps one variable's values, from its header.
struct ClassicVar {
    uint64_t begin = 0;
    uint64_t bytes = 0;  // one record's bytes for a record variable
    bool record = false;
    nc_type type = NC_NAT;
};

// The file of one dataset.
struct NcFile {
    std::shared_ptr<NcHandle> handle;
    int ncid = -1;
    std::string name;      // the dataset's name, for messages
    bool classic = false;  // a classic, 64-bit offset or 64-bit data file
    // Where a classic file's header puts each variable (by id), empty
    // for other files: a variable outside the records is read straight
    // from the file into the response, as the file holds its values
    // big-endian, as XDR sends them.
    std::vector<ClassicVar> layout;
    uint64_t recsize = 0;  // bytes from one record to the next
    // The classic file's own descriptor (-1 for others): values read
    // straight from the file come through it, and every read checks
    // through it that the file still holds what was read, as netCDF reads
    // past a file's end as zeros.
    int fd = -1;
    NcFile() = default;
    NcFile(const NcFile&) = delete;
    NcFile& operator=(const NcFile&) = delete;
    ~NcFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Where a variable's values are: its file, group and id, and its type
// there.
struct NcVar {
    std::shared_ptr<NcFile> file;
    int grp = -1;
    int varid = -1;
    nc_type type = NC_NAT;
    std::string path;  // group path and name, for messages
    // An enumeration's values, whose type is the enumeration's base type:
    // the library reads them only in the file's own form.
    bool enumeration = false;
    // A netCDF-4 variable stored in chunks without filters, read straight
    // from the file rather than through HDF5's chunk cache (see
    // read_directly).
    bool direct = false;
};

// Whether the netCDF-4 variable varid of grp is stored in chunks without
// filters; if so its chunk cache is emptied, so that HDF5 reads only the
// selected bytes of each chunk instead of whole chunks into the cache (a
// map tile of a field chunked by rows reads a tenth of what it did, and
// reads it ten times faster). Compressed chunks keep the cache: they can
// only be read whole. Called with the netCDF lock held.
bool read_directly(int grp, int varid);

// A new array named n over the values of v, with proto as its element
// template (copied); the caller owns it and appends its dimensions.
zezavu::Array* new_array(const std::string& n, zezavu::BaseType* proto, const NcVar& v);
// A new scalar of type t named n over the value of v; the caller owns it.
zezavu::BaseType* new_scalar(zezavu::Type t, const std::string& n, const NcVar& v);

}  // namespace netcdf
}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NETCDF_NCVALUES_H
