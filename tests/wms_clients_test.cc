// Real WMS clients against `zezavu serve`: GDAL's WMS driver lists the
// layers and fetches a map, OWSLib reads the capabilities and fetches a map
// at a time, Leaflet in headless Chromium shows a layer over the
// coastlines. Each skips, saying so, only where its client is not
// installed (scripts/setup installs them all).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "maps/Palettes.h"
#include "page_util.h"
#include "test_util.h"
#include "wms_util.h"

using namespace zezavu_test;

namespace {

// Fixture for tests that run an outside WMS client against a live server: each test gets its own
// directory, a generated ocean.nc in the data folder, and a server reached through url().
class WmsClient : public PageServer {
protected:
    void SetUp() override {
        PageServer::SetUp();
        // Stops here if the base SetUp skipped or failed, so no data is written and Serve() is not
        // called on a half-built fixture.
        if (IsSkipped() || HasFatalFailure()) return;
        // The file is written before Serve() so it is already in the data folder when the server
        // starts.
        ASSERT_TRUE(MakeOcean(data() + "/ocean.nc"));
        Serve();
    }
    // Loopback only, at the port kept in d_port.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(d_port) + "/wms"; }
    // Runs argv; its exit status, with what it printed in out.
    int Run(const std::vector<std::string>& argv, std::string& out) {
        // Standard output and standard error go to separate files under d_dir and are joined into
        // out, output first, so a failed assertion shows everything the client printed.
        const std::string o = d_dir + "/run.out", e = d_dir + "/run.err";
        const pid_t pid = Start(argv, o, e);
        // A negative pid means the process never started; that gives -1 without calling Wait.
        const int status = pid < 0 ? -1 : Wait(pid, 120);
        out = ReadFile(o) + ReadFile(e);
        return status;
    }
};

// Three fixture names over the same setup, so each client's test carries the client's name and can
// be selected or filtered on its own.
class WmsClientGdal : public WmsClient {};
class WmsClientOwslib : public WmsClient {};
class WmsClientLeaflet : public WmsClient {};

// The colour value v should have under viridis with the 0..40 range every request here asks for: v
// = 20 looks up 0.5 of the palette. Only red, green and blue are compared, each within tolerance;
// alpha is ignored.
bool NearColour(const uint8_t* got, double v, int tolerance = 3) {
    const zezavu_server::maps::Rgba want = zezavu_server::maps::palette("viridis").at(v / 40);
    return std::abs(want.r - got[0]) <= tolerance && std::abs(want.g - got[1]) <= tolerance &&
           std::abs(want.b - got[2]) <= tolerance;
}

TEST_F(WmsClientGdal, ListsTheLayersAndFetchesAMap) {
    // Both programs are looked for at fixed paths; either one missing skips the test.
    if (access("/usr/bin/gdalinfo", X_OK) != 0 || access("/usr/bin/gdal_translate", X_OK) != 0)
        GTEST_SKIP() << "GDAL is not installed (Debian package gdal-bin; scripts/setup installs it)";
    std::string out;
    // A WMS: connection string on a GetCapabilities URL makes gdalinfo list the server's layers as
    // subdatasets.
    ASSERT_EQ(0, Run({"/usr/bin/gdalinfo", "WMS:" + url() + "?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetCapabilities"}, out))
        << out;
    EXPECT_NE(std::string::npos, out.find("Sea surface temperature")) << out;
    // In the subdataset URLs the slash of the layer name is percent-encoded as %2F; this checks
    // that the temp layer appears there as well as sst.
    EXPECT_NE(std::string::npos, out.find("LAYERS=ocean.nc%2Ftemp")) << out;
    EXPECT_NE(std::string::npos, out.find("coastlines")) << out;
    // A map of exactly one request: 72 x 36 pixels of the world, asked in
    // EPSG:4326, latitude first (GDAL's BBoxOrder yxYX).
    const std::string xml = d_dir + "/sst.xml", png = d_dir + "/sst.png";
    // The ServerUrl carries the extra COLORSCALERANGE and TIME parameters, with & written as &amp;
    // because it sits inside XML. The block size equals the image size, so the 72 x 36 picture
    // comes from exactly one GetMap. BandsCount 4 asks for RGBA. TIME 2020-01-02 selects time step
    // 1.
    std::ofstream(xml) << "<GDAL_WMS><Service name=\"WMS\"><Version>1.3.0</Version><ServerUrl>" << url()
                       << "?COLORSCALERANGE=0,40&amp;TIME=2020-01-02T00:00:00Z</ServerUrl><CRS>EPSG:4326</CRS>"
                          "<ImageFormat>image/png</ImageFormat><Layers>ocean.nc/sst</Layers>"
                          "<Transparent>TRUE</Transparent><BBoxOrder>yxYX</BBoxOrder></Service><DataWindow><UpperLeftX>-180</UpperLeftX>"
                          "<UpperLeftY>90</UpperLeftY><LowerRightX>180</LowerRightX><LowerRightY>-90</LowerRightY>"
                          "<SizeX>72</SizeX><SizeY>36</SizeY></DataWindow><BandsCount>4</BandsCount>"
                          "<BlockSizeX>72</BlockSizeX><BlockSizeY>36</BlockSizeY></GDAL_WMS>\n";
    ASSERT_EQ(0, Run({"/usr/bin/gdal_translate", "-q", "-of", "PNG", xml, png}, out)) << out;
    const Rgba8 map = DecodePng(ReadFile(png));
    ASSERT_EQ(72, map.width) << out;
    ASSERT_EQ(36, map.height);
    // Cell (9, 9), 95E 5N, is pixel 55, 17; cell (1, 29), 65W 75S, pixel 23, 33.
    EXPECT_TRUE(NearColour(map.at(55, 17), OceanSst(1, 9, 9)));
    EXPECT_TRUE(NearColour(map.at(23, 33), OceanSst(1, 1, 29)));
}

TEST_F(WmsClientOwslib, ReadsTheCapabilitiesAndFetchesAMapAtATime) {
    std::string out;
    // A failed import, seen as a non-zero exit, means OWSLib is missing.
    if (Run({"/usr/bin/python3", "-c", "import owslib.wms"}, out) != 0)
        GTEST_SKIP() << "OWSLib is not installed (Debian package python3-owslib; scripts/setup installs it)";
    const std::string png = d_dir + "/owslib.png";
    // The script takes the server URL as sys.argv[1] and the output PNG path as sys.argv[2], and
    // prints one line each for the title, the time values and the sorted style names, for the
    // checks below.
    const std::string script =
        "import sys\n"
        "from owslib.wms import WebMapService\n"
        "wms = WebMapService(sys.argv[1], version='1.3.0')\n"
        "layer = wms['ocean.nc/sst']\n"
        "print('title', layer.title)\n"
        "print('time', ','.join(layer.dimensions['time']['values']))\n"
        "print('styles', ','.join(sorted(layer.styles)))\n"
        "img = wms.getmap(layers=['ocean.nc/sst'], styles=['viridis'], srs='CRS:84', bbox=(-180, -90, 180, 90),\n"
        "                 size=(72, 36), format='image/png', transparent=True, time='2020-01-01T00:00:00Z',\n"
        "                 COLORSCALERANGE='0,40')\n"
        "open(sys.argv[2], 'wb').write(img.read())\n";
    ASSERT_EQ(0, Run({"/usr/bin/python3", "-c", script, url(), png}, out)) << out;
    EXPECT_NE(std::string::npos, out.find("title Sea surface temperature")) << out;
    // The time dimension is advertised as a single start/end/period value covering three daily
    // steps.
    EXPECT_NE(std::string::npos, out.find("time 2020-01-01T00:00:00Z/2020-01-03T00:00:00Z/P1D")) << out;
    EXPECT_NE(std::string::npos, out.find("viridis")) << out;
    const Rgba8 map = DecodePng(ReadFile(png));
    ASSERT_EQ(72, map.width) << out;
    // CRS:84 puts longitude first, so the frame matches the GDAL test and cell (9, 9) is again
    // pixel 55, 17. TIME 2020-01-01 is step 0.
    EXPECT_TRUE(NearColour(map.at(55, 17), OceanSst(0, 9, 9)));
}

TEST_F(WmsClientLeaflet, ShowsTheLayerOverTheCoastlines) {
    const std::string leaflet = "/usr/share/javascript/leaflet/";
    if (access((leaflet + "leaflet.js").c_str(), R_OK) != 0)
        GTEST_SKIP() << "Leaflet is not installed (Debian package libjs-leaflet; scripts/setup installs it)";
    // The page carries Leaflet inline: a page opened from a file may not
    // load scripts from other files.
    const std::string page = d_dir + "/map.html";
    // The page draws the sst layer in viridis over 0..40, then the coastlines layer on top, both
    // as transparent WMS tiles from this server.
    std::ofstream(page) << "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
                        << ReadFile(leaflet + "leaflet.css")
                        << "html, body, #map { margin: 0; height: 100%; background: #fff; }</style><script>"
                        << ReadFile(leaflet + "leaflet.js")
                        << "</script></head><body><div id=\"map\"></div><script>\n"
                           "const map = L.map('map', {zoomControl: false}).setView([10, 0], 2);\n"
                           "const url = '"
                        << url()
                        << "';\n"
                           "L.tileLayer.wms(url, {layers: 'ocean.nc/sst', styles: 'viridis', format: 'image/png',\n"
                           "  transparent: true, version: '1.3.0', colorscalerange: '0,40'}).addTo(map);\n"
                           "L.tileLayer.wms(url, {layers: 'coastlines', styles: '', format: 'image/png',\n"
                           "  transparent: true, version: '1.3.0'}).addTo(map);\n"
                           "</script></body></html>\n";
    // The screenshot is written under ZEZAVU_TEST_OUTPUT, not d_dir.
    const std::string shot = std::string(ZEZAVU_TEST_OUTPUT) + "/wms-leaflet.png";
    std::string out;
    // --virtual-time-budget gives the page time to request and draw its tiles before the
    // screenshot. The profile lives in d_dir, and the window size fixes the 1024-pixel width
    // checked below.
    const int status = Run({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                            "--disable-background-networking", "--disable-component-update", "--disable-sync",
                            "--user-data-dir=" + d_dir + "/profile", "--hide-scrollbars", "--window-size=1024,640",
                            "--virtual-time-budget=20000", "--screenshot=" + shot, "file://" + page},
                           out);
    if (status != 0) Unavailable("it exited with status " + std::to_string(status) + ":\n" + out);
    const Rgba8 png = DecodePng(ReadFile(shot));
    ASSERT_EQ(1024, png.width) << out;
    // The map shows the field's colours (warm yellow-greens at the equator,
    // cold blues to the south) and the dark lines of the coasts over them.
    size_t warm = 0, cold = 0, dark = 0;
    for (int y = 0; y < png.height; ++y)
        for (int x = 0; x < png.width; ++x) {
            const uint8_t* p = png.at(x, y);
            warm += NearColour(p, 30, 12);
            cold += NearColour(p, 12, 12);
            dark += p[0] < 70 && p[1] < 70 && p[2] < 70;
        }
    // Cast before multiplying, so the product is computed in size_t.
    const size_t all = static_cast<size_t>(png.width) * png.height;
    // For the 1024 x 640 window: warm and cold each need more than 13107 pixels (2%), and dark
    // more than 655 (0.1%).
    EXPECT_GT(warm, all / 50) << shot;
    EXPECT_GT(cold, all / 50) << shot;
    EXPECT_GT(dark, all / 1000) << shot;
}

}  // namespace
