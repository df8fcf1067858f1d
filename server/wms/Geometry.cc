/*
 * Turns a WMS request's CRS, BBOX, WIDTH and HEIGHT into a View, then converts between that
 * frame's pixels and longitude/latitude and finds grid cells for them. CRS:84 and EPSG:4326 are
 * plain degrees (4326 only has its BBOX axes swapped), while EPSG:3857 goes through a per-thread
 * PROJ operation obtained with Mercator::here(). pixel_centres gives one longitude per column and
 * one latitude per row, and nearest and nearest_lon then pick the grid index each pixel shows.
 * to_pixel and bounding_box go the other way, from degrees to the frame or to a capabilities box.
 */
#include "wms/Geometry.h"

#include <proj.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "wms/Request.h"

namespace zezavu_server {
namespace wms {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Web Mercator's limit: the square world of its tiles.
const double kMercatorMax = 20037508.342789244;

// PROJ's context and the Web Mercator to CRS-84 operation, one per thread
// (a PJ is not to be shared between threads), made on first use and
// destroyed with the thread.
class Mercator {
public:
    Mercator() {
        d_ctx = proj_context_create();
        if (d_ctx) d_pj = proj_create_crs_to_crs(d_ctx, "EPSG:3857", "OGC:CRS84", nullptr);
    }
    ~Mercator() {
        if (d_pj) proj_destroy(d_pj);
        if (d_ctx) proj_context_destroy(d_ctx);
    }
    Mercator(const Mercator&) = delete;
    Mercator& operator=(const Mercator&) = delete;

