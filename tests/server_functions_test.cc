// The server's own functions on netCDF files made here: grid() and
// geogrid() with dates select what the same dates select as subscripts,
// subset() answers with the cells of the index form, and each reduction
// agrees with values reduced here after masking fills, missing values,
// out-of-range values and NaN, as numpy's nan-functions do.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DataFiles.h"
#include "Serve.h"
#include "test_util.h"

using namespace zezavu;
using namespace zezavu_server;

namespace {

using zezavu_test::TempDir;

#define NC(call) ASSERT_EQ(NC_NOERR, (call)) << nc_strerror(call)

const size_t kTimes = 10, kLats = 4, kLons = 5;
const float kLatValues[kLats] = {30, 10, -10, -30};
const float kLonValues[kLons] = {0, 72, 144, 216, 288};
const float kFill = -999;

float SstAt(size_t t, size_t i, size_t j) {
    if (t == 3 && i == 1 && j == 2) return kFill;
    if (t == 5 && i == 0 && j == 0) return std::nanf("");
    return 10 + t + 0.5f * i + 0.25f * j;
}
short PackedAt(size_t t, size_t i, size_t j) {
    if (t == 2 && i == 0 && j == 1) return -32768;  // _FillValue
    if (t == 4 && i == 3 && j == 4) return -32767;  // missing_value
    if (t == 6 && i == 2 && j == 2) return -3500;   // below valid_min
    return static_cast<short>(t * 100 + i * 10 + j) - 500;
}

// Ten noon-stamped days from 2023-01-01 (with bounds when asked), sst a grid
// with a fill and a NaN, packed Int16 values with a fill, a missing value
// and one below the valid range, and an array along a dimension without
// coordinates.
void MakeDaily(const std::string& path, bool bounds, const char* calendar = nullptr, size_t times = kTimes,
               size_t first = 0) {
    int nc, time, lat, lon, nv, station;
    NC(nc_create(path.c_str(), NC_CLOBBER, &nc));
    NC(nc_def_dim(nc, "time", NC_UNLIMITED, &time));
    NC(nc_def_dim(nc, "lat", kLats, &lat));
    NC(nc_def_dim(nc, "lon", kLons, &lon));
    NC(nc_def_dim(nc, "nv", 2, &nv));
    NC(nc_def_dim(nc, "station", 3, &station));
    int vtime, vlat, vlon, vbnds = -1, vsst, vpacked, vfield;
    NC(nc_def_var(nc, "time", NC_DOUBLE, 1, &time, &vtime));
    NC(nc_def_var(nc, "lat", NC_FLOAT, 1, &lat, &vlat));
    NC(nc_def_var(nc, "lon", NC_FLOAT, 1, &lon, &vlon));
    const int tb[] = {time, nv}, dims[] = {time, lat, lon}, ts[] = {time, station};
    if (bounds) {
        NC(nc_def_var(nc, "time_bnds", NC_DOUBLE, 2, tb, &vbnds));
    }
    NC(nc_def_var(nc, "sst", NC_FLOAT, 3, dims, &vsst));
    NC(nc_def_var(nc, "packed", NC_SHORT, 3, dims, &vpacked));
    NC(nc_def_var(nc, "field", NC_DOUBLE, 2, ts, &vfield));
    auto text = [&](int v, const char* name, const std::string& value) {
        NC(nc_put_att_text(nc, v, name, value.size(), value.c_str()));
    };
    text(vtime, "units", "days since 2023-01-01");
    if (calendar) text(vtime, "calendar", calendar);
    if (bounds) text(vtime, "bounds", "time_bnds");
    text(vlat, "units", "degrees_north");
    text(vlon, "units", "degrees_east");
    text(vsst, "units", "degC");
    text(vsst, "long_name", "sea surface temperature");
    NC(nc_put_att_float(nc, vsst, "_FillValue", NC_FLOAT, 1, &kFill));
    const double scale = 0.01, offset = 20;
    const short fill = -32768, missing = -32767, valid_min = -3000;
    NC(nc_put_att_double(nc, vpacked, "scale_factor", NC_DOUBLE, 1, &scale));
    NC(nc_put_att_double(nc, vpacked, "add_offset", NC_DOUBLE, 1, &offset));
    NC(nc_put_att_short(nc, vpacked, "_FillValue", NC_SHORT, 1, &fill));
    NC(nc_put_att_short(nc, vpacked, "missing_value", NC_SHORT, 1, &missing));
    NC(nc_put_att_short(nc, vpacked, "valid_min", NC_SHORT, 1, &valid_min));
    text(vpacked, "units", "K");
    NC(nc_enddef(nc));
    NC(nc_put_var_float(nc, vlat, kLatValues));
    NC(nc_put_var_float(nc, vlon, kLonValues));
    for (size_t t = 0; t < times; ++t) {
        const size_t g = first + t;
        const double v = g + 0.5, b[] = {double(g), g + 1.0};
        NC(nc_put_var1_double(nc, vtime, &t, &v));
        if (bounds) {
            const size_t start[] = {t, 0}, count[] = {1, 2};
            NC(nc_put_vara_double(nc, vbnds, start, count, b));
        }
        for (size_t i = 0; i < kLats; ++i)
            for (size_t j = 0; j < kLons; ++j) {
                const size_t at[] = {t, i, j};
                const float s = SstAt(g, i, j);
                const short p = PackedAt(g, i, j);
                NC(nc_put_var1_float(nc, vsst, at, &s));
                NC(nc_put_var1_short(nc, vpacked, at, &p));
            }
        for (size_t k = 0; k < 3; ++k) {
            const size_t at[] = {t, k};
            const double f = 100.0 * g + k;
            NC(nc_put_var1_double(nc, vfield, at, &f));
        }
    }
    NC(nc_close(nc));
}

class ServerFunctions : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        MakeDaily(*dir / "points.nc", false);
        MakeDaily(*dir / "cells.nc", true);
        MakeDaily(*dir / "360.nc", false, "360_day", 60);
        // Sixty days in six files of ten, joined along time.
        std::filesystem::create_directories(*dir / "days");
        for (size_t f = 0; f < 6; ++f)
            MakeDaily(*dir / ("days/d" + std::to_string(f) + ".nc"), false, "360_day", 10, 10 * f);
        std::ofstream(*dir / "year.ncml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<netcdf xmlns=\"http://www.unidata.ucar.edu/namespaces/netcdf/ncml-2.2\">\n"
               "  <aggregation dimName=\"time\" type=\"joinExisting\">\n"
               "    <scan location=\"days/\" suffix=\".nc\"/>\n"
               "  </aggregation>\n</netcdf>\n";
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string Respond(const std::string& file, RequestKind kind, const std::string& ce) {
        std::stringstream body;
        Error failure;
        // As a served folder opens it: the variables the expression names
        // and those the function reads.
        Dataset ds = open_data_file(*dir / file, "x", {dir->path()}, ce);
        if (!answer(std::move(ds), kind, ce, body, &failure)) return "error: " + failure.get_error_message();
        return body.str();
    }
    // The values of the variable a data request makes (a grid's array).
    static std::vector<double> Values(const std::string& file, const std::string& ce, std::string* name = nullptr) {
        const std::string body = Respond(file, RequestKind::data, ce);
        if (body.compare(0, 7, "error: ") == 0) throw std::runtime_error(body);
        std::istringstream in(body);
        DataResponse r = read_data(in);
        BaseType* v = *r.dds->var_begin();
        if (name) *name = v->type_name();
        if (v->type() == vorn_grid_c) v = static_cast<Grid*>(v)->get_array();
        v->set_read_p(true);
        if (v->type() != vorn_array_c) return {extract_double_value(v)};
        Array* a = static_cast<Array*>(v);
        std::unique_ptr<double[]> d(extract_double_array(a));
        return std::vector<double>(d.get(), d.get() + a->length());
    }
    static TempDir* dir;
};
TempDir* ServerFunctions::dir = nullptr;

// A relation with a date selects, through the library's own grid(), the
// cells the date selects as a subscript: noon-stamped points and cells
// with bounds, and a 360_day calendar where 2023-02-30 is a day.
TEST_F(ServerFunctions, GridDatesSelectAsSubscripts) {
    struct Case {
        const char* file;
        const char* dated;
        const char* indexed;
    };
    const Case kCases[] = {
        {"points.nc", "grid(sst,\"time>=2023-01-05\")", "sst[4:9][0:3][0:4]"},
        {"cells.nc", "grid(sst,\"time>=2023-01-05\")", "sst[4:9][0:3][0:4]"},
        {"points.nc", "grid(sst,\"2023-01-03<=time<2023-01-06\")", "sst[2023-01-03 to 2023-01-05][0:3][0:4]"},
        {"cells.nc", "grid(sst,\"2023-01-03<=time<2023-01-06\")", "sst[2023-01-03 to 2023-01-05][0:3][0:4]"},
        {"points.nc", "grid(sst,\"time<=2023-01-02\",\"lat>0\")", "sst[0:1][0:1][0:4]"},
        {"cells.nc", "grid(sst,\"time=2023-01-07\")", "sst[2023-01-07][0:3][0:4]"},
        {"cells.nc", "grid(sst,\"2023-01-02<time\")", "sst[2:9][0:3][0:4]"},
        // Cells are taken whole: the cell of 2023-01-05 starts before 06:00.
        {"cells.nc", "grid(sst,\"time>=2023-01-05T06\")", "sst[5:9][0:3][0:4]"},
        {"points.nc", "grid(sst,\"time>=2023-01-05T06\")", "sst[4:9][0:3][0:4]"},
        // A span within one cell takes the cell holding its start.
        {"cells.nc", "grid(sst,\"2023-01-05T03<=time<=2023-01-05T06\")", "sst[2023-01-05T03 to 2023-01-05T06][0:3][0:4]"},
        {"360.nc", "grid(sst,\"time>=2023-02-30\")", "sst[59][0:3][0:4]"},
        {"360.nc", "grid(sst,\"time<2023-02\")", "sst[0:29][0:3][0:4]"},
        {"points.nc", "geogrid(sst,30,0,-10,144,\"time=2023-01-04\")", "sst[3][0:2][0:2]"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.dated);
        const std::string got = Respond(c.file, RequestKind::csv, c.dated);
        EXPECT_EQ(Respond(c.file, RequestKind::csv, c.indexed), got);
        EXPECT_EQ(std::string::npos, got.find("error")) << got;
    }
    EXPECT_EQ("error: No value of sst's map time meets time>=2023-02-01; its values run from 2023-01-01 to "
              "2023-01-10.",
              Respond("points.nc", RequestKind::data, "grid(sst,\"time>=2023-02-01\")"));
}

// Clauses on coordinate values take the cells of the index form: nearest
// values, inclusive ranges, relations either way round, longitudes in
// -180..180 on an axis in 0..360, dates, and an array whose coordinate is
// the dataset's variable of its dimension's name.
TEST_F(ServerFunctions, SubsetTakesTheCellsOfTheIndexForm) {
    struct Case {
        const char* dated;
        const char* indexed;
    };
    const Case kCases[] = {
        {"subset(sst,\"time=2023-01-05\",\"-20<lat<20\",\"lon=-80:-70\")", "sst[4][1:2][4]"},
        {"subset(sst,\"lon=200\",\"lat=12\")", "sst[0:9][1][3]"},
        {"subset(sst,\"lat<=10\",\"lon>=72\",\"lon<150\")", "sst[0:9][1:3][1:2]"},
        {"subset(sst,\"time=2023-01-02:2023-01-04\")", "sst[1:3][0:3][0:4]"},
        {"subset(sst,\"2023-01-08<=time\",\"lon=0:100\")", "sst[7:9][0:3][0:1]"},
        {"subset(sst,\"time=2.2:4.9\")", "sst[2:4][0:3][0:4]"},
        {"subset(sst,\"time=2023-01-05T12:2023-01-05T13\")", "sst[4][0:3][0:4]"},
        {"subset(field,\"time=2023-01-03\")", "field[2][0:2]"},
    };
    for (const char* file : {"points.nc", "cells.nc"})
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(file) + " " + c.dated);
            const std::string got = Respond(file, RequestKind::csv, c.dated);
            EXPECT_EQ(Respond(file, RequestKind::csv, c.indexed), got);
            EXPECT_EQ(std::string::npos, got.find("error")) << got;
        }
    struct Refusal {
        const char* ce;
        const char* message;
    };
    const Refusal kRefused[] = {
        {"subset(sst,\"lat>50\")", "No value of sst's lat meets lat>50; its values run from 30 to -30."},
        {"subset(sst,\"time=2030-01-01\")", "its dates run from 2023-01-01 to 2023-01-10"},
        {"subset(sst,\"depth=3\")", "names no dimension of sst"},
        {"subset(sst,\"lat>0\",\"lat<-5\")", "select nothing together"},
        {"subset(field,\"station=1\")", "has no coordinate variable"},
        {"subset(sst,\"lat=2023-01-01\")", "is not a time coordinate"},
        {"subset(sst,\"lat~3\")", "is not dim=value"},
    };
    for (const Refusal& r : kRefused) {
        SCOPED_TRACE(r.ce);
        const std::string got = Respond("points.nc", RequestKind::data, r.ce);
        EXPECT_NE(std::string::npos, got.find(r.message)) << got;
    }
}

