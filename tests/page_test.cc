// The dataset page in a real browser: `zezavu serve` serves the demo on a
// free port of 127.0.0.1, headless Chromium loads /demo.html with an expression
// in the address's fragment, and the page fills its form from it, rebuilds
// the expression, fetches the data response, decodes it and draws it. The
// figures it writes into the document are checked against the demo's own
// formulas; a screenshot of the grid slice is saved in the build tree. A
// CF-packed netCDF file (Int16 with scale_factor, add_offset, _FillValue
// over land, a valid range and time in days since 1970) is served beside
// the demo: the page shows its physical values, dates and coordinates.
#include <netcdf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_util.h"

#if defined(ZEZAVU_TOOL) && defined(ZEZAVU_TEST_OUTPUT)

#include "page_util.h"

namespace {

using namespace zezavu_test;

// The demo's values, as the demo computes them.
const double kPi = 3.14159265358979323846;
double lat_at(int i) { return 89 - 2 * i; }
double lon_at(int j) { return 1 + 2 * j; }
float sst_at(int t, int i, int j) {
    return static_cast<float>(20 * std::cos(lat_at(i) * kPi / 180) + 2 * std::sin((lon_at(j) + 30 * t) * kPi / 180));
}
short elevation_at(int i, int j) { return static_cast<short>(100 * i - 50 * j); }
// The demo's elevation as a person reads it: 0.5 m per stored unit, plus 1000 m.
double elevation_m(int i, int j) { return 0.5 * elevation_at(i, j) + 1000; }
double station_lat(int k) { return -60 + (37 * k) % 121; }
float station_temp(int k) { return static_cast<float>(30 - std::fabs(station_lat(k)) / 3 + (k % 7) * 0.1); }

// The CF file: analysed_sst[time = 31][lat = 20][lon = 30], packed as
// 0.01 degC per unit plus 20 degC; land (the first 3 x 4 cells) is
// _FillValue; one cell holds a value above valid_max. Time is days since
// 1970-01-01 from 2023-01-01 on, lat -47.5 ... 47.5, lon 2.5 ... 147.5.
const int kSteps = 31, kLats = 20, kLons = 30;
const double kDay0 = 19358;  // 2023-01-01
double cf_lat(int i) { return -47.5 + 5 * i; }
double cf_lon(int j) { return 2.5 + 5 * j; }
bool cf_land(int i, int j) { return i < 3 && j < 4; }
bool cf_invalid(int i, int j) { return i == kLats - 1 && j == kLons - 1; }
short cf_packed(int t, int i, int j) {
    if (cf_land(i, j)) return -32768;
    if (cf_invalid(i, j)) return 3000;
    return static_cast<short>(-1000 + 50 * i + 10 * j + t);
}
double cf_value(int t, int i, int j) { return 0.01 * cf_packed(t, i, j) + 20; }

bool MakeCfFile(const std::string& path) {
    int nc, dt, dy, dx, vt, vy, vx, vs;
    if (nc_create(path.c_str(), NC_CLOBBER, &nc) != NC_NOERR) return false;
    nc_def_dim(nc, "time", kSteps, &dt);
    nc_def_dim(nc, "lat", kLats, &dy);
    nc_def_dim(nc, "lon", kLons, &dx);
    nc_def_var(nc, "time", NC_DOUBLE, 1, &dt, &vt);
    nc_def_var(nc, "lat", NC_FLOAT, 1, &dy, &vy);
    nc_def_var(nc, "lon", NC_FLOAT, 1, &dx, &vx);
    const int dims[] = {dt, dy, dx};
    nc_def_var(nc, "analysed_sst", NC_SHORT, 3, dims, &vs);
    auto text = [&](int v, const char* name, const std::string& value) {
        nc_put_att_text(nc, v, name, value.size(), value.c_str());
    };
    text(vt, "units", "days since 1970-01-01");
    text(vt, "calendar", "standard");
    text(vy, "units", "degrees_north");
    text(vx, "units", "degrees_east");
    text(vs, "units", "degree_Celsius");
    const float scale = 0.01f, offset = 20;
    const short fill = -32768, vmin = -2000, vmax = 1500;
    nc_put_att_float(nc, vs, "scale_factor", NC_FLOAT, 1, &scale);
    nc_put_att_float(nc, vs, "add_offset", NC_FLOAT, 1, &offset);
    nc_put_att_short(nc, vs, "_FillValue", NC_SHORT, 1, &fill);
    nc_put_att_short(nc, vs, "valid_min", NC_SHORT, 1, &vmin);
    nc_put_att_short(nc, vs, "valid_max", NC_SHORT, 1, &vmax);
    // Short series on time axes of other units and calendars.
    struct Series {
        const char* name;
        const char* units;
        const char* calendar;
        std::vector<double> times;
        int dim = 0, coord = 0, var = 0;
    };
    std::vector<Series> series = {
        {"t_standard", "days since 1582-10-04", "standard", {-1, 0, 1}},
        {"t_360", "days since 2000-01-01", "360_day", {0, 30, 59}},
        {"t_noleap", "days since 2000-02-28", "noleap", {0, 1, 365}},
        {"t_all_leap", "days since 2001-02-28", "all_leap", {0, 1, 2}},
        {"t_hours", "hours since 2023-01-01 00:00:00", "proleptic_gregorian", {0, 36}},
    };
    for (Series& e : series) {
        nc_def_dim(nc, e.name, e.times.size(), &e.dim);
        nc_def_var(nc, e.name, NC_DOUBLE, 1, &e.dim, &e.coord);
        text(e.coord, "units", e.units);
        text(e.coord, "calendar", e.calendar);
        nc_def_var(nc, (std::string("on_") + e.name).c_str(), NC_FLOAT, 1, &e.dim, &e.var);
    }
    nc_enddef(nc);
    for (Series& e : series) {
        std::vector<float> values(e.times.size(), 1.5f);
        nc_put_var_double(nc, e.coord, e.times.data());
        nc_put_var_float(nc, e.var, values.data());
    }
    std::vector<double> times;
    for (int t = 0; t < kSteps; ++t) times.push_back(kDay0 + t);
    std::vector<float> lats, lons;
    for (int i = 0; i < kLats; ++i) lats.push_back(static_cast<float>(cf_lat(i)));
    for (int j = 0; j < kLons; ++j) lons.push_back(static_cast<float>(cf_lon(j)));
    std::vector<short> cells;
    for (int t = 0; t < kSteps; ++t)
        for (int i = 0; i < kLats; ++i)
            for (int j = 0; j < kLons; ++j) cells.push_back(cf_packed(t, i, j));
    const bool ok = nc_put_var_double(nc, vt, times.data()) == NC_NOERR &&
                    nc_put_var_float(nc, vy, lats.data()) == NC_NOERR &&
                    nc_put_var_float(nc, vx, lons.data()) == NC_NOERR &&
                    nc_put_var_short(nc, vs, cells.data()) == NC_NOERR;
    return nc_close(nc) == NC_NOERR && ok;
}

class PageTest : public PageServer {
protected:
    void SetUp() override {
        PageServer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(MakeCfFile(data() + "/cf_sst.nc"));
        ASSERT_EQ(0, mkdir((data() + "/sub").c_str(), 0755));
        {
            std::ofstream few(data() + "/sub/few.csv");
            few << "station,temp\nA,12.5\nB,13\n";
        }
        Serve();
    }
};

// A slice of the grid: the form takes the ranges from the address and
// writes them back in their short forms; the decoded float values match the
// demo's, extremes and count alike. The screenshot shows the colour map.
TEST_F(PageTest, DrawsGridSlice) {
    const std::string dom = Load(Fragment("sst[3:3][10:2:60][0:1:179]", "draw"));
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ("drawn", Attribute(dom, "status", "data-state")) << Text(dom, "error");
    EXPECT_EQ("sst[3][10:2:60][0:179]", Attribute(dom, "output", "data-ce"));

    float lo = INFINITY, hi = -INFINITY;
    int n = 0;
    for (int i = 10; i <= 60; i += 2)
        for (int j = 0; j <= 179; ++j, ++n) {
            lo = std::min(lo, sst_at(3, i, j));
            hi = std::max(hi, sst_at(3, i, j));
        }
    EXPECT_EQ(static_cast<double>(lo), Figure(dom, "stat-min"));
    EXPECT_EQ(static_cast<double>(hi), Figure(dom, "stat-max"));
    EXPECT_EQ(n, Figure(dom, "stat-count"));

    const std::string png = std::string(ZEZAVU_TEST_OUTPUT) + "/page_sst.png";
    remove(png.c_str());
    Load(Fragment("sst[3:3][10:2:60][0:1:179]", "draw"), png);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string image = ReadFile(png);
    EXPECT_EQ(0u, image.compare(0, 8, "\x89PNG\r\n\x1a\n", 8)) << png;
    EXPECT_GT(image.size(), 20000u) << png;
}

// An Int16 array without maps, strided in both dimensions.
TEST_F(PageTest, DrawsArraySlice) {
    const std::string dom = Load(Fragment("elevation[5:3:80][100:179]", "draw"));
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ("drawn", Attribute(dom, "status", "data-state")) << Text(dom, "error");
    EXPECT_EQ("elevation[5:3:80][100:179]", Attribute(dom, "output", "data-ce"));
    // Unpacked by scale_factor 0.5 and add_offset 1000, in metres.
    EXPECT_EQ(elevation_m(5, 179), Figure(dom, "stat-min"));
    EXPECT_EQ(elevation_m(80, 100), Figure(dom, "stat-max"));
    EXPECT_EQ(26 * 80, Figure(dom, "stat-count"));
    EXPECT_NE(std::string::npos, Text(dom, "plot-title").find("elevation (m)")) << Text(dom, "plot-title");

    // Four cells of _FillValue: no minimum of Infinity, but words.
    const std::string fill = Load(Fragment("elevation[88:89][0:1]", "draw"));
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ("drawn", Attribute(fill, "status", "data-state")) << Text(fill, "error");
    EXPECT_EQ("All values are missing here.", Text(fill, "stat-none"));
    EXPECT_EQ(4, Figure(fill, "stat-missing"));
    EXPECT_EQ("(none)", Attribute(fill, "stat-min", "data-value"));
}

// A selection of stations with their nested observations: each
// observation is a row carrying its station's name, and the table shows the
// first 1,000 of them.
TEST_F(PageTest, TabulatesSequenceSelection) {
    const std::string dom = Load(Fragment("stations.name,stations.obs.temp&stations.temp>24", "draw"));
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ("drawn", Attribute(dom, "status", "data-state")) << Text(dom, "error");
    EXPECT_EQ("stations.name,stations.obs.temp&stations.temp>24", Attribute(dom, "output", "data-ce"));
    int stations = 0, first = -1;
    for (int k = 0; k < 1000; ++k)
        if (station_temp(k) > 24) {
            if (first < 0) first = k;
            ++stations;
        }
    ASSERT_GT(4 * stations, 1000);
    EXPECT_EQ(4 * stations, Figure(dom, "stat-rows"));
    const std::string table = dom.substr(dom.find(" id=\"rows\""));
    EXPECT_EQ(1000u, Count(table.substr(table.find("<tbody>")), "<tr>"));
    char name[16];
    snprintf(name, sizeof name, "ST%04d", first);
    EXPECT_NE(std::string::npos, table.find("<tbody><tr><td>" + std::string(name) + "</td>")) << name;
}

// A CF-packed variable reads in degrees Celsius: land and the value above
// valid_max are missing (grey, counted), the extremes are the physical ones,
// the title names the units and the step's date, and a series along time
// has dates on its axis.
TEST_F(PageTest, PackedValuesReadAsPhysicalWithDates) {
    const std::string dom = Load(Fragment("analysed_sst[5][0:19][0:29]", "draw"), "", "cf_sst.nc.html");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ("drawn", Attribute(dom, "status", "data-state")) << Text(dom, "error");
    double lo = INFINITY, hi = -INFINITY;
    int count = 0, missing = 0;
    for (int i = 0; i < kLats; ++i)
        for (int j = 0; j < kLons; ++j) {
            if (cf_land(i, j) || cf_invalid(i, j)) {
                ++missing;
                continue;
            }
            lo = std::min(lo, cf_value(5, i, j));
            hi = std::max(hi, cf_value(5, i, j));
            ++count;
        }
    EXPECT_NEAR(lo, Figure(dom, "stat-min"), 1e-6);
    EXPECT_NEAR(hi, Figure(dom, "stat-max"), 1e-6);
    EXPECT_EQ(count, Figure(dom, "stat-count"));
    EXPECT_EQ(missing, Figure(dom, "stat-missing"));
    EXPECT_EQ("analysed_sst (degree_Celsius) at time = 2023-01-06", Text(dom, "plot-title"));
    const std::string bar = Attribute(dom, "plot", "data-barticks");
    EXPECT_NE(std::string::npos, bar.find("20")) << bar;
    EXPECT_EQ(std::string::npos, bar.find("-")) << bar;  // no stored integers

    const std::string line = Load(Fragment("analysed_sst[0:30][10][10]", "draw"), "", "cf_sst.nc.html");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ("drawn", Attribute(line, "status", "data-state")) << Text(line, "error");
    const std::string ticks = Attribute(line, "plot", "data-xticks");
    EXPECT_EQ(0u, ticks.find("2023-01-01|2023-01-")) << ticks;
    EXPECT_NEAR(cf_value(0, 10, 10), Figure(line, "stat-min"), 1e-6);

    const std::string png = std::string(ZEZAVU_TEST_OUTPUT) + "/page_cf_sst.png";
    remove(png.c_str());
    Load(Fragment("analysed_sst[5][0:19][0:29]", "draw"), png, "cf_sst.nc.html");
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(0u, ReadFile(png).compare(0, 8, "\x89PNG\r\n\x1a\n", 8)) << png;
}

// Time axes in each calendar read as the dates they stand for: the
// standard calendar goes from the Julian 1582-10-04 to the Gregorian
// 1582-10-15, 360_day has February 30, noleap no February 29, all_leap
// always one; hours show the time of day.
TEST_F(PageTest, TimeAxesInEveryCalendar) {
    struct Case {
        const char* ce;
        const char* ticks;
    };
    const Case cases[] = {
        {"on_t_standard", "1582-10-03|1582-10-04|1582-10-15"},
        {"on_t_360", "2000-01-01|2000-02-01|2000-02-30"},
        {"on_t_noleap", "2000-02-28|2000-03-01|2001-02-28"},
        {"on_t_all_leap", "2001-02-28|2001-02-29|2001-03-01"},
        {"on_t_hours", "2023-01-01 00:00|2023-01-02 12:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ce);
        const std::string dom = Load(Fragment(c.ce, "draw"), "", "cf_sst.nc.html");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ("drawn", Attribute(dom, "status", "data-state")) << Text(dom, "error");
        EXPECT_EQ(c.ticks, Attribute(dom, "plot", "data-xticks"));
    }
}

// Dates and coordinates in brackets become the indices of the map values
// they cover.
TEST_F(PageTest, DatesAndCoordinatesSelectIndices) {
    struct Case {
        const char* typed;
        const char* fetched;
    };
    const Case cases[] = {
        // lat -27.5 (index 4) ... 17.5 (index 13); 2023-01-05 is step 4.
        {"analysed_sst[2023-01-05][-30:20][10:20]", "analysed_sst[4][4:13][10:20]"},
        {"analysed_sst[2023-01-03 to 2023-01-07][7.5][100:130]", "analysed_sst[2:6][11][20:25]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::string dom = Load(Fragment(c.typed, "draw"), "", "cf_sst.nc.html");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ("drawn", Attribute(dom, "status", "data-state")) << Text(dom, "error");
        EXPECT_EQ(c.fetched, Attribute(dom, "output", "data-ce"));
    }
    // The values checked against those written: lat[4] and lat[13].
    EXPECT_GE(cf_lat(4), -30);
    EXPECT_LT(cf_lat(3), -30);
    EXPECT_LE(cf_lat(13), 20);
    EXPECT_GT(cf_lat(14), 20);
}

// Drawing a variable of 31 steps fetches one step, and offers the others.
TEST_F(PageTest, DrawsOneStepOfMany) {
    const std::string dom = Load(Fragment("analysed_sst", "draw"), "", "cf_sst.nc.html");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ("drawn", Attribute(dom, "status", "data-state")) << Text(dom, "error");
    EXPECT_EQ("analysed_sst[0][0:19][0:29]", Attribute(dom, "output", "data-ce"));
    // One step of Int16 values goes as 4 bytes each, plus the maps and the
    // declarations: far less than 31 steps.
    const double bytes = atof(Attribute(dom, "output", "data-bytes").c_str());
    EXPECT_GT(bytes, 4.0 * kLats * kLons);
    EXPECT_LT(bytes, 4.0 * kLats * kLons + 2000);
    const std::string steps = dom.substr(dom.find(" id=\"steps\""));
    EXPECT_EQ(static_cast<size_t>(kSteps), Count(steps.substr(0, steps.find("</select>")), "<option"));
}

// A table's column plotted against another: each station's temperature
// over the hours of its observations, a point per row.
TEST_F(PageTest, PlotsOneColumnAgainstAnother) {
    const std::string dom = Load(Fragment("stations.name,stations.obs.hour,stations.obs.temp&stations.wmo_id<10003", "draw") +
                                 "&x=obs.hour&y=obs.temp");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ("drawn", Attribute(dom, "status", "data-state")) << Text(dom, "error");
    EXPECT_EQ(Figure(dom, "stat-rows"), atof(Attribute(dom, "xyplot", "data-points").c_str()));
    EXPECT_EQ(12, Figure(dom, "stat-rows"));
}

// A selection naming no column answers no rows; the server's warning says
// why, and the page shows it.
// "Download .png" follows the expression, as the other downloads do; a map
// along longitude and latitude has the server's coastlines drawn over it, a
// map of bare indices none.
TEST_F(PageTest, OffersPngAndDrawsCoastlines) {
    const std::string dom = Load(Fragment("sst[0][0:89][0:179]", "draw"));
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ("drawn", Attribute(dom, "status", "data-state")) << Text(dom, "error");
    const std::string href = Attribute(dom, "dl-png", "href");
    EXPECT_EQ(0u, href.find("demo.png?sst")) << href;
    EXPECT_EQ("demo.png", Attribute(dom, "dl-png", "download"));
    EXPECT_GT(atoi(Attribute(dom, "plot", "data-coast").c_str()), 1000) << Attribute(dom, "plot", "data-coast");
    const std::string plain = Load(Fragment("elevation[0:89][0:179]", "draw"));
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ("drawn", Attribute(plain, "status", "data-state")) << Text(plain, "error");
    EXPECT_EQ("(none)", Attribute(plain, "plot", "data-coast"));
}

TEST_F(PageTest, ShowsSelectionWarning) {
    const std::string dom = Load(Fragment("stations.name&stations.tmp>20", "draw"));
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ("drawn", Attribute(dom, "status", "data-state")) << Text(dom, "error");
    EXPECT_NE(std::string::npos, Text(dom, "warning").find("stations.tmp names no variable")) << Text(dom, "warning");
}

// The page of a dataset in a folder links the catalogue a level up.
TEST_F(PageTest, CatalogueLinkFromAFolder) {
    const std::string top = Load("", "", "demo.html");
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ("./", Attribute(top, "all-datasets", "href"));
    const std::string dom = Load("", "", "sub/few.csv.html");
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ("../", Attribute(dom, "all-datasets", "href"));
}

// The server's error object is what the page shows.
TEST_F(PageTest, ShowsServerError) {
    const std::string dom = Load(Fragment("no_such_thing[0:3]", "draw"));
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ("error", Attribute(dom, "status", "data-state"));
    EXPECT_NE(std::string::npos, Text(dom, "error").find("no_such_thing")) << Text(dom, "error");
}

}  // namespace

#endif
