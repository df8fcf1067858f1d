// What a selection needs of a netCDF file, and the bytes its values take,
// from its variables alone, before any value is read. Internal to the
// sources library.
#ifndef ZEZAVU_SOURCES_NETCDF_NEEDS_H
#define ZEZAVU_SOURCES_NETCDF_NEEDS_H

#include <cstdint>
#include <string>

#include <zezavu.h>

namespace zezavu_server {
namespace netcdf {

struct Needs {
    bool unsigned_types = false, wide = false, strings = false, structures = false;
    // Strings in arrays, a sequence's string columns among them.
    bool string_arrays = false;
};

// Whether v goes into the file: all of a function's result, else what the
// expression selects.
inline bool selected(zezavu::BaseType* v, bool all) { return all || v->send_p(); }

// The type a variable was stored as, when it is served as another
// (zezavu_original_type: "Int8", "Int64", "UInt64"), else "".
std::string original_type(zezavu::BaseType* v);

// Adds what v, when selected, needs to n.
void scan(zezavu::BaseType* v, bool all, Needs& n);

// The bytes of v's values when selected, from its constrained shape
// (strings at 16 bytes, sequences as empty: neither is known unread).
uint64_t bytes_of(zezavu::BaseType* v, bool all);

}  // namespace netcdf
}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NETCDF_NEEDS_H