// The reductions against the same values reduced here, after masking as
// numpy's nan-functions see them: a Float32 grid with a fill and a NaN, and
// packed Int16 values with a fill, a missing value and one out of range.
TEST_F(ServerFunctions, ReductionsAgreeWithMaskedValues) {
    auto value = [](const std::string& var, size_t t, size_t i, size_t j) {
        if (var == "sst") {
            const float s = SstAt(t, i, j);
            return s == kFill ? std::nan("") : double(s);
        }
        const short p = PackedAt(t, i, j);
        return p < -3000 ? std::nan("") : p * 0.01 + 20;
    };
    // Reduces over the dimensions flagged (time, lat, lon) with op, the
    // answer's values in order.
    auto reduce = [&](const std::string& var, const std::string& op, const bool over[3]) {
        const size_t n[] = {kTimes, kLats, kLons};
        size_t m[3];
        for (int d = 0; d < 3; ++d) m[d] = over[d] ? 1 : n[d];
        std::vector<std::vector<double>> groups(m[0] * m[1] * m[2]);
        for (size_t t = 0; t < kTimes; ++t)
            for (size_t i = 0; i < kLats; ++i)
                for (size_t j = 0; j < kLons; ++j) {
                    const size_t o = ((over[0] ? 0 : t) * m[1] + (over[1] ? 0 : i)) * m[2] + (over[2] ? 0 : j);
                    const double x = value(var, t, i, j);
                    if (!std::isnan(x)) groups[o].push_back(x);
                }
        std::vector<double> out;
        for (const std::vector<double>& g : groups) {
            double r = op == "min" ? INFINITY : op == "max" ? -INFINITY : 0;
            for (double x : g) r = op == "min" ? std::min(r, x) : op == "max" ? std::max(r, x) : r + x;
            if (op == "mean") r /= g.size();
            if (op == "count") r = g.size();
            if (g.empty() && op != "sum" && op != "count") r = std::nan("");
            out.push_back(r);
        }
        return out;
    };
    struct Case {
        const char* var;
        const char* op;
        const char* dims;
        bool over[3];
    };
    const Case kCases[] = {
        {"sst", "mean", "\"time\"", {true, false, false}},   {"sst", "min", "\"lat\",\"lon\"", {false, true, true}},
        {"sst", "max", "\"time\",\"lon\"", {true, false, true}}, {"sst", "sum", "\"lon\"", {false, false, true}},
        {"sst", "count", "\"time\"", {true, false, false}},  {"packed", "mean", "\"time\"", {true, false, false}},
        {"packed", "min", "\"time\",\"lat\",\"lon\"", {true, true, true}},
        {"packed", "count", "\"lat\"", {false, true, false}}, {"packed", "max", "\"lat\"", {false, true, false}},
    };
    for (const Case& c : kCases) {
        const std::string ce = std::string(c.op) + "(" + c.var + "," + c.dims + ")";
        SCOPED_TRACE(ce);
        const std::vector<double> want = reduce(c.var, c.op, c.over);
        std::string type;
        const std::vector<double> got = Values("points.nc", ce, &type);
        ASSERT_EQ(want.size(), got.size());
        for (size_t i = 0; i < want.size(); ++i) {
            if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << i;
                continue;
            }
            EXPECT_NEAR(want[i], got[i], 1e-9 * std::max(1.0, std::fabs(want[i]))) << i;
        }
    }
    // A reduction of another function's answer is a grid again, over that
    // answer's selection.
    std::string type;
    const std::vector<double> all = Values("points.nc", "mean(sst,\"time\")");
    const std::vector<double> north = Values("points.nc", "mean(subset(sst,\"lat>0\"),\"time\")", &type);
    EXPECT_EQ("Grid", type);
    ASSERT_EQ(2 * kLons, north.size());
    for (size_t i = 0; i < north.size(); ++i) EXPECT_EQ(all[i], north[i]) << i;
    // Count is an integer; the others keep the units and long name.
    const std::string dds = Respond("points.nc", RequestKind::dds, "count(sst,\"time\")");
    EXPECT_NE(std::string::npos, dds.find("Int32 sst[lat = 4][lon = 5]")) << dds;
    const std::string json = Respond("points.nc", RequestKind::json, "mean(sst,\"time\",\"lat\",\"lon\")");
    EXPECT_NE(std::string::npos, json.find("degC")) << json;
    EXPECT_NE(std::string::npos, Respond("points.nc", RequestKind::nc, "mean(packed,\"time\")").find("CDF")) << "nc";
    const std::string csv = Respond("points.nc", RequestKind::csv, "mean(sst,\"time\")");
    EXPECT_NE(std::string::npos, csv.find("degC")) << csv;
    EXPECT_NE(std::string::npos, Respond("points.nc", RequestKind::data, "mean(sst,\"depth\")")
                                     .find("has no dimension depth (its dimensions are time, lat, lon)"));
}

