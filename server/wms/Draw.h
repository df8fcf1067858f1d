// Drawing a WMS answer: a map of one layer's values in a frame (read as a
// subsampled hyperslab of the cells the frame shows, never the whole
// field), the coastlines over it, a layer's value at one pixel, and a
// colour bar.
#ifndef ZEZAVU_SERVER_WMS_DRAW_H
#define ZEZAVU_SERVER_WMS_DRAW_H

#include <string>
#include <vector>

#include "DatasetSource.h"
#include "Serve.h"
#include "wms/Geometry.h"
#include "wms/Layers.h"

namespace zezavu_server {
namespace wms {

// One layer of a map: a variable's slice or the coastlines.
struct Drawn {
    const Layer* layer = nullptr;  // null: the coastlines
    size_t time = 0, elevation = 0;  // indices into the layer's axes
    std::string palette;
    double lo = 0, hi = 1;
    bool auto_range = false;  // lo and hi from this map's own values
};

// The PNG of a map. transparent: cells without a value (and the world
// outside the layer) left transparent, else painted background (an RGB
// colour 0xRRGGBB). Throws WmsError, zezavu::Error.
std::string draw_map(const DatasetSource& source, const View& view, const std::vector<Drawn>& layers,
                     bool transparent, unsigned background, const Limits& limits);

// The smallest and largest value of a slice, from at most about 64 x 64 of
// its cells spread over the whole grid; false when all are missing.
bool slice_range(const DatasetSource& source, const Layer& layer, size_t time, size_t elevation,
                 const Limits& limits, double& lo, double& hi);

// The value of the layer's cell nearest to a lon, lat (NaN: no value);
// the cell's own coordinates in cell_lon, cell_lat. False when the point
// is outside the layer.
bool value_at(const DatasetSource& source, const Layer& layer, size_t time, size_t elevation, double lon,
              double lat, const Limits& limits, double& value, double& cell_lon, double& cell_lat);

// A map's failure as a picture, width by height pixels, for a client that
// asked for exceptions in the image: the message written across a
// transparent image (or one painted background, an RGB colour 0xRRGGBB, when
// not transparent), or nothing written at all for a blank one.
std::string exception_image(const std::string& message, bool blank, int width, int height, bool transparent,
                            unsigned background);

// A colour bar of a palette from lo to hi, with its units.
std::string legend(const std::string& palette, double lo, double hi, const std::string& units, int width, int height);

}  // namespace wms
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_WMS_DRAW_H
