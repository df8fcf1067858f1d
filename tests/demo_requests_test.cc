// Requests on the demo over HTTP, on a free port of 127.0.0.1, that reach
// the corners of the outputs and of the expression: a grid's array alone as
// CSV, sequences holding sequences as netCDF (empty selections included),
// and expressions whose mistakes are found by the libraries under ours (a
// pattern the regular-expression engine refuses, bytes the scanner takes
// nowhere). Each answer is the request's, never the server's failure, and
// the server writes nothing of them to standard error.
#include <httplib.h>
#include <netcdf.h>

#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DemoSource.h"
#include "FileOutput.h"
#include "HttpServer.h"
#include "NetcdfWriter.h"
#include "test_util.h"
#include "zezavu.h"

namespace {

using namespace zezavu;
using namespace zezavu_server;
using zezavu_test::CaptureStderr;

class DemoRequests : public testing::Test {
protected:
    static void SetUpTestSuite() {
        HttpOptions o;
        o.port = 0;
        o.access_log = nullptr;
        o.deadline_seconds = 20;
        o.netcdf = s_netcdf;
        s_server = new HttpServer(*s_source, o);
        s_port = s_server->bind();
        s_thread = new std::thread([] { s_server->run(); });
    }
    static void TearDownTestSuite() {
        s_server->stop();
        s_thread->join();
        delete s_thread;
        delete s_server;
    }

    // The response to target; a failed connection is a test failure.
    httplib::Result Get(const std::string& target) const {
        httplib::Client c("127.0.0.1", s_port);
        c.set_decompress(false);
        c.set_read_timeout(20, 0);
        auto r = c.Get(target.c_str());
        EXPECT_TRUE(r) << target;
        return r;
    }

    static const DemoSource* s_source;
    static const NetcdfFormat* s_netcdf;
    static HttpServer* s_server;
    static std::thread* s_thread;
    static int s_port;
};

const DemoSource* DemoRequests::s_source = new DemoSource;
const NetcdfFormat* DemoRequests::s_netcdf = new NetcdfFormat;
HttpServer* DemoRequests::s_server = nullptr;
std::thread* DemoRequests::s_thread = nullptr;
int DemoRequests::s_port = 0;

std::vector<std::string> Lines(const std::string& csv) {
    std::vector<std::string> lines;
    std::istringstream in(csv);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
    return fields;
}

// A grid's array asked for alone leaves the maps unread: its rows give the
// indices, as a plain array's do, and the values the whole grid gives. A
// map asked for beside it gives its values again.
TEST_F(DemoRequests, CsvOfAGridsArrayAloneGivesIndices) {
    auto grid = Get("/demo.csv?sst[2][5][0:3]");
    auto alone = Get("/demo.csv?sst.sst[2][5][0:3]");
    auto with_lon = Get("/demo.csv?sst.sst[2][5][0:3],sst.lon[0:3]");
    ASSERT_TRUE(grid && alone && with_lon);
    ASSERT_EQ(200, grid->status) << grid->body;
    ASSERT_EQ(200, alone->status) << alone->body;
    ASSERT_EQ(200, with_lon->status) << with_lon->body;
    const std::vector<std::string> g = Lines(grid->body), a = Lines(alone->body), l = Lines(with_lon->body);
    ASSERT_EQ(6u, g.size()) << grid->body;
    ASSERT_EQ(6u, a.size()) << alone->body;
    EXPECT_EQ("time,lat,lon,sst", a[0]);
    // The index columns have no units; the map columns theirs.
    EXPECT_EQ(",,,degC", a[1]);
    EXPECT_EQ("UTC,degrees_north,degrees_east,degC", g[1]);
    EXPECT_EQ(",,degrees_east,degC", l[1]);
    for (size_t k = 2; k < a.size(); ++k) {
        SCOPED_TRACE(a[k]);
        const std::vector<std::string> gf = Fields(g[k]), af = Fields(a[k]);
        ASSERT_EQ(4u, af.size());
        EXPECT_EQ((std::vector<std::string>{"2", "5", std::to_string(k - 2)}), std::vector<std::string>(af.begin(), af.end() - 1));
        EXPECT_EQ(gf.back(), af.back());
        // The map read gives its own column its values; the others stay indices.
        ASSERT_LT(k, l.size()) << with_lon->body;
        const std::vector<std::string> lf = Fields(l[k]);
        ASSERT_EQ(4u, lf.size()) << with_lon->body;
        EXPECT_EQ("2", lf[0]);
        EXPECT_EQ(gf[2], lf[2]);
        EXPECT_EQ(gf.back(), lf.back());
    }

    // The whole array: a row per element and the header.
    auto whole = Get("/demo.csv?sst.sst");
    ASSERT_TRUE(whole);
    ASSERT_EQ(200, whole->status) << whole->body.substr(0, 300);
    EXPECT_EQ(12u * 90 * 180 + 2, Lines(whole->body).size());
}

// The length of the dimension named, in the file's root group.
size_t DimLength(int nc, const std::string& name) {
    int dim = -1;
    size_t n = 0;
    EXPECT_EQ(NC_NOERR, nc_inq_dimid(nc, name.c_str(), &dim)) << name;
    EXPECT_EQ(NC_NOERR, nc_inq_dimlen(nc, dim, &n)) << name;
    return n;
}

// A sequence holding a sequence is a ragged array: the outer rows along one
// dimension, all inner rows along another, and a count of each outer row's
// inner rows; an empty selection is such a file with no rows, in each
// format (a classic file holds one dimension of no size at most).
TEST_F(DemoRequests, NetcdfOfNestedSequencesHasARowPerRow) {
    auto names = Get("/demo.csv?stations.name");
    ASSERT_TRUE(names);
    const size_t stations = Lines(names->body).size() - 2;  // the header and its units
    ASSERT_GT(stations, 1u);
    const struct {
        const char* target;
        size_t stations;
        int format;
    } kCases[] = {
        {"/demo.nc?stations&stations.name=\"none\"", 0, NC_FORMAT_NETCDF4},
        {"/demo.nc?stations&stations.name=\"none\"&format=nc3", 0, NC_FORMAT_64BIT_OFFSET},
        {"/demo.nc?stations.wmo_id,stations.obs.hour&stations.wmo_id<0", 0, NC_FORMAT_CLASSIC},
        {"/demo.nc?stations", stations, NC_FORMAT_NETCDF4},
        {"/demo.nc?stations&format=nc3", stations, NC_FORMAT_64BIT_OFFSET},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.target);
        auto r = Get(c.target);
        ASSERT_TRUE(r);
        ASSERT_EQ(200, r->status) << r->body.substr(0, 300);
        TemporaryPath path(".nc");
        {
            std::ofstream out(path.path(), std::ios::binary);
            out << r->body;
        }
        int nc = -1;
        ASSERT_EQ(NC_NOERR, nc_open(path.path().c_str(), NC_NOWRITE, &nc));
        int format = 0;
        EXPECT_EQ(NC_NOERR, nc_inq_format(nc, &format));
        EXPECT_EQ(c.format, format);
        int counts = -1, dim = -1;
        ASSERT_EQ(NC_NOERR, nc_inq_varid(nc, "obs_row_size", &counts));
        ASSERT_EQ(NC_NOERR, nc_inq_vardimid(nc, counts, &dim));
        size_t rows = 0;
        EXPECT_EQ(NC_NOERR, nc_inq_dimlen(nc, dim, &rows));
        EXPECT_EQ(c.stations, rows);
        std::vector<int> per_station(rows);
        if (rows) {
            EXPECT_EQ(NC_NOERR, nc_get_var_int(nc, counts, per_station.data()));
        }
        size_t length = 0;
        ASSERT_EQ(NC_NOERR, nc_inq_attlen(nc, counts, "sample_dimension", &length));
        std::string samples(length, '\0');
        ASSERT_EQ(NC_NOERR, nc_get_att_text(nc, counts, "sample_dimension", &samples[0]));
        const size_t total = DimLength(nc, samples);
        EXPECT_EQ(static_cast<size_t>(std::accumulate(per_station.begin(), per_station.end(), 0)), total);
        if (c.stations) {
            EXPECT_GT(total, c.stations);
        }
        // Every inner variable lies along the samples.
        int hour = -1, hour_dim = -1;
        ASSERT_EQ(NC_NOERR, nc_inq_varid(nc, "hour", &hour));
        ASSERT_EQ(NC_NOERR, nc_inq_vardimid(nc, hour, &hour_dim));
        size_t hours = 0;
        EXPECT_EQ(NC_NOERR, nc_inq_dimlen(nc, hour_dim, &hours));
        EXPECT_EQ(total, hours);
        nc_close(nc);
    }
}

