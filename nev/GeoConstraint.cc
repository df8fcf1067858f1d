/*
 * Selects a latitude-longitude box from a grid's axes, held in d_lat and d_lon. set_bounding_box,
 * which may succeed once and only after both axes are filled, decides the latitude order and the
 * box's longitude notation, moves the box's longitudes into the axis's frame, rejects a box that
 * misses the axes, and stores top, bottom, left and right indices. reorder_data_longitude_axis
 * reads an array's two longitude pieces around the stored indices and joins them row by row into
 * d_array_data. The rest convert notations, rotate the longitude map and copy out selected
 * longitudes.
 */
#include "GeoConstraint.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Error.h"
#include "InternalErr.h"
#include "util.h"

namespace zezavu {

namespace {

// x moved by whole turns into the frame of a longitude axis: 0 to 360 for
// an axis of non-negative values, -180 to 180 for one that has negative
// values.
double into_frame(double x, GeoConstraint::Notation frame) {
    // Infinite and NaN values come back unchanged.
    if (!std::isfinite(x)) return x;
    if (frame == GeoConstraint::neg_pos) {
        if (x > 180 || x < -180) {
            // fmod keeps the sign of x, so one turn of correction is enough: 350 becomes -10, -200
            // becomes 160, and 540 becomes 180, which stays since the range includes both ends.
            x = std::fmod(x, 360.0);
            if (x > 180) x -= 360;
            if (x < -180) x += 360;
        }
    }
    else if (x < 0 || x > 360) {
        x = std::fmod(x, 360.0);
        if (x < 0) x += 360;
    }
    return x;
}

}  // namespace

bool unit_or_name_match(std::set<std::string> units, std::set<std::string> names, const std::string& var_units,
                        const std::string& var_name) {
    // Units must match whole, names only by prefix: a variable named "latitude" matches the name
    // "lat".
    if (units.count(var_units)) return true;
    for (const std::string& n : names)
        if (var_name.compare(0, n.size(), n) == 0) return true;
    return false;
}

GeoConstraint::GeoConstraint(const std::string& ds_name)
    : d_dataset(ds_name),
      d_coards_lat_units{"degrees_north", "degree_north", "degree_N", "degrees_N"},
      d_coards_lon_units{"degrees_east", "degree_east", "degrees_E", "degree_E"},
      d_lat_names{"COADSY", "lat", "Lat", "LAT"},
      d_lon_names{"COADSX", "lon", "Lon", "LON"} {}

GeoConstraint::~GeoConstraint() = default;

GeoConstraint::Notation GeoConstraint::categorize_notation(double left, double right) const {
    return left < 0 || right < 0 ? neg_pos : pos;
}

void GeoConstraint::transform_constraint_to_pos_notation(double& left, double& right) const {
    // Both ends move by 180 when either is negative: -10 to 10 becomes 170 to 190.
    if (left < 0 || right < 0) {
        left += 180;
        right += 180;
    }
}

void GeoConstraint::transform_longitude_to_pos_notation() {
    for (int i = 0; i < d_lon_length; ++i) d_lon[i] += 180;
}

void GeoConstraint::transform_longitude_to_neg_pos_notation() {
    for (int i = 0; i < d_lon_length; ++i) d_lon[i] -= 180;
}

bool GeoConstraint::is_bounding_box_valid(double left, double top, double right, double bottom) const {
    // The box misses only when both of its ends lie beyond the same end of an axis, and only the
    // first and last value of each axis are compared; with latitudes 90 down to -90, a top of 100
    // and bottom of 95 fail.
    if (d_lon_length < 1 || d_lat_length < 1) return false;
    const double lon_first = d_lon[0];
    const double lon_last = d_lon[d_lon_length - 1];
    if ((lon_first > left && lon_first > right) || (lon_last < left && lon_last < right)) return false;
    const double lat_first = d_lat[0];
    const double lat_last = d_lat[d_lat_length - 1];
    if (d_latitude_sense == normal) {
        if ((lat_first < top && lat_first < bottom) || (lat_last > top && lat_last > bottom)) return false;
    }
    else if ((lat_first > top && lat_first > bottom) || (lat_last < top && lat_last < bottom)) {
        return false;
    }
    return true;
}

void GeoConstraint::find_longitude_indeces(double left, double right, int& longitude_index_left,
                                           int& longitude_index_right) const {
    const int n = d_lon_length;
    if (n < 1) throw InternalErr(__FILE__, __LINE__, "The longitude axis has no values.");
    const double t_left = std::fmod(left, 360.0);
    const double t_right = std::fmod(right, 360.0);
    auto lon = [this](int i) { return std::fmod(d_lon[i], 360.0); };

    // origin is the smallest reduced value among all but the last element; the left scan walks
    // forward from it and the right scan backward from the element before it, both cyclically, so
    // an axis such as 180, 270, 0, 90 is scanned in ascending and descending order.
    int origin = 0;
    for (int i = 1; i < n - 1; ++i)
        if (lon(i) < lon(origin)) origin = i;

    int i = origin;
    while (lon(i) < t_left) {
        i = (i + 1) % n;
        if (i == origin) break;
    }
    // Without an exact hit the index steps back one, clamped at 0, so the cell holding the edge is
    // kept. With axis 0, 90, 180, 270 and box 100 to 200, the scan stops at 180 and the left index
    // becomes 1, while the right scan stops at 180 and widens to 3.
    longitude_index_left = lon(i) == t_left ? i : std::max(i - 1, 0);

    const int start = (origin + n - 1) % n;
    int j = start;
    while (lon(j) > t_right) {
        j = j == 0 ? n - 1 : j - 1;
        if (j == start) break;
    }
    longitude_index_right = lon(j) == t_right ? j : std::min(j + 1, n - 1);
}

void GeoConstraint::find_latitude_indeces(double top, double bottom, LatitudeSense sense, int& latitude_index_top,
                                          int& latitude_index_bottom) const {
    const int n = d_lat_length;
    if (n < 1) throw InternalErr(__FILE__, __LINE__, "The latitude axis has no values.");
    int i = 0;
    int j = n - 1;
    // Normal sense widens like the longitude search: latitudes 90, 45, 0, -45, -90 with top 50 and
    // bottom -10 give indices 0 and 3. The inverted branch takes the first value not below top and
    // the last not above bottom, without widening.
    if (sense == normal) {
        while (i < n - 1 && top < d_lat[i]) ++i;
        latitude_index_top = d_lat[i] == top ? i : std::max(i - 1, 0);
        while (j > 0 && bottom > d_lat[j]) --j;
        latitude_index_bottom = d_lat[j] == bottom ? j : std::min(j + 1, n - 1);
    }
    else {
        while (i < n - 1 && top > d_lat[i]) ++i;
        latitude_index_top = i;
        while (j > 0 && bottom < d_lat[j]) --j;
        latitude_index_bottom = j;
    }
}

void GeoConstraint::reorder_longitude_map(int longitude_index_left) {
    if (longitude_index_left < 0 || longitude_index_left >= d_lon_length) return;
    // Rotates so the left index comes first: 0, 90, 180, 270 with left 2 becomes 180, 270, 0, 90;
    // an out-of-range index changes nothing.
    std::rotate(d_lon.get(), d_lon.get() + longitude_index_left, d_lon.get() + d_lon_length);
}

GeoConstraint::LatitudeSense GeoConstraint::categorize_latitude() const {
    if (d_lat_length < 1) throw InternalErr(__FILE__, __LINE__, "The latitude axis has no values.");
    return d_lat[0] >= d_lat[d_lat_length - 1] ? normal : inverted;
}

void GeoConstraint::reorder_data_longitude_axis(Array& a) {
    // Longitude must be the last dimension so that each row's longitudes are contiguous and the
    // two pieces can be joined row by row.
    if (!d_longitude_rightmost)
        throw Error(
            "This grid does not have Longitude as its rightmost dimension, the geogrid()\n"
            "does not support constraints that wrap around the edges of this type of grid.");
    const int left = d_longitude_index_left;
    const int right = d_longitude_index_right;

    // The values a holds under its constraint now, as bytes.
    auto read_piece = [&](int start, int stop, unsigned int& size) {
        // Each read replaces a's constraint on the longitude dimension and reads it again, so a
        // ends under the second piece's constraint.
        a.add_constraint(d_lon_dim, start, 1, stop);
        a.set_read_p(false);
        a.read(d_dataset);
        size = a.width();
        std::unique_ptr<char[]> piece(new char[size > 0 ? size : 1]);
        void* buf = piece.get();
        a.buf2val(&buf);
        return piece;
    };
    unsigned int left_size = 0;
    unsigned int right_size = 0;
    std::unique_ptr<char[]> left_data = read_piece(d_lon_offset + left, d_lon_offset + d_lon_length - 1, left_size);
    std::unique_ptr<char[]> right_data = read_piece(d_lon_offset, d_lon_offset + right, right_size);

    BaseType* templ = a.var("");
    const size_t w = templ ? templ->width() : 0;
    const size_t l_row = w * static_cast<size_t>(d_lon_length - left);
    const size_t r_row = w * static_cast<size_t>(right + 1);
    // rows is the product of every dimension size but the last. With a 2 by 4 float64 array, left
    // 2 and right 0: w is 8, l_row 16, r_row 8 and rows 2, so the pieces must be 32 and 16 bytes.
    size_t rows = 1;
    for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end() && d + 1 != a.dim_end(); ++d)
        rows *= static_cast<size_t>(a.dimension_size(d, true));
    // The sizes are checked before copying, since each memcpy below takes its lengths from l_row,
    // r_row and rows.
    if (w == 0 || rows * l_row != left_size || rows * r_row != right_size)
        throw InternalErr(__FILE__, __LINE__, "The two longitude pieces of '" + a.name() + "' do not have the expected sizes.");

