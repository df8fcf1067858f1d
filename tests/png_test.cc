// Pictures of selections (.png): a map whose cells take the palette's
// colour of their values, missing cells transparent, the range and size
// options, a line with dates along its time axis, the refusals with their
// sentences; the coastlines read from GSHHG; the server's answers (status,
// validators, the page's coastlines). Images are decoded with libpng.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netcdf.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "DataFiles.h"
#include "Serve.h"
#include "http_util.h"
#include "maps/Canvas.h"
#include "maps/Coastlines.h"
#include "maps/Field.h"
#include "maps/Palettes.h"
#include "maps/Plot.h"
#include "maps/PngEncoder.h"
#include "test_util.h"

using namespace zezavu;
using namespace zezavu_server;
using zezavu_test::TempDir;

namespace {

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    maps::Rgba at(int x, int y) const {
        const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
        return maps::Rgba{p[0], p[1], p[2], p[3]};
    }
};

// The PNG decoded by libpng into straight (not premultiplied) RGBA.
Image Decode(const std::string& bytes) {
    Image img;
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&pi, bytes.data(), bytes.size())) {
        ADD_FAILURE() << "not a PNG: " << pi.message;
        return img;
    }
    pi.format = PNG_FORMAT_RGBA;
    img.width = static_cast<int>(pi.width);
    img.height = static_cast<int>(pi.height);
    img.rgba.resize(PNG_IMAGE_SIZE(pi));
    if (!png_image_finish_read(&pi, nullptr, img.rgba.data(), 0, nullptr)) {
        ADD_FAILURE() << "PNG not decoded: " << pi.message;
        img = Image();
    }
    png_image_free(&pi);
    return img;
}

// Where the pixels of a colour lie: how many, and their mean place.
struct Place {
    long n = 0;
    double x = 0, y = 0;
};

Place PlaceOf(const Image& img, maps::Rgba c) {
    Place p;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (img.at(x, y) == c) ++p.n, p.x += x, p.y += y;
    if (p.n) p.x /= p.n, p.y /= p.n;
    return p;
}

#define NC(call) ASSERT_EQ(NC_NOERR, (call))

// field[lat = 4][lon = 6] = 1 + 6 i + j (lat -30 ... 30 northwards, lon 0
// ... 300), cell [1][2] its _FillValue; series[time = 5] in metres on days
// since 2000-01-01 from the 1st of January to the 1st of May; cube[2][2][2];
// turned[lon][lat] the field the other way round.
const int kLats = 4, kLons = 6;
double field_at(int i, int j) { return 1 + 6 * i + j; }
bool field_missing(int i, int j) { return i == 1 && j == 2; }