// Mistakes in an expression that the libraries below ours find are the
// request's (400), with their reason, and nothing of them reaches the
// server's standard error.
TEST_F(DemoRequests, ExpressionMistakesFoundBelowAreTheRequests) {
    const struct {
        const char* target;
        const char* message;
    } kCases[] = {
        // RE2 takes no back-references.
        {"/demo.dat?stations.name&stations.name=~\"(a)\\1\"", "Regex error: invalid escape sequence: \\\\1"},
        {"/demo.csv?stations.name&stations.name=~\"x\\2\"", "Regex error: invalid escape sequence: \\\\2"},
        {"/demo.dat?stations.name&stations.name=~\"(\"", "Regex error: missing ): ("},
    };
    const std::string err = CaptureStderr([&] {
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.target);
            auto r = Get(c.target);
            ASSERT_TRUE(r);
            EXPECT_EQ(400, r->status) << r->body;
            EXPECT_EQ(0u, r->body.find("Error {")) << r->body;
            EXPECT_NE(std::string::npos, r->body.find(c.message)) << r->body;
        }
    });
    EXPECT_EQ("", err);
}

// Bytes the expression's scanner does not take are ignored with a warning,
// which shows a byte that does not print by its code: no NUL or control
// byte of a client's reaches the server's standard error.
TEST_F(DemoRequests, IgnoredBytesAreWarnedPrintably) {
    const struct {
        const char* target;
        int status;
        const char* shown;
    } kCases[] = {
        {"/demo.dds?sst%00", 200, "`\\x00'"},
        {"/demo.csv?sst%01", 200, "`\\x01'"},
        {"/demo.dat?sst%1B[2J", 400, "`\\x1B'"},
        {"/demo.dat?sst%7F", 200, "`\\x7F'"},
        {"/demo.dat?stations.name;ls", 400, "`;'"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.target);
        const std::string err = CaptureStderr([&] {
            auto r = Get(c.target);
            ASSERT_TRUE(r);
            EXPECT_EQ(c.status, r->status) << r->body;
        });
        EXPECT_NE(std::string::npos, err.find(std::string("Character ") + c.shown + " is not allowed")) << err;
        for (unsigned char b : err) EXPECT_TRUE(b == '\n' || (b >= 0x20 && b < 0x7f)) << static_cast<int>(b);
    }
}

}  // namespace