// Months of a 360_day calendar are thirty days each, the answer's time map
// holds each month's start, and a resampled count counts the values of the
// month.
TEST_F(ServerFunctions, ResampleByCalendarMonthsAndYears) {
    const std::vector<double> means = Values("360.nc", "resample(sst,\"time\",\"month\",\"mean\")");
    ASSERT_EQ(2u * kLats * kLons, means.size());
    // Month 1 holds days 0..29: 10 + t for t < 30, with the NaN and the
    // fill of days 5 and 3 left out of their cells.
    EXPECT_DOUBLE_EQ(10 + 14.5 + 0.5 * 2 + 0.25 * 3, means[2 * kLons + 3]);
    EXPECT_DOUBLE_EQ(10 + 44.5, means[kLats * kLons]);
    const std::string csv = Respond("360.nc", RequestKind::csv, "resample(sst,\"time\",\"month\",\"count\")");
    EXPECT_NE(std::string::npos, csv.find("2023-02-01T00:00:00Z")) << csv;
    EXPECT_NE(std::string::npos, csv.find(",29")) << csv;
    EXPECT_EQ(kLats * kLons, Values("360.nc", "resample(sst,\"time\",\"year\",\"max\")").size());
    // A monthly climatology of files joined by NcML is one request, whose
    // answer is the one file's, in every output.
    for (RequestKind kind : {RequestKind::data, RequestKind::csv, RequestKind::json}) {
        SCOPED_TRACE(suffix_of(kind));
        const char* ce = "resample(packed,\"time\",\"month\",\"mean\")";
        EXPECT_EQ(Respond("360.nc", kind, ce), Respond("year.ncml", kind, ce));
    }
    EXPECT_NE(std::string::npos, Respond("360.nc", RequestKind::data, "resample(sst,\"lat\",\"month\",\"mean\")")
                                     .find("needs a CF time axis"));
}