void MakeFile(const std::string& path) {
    int nc, dlat, dlon, dtime, dz, vlat, vlon, vtime, vfield, vseries, vcube, vturned;
    NC(nc_create(path.c_str(), NC_CLOBBER, &nc));
    NC(nc_def_dim(nc, "lat", kLats, &dlat));
    NC(nc_def_dim(nc, "lon", kLons, &dlon));
    NC(nc_def_dim(nc, "time", 5, &dtime));
    NC(nc_def_dim(nc, "z", 2, &dz));
    NC(nc_def_var(nc, "lat", NC_FLOAT, 1, &dlat, &vlat));
    NC(nc_def_var(nc, "lon", NC_FLOAT, 1, &dlon, &vlon));
    NC(nc_def_var(nc, "time", NC_DOUBLE, 1, &dtime, &vtime));
    const int dims[] = {dlat, dlon};
    NC(nc_def_var(nc, "field", NC_FLOAT, 2, dims, &vfield));
    NC(nc_def_var(nc, "series", NC_FLOAT, 1, &dtime, &vseries));
    const int cube_dims[] = {dz, dz, dz};
    NC(nc_def_var(nc, "cube", NC_FLOAT, 3, cube_dims, &vcube));
    const int turned_dims[] = {dlon, dlat};
    NC(nc_def_var(nc, "turned", NC_FLOAT, 2, turned_dims, &vturned));
    auto text = [&](int v, const char* name, const std::string& value) {
        NC(nc_put_att_text(nc, v, name, value.size(), value.c_str()));
    };
    text(vlat, "units", "degrees_north");
    text(vlon, "units", "degrees_east");
    text(vtime, "units", "days since 2000-01-01");
    text(vfield, "units", "K");
    text(vfield, "long_name", "test field");
    text(vseries, "units", "m");
    const float fill = -999;
    NC(nc_put_att_float(nc, vfield, "_FillValue", NC_FLOAT, 1, &fill));
    NC(nc_enddef(nc));
    const float lats[] = {-30, -10, 10, 30}, lons[] = {0, 60, 120, 180, 240, 300};
    const double times[] = {0, 31, 60, 91, 121};
    const float series[] = {1, 2, 1.5f, 3, 2.5f};
    std::vector<float> field, cube(8, 1);
    for (int i = 0; i < kLats; ++i)
        for (int j = 0; j < kLons; ++j) field.push_back(field_missing(i, j) ? fill : static_cast<float>(field_at(i, j)));
    NC(nc_put_var_float(nc, vlat, lats));
    NC(nc_put_var_float(nc, vlon, lons));
    NC(nc_put_var_double(nc, vtime, times));
    NC(nc_put_var_float(nc, vfield, field.data()));
    NC(nc_put_var_float(nc, vseries, series));
    NC(nc_put_var_float(nc, vcube, cube.data()));
    std::vector<float> turned;
    for (int j = 0; j < kLons; ++j)
        for (int i = 0; i < kLats; ++i) turned.push_back(static_cast<float>(field_at(i, j)));
    NC(nc_put_var_float(nc, vturned, turned.data()));
    NC(nc_close(nc));
}

class PngOutputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir("zezavu-png");
        MakeFile(*s_dir / "grid.nc");
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    // The picture of ce, or "error: " and the message.
    static std::string Respond(const std::string& ce) {
        std::stringstream body;
        Error failure;
        if (!answer(open_data_file(*s_dir / "grid.nc", "grid"), RequestKind::png, ce, body, &failure))
            return "error: " + failure.get_error_message();
        return body.str();
    }
    static TempDir* s_dir;
};

TempDir* PngOutputTest::s_dir = nullptr;

// Each cell is painted in the palette's colour of its value, between the
// data's extremes or the range asked for; cells lie east to the right and
// north up; the missing cell is transparent, where it lies.
TEST_F(PngOutputTest, MapCellsTakeThePaletteColourOfTheirValues) {
    const struct {
        const char* options;
        const char* palette;
        double lo, hi;
        int width, height;
    } cases[] = {
        {"", "viridis", 1, 24, 800, 500},
        {"&palette=magma&size=600x400", "magma", 1, 24, 600, 400},
        {"&range=5,15&palette=balance", "balance", 5, 15, 800, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string png = Respond(std::string("field") + c.options);
        ASSERT_EQ(0u, png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8)) << png.substr(0, 200);
        const Image img = Decode(png);
        EXPECT_EQ(c.width, img.width);
        EXPECT_EQ(c.height, img.height);
        const maps::Palette& pal = maps::palette(c.palette);
        std::map<std::pair<int, int>, Place> places;
        for (int i = 0; i < kLats; ++i)
            for (int j = 0; j < kLons; ++j) {
                if (field_missing(i, j)) continue;
                const double v = field_at(i, j);
                // Cells outside the range take its ends' colours: only those
                // inside it have a colour of their own.
                if (v <= c.lo || v >= c.hi) continue;
                const Place p = PlaceOf(img, pal.at((v - c.lo) / (c.hi - c.lo)));
                EXPECT_GT(p.n, 100) << "cell " << i << "," << j;
                places[{i, j}] = p;
            }
        for (const auto& [ij, p] : places) {
            const auto east = places.find({ij.first, ij.second + 1});
            if (east != places.end()) {
                EXPECT_LT(p.x, east->second.x) << ij.first << "," << ij.second;
            }
            const auto north = places.find({ij.first + 1, ij.second});
            if (north != places.end()) {
                EXPECT_GT(p.y, north->second.y) << ij.first << "," << ij.second;
            }
        }
        const Place hole = PlaceOf(img, maps::Rgba{0, 0, 0, 0});
        EXPECT_GT(hole.n, 100);
        const Place west = PlaceOf(img, pal.at((field_at(1, 1) - c.lo) / (c.hi - c.lo)));
        const Place east = PlaceOf(img, pal.at((field_at(1, 3) - c.lo) / (c.hi - c.lo)));
        EXPECT_GT(hole.x, west.x);
        EXPECT_LT(hole.x, east.x);
        // Outside the map the picture is opaque.
        EXPECT_EQ(255, img.at(2, 2).a);
        EXPECT_EQ(255, img.at(img.width - 3, img.height - 3).a);
    }
}

