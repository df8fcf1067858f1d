// The dataset page on CF files in a real browser: a band of latitudes over
// every longitude, a map of one time step named by its first index alone,
// dates typed for noon-stamped daily cells with their bounds, a flag
// variable's categories and legend, and a misspelt variable answered by the
// server's own message. Each file is made here, small.
#include <netcdf.h>

#include <string>
#include <vector>

#include "test_util.h"

#if defined(ZEZAVU_TOOL) && defined(ZEZAVU_TEST_OUTPUT)

#include "page_util.h"

namespace {

using namespace zezavu_test;

// daily.nc: sst[time = 10][lat = 20][lon = 30] in degC, time stamped at noon
// of 2023-01-01 ... 2023-01-10 (days since 1970-01-01) with time_bnds
// holding each whole day; surface[lat][lon], a Byte flag variable: 1 sea,
// 2 land, 3 lake, 4 ice, and one cell of 9, which no flag names.
const int kDays = 10, kLats = 20, kLons = 30;
signed char surface_at(int i, int j) {
    if (i == 0 && j == 0) return 9;
    if (i >= 17) return 4;
    if (i >= 7 && i <= 8 && j >= 5 && j <= 6) return 3;
    if (i >= 5 && i <= 11 && j >= 3 && j <= 9) return 2;
    return 1;
}

bool MakeDailyFile(const std::string& path) {
    int nc, dt, dn, dy, dx, vt, vb, vy, vx, vs, vf;
    if (nc_create(path.c_str(), NC_CLOBBER, &nc) != NC_NOERR) return false;
    nc_def_dim(nc, "time", kDays, &dt);
    nc_def_dim(nc, "nv", 2, &dn);
    nc_def_dim(nc, "lat", kLats, &dy);
    nc_def_dim(nc, "lon", kLons, &dx);
    nc_def_var(nc, "time", NC_DOUBLE, 1, &dt, &vt);
    const int bdims[] = {dt, dn};
    nc_def_var(nc, "time_bnds", NC_DOUBLE, 2, bdims, &vb);
    nc_def_var(nc, "lat", NC_FLOAT, 1, &dy, &vy);
    nc_def_var(nc, "lon", NC_FLOAT, 1, &dx, &vx);
    const int dims[] = {dt, dy, dx};
    nc_def_var(nc, "sst", NC_FLOAT, 3, dims, &vs);
    nc_def_var(nc, "surface", NC_BYTE, 2, dims + 1, &vf);
    auto text = [&](int v, const char* name, const std::string& value) {
        nc_put_att_text(nc, v, name, value.size(), value.c_str());
    };
    text(vt, "units", "days since 1970-01-01");
    text(vt, "calendar", "standard");
    text(vt, "bounds", "time_bnds");
    text(vy, "units", "degrees_north");
    text(vx, "units", "degrees_east");
    text(vs, "units", "degC");
    const signed char flags[] = {1, 2, 3, 4};
    nc_put_att_schar(nc, vf, "flag_values", NC_BYTE, 4, flags);
    text(vf, "flag_meanings", "sea land lake ice");
    nc_enddef(nc);
    std::vector<double> times, bounds;
    for (int t = 0; t < kDays; ++t) {
        times.push_back(19358.5 + t);
        bounds.push_back(19358 + t);
        bounds.push_back(19359 + t);
    }
    std::vector<float> lats, lons, sst;
    for (int i = 0; i < kLats; ++i) lats.push_back(-47.5f + 5 * i);
    for (int j = 0; j < kLons; ++j) lons.push_back(2.5f + 5 * j);
    for (int t = 0; t < kDays; ++t)
        for (int i = 0; i < kLats; ++i)
            for (int j = 0; j < kLons; ++j) sst.push_back(10 + t + 0.25f * i + 0.1f * j);
    std::vector<signed char> surface;
    for (int i = 0; i < kLats; ++i)
        for (int j = 0; j < kLons; ++j) surface.push_back(surface_at(i, j));
    const bool ok = nc_put_var_double(nc, vt, times.data()) == NC_NOERR &&
                    nc_put_var_double(nc, vb, bounds.data()) == NC_NOERR &&
                    nc_put_var_float(nc, vy, lats.data()) == NC_NOERR &&
                    nc_put_var_float(nc, vx, lons.data()) == NC_NOERR &&
                    nc_put_var_float(nc, vs, sst.data()) == NC_NOERR &&
                    nc_put_var_schar(nc, vf, surface.data()) == NC_NOERR;
    return nc_close(nc) == NC_NOERR && ok;
}

class PageCfTest : public PageServer {
protected:
    void SetUp() override {
        PageServer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(MakeDailyFile(data() + "/daily.nc"));
        Serve();
    }

