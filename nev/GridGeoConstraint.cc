/*
 * Narrows a Grid's array and its latitude and longitude maps to a geographic box. The constructor
 * finds the two axis maps, reads them into doubles and records their dimensions and offsets. It
 * then requires the two maps to be the last two dimensions, so set_bounding_box has axes to
 * search. apply_constraint_to_data must run after the box is set; it places constraints on the
 * maps and the array, rotates a wrapping longitude range, and reads or stores the values.
 */
#include "GridGeoConstraint.h"

#include <utility>
#include <vector>

#include "Error.h"
#include "Grid.h"
#include "InternalErr.h"
#include "ce_functions.h"
#include "util.h"

namespace zezavu {

GridGeoConstraint::GridGeoConstraint(Grid* grid, const std::string& ds_name)
    : GeoConstraint(ds_name), d_grid(grid) {
    // Every later step uses the grid's array, so a missing grid or array fails at once.
    if (!d_grid || !d_grid->get_array())
        throw InternalErr(__FILE__, __LINE__, "A geographic constraint was made without a grid.");
    const unsigned int dims = d_grid->get_array()->dimensions();
    // Only two- or three-dimensional arrays are accepted.
    if (dims < 2 || dims > 3) throw Error("The geogrid() function works only with Grids of two or three dimensions.");
    if (!build_lat_lon_maps())
        throw Error("The grid '" + d_grid->name() + "' does not have identifiable latitude/longitude map vectors.");
    if (!lat_lon_dimensions_ok())
        throw Error(
            "The geogrid() function will only work when the Grid's Longitude and Latitude\n"
            "maps are the rightmost dimensions.");
}

GridGeoConstraint::~GridGeoConstraint() = default;

bool GridGeoConstraint::build_lat_lon_maps() {
    Array* a = d_grid->get_array();
    Array::Dim_iter d = a->dim_begin();
    // Maps and dimensions are walked together so that each map's dimension iterator can be
    // recorded. The walk stops early once both axes are found.
    for (Map_iter m = d_grid->map_begin(); m != d_grid->map_end() && d != a->dim_end() && !(d_latitude && d_longitude);
         ++m, ++d) {
        Array* map = dynamic_cast<Array*>(*m);
        if (!map) continue;
        const std::string units = remove_quotes(map->get_attr_table().get_attr("units"));
        // The axis values of map, read if need be.
        auto axis = [&](int& length) {
            if (!map->read_p()) map->read(d_dataset);
            std::unique_ptr<double[]> values(extract_double_array(map));
            length = map->length();
            return values;
        };
        if (!d_latitude && unit_or_name_match(d_coards_lat_units, d_lat_names, units, map->name())) {
            d_lat = axis(d_lat_length);
            // The start of any selection already on the map, so indices found later in the
            // narrowed axis are shifted back into the whole dimension.
            d_lat_offset = map->dimension_start(map->dim_begin(), true);
            d_lat_dim = d;
            d_latitude = map;
        }
        if (!d_longitude && unit_or_name_match(d_coards_lon_units, d_lon_names, units, map->name())) {
            d_lon = axis(d_lon_length);
            d_lon_offset = map->dimension_start(map->dim_begin(), true);
            d_lon_dim = d;
            d_longitude = map;
        }
    }
    return d_latitude && d_longitude;
}

bool GridGeoConstraint::lat_lon_dimensions_ok() {
    std::vector<BaseType*> maps(d_grid->map_begin(), d_grid->map_end());
    // The maps before the last two are not looked at. Latitude then longitude sets
    // longitude_rightmost, and the reverse order clears it.
    if (maps.size() < 2) return false;
    BaseType* before = maps[maps.size() - 2];
    BaseType* last = maps.back();
    if (before == d_latitude && last == d_longitude) {
        d_longitude_rightmost = true;
        return true;
    }
    if (before == d_longitude && last == d_latitude) {
        d_longitude_rightmost = false;
        return true;
    }
    return false;
}

void GridGeoConstraint::apply_constraint_to_data() {
    if (!d_bounding_box_set)
        throw InternalErr(
            "The Latitude and Longitude constraints must be set before calling apply_constraint_to_data().");
    // On an inverted axis the north edge has the larger index. For example, top 7 and bottom 2
    // become 2 and 7.
    if (d_latitude_sense == inverted) std::swap(d_latitude_index_top, d_latitude_index_bottom);
    if (d_latitude_index_top > d_latitude_index_bottom)
        throw Error(
            "The upper and lower latitude indices appear to be reversed. Please provide the latitude bounding box "
            "numbers giving the northern-most latitude first.");

    Array* a = d_grid->get_array();
    const int top = d_latitude_index_top;
    const int bottom = d_latitude_index_bottom;
    // Indices are relative to the axis, so the offset is added back. For example, offset 10 and
    // top 3 constrain from index 13.
    d_latitude->add_constraint(d_latitude->dim_begin(), d_lat_offset + top, 1, d_lat_offset + bottom);
    a->add_constraint(d_lat_dim, d_lat_offset + top, 1, d_lat_offset + bottom);

    // The left index is larger when the range wraps past the end of the axis. For example, with
    // length 360, left 350 and right 9, the rotated axis gives left 0 and right 360 - 350 + 9 =
    // 19, which is 20 columns.
    if (d_longitude_index_left > d_longitude_index_right) {
        reorder_longitude_map(d_longitude_index_left);
        reorder_data_longitude_axis(*a);
        d_longitude_index_right = d_lon_length - d_longitude_index_left + d_longitude_index_right;
        d_longitude_index_left = 0;
    }
    const int left = d_longitude_index_left;
    const int right = d_longitude_index_right;
    d_longitude->add_constraint(d_longitude->dim_begin(), d_lon_offset + left, 1, d_lon_offset + right);
    a->add_constraint(d_lon_dim, d_lon_offset + left, 1, d_lon_offset + right);

    // The constrained maps are overwritten with the selected axis values. Longitudes come back in
    // the box's notation.
    set_array_using_double(d_latitude, d_lat.get() + top, bottom - top + 1);
    std::vector<double> lons(static_cast<size_t>(right - left + 1));
    selected_longitudes(lons.data(), left, right - left + 1);
    set_array_using_double(d_longitude, lons.data(), right - left + 1);

    // With no joined buffer the array is read from the dataset under its new constraints.
    // Otherwise the joined data is stored in the array instead.
    if (!d_array_data) {
        a->read(d_dataset);
    }
    else {
        // Checked before the copy, which takes as many bytes as the array
        // holds.
        if (static_cast<long long>(a->width()) != d_array_data_size)
            throw InternalErr("Expected data size not copied to the Grid's buffer.");
        a->val2buf(d_array_data.get());
        a->set_read_p(true);
    }
    // The caller takes the grid as read: a map narrowed by a selection on
    // another axis reads its values now, under its constraint.
    for (Map_iter m = d_grid->map_begin(); m != d_grid->map_end(); ++m)
        if (!(*m)->read_p()) (*m)->read(d_dataset);
    d_grid->set_read_p(true);
}

}  // namespace zezavu