    // The thread_local object is built once per thread; a failed build is not retried, so every
    // later call on that thread throws again.
    static Mercator& here() {
        thread_local Mercator m;
        if (!m.d_pj)
            throw WmsError(Code::NoApplicableCode, "PROJ could not make the EPSG:3857 projection (is proj-data installed?).");
        return m;
    }
    // x, y in metres to lon, lat in degrees.
    void inverse(double x, double y, double& lon, double& lat) {
        // The operation runs from EPSG:3857 to CRS-84, so its forward direction yields degrees;
        // forward() below uses PJ_INV for the reverse.
        PJ_COORD c = proj_trans(d_pj, PJ_FWD, proj_coord(x, y, 0, 0));
        lon = c.xy.x;
        lat = c.xy.y;
    }
    // lon, lat in degrees to x, y in metres.
    void forward(double lon, double lat, double& x, double& y) {
        PJ_COORD c = proj_trans(d_pj, PJ_INV, proj_coord(lon, lat, 0, 0));
        x = c.xy.x;
        y = c.xy.y;
    }

private:
    PJ_CONTEXT* d_ctx = nullptr;
    PJ* d_pj = nullptr;
};

// Names are compared upper-cased. A 1.1.x client's EPSG:4326 is longitude first and is served as
// CRS:84, while a 1.3.0 EPSG:4326 sets swap because its BBOX gives latitude first.
Crs crs_of(const std::string& name, bool lon_first_4326, bool& swap) {
    const std::string n = upper(name);
    swap = false;
    if (n == "CRS:84" || n == "OGC:CRS84" || (n == "EPSG:4326" && lon_first_4326)) return Crs::crs84;
    if (n == "EPSG:4326") {
        swap = true;
        return Crs::epsg4326;
    }
    if (n == "EPSG:3857" || n == "EPSG:900913" || n == "EPSG:102100") return Crs::epsg3857;
    throw WmsError(Code::InvalidCRS, "This server draws maps in CRS:84, EPSG:4326 and EPSG:3857, not " + name + ".");
}

}  // namespace

const std::vector<std::string>& crs_names() {
    static const std::vector<std::string> names = {"CRS:84", "EPSG:4326", "EPSG:3857"};
    return names;
}

View view_of(const Params& p, int max_size) {
    View v;
    // A 1.1.1 client names its system SRS and writes EPSG:4326 longitude first.
    const bool v111 = p.get("VERSION") == "1.1.1" || p.get("VERSION") == "1.1.0";
    // CRS wins when given; SRS is read only for a 1.1.x client.
    const std::string crs = p.has("CRS") ? p.required("CRS") : v111 && p.has("SRS") ? p.required("SRS") : p.required("CRS");
    bool swap = false;
    v.crs = crs_of(crs, v111, swap);
    const std::vector<std::string> parts = split(p.required("BBOX"), ',');
    double b[4];
    if (parts.size() != 4 || !number(parts[0], b[0]) || !number(parts[1], b[1]) || !number(parts[2], b[2]) ||
        !number(parts[3], b[3]))
        throw WmsError(Code::InvalidParameterValue, "BBOX=" + p.get("BBOX") + " is not four numbers minx,miny,maxx,maxy.");
    // Puts latitude-first corners into x = longitude, y = latitude: BBOX=-90,-180,90,180 becomes
    // minx -180, miny -90, maxx 180, maxy 90.
    if (swap) {
        std::swap(b[0], b[1]);
        std::swap(b[2], b[3]);
    }
    v.minx = b[0];
    v.miny = b[1];
    v.maxx = b[2];
    v.maxy = b[3];
    // Negated comparisons, so equal or reversed bounds are rejected.
    if (!(v.minx < v.maxx) || !(v.miny < v.maxy))
        throw WmsError(Code::InvalidParameterValue,
                       "BBOX=" + p.get("BBOX") + " has no area: each minimum must be less than its maximum.");
    v.width = static_cast<int>(p.integer("WIDTH", 1, max_size));
    v.height = static_cast<int>(p.integer("HEIGHT", 1, max_size));
    return v;
}

void pixel_centres(const View& v, std::vector<double>& lon_of_column, std::vector<double>& lat_of_row) {
    lon_of_column.resize(static_cast<size_t>(v.width));
    lat_of_row.resize(static_cast<size_t>(v.height));
    // dx and dy are one pixel's size in CRS units; each centre sits half a pixel in.
    const double dx = (v.maxx - v.minx) / v.width, dy = (v.maxy - v.miny) / v.height;
    if (v.crs != Crs::epsg3857) {
        for (int c = 0; c < v.width; ++c) lon_of_column[c] = v.minx + (c + 0.5) * dx;
        for (int r = 0; r < v.height; ++r) {
            // Rows count down from maxy; latitudes past the poles become NaN so no cell is picked
            // for them.
            const double lat = v.maxy - (r + 0.5) * dy;
            lat_of_row[r] = lat < -90 || lat > 90 ? kNaN : lat;
        }
        return;
    }
    Mercator& m = Mercator::here();
    double lon, lat;
    // Web Mercator's x depends only on longitude, so any y gives a column's longitude; the equator
    // is used.
    const double ymid = 0;
    for (int c = 0; c < v.width; ++c) {
        const double x = v.minx + (c + 0.5) * dx;
        // Beyond the square, the map repeats the world, as tiles east of
        // the antimeridian do.
        const double turns = std::floor((x + kMercatorMax) / (2 * kMercatorMax));
        // Example: x = 1.5 * kMercatorMax gives turns 1, so -0.5 * kMercatorMax is projected to
        // -90 and reported as 270, keeping longitudes increasing across the seam.
        m.inverse(x - turns * 2 * kMercatorMax, ymid, lon, lat);
        lon_of_column[c] = std::isfinite(lon) ? lon + 360 * turns : kNaN;
    }
    for (int r = 0; r < v.height; ++r) {
        const double y = v.maxy - (r + 0.5) * dy;
        if (std::fabs(y) > kMercatorMax) {
            lat_of_row[r] = kNaN;
            continue;
        }
        // A row's latitude likewise does not depend on x, so x = 0 is used.
        m.inverse(0, y, lon, lat);
        lat_of_row[r] = std::isfinite(lat) ? lat : kNaN;
    }
}

bool to_pixel(const View& v, double lon, double lat, double& x, double& y) {
    double px = lon, py = lat;
    if (v.crs == Crs::epsg3857) {
        // Points this near the poles are refused before projecting, since Mercator's y grows
        // without bound there.
        if (std::fabs(lat) > 85.06) return false;
        Mercator::here().forward(lon, lat, px, py);
        if (!std::isfinite(px) || !std::isfinite(py)) return false;
    }
    // A linear map from CRS units to pixels, y flipped so maxy is row 0: lon 0 in a box -180..180
    // of width 360 lands at x = 180.
    x = (px - v.minx) / (v.maxx - v.minx) * v.width;
    y = (v.maxy - py) / (v.maxy - v.miny) * v.height;
    return true;
}

void bounding_box(Crs crs, double west, double south, double east, double north, double out[4]) {
    switch (crs) {
    case Crs::crs84:
        out[0] = west, out[1] = south, out[2] = east, out[3] = north;
        return;
    case Crs::epsg4326:
        // EPSG:4326 in 1.3.0 lists latitude first.
        out[0] = south, out[1] = west, out[2] = north, out[3] = east;
        return;
    case Crs::epsg3857: {
        Mercator& m = Mercator::here();
        // Latitudes are clamped to the square's limit so the box's y stays within the Mercator
        // square; only two corners are projected because x and y are independent.
        const double lim = 85.0511287798;
        m.forward(west, std::max(-lim, south), out[0], out[1]);
        m.forward(east, std::min(lim, north), out[2], out[3]);
        return;
    }
    }
}

long nearest(const std::vector<double>& axis, double v) {
    // An empty axis or a non-finite v finds nothing; a single value has no step, so only an exact
    // match counts.
    if (axis.empty() || !std::isfinite(v)) return -1;
    const size_t n = axis.size();
    if (n == 1) return v == axis[0] ? 0 : -1;
    // The direction comes from the first two values; upper_bound with greater<double> handles
    // descending axes.
    const bool up = axis[1] > axis[0];
    // First index whose value is past v in the axis's direction.
    size_t hi = up ? static_cast<size_t>(std::upper_bound(axis.begin(), axis.end(), v) - axis.begin())
                   : static_cast<size_t>(std::upper_bound(axis.begin(), axis.end(), v, std::greater<double>()) -
                                         axis.begin());
    // v lies before the first value and is accepted within half the first step: on 0, 1, 2, v =
    // -0.4 gives 0 and v = -0.6 gives -1.
    if (hi == 0) {
        const double half = std::fabs(axis[1] - axis[0]) / 2;
        return std::fabs(v - axis[0]) <= half ? 0 : -1;
    }
    if (hi == n) {
        const double half = std::fabs(axis[n - 1] - axis[n - 2]) / 2;
        return std::fabs(v - axis[n - 1]) <= half ? static_cast<long>(n - 1) : -1;
    }
    // Between two values the nearer wins, ties going to the lower index: v = 1.5 on 0, 1, 2 gives
    // 1.
    return std::fabs(v - axis[hi - 1]) <= std::fabs(axis[hi] - v) ? static_cast<long>(hi - 1) : static_cast<long>(hi);
}

long nearest_lon(const std::vector<double>& axis, double v, bool global) {
    // A one-value axis cannot be wrapped and is matched as a plain axis.
    if (axis.size() < 2 || !std::isfinite(v)) return axis.size() == 1 ? nearest(axis, v) : -1;
    const double west = std::min(axis.front(), axis.back()), east = std::max(axis.front(), axis.back());
    // half is half the mean step between the axis's ends.
    const double half = (east - west) / static_cast<double>(axis.size() - 1) / 2;
    // Into [west - half, west - half + 360).
    v = v - 360 * std::floor((v - (west - half)) / 360);
    // Example: on 0..359 with step 1, v = 359.7 wraps to -0.3 and finds index 0.
    if (v <= east + half) {
        const long i = nearest(axis, v);
        if (i >= 0) return i;
    }
    if (!global) return -1;
    // Past the last cell, round to the first: whichever end is nearer.
    const long w = axis.front() < axis.back() ? 0 : static_cast<long>(axis.size() - 1);
    const long e = axis.front() < axis.back() ? static_cast<long>(axis.size() - 1) : 0;
    // Compares the distance past the east end with the distance to the west end one turn (360
    // degrees) on.
    return v - east <= west + 360 - v ? e : w;
}

}  // namespace wms
}  // namespace zezavu_server
