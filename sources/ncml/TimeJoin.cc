// The conversion is linear in the values (a new scale and a new origin), so
// a member's change is worked out once from its units and then applied to
// its coordinate and to every value read of its bounds.
#include "ncml/TimeJoin.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "cf/TimeUnits.h"
#include "ncml/Parse.h"

using namespace zezavu;

namespace zezavu_server {
namespace ncml {

namespace {

template <class T>
void change_each(char* p, size_t n, const UnitsChange& c) {
    for (size_t i = 0; i < n; ++i) {
        T v;
        // memcpy reads and writes each value, so p needs no alignment for T.
        std::memcpy(&v, p + i * sizeof(T), sizeof(T));
        double d = static_cast<double>(v) * c.scale + c.shift;
        // Integer types are rounded: hours to days scale by 1/24, so 36 becomes 1.5 and is stored
        // as 2.
        v = static_cast<T>(std::is_floating_point<T>::value ? d : std::round(d));
        std::memcpy(p + i * sizeof(T), &v, sizeof(T));
    }
}

}  // namespace

UnitsChange time_units_change(const VarShape& first, const std::string& first_label, const VarShape& theirs,
                              const std::string& label, const std::string& coord, bool convert) {
    // Units that are equal once trimmed need no change, so the default identity is returned.
    if (trim(first.units) == trim(theirs.units)) return UnitsChange();
    const std::string both = "\"" + theirs.units + "\" there but \"" + first.units + "\" in " + first_label;
    if (!convert)
        throw Error(cannot_read_file, label + ": the time coordinate '" + coord + "' is in " + both +
                                          "; timeUnitsChange=\"true\" on the aggregation converts them");
    // Both unit strings must be CF times since a date; only then can one be turned into the other.
    if (!cf::is_time_units(first.units) || !cf::is_time_units(theirs.units))
        throw Error(cannot_read_file, label + ": the coordinate '" + coord + "' is in " + both +
                                          ", and not both are times since a date");
    try {
        const cf::TimeUnits to(first.units, first.calendar), from(theirs.units, theirs.calendar);
        UnitsChange c;
        // For example, hours into days gives 3600/86400, or 1/24.
        c.scale = from.seconds_per_unit() / to.seconds_per_unit();
        // shift is the member's zero, expressed in the first member's units.
        c.shift = from.convert(0, to);
        return c;
    }
    catch (const Error& e) {
        // Errors from the time parsing are thrown again with the member's label in front.
        throw Error(cannot_read_file, label + ": " + e.get_error_message());
    }
}

void apply_change(char* p, size_t n, Type t, const UnitsChange& c) {
    // An identity change leaves the bytes untouched.
    if (c.identity()) return;
    switch (t) {
    case vorn_byte_c: change_each<vorn_byte>(p, n, c); break;
    case vorn_int16_c: change_each<vorn_int16>(p, n, c); break;
    case vorn_uint16_c: change_each<vorn_uint16>(p, n, c); break;
    case vorn_int32_c: change_each<vorn_int32>(p, n, c); break;
    case vorn_uint32_c: change_each<vorn_uint32>(p, n, c); break;
    case vorn_float32_c: change_each<vorn_float32>(p, n, c); break;
    case vorn_float64_c: change_each<vorn_float64>(p, n, c); break;
    // Strings and other types are left as they are.
    default: break;
    }
}

// Returns 0 for types that are not numbers.
size_t number_width(Type t) {
    switch (t) {
    case vorn_byte_c: return 1;
    case vorn_int16_c: case vorn_uint16_c: return 2;
    case vorn_int32_c: case vorn_uint32_c: case vorn_float32_c: return 4;
    case vorn_float64_c: return 8;
    default: return 0;
    }
}

}  // namespace ncml
}  // namespace zezavu_server
