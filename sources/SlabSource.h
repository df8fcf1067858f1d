// Arrays of a source that read their values straight into a caller's
// memory, a run of the outer dimension of their selection at a time: the
// netCDF writer takes them so, without the array's own buffer between.
#ifndef ZEZAVU_SOURCES_SLABSOURCE_H
#define ZEZAVU_SOURCES_SLABSOURCE_H

#include <cstddef>
#include <iosfwd>

namespace zezavu_server {

class SlabSource {
public:
    virtual ~SlabSource() = default;
    // Whether read_outer works for this array (numbers, at least one
    // dimension).
    virtual bool reads_outer() = 0;
    // Reads the selected elements whose outer index, counted within the
    // selection, is in [first, first + count) into out, in the array's
    // type, as many as those rows hold. Throws zezavu::Error.
    virtual void read_outer(size_t first, size_t count, void* out) = 0;
    // Writes the selected values onto out as a classic netCDF file holds
    // them in the type nc_type (big-endian), straight from a classic
    // source file that stores them so, unconverted; false, with nothing
    // written, when they are not stored so. Throws zezavu::Error.
    virtual bool write_stored(std::ostream&, int /*nc_type*/) { return false; }
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_SLABSOURCE_H