// The field the map helpers read: lat-major, physical, the fill value NaN,
// the names and units with it; a selection that is not along latitude and
// longitude is refused.
TEST_F(PngOutputTest, ReadFieldIsLatMajor) {
    Answer a(open_data_file(*s_dir / "grid.nc", "grid"), RequestKind::png, "field");
    const maps::Field f = maps::read_field(a);
    EXPECT_EQ((std::vector<double>{-30, -10, 10, 30}), f.lat);
    EXPECT_EQ((std::vector<double>{0, 60, 120, 180, 240, 300}), f.lon);
    ASSERT_EQ(static_cast<size_t>(kLats * kLons), f.values.size());
    for (int i = 0; i < kLats; ++i)
        for (int j = 0; j < kLons; ++j) {
            const float v = f.values[static_cast<size_t>(i * kLons + j)];
            if (field_missing(i, j))
                EXPECT_TRUE(std::isnan(v)) << i << "," << j;
            else
                EXPECT_EQ(field_at(i, j), v) << i << "," << j;
        }
    EXPECT_EQ("field", f.name);
    EXPECT_EQ("test field", f.long_name);
    EXPECT_EQ("K", f.units);
    Answer line(open_data_file(*s_dir / "grid.nc", "grid"), RequestKind::png, "series");
    EXPECT_ERROR(maps::read_field(line), malformed_expression, "A map needs 'series' selected along latitude");

    // A pick (latitude first, whichever way the data runs) keeps the cells
    // picked, NaN for -1, and the axes whole.
    maps::Pick pick;
    pick.along[0] = {3, -1, 1, 0};
    pick.along[1] = {5, 2, -1, 0, 2};
    for (const char* name : {"field", "turned"}) {
        SCOPED_TRACE(name);
        Answer picked(open_data_file(*s_dir / "grid.nc", "grid"), RequestKind::png, name);
        const maps::Field p = maps::read_field(picked, &pick);
        EXPECT_EQ(static_cast<size_t>(kLats), p.lat.size());
        EXPECT_EQ(static_cast<size_t>(kLons), p.lon.size());
        ASSERT_EQ(pick.along[0].size() * pick.along[1].size(), p.values.size());
        for (size_t r = 0; r < pick.along[0].size(); ++r)
            for (size_t c = 0; c < pick.along[1].size(); ++c) {
                const long i = pick.along[0][r], j = pick.along[1][c];
                const float v = p.values[r * pick.along[1].size() + c];
                if (i < 0 || j < 0 || (name == std::string("field") && field_missing(i, j)))
                    EXPECT_TRUE(std::isnan(v)) << r << "," << c;
                else
                    EXPECT_EQ(field_at(i, j), v) << r << "," << c;
            }
    }
}

// A colour bar alone, as a legend: its size, and the palette's colours in it.
TEST(MapsLegend, IsAColourBarOfItsSize) {
    const maps::Palette& pal = maps::palette("cividis");
    const Image img = Decode(maps::legend_png(pal, 0, 10, "K", 80, 240));
    EXPECT_EQ(80, img.width);
    EXPECT_EQ(240, img.height);
    EXPECT_GT(PlaceOf(img, pal.at(0.5)).n, 5);
    EXPECT_ERROR(maps::legend_png(pal, 0, 10, "K", 0, 240), malformed_expression, "size=");
}

