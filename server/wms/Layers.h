// The map layers of a dataset: each variable of two dimensions or more
// whose last two named coordinates are latitude and longitude (in either
// order), with what a map of it needs to know without reading its values:
// its coordinates, its time steps as ISO 8601 text, its vertical levels, a
// colour range its attributes give, its title and units.
#ifndef ZEZAVU_SERVER_WMS_LAYERS_H
#define ZEZAVU_SERVER_WMS_LAYERS_H

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "DatasetSource.h"

namespace zezavu {
class DDS;
}

namespace zezavu_server {
namespace wms {

struct Layer {
    std::string name;      // DATASET/VARIABLE
    std::string dataset, variable;
    std::string title, abstract, units;
    std::string dataset_title;  // the global title, or the dataset's name
    std::vector<std::string> dims;  // the variable's dimensions, in order
    size_t lat_dim = 0, lon_dim = 0;
    static constexpr size_t kNone = ~size_t(0);
    size_t time_dim = kNone, elevation_dim = kNone;
    std::vector<double> lat, lon;  // degrees, as stored
    // Time steps: values in time_units, their ISO 8601 text and their
    // seconds from the calendar's origin (cf/Calendar.h), in axis order.
    std::vector<double> time_seconds;
    std::vector<std::string> time_iso;
    std::string time_units, calendar;
    std::vector<double> elevation;
    std::string elevation_units;
    // From valid_min/valid_max, valid_range or actual_range, unpacked;
    // NaN when the attributes give none.
    double range_lo = std::numeric_limits<double>::quiet_NaN();
    double range_hi = std::numeric_limits<double>::quiet_NaN();

    // The extent of the cells' centres, longitudes as stored (0..360 or
    // -180..180).
    double west() const;
    double east() const;
    double south() const;
    double north() const;
    // True when the longitudes go all the way round (the last cell reaches
    // the first one again).
    bool global() const;
    // The longitude extent as -180..180 when it fits there, for the
    // capabilities.
    void geographic_lon(double& west, double& east) const;
};

// The layers of a dataset opened now; reads its coordinate variables.
// Variables whose coordinates cannot be read are left out.
std::vector<Layer> layers_of(const std::string& dataset, zezavu::DDS& dds);

// The layers of each dataset of a source, found once and kept while the
// dataset's validator stays the same (keyed on the name, invalidated by a
// new validator; a dataset without a validator is read each time).
class LayerCatalog {
public:
    explicit LayerCatalog(const DatasetSource& source) : d_source(source) {}
    // Throws zezavu::Error when the dataset cannot be opened. modified,
    // when given, receives the dataset's Last-Modified ("" unknown).
    std::shared_ptr<const std::vector<Layer>> of(const std::string& dataset, std::string* modified = nullptr);
    // One layer by its name; null when no dataset has it.
    std::shared_ptr<const Layer> find(const std::string& name);

private:
    struct Kept {
        std::string tag, modified;
        std::shared_ptr<const std::vector<Layer>> layers;
    };
    const DatasetSource& d_source;
    std::mutex d_mutex;
    std::unordered_map<std::string, Kept> d_kept;
};

}  // namespace wms
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_WMS_LAYERS_H