    // The page drawn from expression ce: its document, once drawn.
    std::string Drawn(const std::string& ce, const std::string& page) {
        const std::string dom = Load(Fragment(ce, "draw"), "", page);
        if (!IsSkipped() && !HasFatalFailure()) {
            EXPECT_EQ("drawn", Attribute(dom, "status", "data-state")) << ce << ": " << Text(dom, "error");
        }
        return dom;
    }
};

// A band of latitudes over all longitudes keeps its degrees square, which
// leaves the colour bar a fraction of a pixel high; it draws, as do the same
// band typed in degrees (longitudes going round the globe) and a map named
// by its time index alone. No fault of the page's script reaches the page.
TEST_F(PageCfTest, DrawsBandOverAllLongitudes) {
    struct Case {
        const char* typed;
        const char* fetched;
        int count;
    };
    const Case cases[] = {
        {"sst[0][10:50][0:179]", "sst[0][10:50][0:179]", 41 * 180},
        // lat 89, 87, ... : -60 ... 60 is index 15 ... 74.
        {"sst[0][-60:60][-180:180]", "sst[0][15:74][0:179]", 60 * 180},
        {"sst[0]", "sst[0][0:89][0:179]", 90 * 180},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::string dom = Drawn(c.typed, "demo.html");
        if (IsSkipped() || HasFatalFailure()) return;
        EXPECT_EQ(c.fetched, Attribute(dom, "output", "data-ce"));
        EXPECT_EQ(c.count, Figure(dom, "stat-count"));
        EXPECT_EQ(std::string::npos, dom.find("Cannot read properties"));
        EXPECT_NE("(none)", Attribute(dom, "plot", "data-barticks"));
    }
}

// A typed date selects the time cell it names by the axis's bounds: the day
// of a noon stamp, an instant inside it, a month every step; a date outside
// the axis is refused in words naming its first and last dates.
TEST_F(PageCfTest, TypedDatesSelectTimeCells) {
    struct Case {
        const char* typed;
        const char* fetched;
    };
    const Case cases[] = {
        {"sst[2023-01-05][0:19][0:29]", "sst[4][0:19][0:29]"},
        // Without the bounds, no noon stamp lies within 03:00 ... 03:01.
        {"sst[2023-01-05T03:00][0:19][0:29]", "sst[4][0:19][0:29]"},
        {"sst[2023-01][3][4]", "sst[0:9][3][4]"},
        {"sst[2023-01-03 to 2023-01-06][3][4]", "sst[2:5][3][4]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::string dom = Drawn(c.typed, "daily.nc.html");
        if (IsSkipped() || HasFatalFailure()) return;
        EXPECT_EQ(c.fetched, Attribute(dom, "output", "data-ce"));
    }
    const std::string map = Drawn("sst[2023-01-05][0:19][0:29]", "daily.nc.html");
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ("sst (degC) at time = 2023-01-05 12:00", Text(map, "plot-title"));
    EXPECT_EQ(10 + 4, Figure(map, "stat-min"));

    const std::string outside = Load(Fragment("sst[2023-02-01][0:19][0:29]", "draw"), "", "daily.nc.html");
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ("error", Attribute(outside, "status", "data-state"));
    const std::string why = Text(outside, "error");
    EXPECT_NE(std::string::npos, why.find("2023-01-01")) << why;
    EXPECT_NE(std::string::npos, why.find("2023-01-10")) << why;
    EXPECT_EQ(std::string::npos, why.find("array index")) << why;
}

// A flag variable is drawn as categories: a legend of its meanings, and
// the value no flag names counted as missing.
TEST_F(PageCfTest, FlagVariableDrawsCategories) {
    const std::string dom = Drawn("surface", "daily.nc.html");
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ("1=sea|2=land|3=lake|4=ice", Attribute(dom, "plot", "data-legend"));
    EXPECT_EQ(1, Figure(dom, "stat-missing"));
    EXPECT_EQ(kLats * kLons - 1, Figure(dom, "stat-count"));
    EXPECT_EQ("", Attribute(dom, "plot", "data-barticks"));
}

// A misspelt variable, its brackets holding a date, is answered by the
// server's own message naming it, with the nearest name the page knows.
TEST_F(PageCfTest, MisspeltVariableShowsServerAnswer) {
    const std::string dom = Load(Fragment("sstt[2023-01-05]", "draw"), "", "demo.html");
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ("error", Attribute(dom, "status", "data-state"));
    const std::string why = Text(dom, "error");
    EXPECT_NE(std::string::npos, why.find("No such identifier in dataset: sstt")) << why;
    EXPECT_NE(std::string::npos, why.find("did you mean sst?")) << why;
    EXPECT_EQ(std::string::npos, why.find("array index")) << why;
}

}  // namespace

#endif
