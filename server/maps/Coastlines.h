// The world's coastlines, for the maps the server draws and the page's:
// GSHHG's shorelines as Debian ships them for GMT (package gmt-gshhg-low),
// read once from its binned netCDF files.
#ifndef ZEZAVU_SERVER_MAPS_COASTLINES_H
#define ZEZAVU_SERVER_MAPS_COASTLINES_H

#include <string>
#include <utility>
#include <vector>

namespace zezavu_server {
namespace maps {

struct Coastlines {
    std::vector<std::vector<std::pair<float, float>>> lines;  // lon,lat degrees in [-180,180]
};

// Where the shorelines are looked for: the low resolution first, then the
// crude one.
extern const char* const kCoastlineFiles[2];

// The coastlines, read on first use by whichever thread asks first (a server
// asks as it starts); empty, with one line on stderr, when no file is there.
const Coastlines& coastlines();

// The shorelines of one binned GSHHG file (the land's edge against the
// ocean, Antarctica's ice front included; no lakes). Throws zezavu::Error
// when the file cannot be read or is not such a file.
Coastlines read_coastlines(const std::string& path);

// coastlines() as JSON for the page: {"lines": [[lon, lat, lon, lat, ...],
// ...]}, each line simplified to about a tenth of a degree, numbers to two
// decimals. Made once.
const std::string& coastlines_json();

}  // namespace maps
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_MAPS_COASTLINES_H
