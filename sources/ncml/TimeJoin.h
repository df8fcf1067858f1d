// The time coordinates of a joinExisting aggregation's members: one file
// may count "hours since 2023-01-01" where the first counts "days since
// 1970-01-01". Joined as they are, such values would mean nothing, so the
// members' units are compared with the first's, and either converted (with
// timeUnitsChange="true" on the aggregation) or refused. Internal to the
// sources library.
#ifndef ZEZAVU_SOURCES_NCML_TIMEJOIN_H
#define ZEZAVU_SOURCES_NCML_TIMEJOIN_H

#include <cstddef>
#include <string>

#include <zezavu.h>

#include "ncml/Members.h"

namespace zezavu_server {
namespace ncml {

// A member's values in the first member's units: value * scale + shift.
struct UnitsChange {
    double scale = 1;
    double shift = 0;
    bool identity() const { return scale == 1 && shift == 0; }
};

// How the coordinate coord (of shape theirs, in the member labelled label)
// becomes the first member's (first, in first_label). Where the units
// differ: the change when convert is set, else an Error naming the member's
// file and both units. Units that are not times since a date are compared
// as text.
UnitsChange time_units_change(const VarShape& first, const std::string& first_label, const VarShape& theirs,
                              const std::string& label, const std::string& coord, bool convert);

// Changes n values of type t at p in place; integers are rounded.
void apply_change(char* p, size_t n, zezavu::Type t, const UnitsChange& c);
// The bytes of one number of type t; 0 for other types.
size_t number_width(zezavu::Type t);

}  // namespace ncml
}  // namespace zezavu_server

#endif