// Pictures are encoded by what they hold: a few colours (some transparent
// or translucent) as an indexed PNG, many opaque ones as RGB, many
// translucent ones as RGBA; each decodes to the straight colours drawn.
TEST(MapsPng, EachKindOfPictureDecodesToItsColours) {
    const int w = 40, h = 30;
    struct Case {
        const char* kind;
        int colour_type;  // in the PNG's header
        maps::Rgba (*colour)(int x, int y);
    };
    const Case cases[] = {
        {"few", PNG_COLOR_TYPE_PALETTE,
         [](int x, int y) {
             return (x + y) % 3 == 0 ? maps::Rgba{255, 0, 0, 255}
                                     : (x + y) % 3 == 1 ? maps::Rgba{0, 0, 0, 0} : maps::Rgba{0, 0, 255, 128};
         }},
        {"many opaque", PNG_COLOR_TYPE_RGB,
         [](int x, int y) {
             return maps::Rgba{static_cast<uint8_t>(x * 6), static_cast<uint8_t>(y * 8),
                               static_cast<uint8_t>((x + y) * 3), 255};
         }},
        {"many translucent", PNG_COLOR_TYPE_RGBA,
         [](int x, int y) {
             return maps::Rgba{static_cast<uint8_t>(x * 6), static_cast<uint8_t>(y * 8),
                               static_cast<uint8_t>((x + y) * 3), static_cast<uint8_t>(100 + x)};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Rows padded as cairo pads them, premultiplied as it keeps them.
        const int stride = 4 * w + 16;
        std::vector<uint32_t> pixels(static_cast<size_t>(stride / 4 * h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const maps::Rgba v = c.colour(x, y);
                auto pre = [&v](uint8_t u) { return static_cast<uint32_t>((u * v.a + 127) / 255); };
                pixels[static_cast<size_t>(y * stride / 4 + x)] =
                    static_cast<uint32_t>(v.a) << 24 | pre(v.r) << 16 | pre(v.g) << 8 | pre(v.b);
            }
        const std::string png =
            maps::encode_png(reinterpret_cast<const unsigned char*>(pixels.data()), w, h, stride);
        ASSERT_GT(png.size(), 26u);
        EXPECT_EQ(c.colour_type, png[25]);
        const Image img = Decode(png);
        ASSERT_EQ(w, img.width);
        ASSERT_EQ(h, img.height);
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const maps::Rgba want = c.colour(x, y), got = img.at(x, y);
                EXPECT_EQ(want.a, got.a) << x << "," << y;
                if (want.a == 0) continue;
                worst = std::max({worst, std::abs(want.r - got.r), std::abs(want.g - got.g), std::abs(want.b - got.b)});
            }
        // Premultiplied colours of translucent pixels lose a little.
        EXPECT_LE(worst, 1);
    }
}

// A series along time is drawn as a line: the picture has the size asked
// for and is not blank; its ticks are whole months of the axis's calendar.
TEST_F(PngOutputTest, LineAlongTimeHasDates) {
    const Image img = Decode(Respond("series&size=640x320"));
    EXPECT_EQ(640, img.width);
    EXPECT_EQ(320, img.height);
    const maps::Rgba white{255, 255, 255, 255};
    long drawn = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) drawn += !(img.at(x, y) == white);
    EXPECT_GT(drawn, 1000);
}

TEST(MapsTimeTicks, TicksFallOnWholeDatesOfTheCalendar) {
    const struct {
        double lo, hi;
        int n;
        const char* units;
        const char* calendar;
        std::vector<std::string> labels;
        std::vector<double> values;
    } cases[] = {
        {0, 121, 4, "days since 2000-01-01", "standard",
         {"2000-01", "2000-02", "2000-03", "2000-04", "2000-05"}, {0, 31, 60, 91, 121}},
        {0, 3, 3, "days since 2000-01-01", "standard",
         {"2000-01-01", "2000-01-02", "2000-01-03", "2000-01-04"}, {0, 1, 2, 3}},
        {0, 1, 4, "days since 2000-01-01", "standard",
         {"2000-01-01 00:00", "2000-01-01 06:00", "2000-01-01 12:00", "2000-01-01 18:00", "2000-01-02 00:00"},
         {0, 0.25, 0.5, 0.75, 1}},
        {0, 3650, 5, "days since 2000-01-01", "noleap",
         {"2000", "2002", "2004", "2006", "2008", "2010"}, {0, 730, 1460, 2190, 2920, 3650}},
        {0, 90, 3, "days since 2000-01-01", "360_day", {"2000-01", "2000-02", "2000-03", "2000-04"}, {0, 30, 60, 90}},
        {10, 50, 2, "hours since 2023-03-01 00:00:00", "standard", {"2023-03-02", "2023-03-03"}, {24, 48}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.units) + " " + c.calendar + " " + std::to_string(c.hi));
        const std::vector<maps::Tick> ticks = maps::time_ticks(c.lo, c.hi, c.n, c.units, c.calendar);
        std::vector<std::string> labels;
        std::vector<double> values;
        for (const maps::Tick& t : ticks) labels.push_back(t.label), values.push_back(t.value);
        EXPECT_EQ(c.labels, labels);
        ASSERT_EQ(c.values.size(), values.size());
        for (size_t k = 0; k < values.size(); ++k) EXPECT_NEAR(c.values[k], values[k], 1e-6) << k;
    }
    EXPECT_THROW(maps::time_ticks(0, 1, 3, "metres", ""), Error);
}

