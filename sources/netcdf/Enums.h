// netCDF-4 enumerations (a QC flag over ubyte, say) served as their base
// integer type, their members described the way CF describes flags.
#ifndef ZEZAVU_SOURCES_NETCDF_ENUMS_H
#define ZEZAVU_SOURCES_NETCDF_ENUMS_H

#include <netcdf.h>

#include <string>

namespace zezavu {
class AttrTable;
}

namespace zezavu_server {
namespace netcdf {

// The base integer type of t when t is an enumeration type of the file
// (seen from group grp), else t itself. Values of an enumeration are
// stored as its base type's, so they read into a buffer of that type.
nc_type enum_base(int grp, nc_type t);

// Adds to at the CF flag attributes of the enumeration type t: flag_values
// (the members' values, in the base type's NEV2 type), flag_meanings (the
// members' names, blank-separated, a blank inside a name written as "_")
// and zezavu_enum_type (the type's name). False, adding nothing, when t is
// no enumeration or cannot be read.
bool note_enumeration(int grp, nc_type t, zezavu::AttrTable& at);

}  // namespace netcdf
}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NETCDF_ENUMS_H
