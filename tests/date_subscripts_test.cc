// Dates written as subscripts on time dimensions answer as the index ranges
// they select, response for response; dates elsewhere, dates outside the
// axis and indices past a dimension fail with messages that say where.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <sstream>
#include <string>
#include <vector>

#include "DataFiles.h"
#include "DateSubscripts.h"
#include "Serve.h"
#include "test_util.h"

using namespace zezavu;
using namespace zezavu_server;
using zezavu_test::TempDir;

namespace {

// ASSERT_EQ returns from the enclosing function on failure, so this macro fits only functions
// returning void, such as MakeDays; the streamed message is netCDF's description of the failure.
#define NC(call) ASSERT_EQ(NC_NOERR, (call)) << nc_strerror(call)

// sst[time][lat][lon] over ten days of 2023 stamped at noon, time's cells
// bounded by time_bnds from midnight to midnight.
void MakeDays(const std::string& path) {
    int nc, time, lat, lon, nv;
    NC(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &nc));
    NC(nc_def_dim(nc, "time", 10, &time));
    NC(nc_def_dim(nc, "lat", 4, &lat));
    NC(nc_def_dim(nc, "lon", 3, &lon));
    // nv is the pair of bounds per time cell, which makes time_bnds time by 2.
    NC(nc_def_dim(nc, "nv", 2, &nv));
    int vtime, vbnds, vlat, vlon, vsst;
    NC(nc_def_var(nc, "time", NC_DOUBLE, 1, &time, &vtime));
    const int bdims[] = {time, nv};
    NC(nc_def_var(nc, "time_bnds", NC_DOUBLE, 2, bdims, &vbnds));
    NC(nc_def_var(nc, "lat", NC_FLOAT, 1, &lat, &vlat));
    NC(nc_def_var(nc, "lon", NC_FLOAT, 1, &lon, &vlon));
    const int dims[] = {time, lat, lon};
    NC(nc_def_var(nc, "sst", NC_FLOAT, 3, dims, &vsst));
    const std::string units = "days since 1970-01-01 00:00:00";
    NC(nc_put_att_text(nc, vtime, "units", units.size(), units.c_str()));
    NC(nc_put_att_text(nc, vtime, "calendar", 8, "standard"));
    // The bounds attribute names time_bnds as the variable holding time's cell limits, and date
    // subscripts rely on those limits to place instants that fall inside a cell.
    NC(nc_put_att_text(nc, vtime, "bounds", 9, "time_bnds"));
    NC(nc_put_att_text(nc, vlat, "units", 13, "degrees_north"));
    // Data can be written only after leaving define mode.
    NC(nc_enddef(nc));
    std::vector<double> t, b;
    for (int i = 0; i < 10; ++i) {
        // Time i sits at noon between bounds i and i + 1: i = 4 gives 19362.5 inside [19362,
        // 19363]. The bounds are pushed as pairs, matching time_bnds' row-major time-by-nv layout.
        t.push_back(19358.5 + i);
        b.push_back(19358.0 + i);
        b.push_back(19359.0 + i);
    }
    NC(nc_put_var_double(nc, vtime, t.data()));
    NC(nc_put_var_double(nc, vbnds, b.data()));
    const float lats[] = {-45, -15, 15, 45}, lons[] = {0, 120, 240};
    NC(nc_put_var_float(nc, vlat, lats));
    NC(nc_put_var_float(nc, vlon, lons));
    std::vector<float> sst(10 * 4 * 3);
    // Every cell gets a distinct value, 0.5 times its flat index, so sst[4][0][0] at flat index 4
    // * 12 = 48 holds 24.
    for (size_t i = 0; i < sst.size(); ++i) sst[i] = 0.5f * static_cast<float>(i);
    NC(nc_put_var_float(nc, vsst, sst.data()));
    NC(nc_close(nc));
}