// Degrees tick on whole fractions of 90, longitudes past 180 west of it.
TEST(MapsAxisTicks, DegreesAreLabelledNorthSouthEastWest) {
    maps::Axis lat;
    lat.name = "lat";
    lat.units = "degrees_north";
    std::vector<std::string> got;
    for (const maps::Tick& t : maps::axis_ticks(lat, -60, 60, 6)) got.push_back(t.label);
    EXPECT_EQ((std::vector<std::string>{"60°S", "30°S", "0°", "30°N", "60°N"}), got);
    maps::Axis lon;
    lon.name = "lon";
    lon.units = "degrees_east";
    got.clear();
    for (const maps::Tick& t : maps::axis_ticks(lon, 0, 360, 4)) got.push_back(t.label);
    EXPECT_EQ((std::vector<std::string>{"0°", "90°E", "180°", "90°W", "0°"}), got);
}

// A picture that cannot be drawn is refused before anything is read, with
// a sentence that names what was asked and what is needed.
TEST_F(PngOutputTest, RefusalsSaySo) {
    const struct {
        const char* ce;
        const char* says;
    } cases[] = {
        {"cube", "has 3 (z 2, z 2, z 2). Fix the others at one index each"},
        {"field&size=5000x5000", "An image of 5000x5000 pixels is not drawn"},
        {"field&size=big", "give size=WxH"},
        {"field&palette=rainbow", "Unknown palette 'rainbow': give palette= one of viridis, magma"},
        {"field&range=5,1", "give range=LO,HI"},
        {"field[0][0]", "is a single value"},
        {"field,series", "one variable; this selection has 2 (field, series)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ce);
        const std::string got = Respond(c.ce);
        EXPECT_EQ(0u, got.find("error: ")) << got.substr(0, 40);
        EXPECT_NE(std::string::npos, got.find(c.says)) << got;
    }
}

TEST(MapsPalette, EachNameHasItsScale) {
    for (const std::string& name : maps::palette_names()) {
        SCOPED_TRACE(name);
        const maps::Palette& p = maps::palette(name);
        EXPECT_EQ(name, p.name());
        EXPECT_EQ(255, p.at(0.5).a);
        EXPECT_FALSE(p.at(0) == p.at(1));
        EXPECT_EQ(p.at(0), p.at(-3));
        EXPECT_EQ(p.at(1), p.at(7));
        EXPECT_EQ((maps::Rgba{0, 0, 0, 0}), p.at(NAN));
    }
    EXPECT_EQ("viridis", maps::palette_names().front());
    EXPECT_EQ((maps::Rgba{68, 1, 84, 255}), maps::palette("viridis").at(0));
    EXPECT_EQ((maps::Rgba{253, 231, 37, 255}), maps::palette("viridis").at(1));
    EXPECT_ERROR(maps::palette("jet"), malformed_expression, "viridis, magma, cividis, thermal, balance, gray");
}

// The low-resolution shorelines: the Cape of Good Hope lies on a line, the
// middle of the Sahara far from every one.
TEST(MapsCoastlines, ReadsKnownShores) {
    const char* path = maps::kCoastlineFiles[0];
    if (access(path, R_OK) != 0) GTEST_SKIP() << path << " is missing (Debian's gmt-gshhg-low)";
    const maps::Coastlines c = maps::read_coastlines(path);
    EXPECT_GT(c.lines.size(), 1000u);
    auto nearest = [&c](double lon, double lat) {
        double best = 1e9;
        for (const auto& line : c.lines)
            for (const auto& p : line) {
                EXPECT_TRUE(p.first >= -180 && p.first <= 180 && p.second >= -90 && p.second <= 90);
                best = std::min(best, std::hypot(p.first - lon, p.second - lat));
            }
        return best;
    };
    EXPECT_LT(nearest(18.4, -34.3), 0.2);
    EXPECT_LT(nearest(-5.6, 36.0), 0.3);  // Gibraltar
    EXPECT_GT(nearest(10, 23), 5);
    EXPECT_ERROR(maps::read_coastlines("/nonexistent/shore.nc"), cannot_read_file, "/nonexistent/shore.nc");
    EXPECT_EQ(0u, maps::coastlines_json().find("{\"lines\":[["));
}

// Over HTTP: a picture is image/png, kept under a validator of its own
// query and answered 304 for it; a refusal is 400 with its sentence; the
// page's coastlines come gzipped.
TEST(PngHttp, PicturesAreAnsweredAndKept) {
    zezavu_test::Running running(zezavu_test::quiet());
    httplib::Client client("127.0.0.1", running.port);
    auto map = client.Get("/demo.png?sst[0][0:89][0:179]");
    ASSERT_TRUE(map);
    EXPECT_EQ(200, map->status);
    EXPECT_EQ("image/png", map->get_header_value("Content-Type"));
    EXPECT_EQ(800, Decode(map->body).width);
    const std::string tag = map->get_header_value("ETag");
    EXPECT_FALSE(tag.empty());
    auto other = client.Get("/demo.png?sst[1][0:89][0:179]");
    ASSERT_TRUE(other);
    EXPECT_NE(tag, other->get_header_value("ETag"));
    EXPECT_NE(map->body, other->body);
    auto again = client.Get("/demo.png?sst[0][0:89][0:179]", {{"If-None-Match", tag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(304, again->status);
    auto kept = client.Get("/demo.png?sst[0][0:89][0:179]");
    ASSERT_TRUE(kept);
    EXPECT_EQ(map->body, kept->body);

    auto line = client.Get("/demo.png?sst[0:11][10][10]");
    ASSERT_TRUE(line);
    EXPECT_EQ(200, line->status);
    auto cube = client.Get("/demo.png?sst[0:1][0:1][0:1]");
    ASSERT_TRUE(cube);
    EXPECT_EQ(400, cube->status);
    EXPECT_NE(std::string::npos, cube->body.find("as selected has 3 (time 2, lat 2, lon 2)")) << cube->body;

    auto coast = client.Get("/coastlines.json");
    ASSERT_TRUE(coast);
    EXPECT_EQ(200, coast->status);
    EXPECT_EQ("application/json", coast->get_header_value("Content-Type"));
    EXPECT_EQ(maps::coastlines_json(), coast->body);
    auto zipped = client.Get("/coastlines.json", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(zipped);
    EXPECT_EQ("gzip", zipped->get_header_value("Content-Encoding"));
    EXPECT_EQ(coast->body, zipped->body);  // the client unzips it
}

}  // namespace
