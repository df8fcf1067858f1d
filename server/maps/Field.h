// The values of a selection that a picture shows, read whole in bounded
// memory: a Slab is the selected array of one variable with the dimensions
// of more than one value as its axes (a map has two, a line one), its values
// physical (unpacked, NaN where missing), the others fixed at one index.
#ifndef ZEZAVU_SERVER_MAPS_FIELD_H
#define ZEZAVU_SERVER_MAPS_FIELD_H

#include <cstddef>
#include <string>
#include <vector>

namespace zezavu_server {

class Answer;

namespace maps {

// The most values a picture reads (16 MiB of floats): a selection past it
// is refused with a sentence that says so.
constexpr size_t kMaxFieldValues = size_t(1) << 22;

// One dimension along a picture's axis.
struct Axis {
    std::string name;            // the map's or the dimension's name
    std::string units;           // the coordinate's units attribute ("" for indices)
    std::string calendar;        // its calendar attribute, for times
    std::vector<double> values;  // the coordinates selected, or the indices when there are none
    bool indices = false;        // values are indices: the dimension has no coordinates
    bool is_time() const;        // units "<unit> since <date>"
    bool is_lat() const;         // degrees north, or named lat/latitude
    bool is_lon() const;         // degrees east, or named lon/longitude
};

struct Slab {
    std::string name, long_name, units;
    std::vector<Axis> axes;     // outermost first: one for a line, two for a map
    std::vector<float> values;  // row-major over axes, physical, NaN where missing
    std::string time_iso;       // the ISO time of a time dimension fixed at one index, if any
};

// The cells of a selection a picture shows, when it shows fewer than it
// reads (a map tile of a fine field): for each of the picture's rows the
// index along the first axis of the cell it shows, for each column the
// index along the second; -1 shows no cell. Only the cells shown are
// unpacked and kept.
struct Pick {
    std::vector<long> along[2];
    // along[0] is latitude and along[1] longitude, whichever way round the
    // data has them (as read_field takes a pick).
    bool lat_lon = false;
};

// Reads the one array (or grid) a prepared answer selected. Throws
// zezavu::Error (malformed_expression), with a sentence naming what was
// asked and what is needed, when the selection is not one array of numbers,
// has more than two dimensions of more than one value, or more than
// kMaxFieldValues values. With a pick, the values are those of the pick's
// rows by its columns (NaN for -1), and the selection must have two axes.
Slab read_slab(Answer& answer, const Pick* pick = nullptr);

struct Field {
    std::vector<double> lon, lat;  // axis values in degrees, as the data has them
    std::vector<float> values;     // lat-major (values[i*lon.size()+j]), physical, NaN where missing
    std::string name, long_name, units;
    std::string time_iso;  // the ISO time of the slice, if any
};

// A selection that is a 2-D lat/lon field after fixed indices, lat-major
// whichever order the data has. Throws zezavu::Error with a sentence
// otherwise, and as read_slab does. With a pick (its first axis latitude,
// its second longitude, whatever the data's order), values holds one value
// for each of the pick's rows by its columns, and lat and lon stay whole.
Field read_field(Answer& answer, const Pick* pick = nullptr);

}  // namespace maps
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_MAPS_FIELD_H
