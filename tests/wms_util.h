// A folder with one small ocean file served over HTTP, for the WMS tests:
// sst(time, lat, lon) and temp(time, depth, lat, lon) on a 10-degree grid
// whose longitudes run 5..355 (so a map in -180..180 wraps), warm at the
// equator and cold at the poles, a few cells missing; and readers of the
// PNG maps the server draws.
#ifndef ZEZAVU_TESTS_WMS_UTIL_H
#define ZEZAVU_TESTS_WMS_UTIL_H

#include <httplib.h>
#include <netcdf.h>
#include <png.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DataFiles.h"
#include "HttpServer.h"
#include "test_util.h"

namespace zezavu_test {

constexpr int kOceanLat = 18, kOceanLon = 36, kOceanTime = 3, kOceanDepth = 2;
constexpr float kOceanFill = -999.f;

// The cell at lat index i, lon index j: its centre.
inline double OceanLat(int i) { return -85 + 10 * i; }
inline double OceanLon(int j) { return 5 + 10 * j; }
// A missing cell: a small island near 210E, 5N.
inline bool OceanLand(int i, int j) { return i == 9 && j >= 20 && j <= 22; }
// The stored value of sst at step t, cell (i, j); shift moves every value.
inline float OceanSst(int t, int i, int j, float shift = 0) {
    if (OceanLand(i, j)) return kOceanFill;
    return static_cast<float>(30 - 0.3 * std::fabs(OceanLat(i)) + t + 1.5 * (j % 4)) + shift;
}
inline float OceanTemp(int t, int z, int i, int j) {
    return OceanLand(i, j) ? kOceanFill : OceanSst(t, i, j) - 5.f * static_cast<float>(z + 1);
}

// Writes the file; shift changes every sst value, as a newer file would.
inline bool MakeOcean(const std::string& path, float shift = 0) {
    int nc, dt, dz, dy, dx, vt, vz, vy, vx, vs, vtemp;
    if (nc_create(path.c_str(), NC_CLOBBER, &nc) != NC_NOERR) return false;
    nc_def_dim(nc, "time", kOceanTime, &dt);
    nc_def_dim(nc, "depth", kOceanDepth, &dz);
    nc_def_dim(nc, "lat", kOceanLat, &dy);
    nc_def_dim(nc, "lon", kOceanLon, &dx);
    nc_def_var(nc, "time", NC_DOUBLE, 1, &dt, &vt);
    nc_def_var(nc, "depth", NC_DOUBLE, 1, &dz, &vz);
    nc_def_var(nc, "lat", NC_DOUBLE, 1, &dy, &vy);
    nc_def_var(nc, "lon", NC_DOUBLE, 1, &dx, &vx);
    const int d3[] = {dt, dy, dx}, d4[] = {dt, dz, dy, dx};
    nc_def_var(nc, "sst", NC_FLOAT, 3, d3, &vs);
    nc_def_var(nc, "temp", NC_FLOAT, 4, d4, &vtemp);
    auto text = [&](int v, const char* name, const std::string& value) {
        nc_put_att_text(nc, v, name, value.size(), value.c_str());
    };
    text(NC_GLOBAL, "title", "Test ocean");
    text(vt, "units", "days since 2020-01-01");
    text(vt, "standard_name", "time");
    text(vt, "calendar", "standard");
    text(vz, "units", "m");
    text(vz, "positive", "down");
    text(vy, "units", "degrees_north");
    text(vx, "units", "degrees_east");
    for (int v : {vs, vtemp}) {
        text(v, "units", "degC");
        nc_put_att_float(nc, v, "_FillValue", NC_FLOAT, 1, &kOceanFill);
    }
    text(vs, "long_name", "Sea surface temperature");
    text(vs, "comment", "Warm at the equator, cold at the poles.");
    text(vtemp, "long_name", "Sea water temperature");
    if (nc_enddef(nc) != NC_NOERR) return false;
    const double times[] = {0, 1, 2}, depths[] = {0, 100};
    double lats[kOceanLat], lons[kOceanLon];
    for (int i = 0; i < kOceanLat; ++i) lats[i] = OceanLat(i);
    for (int j = 0; j < kOceanLon; ++j) lons[j] = OceanLon(j);
    nc_put_var_double(nc, vt, times);
    nc_put_var_double(nc, vz, depths);
    nc_put_var_double(nc, vy, lats);
    nc_put_var_double(nc, vx, lons);
    std::vector<float> sst, temp;
    for (int t = 0; t < kOceanTime; ++t) {
        for (int i = 0; i < kOceanLat; ++i)
            for (int j = 0; j < kOceanLon; ++j) sst.push_back(OceanSst(t, i, j, shift));
        for (int z = 0; z < kOceanDepth; ++z)
            for (int i = 0; i < kOceanLat; ++i)
                for (int j = 0; j < kOceanLon; ++j) temp.push_back(OceanTemp(t, z, i, j));
    }
    nc_put_var_float(nc, vs, sst.data());
    nc_put_var_float(nc, vtemp, temp.data());
    return nc_close(nc) == NC_NOERR;
}

// A PNG read back as 8-bit RGBA rows; width 0 when it does not decode.
struct Rgba8 {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
    const uint8_t* at(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
};

inline Rgba8 DecodePng(const std::string& bytes) {
    Rgba8 out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
    image.format = PNG_FORMAT_RGBA;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        out.pixels.clear();
        return out;
    }
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return out;
}

// The ocean file in a folder, served on a free port of 127.0.0.1.
struct OceanServer {
    OceanServer() : made(MakeOcean(dir / "ocean.nc")), folder({dir.path()}, [](const std::string&) {}) {
        zezavu_server::HttpOptions o;
        o.port = 0;
        o.access_log = nullptr;
        server.reset(new zezavu_server::HttpServer(folder, o));
        port = server->bind();
        thread = std::thread([this] { server->run(); });
    }
    ~OceanServer() {
        server->stop();
        thread.join();
    }
    httplib::Result Get(const std::string& query, const httplib::Headers& headers = {}) const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(30, 0);
        return c.Get("/wms?" + query, headers);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/wms"; }

    TempDir dir{"zezavu-wms"};
    bool made;
    zezavu_server::FolderSource folder;
    std::unique_ptr<zezavu_server::HttpServer> server;
    int port = 0;
    std::thread thread;
};

}  // namespace zezavu_test

#endif  // ZEZAVU_TESTS_WMS_UTIL_H
