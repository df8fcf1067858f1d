/*
 * Geographic constraint for an Array that has no coordinate maps. The constructors check the
 * projection and the array's rank, then build_lat_lon_maps spaces longitude and latitude values
 * evenly over the caller's extent for the last two dimensions. The bounding box then arrives as
 * index fields that this code reads but does not set, and apply_constraint_to_data turns them into
 * add_constraint calls on the array before the data is read from the dataset or copied from a
 * prepared buffer. The array is the caller's and must outlive this object.
 */
#include "ArrayGeoConstraint.h"

#include <utility>

#include "Error.h"
#include "InternalErr.h"
#include "util.h"

namespace zezavu {

// Both names are lower-cased before the check, so "Plat-Carre" and "WGS84" pass; anything else
// throws Error.
ArrayGeoConstraint::Projection::Projection(const std::string& name, const std::string& datum)
    : d_name(name), d_datum(datum) {
    downcase(d_name);
    downcase(d_datum);
    if (d_name != "plat-carre")
        throw Error(
            "geoarray(): Only the Plat-Carre projection is supported by this version of\n"
            "                    geoarray().");
    if (d_datum != "wgs84") throw Error("geoarray(): Only the wgs84 datum is supported by this version of geoarray().");
}

// d_projection is built before m_init runs, so an unsupported projection is reported before any
// problem with the array.
ArrayGeoConstraint::ArrayGeoConstraint(Array* array, const std::string& ds_name, double left, double top,
                                       double right, double bottom)
    : GeoConstraint(ds_name),
      d_array(array),
      d_extent(left, top, right, bottom),
      d_projection("plat-carre", "wgs84") {
    m_init();
}

ArrayGeoConstraint::ArrayGeoConstraint(Array* array, const std::string& ds_name, double left, double top,
                                       double right, double bottom, const std::string& projection,
                                       const std::string& datum)
    : GeoConstraint(ds_name),
      d_array(array),
      d_extent(left, top, right, bottom),
      d_projection(projection, datum) {
    m_init();
}

ArrayGeoConstraint::~ArrayGeoConstraint() = default;

// A null array is an internal fault and a rank other than 2 or 3 a user error; a 3-D array's first
// dimension is left alone.
void ArrayGeoConstraint::m_init() {
    if (!d_array) throw InternalErr(__FILE__, __LINE__, "A geographic constraint was made without an array.");
    const unsigned int dims = d_array->dimensions();
    if (dims < 2 || dims > 3)
        throw Error("The geoarray() function works only with Arrays of two or three dimensions.");
    build_lat_lon_maps();
}

bool ArrayGeoConstraint::build_lat_lon_maps() {
    // Longitude is the last dimension and latitude the one before it, both taken at full size
    // whatever constraint is set.
    Array::Dim_iter lon_dim = d_array->dim_end() - 1;
    Array::Dim_iter lat_dim = lon_dim - 1;
    const int n = d_array->dimension_size(lon_dim, false);
    const int m = d_array->dimension_size(lat_dim, false);
    // The spacing of the axes divides the extent by the size less one.
    if (n < 2 || m < 2)
        throw Error("The geoarray() function needs at least two values on both the latitude and the longitude "
                    "axis of the array '" + d_array->name() + "'.");

    std::unique_ptr<double[]> lon(new double[static_cast<size_t>(n)]);
    // Values run evenly from left to right: left -180, right 180 and n = 5 give -180, -90, 0, 90,
    // 180.
    for (int i = 0; i < n; ++i) lon[i] = d_extent.d_left + i * (d_extent.d_right - d_extent.d_left) / (n - 1);
    std::unique_ptr<double[]> lat(new double[static_cast<size_t>(m)]);
    // Latitude runs from top toward bottom, so top 90, bottom -90 and m = 3 give 90, 0, -90.
    for (int i = 0; i < m; ++i) lat[i] = d_extent.d_top + i * (d_extent.d_bottom - d_extent.d_top) / (m - 1);

    d_longitude_rightmost = true;
    d_lon_dim = lon_dim;
    d_lon = std::move(lon);
    d_lon_length = n;
    d_lat_dim = lat_dim;
    d_lat = std::move(lat);
    d_lat_length = m;
    return true;
}

// The axes are fixed by position, so there is nothing to check.
bool ArrayGeoConstraint::lat_lon_dimensions_ok() { return true; }

void ArrayGeoConstraint::apply_constraint_to_data() {
    if (!d_bounding_box_set)
        throw InternalErr(
            "The Latitude and Longitude constraints must be set before calling\n"
            "            apply_constraint_to_data().");
    // For an inverted axis the two indexes are swapped before the order check.
    if (d_latitude_sense == inverted) std::swap(d_latitude_index_top, d_latitude_index_bottom);
    if (d_latitude_index_top > d_latitude_index_bottom)
        throw Error(
            "The upper and lower latitude indexes appear to be reversed. Please provide\n"
            "the latitude bounding box numbers giving the northern-most latitude first.");

    d_array->add_constraint(d_lat_dim, d_latitude_index_top, 1, d_latitude_index_bottom);

    // A left index past the right one means the box crosses the array's edge in longitude; after
    // the data is reordered the indexes shift: with 360 columns, left 350 and right 10 become 0
    // and 20.
    if (d_longitude_index_left > d_longitude_index_right) {
        reorder_data_longitude_axis(*d_array);
        d_longitude_index_right = d_lon_length - d_longitude_index_left + d_longitude_index_right;
        d_longitude_index_left = 0;
    }
    d_array->add_constraint(d_lon_dim, d_longitude_index_left, 1, d_longitude_index_right);

    // Without a buffer from the base class the array reads its own data; otherwise the buffer's
    // size must equal width() before it is copied in and marked read.
    if (!d_array_data) {
        d_array->read(d_dataset);
        return;
    }
    if (static_cast<long long>(d_array->width()) != d_array_data_size)
        throw InternalErr("Expected data size not copied to the Grid's buffer.");
    d_array->val2buf(d_array_data.get());
    d_array->set_read_p(true);
}

}  // namespace zezavu
