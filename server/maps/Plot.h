// Pictures of a selection, as the .png output draws them: a map of a
// two-dimensional slab (values as colours, coastlines where the axes are
// longitude and latitude, axes in degrees, a colour bar with the units, a
// title) and a line of a one-dimensional one (dates along a time axis, the
// units along the values).
#ifndef ZEZAVU_SERVER_MAPS_PLOT_H
#define ZEZAVU_SERVER_MAPS_PLOT_H

#include <string>
#include <vector>

#include "maps/Field.h"

namespace zezavu_server {
namespace maps {

struct PictureOptions {
    std::string palette = "viridis";
    bool has_range = false;  // range= given: lo and hi are the colours' (a line's values') ends
    double lo = 0, hi = 0;
    int width = 800, height = 500;
};

// Takes a picture's last clauses (palette=NAME, range=LO,HI, size=WxH, in
// any order) off a query, leaving the rest in rest; a values= clause among
// them stays, last, for the answer to take. Throws zezavu::Error
// (malformed_expression) with a sentence for an unknown palette, a range
// that is not two numbers low then high, or a size that is not WxH within
// the limits of Canvas.h. taken, when given, gets the clauses taken, in
// their order, joined by '&'.
void split_picture_options(const std::string& query, std::string& rest, PictureOptions& options,
                           std::string* taken = nullptr);

// One labelled mark along an axis.
struct Tick {
    double value;  // in the axis's own values
    std::string label;
};

// About n ticks from lo to hi, values of a time axis in units ("days since
// 1970-01-01") of calendar, at whole years, months, days, hours, minutes or
// seconds of that calendar, labelled "YYYY", "YYYY-MM", "YYYY-MM-DD" or
// "YYYY-MM-DD hh:mm" as the step needs. Throws zezavu::Error for units that
// are not a time's.
std::vector<Tick> time_ticks(double lo, double hi, int n, const std::string& units, const std::string& calendar);

// About n ticks of an axis from lo to hi: dates for a time, degrees for a
// latitude ("30°S", "0°", "30°N") or longitude ("120°W", "180°", "60°E"),
// round numbers otherwise.
std::vector<Tick> axis_ticks(const Axis& axis, double lo, double hi, int n);

// The PNG of a slab of two axes (map_png) or one (line_png). Throws
// zezavu::Error as Canvas and palette() do.
std::string map_png(const Slab& slab, const PictureOptions& options);
std::string line_png(const Slab& slab, const PictureOptions& options);

}  // namespace maps
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_MAPS_PLOT_H
