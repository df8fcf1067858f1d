// The GetCapabilities document of WMS 1.3.0: the service, its operations
// at url, and a layer for each map layer of every dataset (grouped under
// its dataset's title), the coastlines layer first.
#ifndef ZEZAVU_SERVER_WMS_CAPABILITIES_H
#define ZEZAVU_SERVER_WMS_CAPABILITIES_H

#include <string>
#include <vector>

#include "wms/Layers.h"

namespace zezavu_server {
namespace wms {

// The name of the layer of coastlines.
constexpr const char* kCoastlines = "coastlines";
// The largest WIDTH and HEIGHT a map may have (a canvas holds at most
// 2048 x 2048 pixels).
constexpr int kMaxSize = 2048;

// url: this endpoint's absolute address, without a query.
// update_sequence: a text that changes whenever a dataset does.
std::string capabilities(const std::vector<std::shared_ptr<const std::vector<Layer>>>& datasets,
                         const std::string& url, const std::string& update_sequence);

// The time steps of a layer as a Dimension's value: start/end/period when
// the steps are regular (a whole number of days, hours, minutes or
// seconds apart), else the ISO 8601 list.
std::string time_extent(const Layer& l);

}  // namespace wms
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_WMS_CAPABILITIES_H