    const size_t total = static_cast<size_t>(left_size) + right_size;
    std::unique_ptr<char[]> joined(new char[total > 0 ? total : 1]);
    for (size_t r = 0; r < rows; ++r) {
        memcpy(joined.get() + r * (l_row + r_row), left_data.get() + r * l_row, l_row);
        memcpy(joined.get() + r * (l_row + r_row) + l_row, right_data.get() + r * r_row, r_row);
    }
    d_array_data = std::move(joined);
    d_array_data_size = static_cast<int>(total);
}

void GeoConstraint::set_bounding_box(double left, double top, double right, double bottom) {
    // One box per object; the axes must be filled first, since every step below reads d_lat and
    // d_lon.
    if (d_bounding_box_set)
        throw InternalErr("It is not possible to register more than one geographical constraint on a variable.");
    if (d_lat_length < 1 || d_lon_length < 1)
        throw InternalErr(__FILE__, __LINE__, "The latitude and longitude axes must be built before a box is set.");

    d_latitude_sense = categorize_latitude();
    d_longitude_notation = categorize_notation(left, right);

    // The box is compared with the axis in the axis's own frame: its
    // longitudes move by whole turns, so that a box written as -10 to 10
    // selects the same cells of a 0 to 360 axis as one written 350 to 10.
    // A box a whole turn wide or more covers the axis from its smallest
    // value to its largest.
    const Notation frame = categorize_notation(d_lon[0], d_lon[d_lon_length - 1]);
    // With an axis of 0 to 357.5, a box of -180 to 180 is 360 wide and becomes 0 to 357.5.
    if (right - left >= 360) {
        const double* lo = std::min_element(d_lon.get(), d_lon.get() + d_lon_length);
        const double* hi = std::max_element(d_lon.get(), d_lon.get() + d_lon_length);
        left = *lo;
        right = *hi;
    }
    else {
        left = into_frame(left, frame);
        right = into_frame(right, frame);
    }

    if (!is_bounding_box_valid(left, top, right, bottom))
        throw Error(
            "The bounding box does not intersect any data within this Grid or Array. The\n"
            "geographical extent of these data are from latitude " +
            double_to_string(d_lat[0]) + " to " + double_to_string(d_lat[d_lat_length - 1]) + "\nand longitude " +
            double_to_string(d_lon[0]) + " to " + double_to_string(d_lon[d_lon_length - 1]) +
            " while the bounding box provided was latitude " + double_to_string(top) + " to " +
            double_to_string(bottom) + "\nand longitude " + double_to_string(left) + " to " +
            double_to_string(right));

    find_latitude_indeces(top, bottom, d_latitude_sense, d_latitude_index_top, d_latitude_index_bottom);
    find_longitude_indeces(left, right, d_longitude_index_left, d_longitude_index_right);
    // Set only after every check has passed, so a call that throws can be made again.
    d_bounding_box_set = true;
}

void GeoConstraint::selected_longitudes(double* out, int start, int count) const {
    // start + count must stay within the axis. Values are written in the box's notation: with
    // neg_pos 270 becomes -90, with pos -90 becomes 270.
    for (int k = 0; k < count; ++k) {
        double v = d_lon[start + k];
        if (d_longitude_notation == neg_pos && v > 180) v -= 360;
        if (d_longitude_notation == pos && v < 0) v += 360;
        out[k] = v;
    }
}

}  // namespace zezavu