class DateSubscriptsTest : public ::testing::Test {
protected:
    // Runs once before the suite's tests, so every test reads the same file from one temporary
    // folder.
    static void SetUpTestSuite() {
        s_dir = new TempDir("zezavu-dates");
        MakeDays(*s_dir / "days.nc");
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    // Opens the file afresh on each call. A failure is returned as text starting with "error: "
    // instead of failing the test, so callers can compare it or search it.
    static std::string Respond(const std::string& ce, RequestKind kind = RequestKind::csv) {
        std::stringstream body;
        Error failure;
        if (!answer(open_netcdf(*s_dir / "days.nc", "days"), kind, ce, body, &failure))
            return "error: " + failure.get_error_message();
        return body.str();
    }

    static TempDir* s_dir;
};

TempDir* DateSubscriptsTest::s_dir = nullptr;

TEST_F(DateSubscriptsTest, DatesAnswerAsTheirIndices) {
    struct Case { const char* dated; const char* indexed; };
    // Each dated subscript must answer exactly as its indices do. A day picks one index (the fifth
    // is 4), and a month picks all ten. Ranges joined with "to" include both ends (the third to
    // the sixth is 2:5). Stride and stop numbers keep their place once the dates are replaced.
    const Case kCases[] = {
        {"sst[2023-01-05][0][0]", "sst[4][0][0]"},
        {"sst[2023-01][1][2]", "sst[0:9][1][2]"},
        {"sst[2023-01-03 to 2023-01-06][0:1][0]", "sst[2:5][0:1][0]"},
        {"sst[2023-01-03%20to%202023-01-06][0][0]", "sst[2:5][0][0]"},
        // Inside a cell, only its bounds place the instant.
        {"sst[2023-01-05T03:00][0][0]", "sst[4][0][0]"},
        {"time[2023-01-02:2:2023-01-08]", "time[1:2:7]"},
        {"time[2023-01-02:3]", "time[1:3]"},
        {"time_bnds[2023-01-09][0:1],sst.time[2023-01]", "time_bnds[8][0:1],sst.time[0:9]"},
        // A bare number is an index, even one that could be a year.
        {"time[2022 to 2023]", "time[0:9]"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.dated);
        // The indexed answer must be free of errors first, so two matching error texts can never
        // pass as equal.
        const std::string want = Respond(c.indexed);
        ASSERT_EQ(std::string::npos, want.find("error:")) << want;
        EXPECT_EQ(want, Respond(c.dated));
        // The data response must agree as well as the text one.
        EXPECT_EQ(Respond(c.indexed, RequestKind::data), Respond(c.dated, RequestKind::data));
    }
}

// A folder copies only the variables a request names, but the time cells'
// bounds come along when a subscript is a date: an instant inside a cell
// needs them.
TEST_F(DateSubscriptsTest, FolderSourceReadsTheBounds) {
    // The callback given to FolderSource ignores its argument.
    const FolderSource folder({s_dir->path()}, [](const std::string&) {});
    auto respond = [&](const std::string& ce) {
        std::ostringstream out;
        EXPECT_TRUE(answer(folder, "days.nc", RequestKind::csv, ce, out)) << ce << ": " << out.str();
        return out.str();
    };
    // 03:00 on the fifth lies before that day's noon time value but inside index 4's bounds.
    EXPECT_EQ(respond("sst[4][0][0]"), respond("sst[2023-01-05T03:00][0][0]"));
    EXPECT_EQ(respond("sst[4:6][0][0]"), respond("sst[2023-01-05T03:00:1:2023-01-07][0][0]"));
    // %2D inside the brackets still counts as a date, while a bare year and a date inside a quoted
    // string do not.
    EXPECT_TRUE(has_date_subscripts("sst[2023-01%2D05][0]"));
    EXPECT_FALSE(has_date_subscripts("sst[2023][0:1:3],s=\"[2023-01-05]\""));
}

TEST_F(DateSubscriptsTest, MisplacedDatesNameTheVariable) {
    Dataset ds = open_netcdf(*s_dir / "days.nc", "days");
    // index_subscripts rewrites dates into indices against the DDS. It fails when a date sits on a
    // dimension that is not a time coordinate or lies outside the axis's dates.
    EXPECT_ERROR(index_subscripts("sst[0][2023-01-05][0]", *ds.dds), malformed_expression,
                 "The subscript [2023-01-05] of sst is a date, but sst's dimension lat is not a time coordinate");
    EXPECT_ERROR(index_subscripts("sst[2024-01-01][0][0]", *ds.dds), malformed_expression,
                 "No time of sst's dimension time falls in `2024-01-01'; its dates run from 2023-01-01 to 2023-01-10.");
    EXPECT_ERROR(index_subscripts("time[2022-12-01:2023-01-02]", *ds.dds), malformed_expression,
                 "run from 2023-01-01 to 2023-01-10");
    // Text it does not rewrite passes through unchanged: a quoted string, an unknown variable and
    // a bare number.
    EXPECT_EQ("sst[0][1][2],\"[2023]\"", index_subscripts("sst[0][1][2],\"[2023]\"", *ds.dds));
    EXPECT_EQ("nothing[2023-01-05]", index_subscripts("nothing[2023-01-05]", *ds.dds));
    EXPECT_EQ("time[2023]", index_subscripts("time[2023]", *ds.dds));
    // Through a full request the same error reaches the response text.
    const std::string answered = Respond("sst[0][2023-01][0]");
    EXPECT_NE(std::string::npos, answered.find("is not a time coordinate")) << answered;
}

TEST_F(DateSubscriptsTest, IndexPastADimensionSaysWhich) {
    // The existing message is kept, and the new part follows it directly, naming the variable, the
    // dimension, its size and index range, and the subscript asked.
    const std::string kept = "At least one of the start, stride or stop \nspecified do not match the array variable";
    struct Case { const char* ce; const char* says; };
    const Case kCases[] = {
        {"sst[0][200][0]", ": sst's dimension lat has 4 elements (0 to 3); 200 was asked."},
        {"sst[0:10][0][0]", ": sst's dimension time has 10 elements (0 to 9); 0:10 was asked."},
        {"lon[2:1]", ": lon's dimension lon has 3 elements (0 to 2); 2:1 was asked."},
    };
    // 200 is past lat's 0 to 3, a stop of 10 is past time's 0 to 9, and 2:1 starts after it stops.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ce);
        const std::string answered = Respond(c.ce);
        EXPECT_NE(std::string::npos, answered.find(kept + c.says)) << answered;
    }
}

}  // namespace
