// Where each pixel of a map lies: the three coordinate reference systems
// served (CRS:84, EPSG:4326 with its latitude-first axis order, and
// EPSG:3857 through PROJ), a request's bounding box and size, and the
// nearest grid cell of a longitude and latitude. All three systems are
// separable (a column has one longitude, a row one latitude), so a map of
// W x H pixels needs W + H conversions, not W x H.
#ifndef ZEZAVU_SERVER_WMS_GEOMETRY_H
#define ZEZAVU_SERVER_WMS_GEOMETRY_H

#include <string>
#include <vector>

namespace zezavu_server {
namespace wms {

class Params;

enum class Crs { crs84, epsg4326, epsg3857 };
// The names capabilities list, in the order listed.
const std::vector<std::string>& crs_names();

// A map's frame: the bounding box in the CRS's own x (easting or
// longitude) and y (northing or latitude), and its size in pixels.
struct View {
    Crs crs = Crs::crs84;
    double minx = 0, miny = 0, maxx = 0, maxy = 0;
    int width = 0, height = 0;
};

// The frame of a GetMap or GetFeatureInfo: CRS (SRS for a 1.1.1 client,
// whose EPSG:4326 is longitude first), BBOX, WIDTH and HEIGHT up to
// max_size. Throws WmsError.
View view_of(const Params& p, int max_size);

// The longitude of each column's centre and the latitude of each row's
// centre (row 0 at the top), in degrees; NaN where the projection has none.
void pixel_centres(const View& v, std::vector<double>& lon_of_column, std::vector<double>& lat_of_row);

// A point's place on the map in pixels (x right, y down from the top-left
// corner); false when the CRS cannot show it.
bool to_pixel(const View& v, double lon, double lat, double& x, double& y);

// The bounding box of the CRS-84 box west..east, south..north in crs, in
// the order a 1.3.0 BoundingBox element writes it (minx, miny, maxx, maxy
// of the CRS's axis order).
void bounding_box(Crs crs, double west, double south, double east, double north, double out[4]);

// The index of the value of a monotonic axis nearest to v; -1 when v lies
// more than half a step beyond either end.
long nearest(const std::vector<double>& axis, double v);
// The same for longitudes, v taken modulo 360 into the axis's range; an
// axis that goes all the way round wraps from its last cell to its first.
long nearest_lon(const std::vector<double>& axis, double v, bool global);

}  // namespace wms
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_WMS_GEOMETRY_H
