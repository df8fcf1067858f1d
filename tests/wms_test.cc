// The WMS endpoint over HTTP: exceptions for bad requests, the
// capabilities document, maps whose pixels show the cells' values in the
// three coordinate systems, time and elevation, feature info, validators.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "maps/Palettes.h"
#include "test_util.h"
#include "wms_util.h"

using namespace zezavu_test;

namespace {

// The layer most of these tests draw.
const char kSst[] = "ocean.nc/sst";
// Half the width of the EPSG:3857 world in metres: pi times the sphere radius 6378137.
const double kMercator = 20037508.342789244;

// One OceanServer per test suite, created before the suite's first test and deleted after its
// last. Each derived fixture is its own suite, and all of them share the single s_ocean pointer in
// turn. A test that changes files on disk either uses its own server or removes what it added.
class OceanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_ocean = new OceanServer; }
    static void TearDownTestSuite() {
        delete s_ocean;
        s_ocean = nullptr;
    }
    static OceanServer& ocean() { return *s_ocean; }
    static inline OceanServer* s_ocean = nullptr;
};

class WmsException : public OceanTest {};
class WmsCapabilities : public OceanTest {};
class WmsGetMap : public OceanTest {};
class WmsGetFeatureInfo : public OceanTest {};

// A GetMap of sst over the whole world in CRS:84, 72 x 36; a later
// parameter of extra replaces an earlier one of the same name.
std::string MapQuery(const std::string& extra = "") {
    // A parameter in extra overrides an earlier one only because it comes later in the string; the
    // COLORSCALERANGE here is the 0..40 scale that ExpectColour assumes.
    return std::string("SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=") + kSst +
           "&STYLES=&CRS=CRS:84&BBOX=-180,-90,180,90&WIDTH=72&HEIGHT=36&FORMAT=image/png&TRANSPARENT=TRUE"
           "&COLORSCALERANGE=0,40" +
           extra;
}

// 360 x 180 over the world is one degree a pixel. I=275, J=85 is the pixel from 95E to 96E and 5N
// to 4N, inside cell (9, 9) at 95E 5N. No TIME is given, so the layer's default step applies.
std::string InfoQuery(const std::string& extra = "") {
    return std::string("SERVICE=WMS&VERSION=1.3.0&REQUEST=GetFeatureInfo&LAYERS=") + kSst + "&QUERY_LAYERS=" + kSst +
           "&STYLES=&CRS=CRS:84&BBOX=-180,-90,180,90&WIDTH=360&HEIGHT=180&I=275&J=85&INFO_FORMAT=application/json" +
           extra;
}

// The first value XPath finds in doc (the wms prefix bound), or "".
std::string XPath(xmlDocPtr doc, const std::string& path) {
    // The context and the result are owned by unique_ptrs, so every return path frees them.
    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(xmlXPathNewContext(doc), xmlXPathFreeContext);
    xmlXPathRegisterNs(ctx.get(), BAD_CAST "wms", BAD_CAST "http://www.opengis.net/wms");
    xmlXPathRegisterNs(ctx.get(), BAD_CAST "xlink", BAD_CAST "http://www.w3.org/1999/xlink");
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> r(
        xmlXPathEvalExpression(BAD_CAST path.c_str(), ctx.get()), xmlXPathFreeObject);
    // A missing node, or an expression that yields no node-set, gives "".
    if (!r || !r->nodesetval || r->nodesetval->nodeNr == 0) return "";
    // xmlNodeGetContent joins all the text under the first node, so an attribute gives its value.
    // The copy is freed with xmlFree.
    std::unique_ptr<xmlChar, decltype(xmlFree)> text(xmlNodeGetContent(r->nodesetval->nodeTab[0]), xmlFree);
    return text ? reinterpret_cast<const char*>(text.get()) : "";
}

using Doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;
Doc Parse(const std::string& text) {
    // XML_PARSE_NONET stops the parser from fetching anything over the network. The name is used
    // only in parser messages. Malformed text gives a null Doc, which callers assert on.
    return Doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "capabilities.xml", nullptr, XML_PARSE_NONET),
               xmlFreeDoc);
}