// version() lists the library's functions, then the server's.
TEST_F(ServerFunctions, VersionListsTheServersFunctionsAfterTheLibrarys) {
    const std::string v = Respond("points.nc", RequestKind::data, "version()");
    const size_t linear = v.find("linear_scale"), subset = v.find("\"subset\""), resample = v.find("\"resample\"");
    ASSERT_NE(std::string::npos, linear);
    EXPECT_LT(linear, subset);
    EXPECT_LT(subset, resample);
    EXPECT_NE(std::string::npos, v.find("</functions>"));
}

}  // namespace

namespace {

// An array whose every read takes longer than the request may.
class SlowNumbers : public Array {
public:
    SlowNumbers(const std::string& n, BaseType* v) : Array(n, v) {}
    BaseType* ptr_duplicate() override { return new SlowNumbers(*this); }
    bool read(const std::string&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<vorn_int32> v(static_cast<size_t>(length()), 1);
        set_value(v, length());
        set_read_p(true);
        return true;
    }
};

class SlowFactory : public BaseTypeFactory {
public:
    Array* NewArray(const std::string& n = "", BaseType* v = nullptr) const override { return new SlowNumbers(n, v); }
};

}  // namespace

// A reduction reads a large array in pieces and stops at the request's
// deadline between them, rather than reading on for a client long gone.
TEST(ServerFunctionLimits, ReductionStopsAtTheDeadline) {
    auto slow = [] {
        Dataset ds;
        ds.factory.reset(new SlowFactory);
        ds.dds.reset(new DDS(ds.factory.get(), "slow"));
        zezavu_test::TextFile in("Dataset { Int32 v[n = 3000000]; } slow;");
        ds.dds->parse(in.get());
        return ds;
    };
    Limits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    std::stringstream body;
    Error failure;
    EXPECT_FALSE(answer(slow(), RequestKind::data, "mean(v,\"n\")", body, &failure, limits));
    EXPECT_EQ("The request took longer than this server allows.", failure.get_error_message());
    // With time enough it is answered.
    std::stringstream whole;
    EXPECT_TRUE(answer(slow(), RequestKind::data, "mean(v,\"n\")", whole, &failure)) << failure.get_error_message();
}