// Expects the pixel to show sst's value v in viridis over 0..40.
void ExpectColour(const Rgba8& png, int x, int y, double v) {
    // An ASSERT in a void helper returns only from the helper, so an out-of-frame pixel is
    // reported rather than read.
    ASSERT_TRUE(x >= 0 && y >= 0 && x < png.width && y < png.height) << x << "," << y;
    const zezavu_server::maps::Rgba want = zezavu_server::maps::palette("viridis").at(v / 40);
    const uint8_t* got = png.at(x, y);
    EXPECT_NEAR(want.r, got[0], 3) << "pixel " << x << "," << y << " value " << v;
    EXPECT_NEAR(want.g, got[1], 3) << "pixel " << x << "," << y << " value " << v;
    EXPECT_NEAR(want.b, got[2], 3) << "pixel " << x << "," << y << " value " << v;
    // Every painted cell must be fully opaque.
    EXPECT_EQ(255, got[3]) << "pixel " << x << "," << y;
}

TEST_F(WmsException, EachCodeFromABadRequest) {
    ASSERT_TRUE(ocean().made);
    auto caps = ocean().Get("SERVICE=WMS&REQUEST=GetCapabilities");
    ASSERT_TRUE(caps);
    Doc doc = Parse(caps->body);
    ASSERT_TRUE(doc);
    // The sequence is read from the live capabilities, so the two UPDATESEQUENCE cases below are
    // built relative to it.
    const std::string sequence = XPath(doc.get(), "/wms:WMS_Capabilities/@updateSequence");
    ASSERT_FALSE(sequence.empty());
    struct Case {
        std::string query;
        const char* code;
    };
    const std::string info = InfoQuery();
    // Each query is otherwise valid and changes one thing through an override. Two raw queries
    // leave out BBOX or REQUEST. Prefixing 9 to a digit string always gives a greater number: for
    // example 9 followed by 17 is 917.
    const Case cases[] = {
        {MapQuery("&FORMAT=image/jpeg"), "InvalidFormat"},
        {MapQuery("&CRS=EPSG:32633"), "InvalidCRS"},
        {MapQuery("&LAYERS=ocean.nc/salinity"), "LayerNotDefined"},
        {MapQuery("&LAYERS=nowhere.nc/sst"), "LayerNotDefined"},
        {MapQuery("&STYLES=rainbow"), "StyleNotDefined"},
        {MapQuery("&TIME="), "MissingDimensionValue"},
        {MapQuery("&TIME=1999-01-01T00:00:00Z"), "InvalidDimensionValue"},
        {MapQuery("&TIME=yesterday"), "InvalidDimensionValue"},
        {MapQuery("&LAYERS=ocean.nc/temp&ELEVATION=5000"), "InvalidDimensionValue"},
        {MapQuery("&WIDTH=100000"), "InvalidParameterValue"},
        {MapQuery("&BBOX=10,10,0,0"), "InvalidParameterValue"},
        {MapQuery("&COLORSCALERANGE=5"), "InvalidParameterValue"},
        {"SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=ocean.nc/sst&STYLES=&CRS=CRS:84&WIDTH=8&HEIGHT=8&FORMAT=image/png",
         "MissingParameterValue"},
        {"SERVICE=WMS&VERSION=1.3.0&LAYERS=ocean.nc/sst", "MissingParameterValue"},
        {"SERVICE=WMS&REQUEST=GetCoverage", "OperationNotSupported"},
        {info + "&I=400", "InvalidPoint"},
        {info + "&INFO_FORMAT=text/html", "InvalidFormat"},
        {info + "&QUERY_LAYERS=coastlines", "LayerNotQueryable"},
        {"SERVICE=WMS&REQUEST=GetCapabilities&UPDATESEQUENCE=" + sequence, "CurrentUpdateSequence"},
        {"SERVICE=WMS&REQUEST=GetCapabilities&UPDATESEQUENCE=9" + sequence, "InvalidUpdateSequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = ocean().Get(c.query);
        ASSERT_TRUE(r);
        EXPECT_EQ(400, r->status);
        // Every error comes back as an OGC service exception report, not as an image or plain
        // text.
        EXPECT_EQ("application/vnd.ogc.se_xml", r->get_header_value("Content-Type"));
        Doc report = Parse(r->body);
        ASSERT_TRUE(report) << r->body;
        std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(xmlXPathNewContext(report.get()),
                                                                             xmlXPathFreeContext);
        xmlXPathRegisterNs(ctx.get(), BAD_CAST "ogc", BAD_CAST "http://www.opengis.net/ogc");
        // string() yields "" when the attribute is absent, so stringval is set whenever evaluation
        // succeeds and a missing code fails the comparison instead of the ASSERT.
        std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> code(
            xmlXPathEvalExpression(BAD_CAST "string(/ogc:ServiceExceptionReport/ogc:ServiceException/@code)", ctx.get()),
            xmlXPathFreeObject);
        ASSERT_TRUE(code && code->stringval);
        EXPECT_EQ(c.code, std::string(reinterpret_cast<const char*>(code->stringval))) << r->body;
    }
}

// A client that asks for exceptions in the image gets a picture of the
// map's size: the message written in it (INIMAGE), or nothing (BLANK),
// over transparency or the background asked for. A size that is itself
// the mistake, and every request but GetMap, still get the report.
TEST_F(WmsException, InImageOrBlankWhenAsked) {
    // Each case asks for the same failing request with a different EXCEPTIONS mode and background.
    struct Case {
        std::string extra;
        bool written;           // the message drawn in the picture
        const uint8_t* ground;  // the colour of an untouched pixel, RGBA
    };
    // Static, so the pointers stored in cases stay valid for the whole loop.
    static const uint8_t kClear[4] = {0, 0, 0, 0}, kGreen[4] = {0, 255, 0, 255};
    const Case cases[] = {
        {"&EXCEPTIONS=INIMAGE", true, kClear},
        {"&EXCEPTIONS=application/vnd.ogc.se_inimage", true, kClear},
        {"&EXCEPTIONS=BLANK", false, kClear},
        {"&EXCEPTIONS=BLANK&TRANSPARENT=FALSE&BGCOLOR=0x00FF00", false, kGreen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // TIME 1999 is outside the layer's steps, so every case fails with a dimension error. The
        // size is 300 x 60 and differs from the default.
        auto r = ocean().Get(MapQuery("&TIME=1999-01-01T00:00:00Z&WIDTH=300&HEIGHT=60" + c.extra));
        ASSERT_TRUE(r);
        EXPECT_EQ(200, r->status);
        EXPECT_EQ("image/png", r->get_header_value("Content-Type"));
        const Rgba8 png = DecodePng(r->body);
        ASSERT_EQ(300, png.width);
        ASSERT_EQ(60, png.height);
        long drawn = 0;
        for (int y = 0; y < png.height; ++y)
            for (int x = 0; x < png.width; ++x) drawn += !std::equal(c.ground, c.ground + 4, png.at(x, y));
        // More than 100 changed pixels stand for written text; BLANK must leave every pixel
        // untouched.
        if (c.written)
            EXPECT_GT(drawn, 100);
        else
            EXPECT_EQ(0, drawn);
    }
    for (const std::string& q : {MapQuery("&WIDTH=100000&EXCEPTIONS=INIMAGE"), InfoQuery() + "&I=400&EXCEPTIONS=INIMAGE"}) {
        auto r = ocean().Get(q);
        ASSERT_TRUE(r);
        EXPECT_EQ(400, r->status) << q;
        EXPECT_EQ("application/vnd.ogc.se_xml", r->get_header_value("Content-Type")) << q;
    }
}

TEST_F(WmsCapabilities, ListsLayersExtentsTimesAndStyles) {
    // Lower-case parameter names: keys are matched without regard to case.
    auto r = ocean().Get("service=WMS&request=GetCapabilities&version=1.3.0");
    ASSERT_TRUE(r);
    ASSERT_EQ(200, r->status);
    // Position 0 means the type starts with text/xml, whatever parameters follow it.
    EXPECT_EQ(0u, r->get_header_value("Content-Type").find("text/xml"));
    Doc doc = Parse(r->body);
    ASSERT_TRUE(doc) << r->body;
    const std::string sst = "//wms:Layer[wms:Name='ocean.nc/sst']";
    EXPECT_EQ("Sea surface temperature", XPath(doc.get(), sst + "/wms:Title"));
    EXPECT_NE(std::string::npos, XPath(doc.get(), sst + "/wms:Abstract").find("Units: degC"));
    // The parent layer, which holds sst, carries the dataset's title.
    EXPECT_EQ("Test ocean", XPath(doc.get(), sst + "/../wms:Title"));
    // Longitudes 5..355 go all the way round: -180..180 in the capabilities.
    EXPECT_EQ("-180", XPath(doc.get(), sst + "/wms:EX_GeographicBoundingBox/wms:westBoundLongitude"));
    EXPECT_EQ("180", XPath(doc.get(), sst + "/wms:EX_GeographicBoundingBox/wms:eastBoundLongitude"));
    EXPECT_EQ("-85", XPath(doc.get(), sst + "/wms:EX_GeographicBoundingBox/wms:southBoundLatitude"));
    EXPECT_EQ("85", XPath(doc.get(), sst + "/wms:EX_GeographicBoundingBox/wms:northBoundLatitude"));
    // EPSG:4326 writes latitude first.
    EXPECT_EQ("-85", XPath(doc.get(), sst + "/wms:BoundingBox[@CRS='EPSG:4326']/@minx"));
    EXPECT_EQ("-180", XPath(doc.get(), sst + "/wms:BoundingBox[@CRS='EPSG:4326']/@miny"));
    EXPECT_EQ("-180", XPath(doc.get(), sst + "/wms:BoundingBox[@CRS='CRS:84']/@minx"));
    // Compared within a metre, since the text form of the number may vary.
    EXPECT_NEAR(-kMercator, std::stod(XPath(doc.get(), sst + "/wms:BoundingBox[@CRS='EPSG:3857']/@minx")), 1);
    EXPECT_EQ("2020-01-01T00:00:00Z/2020-01-03T00:00:00Z/P1D", XPath(doc.get(), sst + "/wms:Dimension[@name='time']"));
    EXPECT_EQ("2020-01-03T00:00:00Z", XPath(doc.get(), sst + "/wms:Dimension[@name='time']/@default"));
    EXPECT_EQ("ISO8601", XPath(doc.get(), sst + "/wms:Dimension[@name='time']/@units"));
    // sst has no elevation dimension at all; temp lists its two levels.
    EXPECT_EQ("", XPath(doc.get(), sst + "/wms:Dimension[@name='elevation']"));
    EXPECT_EQ("0,100", XPath(doc.get(), "//wms:Layer[wms:Name='ocean.nc/temp']/wms:Dimension[@name='elevation']"));
    // Every palette is offered as a style of sst, named after the palette.
    for (const std::string& p : zezavu_server::maps::palette_names())
        EXPECT_EQ(p, XPath(doc.get(), sst + "/wms:Style[wms:Name='" + p + "']/wms:Name"));
    EXPECT_EQ("coastlines", XPath(doc.get(), "//wms:Layer[wms:Name='coastlines']/wms:Name"));
    // The coordinates are no layers of their own.
    EXPECT_EQ("", XPath(doc.get(), "//wms:Layer[wms:Name='ocean.nc/lat']/wms:Name"));
    // Clients follow the operations' address: absolute, this server's.
    EXPECT_EQ(ocean().url() + "?",
              XPath(doc.get(), "//wms:GetMap/wms:DCPType/wms:HTTP/wms:Get/wms:OnlineResource/@xlink:href"));
}

TEST_F(WmsGetMap, PixelsShowTheNearestCellInEachCrs) {
    struct Case {
        const char* crs;
        std::string bbox;
        int width, height;
        bool mercator;
    };
    // The same world drawn four ways. Two frames are in degrees with different axis order, one is
    // in the data's 0..360 longitudes, and one is square Web Mercator.
    const Case cases[] = {
        {"CRS:84", "-180,-90,180,90", 360, 180, false},
        {"EPSG:4326", "-90,-180,90,180", 360, 180, false},  // latitude first
        {"CRS:84", "0,-90,360,90", 360, 180, false},        // the data's own 0..360
        {"EPSG:3857", "-20037508.34,-20037508.34,20037508.34,20037508.34", 256, 256, true},
    };
    // Cell centres: warm near the equator, cold near the south pole, one
    // west of the antimeridian (stored as 185E), one on the island.
    struct Point {
        int i, j;
    };
    // Cell (i, j) is centred at latitude -85 + 10i and longitude 5 + 10j: (9, 9) is 5N 95E, (1,
    // 29) is 75S 295E, (9, 18) is 5N 185E, and (14, 2) is 55N 25E.
    const Point points[] = {{9, 9}, {1, 29}, {9, 18}, {14, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.crs) + " " + c.bbox);
        auto r = ocean().Get(MapQuery(std::string("&CRS=") + c.crs + "&BBOX=" + c.bbox + "&WIDTH=" +
                                      std::to_string(c.width) + "&HEIGHT=" + std::to_string(c.height)));
        ASSERT_TRUE(r);
        ASSERT_EQ(200, r->status) << r->body;
        EXPECT_EQ("image/png", r->get_header_value("Content-Type"));
        const Rgba8 png = DecodePng(r->body);
        ASSERT_EQ(c.width, png.width);
        ASSERT_EQ(c.height, png.height);
        // Only the 0..360 case has a bbox that starts with "0,"; every other case, EPSG:4326
        // included, uses a frame starting at -180.
        const double west = std::string(c.bbox).rfind("0,", 0) == 0 ? 0 : -180;
        // Wraps the longitude into [west, west + 360), then maps it to a pixel by truncation. For
        // example, 185E in the -180 frame becomes -175, so x = 5 of 360.
        auto pixel = [&](double lon, double lat, int& x, int& y) {
            if (lon < west) lon += 360;
            if (lon >= west + 360) lon -= 360;
            if (c.mercator) {
                // Spherical Mercator on radius 6378137: mx = lon in radians times R, and my = R ln
                // tan(pi/4 + lat/2).
                const double mx = lon * M_PI / 180 * 6378137, my = std::log(std::tan(M_PI / 4 + lat * M_PI / 360)) * 6378137;
                x = static_cast<int>((mx + kMercator) / (2 * kMercator) * c.width);
                // Rows count down from the top edge at +kMercator.
                y = static_cast<int>((kMercator - my) / (2 * kMercator) * c.height);
            }
            else {
                // Equirectangular: at one degree a pixel, 95E 5N lands at x = 275, y = 85.
                x = static_cast<int>((lon - west) / 360 * c.width);
                y = static_cast<int>((90 - lat) / 180 * c.height);
            }
        };
        for (const Point& p : points) {
            int x, y;
            pixel(OceanLon(p.j), OceanLat(p.i), x, y);
            // No TIME is given, so the default last step, index 2, is expected.
            ExpectColour(png, x, y, OceanSst(2, p.i, p.j));
        }
        int x, y;
        // Cell (9, 21), at 215E 5N, has no value and must stay fully transparent.
        pixel(OceanLon(21), OceanLat(9), x, y);
        EXPECT_EQ(0, png.at(x, y)[3]) << "the island is left transparent";
    }
}

TEST_F(WmsGetMap, TimeAndElevationPickTheirSlices) {
    struct Case {
        std::string extra;
        double value;  // at cell (9, 9)
    };
    // TIME 10:00 on 2 January lies nearer step 1 than step 2, and a bare date is read as that
    // day's step. temp with no ELEVATION uses level index 0; ELEVATION=100 selects index 1.
    const Case cases[] = {
        {"", OceanSst(2, 9, 9)},
        {"&TIME=2020-01-01T00:00:00Z", OceanSst(0, 9, 9)},
        {"&TIME=2020-01-02T10:00:00Z", OceanSst(1, 9, 9)},  // the nearest step
        {"&TIME=2020-01-02", OceanSst(1, 9, 9)},
        {"&LAYERS=ocean.nc/temp", OceanTemp(2, 0, 9, 9)},
        {"&LAYERS=ocean.nc/temp&ELEVATION=100&TIME=2020-01-01T00:00:00Z", OceanTemp(0, 1, 9, 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        auto r = ocean().Get(MapQuery(c.extra));
        ASSERT_TRUE(r);
        ASSERT_EQ(200, r->status) << r->body;
        const Rgba8 png = DecodePng(r->body);
        ASSERT_EQ(72, png.width);
        // 5 degrees a pixel: cell (9, 9), at 95E 5N, is pixel 55, 17.
        ExpectColour(png, 55, 17, c.value);
    }
    // Daily steps stamped at noon: a day alone is the step of that day,
    // though the noon before is as near to its midnight.
    const std::string noon = ocean().dir / "noon.nc";
    ASSERT_TRUE(MakeOcean(noon));
    int nc = -1;
    ASSERT_EQ(NC_NOERR, nc_open(noon.c_str(), NC_WRITE, &nc));
    // Define mode is entered so the units attribute can be replaced by a longer one.
    ASSERT_EQ(NC_NOERR, nc_redef(nc));
    const std::string units = "days since 2020-01-01 12:00:00";
    // With units counted from noon, the steps fall at noon on 1, 2 and 3 January. Midnight of 2
    // January is then 12 hours from both step 0 and step 1, and step 1 is expected.
    ASSERT_EQ(NC_NOERR, nc_put_att_text(nc, 0, "units", units.size(), units.c_str()));
    ASSERT_EQ(NC_NOERR, nc_close(nc));
    auto r = ocean().Get(MapQuery("&LAYERS=noon.nc/sst&TIME=2020-01-02"));
    ASSERT_TRUE(r);
    ASSERT_EQ(200, r->status) << r->body;
    ExpectColour(DecodePng(r->body), 55, 17, OceanSst(1, 9, 9));
    // Removed so later tests in the suite do not see the extra dataset.
    std::remove(noon.c_str());
}

TEST_F(WmsGetMap, OpaqueMapsPaintMissingCellsInTheBackground) {
    auto r = ocean().Get(MapQuery("&TRANSPARENT=FALSE&BGCOLOR=0xFF0000"));
    ASSERT_TRUE(r);
    ASSERT_EQ(200, r->status) << r->body;
    const Rgba8 png = DecodePng(r->body);
    ASSERT_EQ(72, png.width);
    // The island, at 215E 5N: pixel 79 - 72 = 7 of the -180..180 frame.
    const uint8_t* island = png.at(7, 17);
    // Full red with full alpha: the missing cell takes BGCOLOR instead of transparency.
    EXPECT_EQ(255, island[0]);
    EXPECT_EQ(0, island[1]);
    EXPECT_EQ(255, island[3]);
}

TEST_F(WmsGetMap, ValidatorAnswers304UntilTheFileChanges) {
    // A server of its own, because the shared one must not see ocean.nc change.
    OceanServer own;  // this test rewrites its file
    ASSERT_TRUE(own.made);
    auto first = own.Get(MapQuery());
    ASSERT_TRUE(first);
    ASSERT_EQ(200, first->status);
    const std::string tag = first->get_header_value("ETag");
    ASSERT_FALSE(tag.empty());
    // Sending back the tag it just received must give 304 while nothing has changed.
    auto again = own.Get(MapQuery(), {{"If-None-Match", tag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(304, again->status);
    // Another style is another image, so its tag must differ.
    auto other = own.Get(MapQuery("&STYLES=magma"));
    ASSERT_TRUE(other);
    EXPECT_NE(tag, other->get_header_value("ETag"));

    // The same extra argument is passed to OceanSst below, so the expected colour follows the
    // rewritten data.
    ASSERT_TRUE(MakeOcean(own.dir / "ocean.nc", 10));
    // The folder notices a rewritten file within a second or two.
    int status = 304;
    std::string new_tag, body;
    // Polls up to 100 times, sleeping 50 ms between 304 answers, until the server notices the
    // change.
    for (int tries = 0; tries < 100 && status == 304; ++tries) {
        auto changed = own.Get(MapQuery(), {{"If-None-Match", tag}});
        ASSERT_TRUE(changed);
        status = changed->status;
        new_tag = changed->get_header_value("ETag");
        body = changed->body;
        if (status == 304) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(200, status);
    EXPECT_NE(tag, new_tag);
    ExpectColour(DecodePng(body), 55, 17, OceanSst(2, 9, 9, 10));
}

TEST_F(WmsGetMap, CoastlinesAreLinesOverTransparency) {
    auto r = ocean().Get(MapQuery("&LAYERS=coastlines&WIDTH=360&HEIGHT=180"));
    ASSERT_TRUE(r);
    ASSERT_EQ(200, r->status) << r->body;
    const Rgba8 png = DecodePng(r->body);
    ASSERT_EQ(360, png.width);
    size_t drawn = 0;
    for (int y = 0; y < png.height; ++y)
        for (int x = 0; x < png.width; ++x) drawn += png.at(x, y)[3] != 0;
    // An empty picture means no coastline data is available, so the test skips rather than fails.
    if (drawn == 0) GTEST_SKIP() << "no coastlines: the GSHHG data (Debian package gmt-gshhg-low) is not installed";
    // Lines cover under a fifth of the frame, so land is not filled in.
    EXPECT_LT(drawn, static_cast<size_t>(png.width * png.height / 5));
    // The open North Pacific, 160W 30N, is water.
    EXPECT_EQ(0, png.at(20, 60)[3]);
}

TEST_F(WmsGetMap, LegendIsAColourBarOfTheAskedSize) {
    // Only the legend's size is checked, not its colours.
    auto r = ocean().Get(std::string("SERVICE=WMS&REQUEST=GetLegendGraphic&FORMAT=image/png&LAYER=") + kSst +
                         "&STYLE=magma&WIDTH=60&HEIGHT=200&COLORSCALERANGE=0,40");
    ASSERT_TRUE(r);
    ASSERT_EQ(200, r->status) << r->body;
    const Rgba8 png = DecodePng(r->body);
    EXPECT_EQ(60, png.width);
    EXPECT_EQ(200, png.height);
}

TEST_F(WmsGetFeatureInfo, ValueWithUnitsInEachFormat) {
    const double v = OceanSst(2, 9, 9);
    char value[32];
    // Formatted with %g, so the expected text matches the server's number only when it is written
    // the same way.
    snprintf(value, sizeof value, "%g", v);
    struct Case {
        const char* format;
        std::string want;
    };
    const Case cases[] = {
        {"application/json", std::string("\"value\": ") + value + ", \"units\": \"degC\""},
        {"text/plain", std::string(": ") + value + " degC"},
        {"text/xml", std::string("<value units=\"degC\">") + value + "</value>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        auto r = ocean().Get(InfoQuery(std::string("&INFO_FORMAT=") + c.format));
        ASSERT_TRUE(r);
        ASSERT_EQ(200, r->status) << r->body;
        // The reply's type must begin with the format that was asked for.
        EXPECT_EQ(0u, r->get_header_value("Content-Type").find(c.format));
        EXPECT_NE(std::string::npos, r->body.find(c.want)) << r->body;
    }
    // On the island: no value.
    auto land = ocean().Get(InfoQuery("&I=35&J=85&TIME=2020-01-01T00:00:00Z"));
    // I=35, J=85 is 145W 5N, the island cell at 215E, which has no value and is reported as JSON
    // null.
    ASSERT_TRUE(land);
    EXPECT_NE(std::string::npos, land->body.find("\"value\": null")) << land->body;
}

}  // namespace
