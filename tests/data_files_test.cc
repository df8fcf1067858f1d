// Datasets from data files: netCDF (classic and netCDF-4) and CSV files made
// here, their declarations and attributes, values through a data response
// and back, sidecar DAS files, and the file and folder sources.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netcdf.h>
#include <signal.h>
#include <sys/wait.h>
#include <sstream>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DataFiles.h"
#include "DemoSource.h"
#include "FileOutput.h"
#include "HttpServer.h"
#include "NetcdfWriter.h"
#include "Serve.h"
#include "StreamOut.h"
#include "test_util.h"

using namespace zezavu;
using namespace zezavu_server;
using zezavu_test::CaptureFile;
using zezavu_test::ReadGolden;

namespace {

namespace fs = std::filesystem;

using zezavu_test::TempDir;

void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

#define NC(call) ASSERT_EQ(NC_NOERR, (call)) << nc_strerror(call)

// The values written to the files, as functions of their indices.
float sst_at(size_t t, size_t i, size_t j) { return static_cast<float>(100 * t + 10 * i + j) + 0.5f; }
const float kFill = -999.0f;

// A classic file: an unlimited time axis, a grid with coordinate
// variables, an array without them, one variable of every classic type,
// a scalar, char arrays, a fill value and attributes of every classic type.
void MakeClassic(const std::string& path, int format = NC_CLOBBER) {
    int nc, time, lat, lon, n, len;
    NC(nc_create(path.c_str(), format, &nc));
    NC(nc_def_dim(nc, "time", NC_UNLIMITED, &time));
    NC(nc_def_dim(nc, "lat", 4, &lat));
    NC(nc_def_dim(nc, "lon", 5, &lon));
    NC(nc_def_dim(nc, "n", 3, &n));
    NC(nc_def_dim(nc, "len", 6, &len));
    int vtime, vlat, vlon, vsst, vb, vs, vi, vf, vd, vscale, vnames, vtitle, vraw;
    NC(nc_def_var(nc, "time", NC_DOUBLE, 1, &time, &vtime));
    NC(nc_def_var(nc, "lat", NC_FLOAT, 1, &lat, &vlat));
    NC(nc_def_var(nc, "lon", NC_FLOAT, 1, &lon, &vlon));
    const int grid_dims[] = {time, lat, lon};
    NC(nc_def_var(nc, "sst", NC_FLOAT, 3, grid_dims, &vsst));
    const int raw_dims[] = {lat, n};
    NC(nc_def_var(nc, "raw", NC_SHORT, 2, raw_dims, &vraw));
    NC(nc_def_var(nc, "b", NC_BYTE, 1, &n, &vb));
    NC(nc_def_var(nc, "s", NC_SHORT, 1, &n, &vs));
    NC(nc_def_var(nc, "i", NC_INT, 1, &n, &vi));
    NC(nc_def_var(nc, "f", NC_FLOAT, 1, &n, &vf));
    NC(nc_def_var(nc, "d", NC_DOUBLE, 1, &n, &vd));
    NC(nc_def_var(nc, "scale", NC_DOUBLE, 0, nullptr, &vscale));
    const int name_dims[] = {n, len};
    NC(nc_def_var(nc, "names", NC_CHAR, 2, name_dims, &vnames));
    NC(nc_def_var(nc, "title", NC_CHAR, 1, &len, &vtitle));

    NC(nc_put_att_text(nc, NC_GLOBAL, "history", 21, "made by \"a\" test\\one"));
    const signed char gb[] = {-128, 127};
    NC(nc_put_att_schar(nc, NC_GLOBAL, "bytes", NC_BYTE, 2, gb));
    const short gs = -300;
    NC(nc_put_att_short(nc, NC_GLOBAL, "short", NC_SHORT, 1, &gs));
    const int gi[] = {1, -2, 3};
    NC(nc_put_att_int(nc, NC_GLOBAL, "ints", NC_INT, 3, gi));
    const float gf = 0.1f;
    NC(nc_put_att_float(nc, NC_GLOBAL, "float", NC_FLOAT, 1, &gf));
    const double gd[] = {0.1, 1e300};
    NC(nc_put_att_double(nc, NC_GLOBAL, "doubles", NC_DOUBLE, 2, gd));
    NC(nc_put_att_text(nc, vlat, "units", 13, "degrees_north"));
    NC(nc_put_att_text(nc, vlon, "units", 12, "degrees_east"));
    NC(nc_put_att_text(nc, vtime, "units", 21, "days since 2000-01-01"));
    NC(nc_put_att_text(nc, vsst, "units", 4, "degC"));
    NC(nc_put_att_float(nc, vsst, "_FillValue", NC_FLOAT, 1, &kFill));
    const signed char bfill = -127;
    NC(nc_put_att_schar(nc, vb, "_FillValue", NC_BYTE, 1, &bfill));
    NC(nc_enddef(nc));

    const double times[] = {15, 45, 75};
    const size_t t0 = 0, t3 = 3;
    NC(nc_put_vara_double(nc, vtime, &t0, &t3, times));
    const float lats[] = {-45, -15, 15, 45};
    NC(nc_put_var_float(nc, vlat, lats));
    const float lons[] = {0, 72, 144, 216, 288};
    NC(nc_put_var_float(nc, vlon, lons));
    // sst: every value but the last time step's (1, 2): that one stays fill.
    std::vector<float> sst;
    for (size_t t = 0; t < 3; ++t)
        for (size_t i = 0; i < 4; ++i)
            for (size_t j = 0; j < 5; ++j) sst.push_back(t == 2 && i == 1 && j == 2 ? kFill : sst_at(t, i, j));
    const size_t start[] = {0, 0, 0}, count[] = {3, 4, 5};
    NC(nc_put_vara_float(nc, vsst, start, count, sst.data()));
    std::vector<short> raw;
    for (short k = 0; k < 12; ++k) raw.push_back(static_cast<short>(k * 7 - 40));
    NC(nc_put_var_short(nc, vraw, raw.data()));
    const signed char bs[] = {-128, -1, 127};
    NC(nc_put_var_schar(nc, vb, bs));
    const short ss[] = {-32768, 0, 32767};
    NC(nc_put_var_short(nc, vs, ss));
    const int is[] = {-2147483647 - 1, 0, 2147483647};
    NC(nc_put_var_int(nc, vi, is));
    const float fs[] = {-1.5f, 0.0f, 3.4e38f};
    NC(nc_put_var_float(nc, vf, fs));
    const double ds[] = {-2.25, 1e-300, 1e300};
    NC(nc_put_var_double(nc, vd, ds));
    const double scale = 0.01;
    NC(nc_put_var_double(nc, vscale, &scale));
    NC(nc_put_var_text(nc, vnames, "alpha\0beta\0\0gammas"));
    NC(nc_put_var_text(nc, vtitle, "Ocean\0"));
    NC(nc_close(nc));
}

// A netCDF-4 file: groups (a grid in a group whose maps live in the root),
// the netCDF-4 integer types, strings, 64-bit integers and a type that has
// no NEV2 form.
void MakeNetcdf4(const std::string& path) {
    int nc, x, y, g, sub;
    NC(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &nc));
    NC(nc_def_dim(nc, "x", 3, &x));
    NC(nc_def_dim(nc, "y", 2, &y));
    int vx, vy;
    NC(nc_def_var(nc, "x", NC_DOUBLE, 1, &x, &vx));
    NC(nc_def_var(nc, "y", NC_INT64, 1, &y, &vy));
    int vub, vus, vui, vbig, vstr, vword, vvlen;
    NC(nc_def_var(nc, "ub", NC_UBYTE, 1, &x, &vub));
    NC(nc_def_var(nc, "us", NC_USHORT, 1, &x, &vus));
    NC(nc_def_var(nc, "ui", NC_UINT, 1, &x, &vui));
    NC(nc_def_var(nc, "big", NC_UINT64, 1, &x, &vbig));
    NC(nc_def_var(nc, "words", NC_STRING, 1, &x, &vstr));
    NC(nc_def_var(nc, "word", NC_STRING, 0, nullptr, &vword));
    nc_type vlen;
    NC(nc_def_vlen(nc, "ragged", NC_INT, &vlen));
    NC(nc_def_var(nc, "ragged_var", vlen, 1, &x, &vvlen));
    const char* tags[] = {"one", "two \"2\""};
    NC(nc_put_att_string(nc, NC_GLOBAL, "tags", 2, tags));
    const long long exact = 9007199254740992LL, huge = 9007199254740993LL;
    NC(nc_put_att_longlong(nc, NC_GLOBAL, "exact", NC_INT64, 1, &exact));
    NC(nc_put_att_longlong(nc, NC_GLOBAL, "huge", NC_INT64, 1, &huge));
    const unsigned short usa = 65535;
    NC(nc_put_att_ushort(nc, vus, "max", NC_USHORT, 1, &usa));
    NC(nc_def_grp(nc, "g", &g));
    NC(nc_put_att_text(g, NC_GLOBAL, "about", 5, "group"));
    int vfield;
    const int field_dims[] = {y, x};
    NC(nc_def_var(g, "field", NC_FLOAT, 2, field_dims, &vfield));
    NC(nc_def_grp(g, "sub", &sub));
    int vdepth;
    NC(nc_def_var(sub, "depth", NC_SHORT, 0, nullptr, &vdepth));

    const double xs[] = {10, 20, 30};
    NC(nc_put_var_double(nc, vx, xs));
    const long long ys[] = {-9007199254740992LL, 1};
    NC(nc_put_var_longlong(nc, vy, ys));
    const unsigned char ubs[] = {0, 200, 255};
    NC(nc_put_var_uchar(nc, vub, ubs));
    const unsigned short uss[] = {0, 40000, 65535};
    NC(nc_put_var_ushort(nc, vus, uss));
    const unsigned int uis[] = {0, 3000000000u, 4294967295u};
    NC(nc_put_var_uint(nc, vui, uis));
    const unsigned long long bigs[] = {1, 2, 18446744073709551615ULL};
    NC(nc_put_var_ulonglong(nc, vbig, bigs));
    const char* words[] = {"", "zwei", "ünf"};
    NC(nc_put_var_string(nc, vstr, words));
    const char* word[] = {"solo"};
    NC(nc_put_var_string(nc, vword, word));
    const float field[] = {1, 2, 3, 4, 5, 6};
    NC(nc_put_var_float(g, vfield, field));
    const short depth = -5;
    NC(nc_put_var_short(sub, vdepth, &depth));
    NC(nc_close(nc));
}

// A data response for ce on ds, read back by a client: the DataDDS with
// the values. print() lists the values as the decode command does.
struct Received {
    DataResponse response;
    BaseType* var(const std::string& n) { return response.dds->var(n); }
    std::string text() {
        return CaptureFile([&](FILE* f) {
            DDS& dds = *response.dds;
            for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) (*i)->print_val(f, "", false);
        });
    }
};

// Through the serving library, as the program and the HTTP server answer.
std::unique_ptr<Received> Fetch(Dataset ds, const std::string& ce) {
    std::stringstream body;
    Error failure;
    if (!answer(std::move(ds), RequestKind::data, ce, body, &failure)) throw failure;
    std::unique_ptr<Received> r(new Received);
    r->response = read_data(body);
    return r;
}

// How Serialize writes: an XDRFileMarshaller; an XDRStreamMarshaller; or
// the server's StreamOut over a stream buffer that lends its put area, as
// the HTTP server's does (a small one, so that runs cross its pieces).
enum class Way { file, stream, span };

// Collects what is written through a 1000-byte put area.
class StringSpanBuf : public SpanBuf {
public:
    StringSpanBuf() { setp(d_area, d_area + sizeof d_area); }
    std::string take() {
        sync();
        return std::move(d_text);
    }

protected:
    int_type overflow(int_type c) override {
        sync();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        d_text.append(pbase(), static_cast<size_t>(pptr() - pbase()));
        setp(d_area, d_area + sizeof d_area);
        return 0;
    }

private:
    char d_area[1000];
    std::string d_text;
};

// Straight through serialize(), without reading the values first.
std::unique_ptr<Received> Serialize(Dataset ds, const std::string& ce, Way way) {
    DDS& dds = *ds.dds;
    const std::string name = dds.get_dataset_name();
    ConstraintEvaluator eval;
    eval.parse_constraint(ce, dds);
    std::unique_ptr<FILE, int (*)(FILE*)> body(tmpfile(), fclose);
    dds.print_constrained(body.get());
    fputs("Data:\n", body.get());
    {
        std::ostringstream values;
        StringSpanBuf span;
        std::ostream spanned(&span);
        std::unique_ptr<Marshaller> m;
        if (way == Way::stream)
            m.reset(new XDRStreamMarshaller(values));
        else if (way == Way::span)
            m.reset(new StreamOut(spanned));
        else
            m.reset(new XDRFileMarshaller(body.get()));
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
            if ((*i)->send_p()) (*i)->serialize(name, eval, dds, *m, false);
        m.reset();
        const std::string bytes = way == Way::span ? span.take() : values.str();
        fwrite(bytes.data(), 1, bytes.size(), body.get());
    }
    rewind(body.get());
    std::unique_ptr<Received> r(new Received);
    r->response = read_data(body.get());
    return r;
}

// The values of an array, or of a grid's array.
template <class T>
std::vector<T> Values(BaseType* v) {
    if (Grid* g = dynamic_cast<Grid*>(v)) v = g->array_var();
    Array* a = dynamic_cast<Array*>(v);
    if (!a) {
        ADD_FAILURE() << "not an array";
        return {};
    }
    std::vector<T> out(static_cast<size_t>(a->length()));
    if (!out.empty()) a->value(out.data());
    return out;
}

std::string DasOf(DDS& dds) {
    DAS das;
    das_of(dds, false, das);
    return CaptureFile([&](FILE* f) { das.print(f); });
}

class NetcdfFiles : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        MakeClassic(*dir / "classic.nc");
        MakeClassic(*dir / "offset.nc", NC_CLOBBER | NC_64BIT_OFFSET);
        MakeNetcdf4(*dir / "four.nc");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static TempDir* dir;
};
TempDir* NetcdfFiles::dir = nullptr;

TEST_F(NetcdfFiles, ClassicDeclarationsAndAttributes) {
    for (const char* file : {"classic.nc", "offset.nc"}) {
        Dataset ds = open_netcdf(*dir / file, "classic.nc");
        EXPECT_EQ(ReadGolden("sources/classic.dds"), CaptureFile([&](FILE* f) { ds.dds->print(f); })) << file;
        EXPECT_EQ(ReadGolden("sources/classic.das"), DasOf(*ds.dds)) << file;
    }
}

TEST_F(NetcdfFiles, Netcdf4DeclarationsAndAttributes) {
    Dataset ds = open_netcdf(*dir / "four.nc", "four.nc");
    EXPECT_EQ(ReadGolden("sources/four.dds"), CaptureFile([&](FILE* f) { ds.dds->print(f); }));
    EXPECT_EQ(ReadGolden("sources/four.das"), DasOf(*ds.dds));
}

TEST_F(NetcdfFiles, HyperslabsAndStridesReadTheValuesWritten) {
    struct Case {
        const char* ce;
        size_t t0, t1, tstep, i0, i1, istep, j0, j1, jstep;
    };
    const Case cases[] = {
        {"sst", 0, 2, 1, 0, 3, 1, 0, 4, 1},
        {"sst[1][0:2:3][1:3]", 1, 1, 1, 0, 3, 2, 1, 3, 1},
        {"sst[0:2:2][3][0:3:4]", 0, 2, 2, 3, 3, 1, 0, 4, 3},
        {"sst.sst[2][1:2][2]", 2, 2, 1, 1, 2, 1, 2, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ce);
        std::unique_ptr<Received> r = Fetch(open_netcdf(*dir / "classic.nc", "classic.nc"), c.ce);
        std::vector<float> expected;
        for (size_t t = c.t0; t <= c.t1; t += c.tstep)
            for (size_t i = c.i0; i <= c.i1; i += c.istep)
                for (size_t j = c.j0; j <= c.j1; j += c.jstep)
                    expected.push_back(t == 2 && i == 1 && j == 2 ? kFill : sst_at(t, i, j));
        EXPECT_EQ(expected, Values<float>(r->var("sst")));
    }
    // The maps follow the array's ranges.
    std::unique_ptr<Received> r = Fetch(open_netcdf(*dir / "classic.nc", "classic.nc"), "sst[1][0:2:3][1:3]");
    Grid* g = dynamic_cast<Grid*>(r->var("sst"));
    Map_iter m = g->map_begin();
    EXPECT_EQ(std::vector<double>({45}), Values<double>(*m++));
    EXPECT_EQ(std::vector<float>({-45, 15}), Values<float>(*m++));
    EXPECT_EQ(std::vector<float>({72, 144, 216}), Values<float>(*m));
}

TEST_F(NetcdfFiles, EveryTypeComesBackAsWritten) {
    std::unique_ptr<Received> r =
        Fetch(open_netcdf(*dir / "classic.nc", "classic.nc"), "b,s,i,f,d,scale,names,title,raw[1:2:3][0:2:2]");
    EXPECT_EQ(std::vector<vorn_int16>({-128, -1, 127}), Values<vorn_int16>(r->var("b")));
    EXPECT_EQ(std::vector<vorn_int16>({-32768, 0, 32767}), Values<vorn_int16>(r->var("s")));
    EXPECT_EQ(std::vector<vorn_int32>({-2147483647 - 1, 0, 2147483647}), Values<vorn_int32>(r->var("i")));
    EXPECT_EQ(std::vector<vorn_float32>({-1.5f, 0.0f, 3.4e38f}), Values<vorn_float32>(r->var("f")));
    EXPECT_EQ(std::vector<vorn_float64>({-2.25, 1e-300, 1e300}), Values<vorn_float64>(r->var("d")));
    EXPECT_EQ(0.01, static_cast<Float64*>(r->var("scale"))->value());
    std::vector<std::string> names;
    static_cast<Array*>(r->var("names"))->value(names);
    EXPECT_EQ(std::vector<std::string>({"alpha", "beta", "gammas"}), names);
    EXPECT_EQ("Ocean", static_cast<Str*>(r->var("title"))->value());
    // raw[i][j] = 7 (3i + j) - 40: rows 1 and 3, columns 0 and 2.
    EXPECT_EQ(std::vector<vorn_int16>({-19, -5, 23, 37}), Values<vorn_int16>(r->var("raw")));

    std::unique_ptr<Received> four =
        Fetch(open_netcdf(*dir / "four.nc", "four.nc"), "ub,us,ui,y,words[1:2],word,g.field[1][0:2:2],g.sub.depth");
    EXPECT_EQ(std::vector<vorn_byte>({0, 200, 255}), Values<vorn_byte>(four->var("ub")));
    EXPECT_EQ(std::vector<vorn_uint16>({0, 40000, 65535}), Values<vorn_uint16>(four->var("us")));
    EXPECT_EQ(std::vector<vorn_uint32>({0, 3000000000u, 4294967295u}), Values<vorn_uint32>(four->var("ui")));
    EXPECT_EQ(std::vector<vorn_float64>({-9007199254740992.0, 1}), Values<vorn_float64>(four->var("y")));
    std::vector<std::string> words;
    static_cast<Array*>(four->var("words"))->value(words);
    EXPECT_EQ(std::vector<std::string>({"zwei", "ünf"}), words);
    EXPECT_EQ("solo", static_cast<Str*>(four->var("word"))->value());
    Grid* field = dynamic_cast<Grid*>(four->var("g.field"));
    ASSERT_TRUE(field);
    EXPECT_EQ(std::vector<vorn_float32>({4, 6}), Values<vorn_float32>(field->array_var()));
    EXPECT_EQ(-5, static_cast<Int16*>(four->var("g.sub.depth"))->value());
}

// lat and lon carry the units that geogrid looks for: a box selects the
// cells it covers (edges on map values exactly, edges between values widened
// outwards by one cell), with the maps to match and the fill value as
// stored. A box across longitude 0 gives the two pieces side by side, read
// from the file one after the other.
TEST_F(NetcdfFiles, GeogridSelectsTheCellsWritten) {
    // Latitudes -45 -15 15 45 (increasing), longitudes 0 72 144 216 288.
    struct Case {
        const char* ce;
        std::vector<size_t> rows, columns;
        std::vector<float> lons;
    };
    const Case cases[] = {
        {"geogrid(sst,45,72,-15,216)", {1, 2, 3}, {1, 2, 3}, {72, 144, 216}},
        {"geogrid(sst,40,100,-10,200)", {1, 2, 3}, {1, 2, 3}, {72, 144, 216}},
        {"geogrid(sst,0,0,-90,1)", {0, 1, 2}, {0, 1}, {0, 72}},
        {"geogrid(sst,15,288,-15,72)", {1, 2}, {4, 0, 1}, {288, 0, 72}},
        {"geogrid(sst,15,-72,-15,72)", {1, 2}, {4, 0, 1}, {-72, 0, 72}},
        {"geogrid(sst,45,72,-15,216,\"time>=40\")", {1, 2, 3}, {1, 2, 3}, {72, 144, 216}},
    };
    for (const char* file : {"classic.nc", "offset.nc"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(file) + ": " + c.ce);
            std::unique_ptr<Received> r = Fetch(open_netcdf(*dir / file, file), c.ce);
            Grid* g = dynamic_cast<Grid*>(r->var("sst"));
            ASSERT_TRUE(g);
            const size_t t0 = std::string(c.ce).find("time") == std::string::npos ? 0 : 1;
            std::vector<float> expected;
            std::vector<double> times;
            std::vector<float> lats;
            for (size_t t = t0; t < 3; ++t) {
                times.push_back(15 + 30.0 * t);
                for (size_t i : c.rows)
                    for (size_t j : c.columns) expected.push_back(t == 2 && i == 1 && j == 2 ? kFill : sst_at(t, i, j));
            }
            for (size_t i : c.rows) lats.push_back(-45.0f + 30 * i);
            EXPECT_EQ(expected, Values<float>(g));
            Map_iter m = g->map_begin();
            EXPECT_EQ(times, Values<double>(*m++));
            EXPECT_EQ(lats, Values<float>(*m++));
            EXPECT_EQ(c.lons, Values<float>(*m));
        }
    }
    // A box outside the grid is the function's error, not an empty answer.
    EXPECT_ERROR(Fetch(open_netcdf(*dir / "classic.nc", "classic.nc"), "geogrid(sst,89,0,80,10)"), malformed_expression,
                 "data are from latitude -45 to 45\nand longitude 0 to 288 while the bounding box provided was latitude 89 to 80");
}

TEST_F(NetcdfFiles, SixtyFourBitIntegersNeverComeBackRounded) {
    // big holds 2^64 - 1, which no Float64 holds: the read fails, naming it.
    EXPECT_ERROR(Fetch(open_netcdf(*dir / "four.nc", "four.nc"), "big"), cannot_read_file,
                 "four.nc: 'big' holds the 64-bit integer 18446744073709551615, which a Float64 cannot hold exactly.");
    std::unique_ptr<Received> r = Fetch(open_netcdf(*dir / "four.nc", "four.nc"), "big[0:1]");
    EXPECT_EQ(std::vector<vorn_float64>({1, 2}), Values<vorn_float64>(r->var("big")));
}

// Datasets of one netCDF-4 file made while others of it are alive and
// dropped in any order, as overlapping requests do, still read every
// variable, strings included (HDF5 shares one file between its handles, and
// a string variable read through the wrong one crashed).
TEST_F(NetcdfFiles, OverlappingDatasetsOfOneFile) {
    // 'o' makes a dataset; a digit drops the alive one at that place.
    const std::string steps = "oo00ooo01o";
    std::vector<std::unique_ptr<Dataset>> alive;
    for (char step : steps) {
        if (step == 'o')
            alive.emplace_back(new Dataset(open_netcdf(*dir / "four.nc", "four.nc")));
        else
            alive.erase(alive.begin() + (step - '0'));
    }
    for (std::unique_ptr<Dataset>& ds : alive) {
        std::unique_ptr<Received> r = Fetch(std::move(*ds), "words,word,ub");
        std::vector<std::string> words;
        static_cast<Array*>(r->var("words"))->value(words);
        EXPECT_EQ(std::vector<std::string>({"", "zwei", "ünf"}), words);
    }
}

TEST(NetcdfLarge, SelectionsBeyondOnePieceGoInPieces) {
    // Large enough that the values are read and sent in several pieces:
    // a[3][700][700] (several rows of the outer dimension at a time) and
    // line[2100000] (one dimension longer than a piece); in a 64-bit data
    // file, so that its unsigned types come too.
    TempDir dir;
    const std::string path = dir / "large.nc";
    auto a_at = [](size_t i, size_t j, size_t k) { return static_cast<float>((i * 700 + j) * 700 + k); };
    auto line_at = [](size_t x) { return static_cast<short>(static_cast<int>(x % 60001) - 30000); };
    auto d_at = [](size_t j, size_t k) { return static_cast<double>(j) * 1e6 + static_cast<double>(k) + 0.25; };
    {
        int nc, d[3], dl, va, vl, vu, vw, vd;
        NC(nc_create(path.c_str(), NC_CLOBBER | NC_64BIT_DATA, &nc));
        NC(nc_def_dim(nc, "i", 3, &d[0]));
        NC(nc_def_dim(nc, "j", 700, &d[1]));
        NC(nc_def_dim(nc, "k", 700, &d[2]));
        NC(nc_def_dim(nc, "m", 2100000, &dl));
        NC(nc_def_var(nc, "a", NC_FLOAT, 3, d, &va));
        NC(nc_def_var(nc, "line", NC_SHORT, 1, &dl, &vl));
        NC(nc_def_var(nc, "u", NC_USHORT, 1, &d[1], &vu));
        NC(nc_def_var(nc, "w", NC_UINT, 1, &d[2], &vw));
        NC(nc_def_var(nc, "dd", NC_DOUBLE, 2, d + 1, &vd));
        NC(nc_enddef(nc));
        std::vector<float> a(3 * 700 * 700);
        for (size_t x = 0; x < a.size(); ++x) a[x] = static_cast<float>(x);
        NC(nc_put_var_float(nc, va, a.data()));
        std::vector<short> line(2100000);
        for (size_t x = 0; x < line.size(); ++x) line[x] = line_at(x);
        NC(nc_put_var_short(nc, vl, line.data()));
        std::vector<unsigned short> u(700);
        std::vector<unsigned int> w(700);
        for (size_t x = 0; x < 700; ++x) {
            u[x] = static_cast<unsigned short>(65535 - x);
            w[x] = static_cast<unsigned int>(4294967295u - x);
        }
        NC(nc_put_var_ushort(nc, vu, u.data()));
        NC(nc_put_var_uint(nc, vw, w.data()));
        std::vector<double> dd;
        for (size_t j = 0; j < 700; ++j)
            for (size_t k = 0; k < 700; ++k) dd.push_back(d_at(j, k));
        NC(nc_put_var_double(nc, vd, dd.data()));
        NC(nc_close(nc));
    }
    struct Slab {
        const char* ce;
        size_t i0, i1, istep, j0, j1, jstep, k0, k1, kstep;
    };
    const Slab slabs[] = {
        {"a", 0, 2, 1, 0, 699, 1, 0, 699, 1},
        {"a[0:2:2][1:3:699][5:600]", 0, 2, 2, 1, 699, 3, 5, 600, 1},
        {"a[1:2][0:699][0:699]", 1, 2, 1, 0, 699, 1, 0, 699, 1},   // whole rows: one run of two planes
        {"a[0:2][5][0:699]", 0, 2, 1, 5, 5, 1, 0, 699, 1},         // a row of each plane
        {"a[2][698:699][0:2:699]", 2, 2, 1, 698, 699, 1, 0, 699, 2},  // a strided innermost dimension
    };
    std::vector<vorn_int16> line;
    for (size_t x = 0; x < 2100000; ++x) line.push_back(line_at(x));
    auto every = [&](size_t first, size_t step, size_t last) {
        std::vector<vorn_int16> out;
        for (size_t x = first; x <= last; x += step) out.push_back(line[x]);
        return out;
    };
    for (Way way : {Way::file, Way::stream, Way::span}) {
        SCOPED_TRACE(way == Way::file ? "file marshaller" : way == Way::stream ? "stream marshaller" : "StreamOut");
        for (const Slab& c : slabs) {
            SCOPED_TRACE(c.ce);
            std::vector<float> expected;
            for (size_t i = c.i0; i <= c.i1; i += c.istep)
                for (size_t j = c.j0; j <= c.j1; j += c.jstep)
                    for (size_t k = c.k0; k <= c.k1; k += c.kstep) expected.push_back(a_at(i, j, k));
            EXPECT_EQ(expected, Values<float>(Serialize(open_netcdf(path, "large.nc"), c.ce, way)->var("a")));
        }
        std::unique_ptr<Received> r =
            Serialize(open_netcdf(path, "large.nc"), "line,u[3:5],w[690:699],dd[698:699][0:699]", way);
        EXPECT_EQ(line, Values<vorn_int16>(r->var("line")));
        EXPECT_EQ(std::vector<vorn_uint16>({65532, 65531, 65530}), Values<vorn_uint16>(r->var("u")));
        std::vector<vorn_uint32> w;
        for (size_t x = 690; x < 700; ++x) w.push_back(static_cast<vorn_uint32>(4294967295u - x));
        EXPECT_EQ(w, Values<vorn_uint32>(r->var("w")));
        std::vector<double> dd;
        for (size_t j = 698; j < 700; ++j)
            for (size_t k = 0; k < 700; ++k) dd.push_back(d_at(j, k));
        EXPECT_EQ(dd, Values<double>(r->var("dd")));
        EXPECT_EQ(every(7, 5, 2099999), Values<vorn_int16>(Serialize(open_netcdf(path, "large.nc"), "line[7:5:2099999]", way)->var("line")));
        EXPECT_EQ(every(10, 1, 2000000), Values<vorn_int16>(Serialize(open_netcdf(path, "large.nc"), "line[10:2000000]", way)->var("line")));
        // A long stride: the library's own strided read.
        EXPECT_EQ(every(3, 1000, 2099999), Values<vorn_int16>(Serialize(open_netcdf(path, "large.nc"), "line[3:1000:2099999]", way)->var("line")));
    }
    // A file cut short after it was opened: a read error, never zeros.
    Dataset ds = open_netcdf(path, "large.nc");
    ASSERT_EQ(0, truncate(path.c_str(), 4000000));
    EXPECT_ERROR(Serialize(std::move(ds), "a[2][0:699][0:699]", Way::span), cannot_read_file,
                 "large.nc: cannot read 'a': the file is shorter than its header says");
}

TEST_F(NetcdfFiles, ValuesSentInPiecesAreTheValuesRead) {
    // Every numeric type, encoded by the source a piece at a time, against
    // the values read whole and encoded by the library ('big' cannot be
    // sent at all).
    const std::pair<const char*, const char*> cases[] = {
        {"classic.nc", ""}, {"offset.nc", ""}, {"four.nc", "x,y,ub,us,ui,words,word,g"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        try {
            const std::string read = Fetch(open_netcdf(*dir / c.first, c.first), c.second)->text();
            for (Way way : {Way::file, Way::stream, Way::span})
                EXPECT_EQ(read, Serialize(open_netcdf(*dir / c.first, c.first), c.second, way)->text());
        }
        catch (Error& e) {
            ADD_FAILURE() << e.get_error_message();
        }
    }
}

TEST_F(NetcdfFiles, BadFilesAndRangesAreErrors) {
    Write(*dir / "text.nc", "not netCDF at all\n");
    EXPECT_ERROR(open_netcdf(*dir / "text.nc", "text.nc"), cannot_read_file, "text.nc: not a readable netCDF file");
    EXPECT_ERROR(open_netcdf(*dir / "missing.nc", "missing.nc"), cannot_read_file, "missing.nc: ");
    EXPECT_ERROR(Fetch(open_netcdf(*dir / "classic.nc", "classic.nc"), "sst[0][9][0]"), malformed_expression, "");
}

// A classic file shorter than its header says (a copy not yet finished) is
// refused, never read as zeros; in every classic format, with and without
// records.
TEST_F(NetcdfFiles, FilesShorterThanTheirHeaderAreRefused) {
    for (int format : {0, NC_64BIT_OFFSET, NC_64BIT_DATA}) {
        const std::string whole = *dir / ("whole" + std::to_string(format) + ".nc");
        int nc, t, x, vt, vx, va;
        NC(nc_create(whole.c_str(), NC_CLOBBER | format, &nc));
        NC(nc_def_dim(nc, "t", NC_UNLIMITED, &t));
        NC(nc_def_dim(nc, "x", 1000, &x));
        NC(nc_def_var(nc, "fixed", NC_DOUBLE, 1, &x, &vx));
        const int dims[] = {t, x};
        NC(nc_def_var(nc, "rec", NC_SHORT, 2, dims, &vt));
        NC(nc_def_var(nc, "rec2", NC_BYTE, 1, &t, &va));
        NC(nc_enddef(nc));
        std::vector<double> fixed(1000, 1.5);
        NC(nc_put_var_double(nc, vx, fixed.data()));
        std::vector<short> rec(3000, 7);
        const size_t start[] = {0, 0}, count[] = {3, 1000};
        NC(nc_put_vara_short(nc, vt, start, count, rec.data()));
        NC(nc_close(nc));
        ASSERT_NO_THROW(open_netcdf(whole, "whole.nc")) << format;
        std::ifstream in(whole, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The last 3 bytes may be padding; a byte less than the values is short.
        for (size_t cut : {size_t(4), size_t(2000), bytes.size() / 2}) {
            const std::string shorter = *dir / "short.nc";
            Write(shorter, bytes.substr(0, bytes.size() - cut));
            EXPECT_ERROR(open_netcdf(shorter, "sub/short.nc"), cannot_read_file,
                         "sub/short.nc: the file is shorter than its header says");
        }
    }
}

// CSV.
const char kStations[] =
    "\xEF\xBB\xBF"
    "name,id,temp,note,,id\r\n"
    "Zürich,1,12.5,\"plain\",a,7\r\n"
    "\"Quote \"\"Q\"\"\",2,-3,\"comma, inside\",b,8\r\n"
    "\r\n"
    "\"two\nlines\",,1e3,,c,9\r\n"
    "last,4,,\"ends\",d,10\r\n";

TEST(CsvFiles, DeclarationsValuesAndSelections) {
    TempDir dir;
    Write(dir / "stations.csv", kStations);
    Dataset ds = open_csv(dir / "stations.csv", "stations.csv");
    EXPECT_EQ(
        "Dataset {\n"
        "    Sequence {\n"
        "        String name;\n"
        "        Int32 id;\n"
        "        Float64 temp;\n"
        "        String note;\n"
        "        String column_5;\n"
        "        Int32 id_2;\n"
        "    } stations;\n"
        "} stations.csv;\n",
        CaptureFile([&](FILE* f) { ds.dds->print(f); }));
    EXPECT_EQ("Int32 _FillValue -2147483648;\n",
              CaptureFile([&](FILE* f) { ds.dds->var("stations.id")->get_attr_table().print(f, ""); }));

    std::unique_ptr<Received> all = Fetch(open_csv(dir / "stations.csv", "stations.csv"), "");
    // Str values print through escattr: non-ASCII bytes as octal escapes
    // whose backslash is escaped again.
    EXPECT_EQ("{ { \"Z\\\\303\\\\274rich\", 1, 12.5, \"plain\", \"a\", 7 }, { \"Quote \\\"Q\\\"\", 2, -3, \"comma, inside\", "
              "\"b\", 8 }, { \"two\\\\012lines\", -2147483648, 1000, \"\", \"c\", 9 }, { \"last\", 4, nan, \"ends\", "
              "\"d\", 10 } }",
              all->text());
    std::unique_ptr<Received> some =
        Fetch(open_csv(dir / "stations.csv", "stations.csv"), "stations.name,stations.id_2&stations.temp>0");
    EXPECT_EQ("{ { \"Z\\\\303\\\\274rich\", 7 }, { \"two\\\\012lines\", 9 } }", some->text());
    std::unique_ptr<Received> text =
        Fetch(open_csv(dir / "stations.csv", "stations.csv"), "stations.id&stations.note=\"comma, inside\"");
    EXPECT_EQ("{ { 2 } }", text->text());
}

TEST(CsvFiles, MalformedFilesNameTheirLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"a,b\n1,2\n3,4,5\n", "bad.csv: line 3: 3 fields where the header has 2"},
        {"a,b\n\"x\ny\",2\n3\n", "bad.csv: line 4: 1 fields where the header has 2"},
        {"a,b\n1,2\n3,x\"y\n", "bad.csv: line 3: a double quote inside an unquoted field"},
        {"a,b\n1,2\n\"3,4\n5,6\n", "bad.csv: line 3: a quoted field is never closed"},
        {"", "bad.csv: the file is empty"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Write(dir / "bad.csv", c.text);
        EXPECT_ERROR(open_csv(dir / "bad.csv", "bad.csv"), cannot_read_file, c.message);
    }
}

TEST(CsvFiles, TypesAreInferredOverTheWholeFile) {
    TempDir dir;
    Write(dir / "t.csv",
          "int,wide,float,code,mixed,empty,minint\n"
          "1,1,1,007,1,,-2147483648\n"
          "2,3000000000,2.5,010,x,,\n");
    Dataset ds = open_csv(dir / "t.csv", "t.csv");
    const char* expected[] = {"Int32", "Float64", "Float64", "String", "String", "String", "Float64"};
    Sequence* s = static_cast<Sequence*>(ds.dds->var("t"));
    int k = 0;
    for (Vars_iter i = s->var_begin(); i != s->var_end(); ++i, ++k) EXPECT_EQ(expected[k], (*i)->type_name()) << (*i)->name();
}

// The missing-value markers R, pandas and databases write leave a column
// numeric: its rows filter as numbers, the markers read as the column's fill
// (NaN, or the Int32 _FillValue), and the CSV answer leaves them empty. In a
// column of text they stay text.
TEST(CsvFiles, MissingMarkersKeepColumnsNumeric) {
    TempDir dir;
    Write(dir / "r.csv",
          "site,temp,count,label\n"
          "a,12.5,3,NA\n"
          "b,NA,N/A,x\n"
          "c,NaN,null,y\n"
          "d,nan,,z\n"
          "e,30,7,null\n");
    Dataset ds = open_csv(dir / "r.csv", "r.csv");
    Sequence* s = static_cast<Sequence*>(ds.dds->var("r"));
    std::vector<std::string> types;
    for (Vars_iter i = s->var_begin(); i != s->var_end(); ++i) types.push_back((*i)->type_name());
    EXPECT_EQ((std::vector<std::string>{"String", "Float64", "Int32", "String"}), types);

    std::unique_ptr<Received> warm = Fetch(open_csv(dir / "r.csv", "r.csv"), "r.site,r.count&r.temp>20");
    EXPECT_EQ("{ { \"e\", 7 } }", warm->text());
    std::unique_ptr<Received> all = Fetch(open_csv(dir / "r.csv", "r.csv"), "r.temp,r.count,r.label");
    EXPECT_EQ("{ { 12.5, 3, \"NA\" }, { nan, -2147483648, \"x\" }, { nan, -2147483648, \"y\" }, "
              "{ nan, -2147483648, \"z\" }, { 30, 7, \"null\" } }",
              all->text());

    std::ostringstream csv;
    ASSERT_TRUE(answer(open_csv(dir / "r.csv", "r.csv"), RequestKind::csv, "r.temp,r.count,r.label", csv));
    EXPECT_EQ("r.temp,r.count,r.label\r\n,,\r\n12.5,3,NA\r\n,,x\r\n,,y\r\n,,z\r\n30,7,null\r\n", csv.str());

    // A sidecar names a column's own marker (and its units); the column is
    // numeric again, and a changed sidecar is read again.
    Write(dir / "s.csv", "site,depth\na,--\nb,12\n");
    EXPECT_STREQ("String", static_cast<Sequence*>(open_csv(dir / "s.csv", "s.csv").dds->var("s"))->var("depth")->type_name().c_str());
    Write(dir / "s.csv.das", "Attributes { s { depth { String missing_value \"--\"; String units \"m\"; } } }");
    Dataset marked = open_data_file(dir / "s.csv", "s.csv");
    BaseType* depth = marked.dds->var("s.depth");
    EXPECT_STREQ("Int32", depth->type_name().c_str());
    EXPECT_EQ("\"m\"", depth->get_attr_table().get_attr("units"));
    std::unique_ptr<Received> deep = Fetch(open_data_file(dir / "s.csv", "s.csv"), "s.site&s.depth>10");
    EXPECT_EQ("{ { \"b\" } }", deep->text());
}

// Header fields name their columns decoded, as every name is stored; a
// field that could not travel in the DDS text back to the same name (empty,
// with a NUL, or decoding to a percent sign and two hex digits) names its
// column column_N. Names equal once decoded get _2, _3.
TEST(CsvFiles, HeaderNamesThatTravel) {
    TempDir dir;
    const char text[] = "\0\0,%%0000,a%20b,%61,a,,a\n1,2,3,4,5,6,7\n";
    Write(dir / "h.csv", std::string(text, sizeof text - 1));
    Dataset ds = open_csv(dir / "h.csv", "h.csv");
    const std::vector<std::string> expected = {"column_1", "column_2", "a b", "a", "a_2", "column_6", "a_3"};
    std::vector<std::string> names;
    Sequence* s = static_cast<Sequence*>(ds.dds->var("h"));
    for (Vars_iter i = s->var_begin(); i != s->var_end(); ++i) names.push_back((*i)->name());
    EXPECT_EQ(expected, names);
    // The client reads the declarations and the row back.
    std::unique_ptr<Received> r = Fetch(std::move(ds), "");
    Sequence* back = dynamic_cast<Sequence*>(r->var("h"));
    ASSERT_TRUE(back);
    names.clear();
    for (Vars_iter i = back->var_begin(); i != back->var_end(); ++i) names.push_back((*i)->name());
    EXPECT_EQ(expected, names);
    EXPECT_NE(std::string::npos, r->text().find("{ { 1, 2, 3, 4, 5, 6, 7 } }")) << r->text();

    // A client reads 255 characters of a name: longer ones are cut, and two
    // that are equal in those keep a suffix within them.
    const std::string long_name(300, 'n');
    Write(dir / "l.csv", long_name + "," + long_name + "\n1,2\n");
    std::unique_ptr<Received> l = Fetch(open_csv(dir / "l.csv", "l.csv"), "");
    Sequence* table = dynamic_cast<Sequence*>(l->var("l"));
    ASSERT_TRUE(table);
    ASSERT_EQ(2, table->element_count());
    EXPECT_EQ(std::string(255, 'n'), (*table->var_begin())->name());
    EXPECT_EQ(std::string(253, 'n') + "_2", (*(table->var_begin() + 1))->name());
}

// netCDF names holding a percent sign and two hex digits reach a client as
// names it can ask for: each such percent sign is served as an underscore,
// and zezavu_original_name keeps the file's name. A grid keeps its maps.
TEST(NetcdfNames, ServedAsNamesAClientCanAskFor) {
    TempDir dir;
    const std::string path = dir / "p.nc";
    int nc, x, g, vx, vg, va, vs;
    NC(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &nc));
    NC(nc_def_dim(nc, "x%41", 2, &x));
    NC(nc_def_var(nc, "x%41", NC_FLOAT, 1, &x, &vx));
    NC(nc_def_var(nc, "a%00", NC_INT, 1, &x, &va));
    NC(nc_def_var(nc, "s%2541", NC_SHORT, 0, nullptr, &vs));
    NC(nc_put_att_text(nc, vx, "u%41", 1, "m"));
    NC(nc_put_att_text(nc, vx, "odd%", 1, "n"));
    NC(nc_def_grp(nc, "g%4a", &g));
    NC(nc_def_var(g, "plain%zz", NC_INT, 1, &x, &vg));  // no hex digits: served as it is
    const float xs[] = {10, 20};
    const int as[] = {7, 8};
    const short s = 5;
    NC(nc_put_var_float(nc, vx, xs));
    NC(nc_put_var_int(nc, va, as));
    NC(nc_put_var_short(nc, vs, &s));
    NC(nc_put_var_int(g, vg, as));
    NC(nc_close(nc));

    Dataset ds = open_netcdf(path, "p.nc");
    EXPECT_EQ("Dataset {\n    Float32 x_41[x_41 = 2];\n"
              "    Grid {\n      Array:\n        Int32 a_00[x_41 = 2];\n      Maps:\n        Float32 x_41[x_41 = 2];\n    } a_00;\n"
              "    Int16 s_2541;\n"
              "    Structure {\n        Grid {\n          Array:\n            Int32 plain%25zz[x_41 = 2];\n          Maps:\n"
              "            Float32 x_41[x_41 = 2];\n        } plain%25zz;\n    } g_4a;\n} p.nc;\n",
              CaptureFile([&](FILE* f) { ds.dds->print(f); }));
    // A client reads the declarations back and asks for the values by the
    // names it read.
    std::unique_ptr<Received> r = Fetch(open_netcdf(path, "p.nc"), "");
    EXPECT_EQ((std::vector<float>{10, 20}), Values<float>(r->var("x_41")));
    EXPECT_EQ((std::vector<int32_t>{7, 8}), Values<int32_t>(r->var("a_00")));
    std::unique_ptr<Received> asked = Fetch(open_netcdf(path, "p.nc"), "a_00.a_00[1],s_2541,g_4a.plain%25zz");
    EXPECT_EQ(std::vector<int32_t>{8}, Values<int32_t>(asked->var("a_00")));
    EXPECT_EQ((std::vector<int32_t>{7, 8}), Values<int32_t>(asked->var("g_4a.plain%25zz")));

    const std::string das = DasOf(*ds.dds);
    for (const char* original : {"String zezavu_original_name \"x%41\";", "String zezavu_original_name \"a%00\";",
                                 "String zezavu_original_name \"s%2541\";", "String zezavu_original_name \"g%4a\";"})
        EXPECT_NE(std::string::npos, das.find(original)) << original << das;
    EXPECT_EQ(std::string::npos, das.find("\"plain%zz\"")) << das;
    EXPECT_NE(std::string::npos, das.find("String u_41 \"m\";")) << das;
    EXPECT_NE(std::string::npos, das.find("String odd%25 \"n\";")) << das;
}

TEST(DataFiles, SidecarAttributesAddAndReplace) {
    TempDir dir;
    MakeClassic(dir / "m.nc");
    Write(dir / "m.nc.das",
          "Attributes {\n"
          "    sst {\n"
          "        String units \"K\";\n"
          "        String comment \"from the sidecar\";\n"
          "        lat { String axis \"Y\"; }\n"
          "    }\n"
          "    NC_GLOBAL { String title \"Test\"; Int16 short 1; }\n"
          "    String source \"top\";\n"
          "}\n");
    Dataset ds = open_data_file(dir / "m.nc", "m.nc");
    AttrTable& sst = ds.dds->var("sst")->get_attr_table();
    EXPECT_EQ(1u, sst.get_attr_num("units"));
    EXPECT_EQ("\"K\"", sst.get_attr("units"));
    EXPECT_EQ("\"from the sidecar\"", sst.get_attr("comment"));
    Grid* g = static_cast<Grid*>(ds.dds->var("sst"));
    BaseType* lat = *(g->map_begin() + 1);
    EXPECT_EQ("\"Y\"", lat->get_attr_table().get_attr("axis"));
    EXPECT_EQ("\"degrees_north\"", lat->get_attr_table().get_attr("units"));
    AttrTable* global = ds.dds->get_attr_table()->find_container("NC_GLOBAL");
    ASSERT_TRUE(global);
    EXPECT_EQ("\"Test\"", global->get_attr("title"));
    EXPECT_EQ("1", global->get_attr("short"));
    EXPECT_EQ("\"made by \\\"a\\\" test\\\\one\"", global->get_attr("history"));
    EXPECT_EQ("\"top\"", ds.dds->get_attr_table()->get_attr("source"));
    EXPECT_FALSE(ds.last_modified.empty());
    EXPECT_FALSE(ds.etag.empty());

    Write(dir / "m.nc.das", "Attributes { sst { String units \"K; }\n");
    EXPECT_ERROR(open_data_file(dir / "m.nc", "m.nc"), cannot_read_file, "m.nc.das: ");
}

TEST(DataFiles, SourcesListWhatOpensAndSeeNewFiles) {
    TempDir dir;
    fs::create_directories(dir / "sub");
    fs::create_directories(dir / ".hidden");
    MakeClassic(dir / "a.nc");
    Write(dir / "sub/b.csv", "x,y\n1,2\n");
    Write(dir / "bad.csv", "x,y\n1\n");
    Write(dir / ".hidden/c.csv", "x\n1\n");
    Write(dir / "notes.txt", "not data\n");
    std::vector<std::string> log;
    FolderSource folder({dir.path()}, [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(std::vector<std::string>({"a.nc", "sub/b.csv"}), folder.names());
    ASSERT_EQ(1u, log.size());
    EXPECT_NE(std::string::npos, log[0].find("bad.csv: left out: bad.csv: line 2: 1 fields")) << log[0];
    folder.names();
    EXPECT_EQ(1u, log.size()) << "a bad file is reported once";

    Write(dir / "new.csv", "z\n3\n");
    EXPECT_EQ(std::vector<std::string>({"a.nc", "new.csv", "sub/b.csv"}), folder.names());
    Write(dir / "later.csv", "z\n4\n");
    Dataset later = folder.open("later.csv");
    EXPECT_EQ("later.csv", later.dds->get_dataset_name());
    EXPECT_ERROR(folder.open("nothing.csv"), no_such_file, "nothing.csv");
    EXPECT_ERROR(folder.open("../a.nc"), no_such_file, "");
    EXPECT_ERROR(folder.open("bad.csv"), cannot_read_file, "bad.csv: line 2");

    FileSource files({dir / "a.nc", dir / "sub/b.csv"});
    EXPECT_EQ(std::vector<std::string>({"a.nc", "b.csv"}), files.names());
    EXPECT_EQ(3, Values<vorn_int16>(Fetch(files.open("a.nc"), "b").get()->var("b")).size());
    EXPECT_ERROR(FileSource({dir / "notes.txt"}), cannot_read_file, "notes.txt: neither");
}

// A folder served over HTTP: the catalogue lists what opens, a file added
// while the server runs is listed at the next request, and every response
// is the one the serving library writes for the same file.
// A folder served over HTTP on a free port until the end of the scope.
class ServedFolder {
public:
    explicit ServedFolder(const std::string& dir)
        : d_folder({dir}, [](const std::string&) {}), d_server(d_folder, options()), d_port(d_server.bind()),
          d_thread([this] { d_server.run(); }) {}
    ~ServedFolder() {
        d_server.stop();
        d_thread.join();
    }
    const FolderSource& source() const { return d_folder; }
    int port() const { return d_port; }

private:
    static HttpOptions options() {
        HttpOptions o;
        o.port = 0;
        o.access_log = nullptr;
        return o;
    }
    FolderSource d_folder;
    HttpServer d_server;
    int d_port;
    std::thread d_thread;
};

TEST(DataFilesOverHttp, FolderIsServed) {
    TempDir dir;
    fs::create_directories(dir / "buoys");
    MakeClassic(dir / "sst.nc");
    Write(dir / "buoys/north.csv", kStations);
    Write(dir / "broken.csv", "a,b\n1\n");
    ServedFolder served(dir.path());
    const FolderSource& folder = served.source();
    const int port = served.port();
    httplib::Client client("127.0.0.1", port);

    auto json = client.Get("/catalog.json");
    ASSERT_TRUE(json);
    EXPECT_NE(std::string::npos, json->body.find("\"name\": \"buoys/north.csv\"")) << json->body;
    EXPECT_NE(std::string::npos, json->body.find("\"name\": \"sst.nc\"")) << json->body;
    // A file that does not open is listed as failing, with its reason, not
    // among the datasets.
    const size_t failing = json->body.find("\"failing\": [");
    ASSERT_NE(std::string::npos, failing) << json->body;
    EXPECT_LT(failing, json->body.find("broken")) << json->body;
    EXPECT_NE(std::string::npos, json->body.find("{\"name\": \"broken.csv\", \"error\": \"broken.csv: line 2: ", failing))
        << json->body;

    const struct {
        const char* target;
        const char* name;
        RequestKind kind;
        const char* ce;
    } cases[] = {
        {"/sst.nc.dds?sst[1][0:2:3][1:3]", "sst.nc", RequestKind::dds, "sst[1][0:2:3][1:3]"},
        {"/sst.nc.das", "sst.nc", RequestKind::das, ""},
        {"/sst.nc.dat?sst[0:2:2][3][0:3:4],names", "sst.nc", RequestKind::data, "sst[0:2:2][3][0:3:4],names"},
        {"/buoys/north.csv.dat?north.name&north.temp>0", "buoys/north.csv", RequestKind::data,
         "north.name&north.temp>0"},
        {"/buoys/north.csv.csv", "buoys/north.csv", RequestKind::csv, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = client.Get(c.target);
        ASSERT_TRUE(res);
        EXPECT_EQ(200, res->status);
        std::ostringstream expected;
        EXPECT_TRUE(answer(folder, c.name, c.kind, c.ce, expected));
        EXPECT_EQ(expected.str(), res->body);
    }
    auto missing = client.Get("/nothing.nc.dds");
    ASSERT_TRUE(missing);
    EXPECT_EQ(404, missing->status);
    auto broken = client.Get("/broken.csv.dds");
    ASSERT_TRUE(broken);
    EXPECT_EQ(500, broken->status);
    EXPECT_NE(std::string::npos, broken->body.find("broken.csv: line 2: 1 fields where the header has 2"))
        << broken->body;

    Write(dir / "late.csv", "x\n1\n");
    auto later = client.Get("/");
    ASSERT_TRUE(later);
    EXPECT_NE(std::string::npos, later->body.find(">late.csv</a>")) << later->body;
}

// Clients at once on netCDF and CSV files (netCDF calls go one at a time
// through one lock) while new files appear and the catalogue is rescanned:
// every answer is the one a lone request gets.
// Descriptions are kept rendered per file, expression and kind, and follow
// the file: a change of its content, size or time, or of its sidecar, is
// seen at the next request; a kept text never answers another expression
// or dataset.
// A request on a kept dataset copies only the variables its expression
// names, and answers as it would with the whole dataset.
TEST_F(NetcdfFiles, RequestsCopyOnlyTheVariablesTheyName) {
    const struct {
        const char* ce;
        const char* copied;
    } cases[] = {
        {"", "time lat lon sst raw b s i f d scale names title"},
        {" &i>0", "time lat lon sst raw b s i f d scale names title"},
        {"sst", "sst"},  // not s, a shorter word inside it
        {"sst[0][1][2],s", "sst s"},
        {"lat,%73st", "lat sst"},
        {"grid(sst,\"lat>0\")", "lat sst"},
        {"d&i>0", "i d"},
        {"nothing_here", ""},
    };
    Dataset whole = open_netcdf(*dir / "classic.nc", "classic.nc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ce);
        BaseTypeFactory factory;
        std::unique_ptr<DDS> copy = copy_dds_for(*whole.dds, &factory, c.ce);
        std::string names;
        for (DDS::Vars_iter i = copy->var_begin(); i != copy->var_end(); ++i)
            names += (names.empty() ? "" : " ") + (*i)->name();
        EXPECT_EQ(c.copied, names);
        EXPECT_EQ(DasOf(*whole.dds).substr(DasOf(*whole.dds).find("NC_GLOBAL")),
                  DasOf(*copy).substr(DasOf(*copy).find("NC_GLOBAL")));
    }
    // Through a source that keeps the dataset: the same bytes as the whole
    // dataset gives, for data, CSV and errors alike.
    FileSource source({*dir / "classic.nc"});
    const std::pair<RequestKind, const char*> requests[] = {
        {RequestKind::data, "sst[1][0:2:3][1:3],s"}, {RequestKind::data, "raw&raw>0"},
        {RequestKind::data, "grid(sst,\"lat>0\")"},  {RequestKind::csv, "lat,lon"},
        {RequestKind::dds, "title,sst.lat"},          {RequestKind::data, "nothing_here"},
        {RequestKind::das, "i"},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.second);
        for (int twice = 0; twice < 2; ++twice) {  // read, then kept
            std::ostringstream kept, full;
            answer(source, "classic.nc", r.first, r.second, kept);
            answer(open_netcdf(*dir / "classic.nc", "classic.nc"), r.first, r.second, full);
            EXPECT_EQ(full.str(), kept.str());
        }
    }
}

TEST(DataFilesOverHttp, KeptDescriptionsFollowTheirFiles) {
    TempDir dir;
    Write(dir / "a.csv", "x,y\n1,2\n");
    Write(dir / "b.csv", "x,y\n1,2\n");
    ServedFolder served(dir.path());
    httplib::Client client("127.0.0.1", served.port());
    auto get = [&](const char* target) {
        auto r = client.Get(target);
        EXPECT_TRUE(r) << target;
        return r ? r->body : std::string();
    };
    auto expect = [&](const char* name, RequestKind kind, const char* ce) {
        std::ostringstream out;
        EXPECT_TRUE(answer(served.source(), name, kind, ce, out));
        return out.str();
    };
    for (int round = 0; round < 2; ++round) {  // the second round from the kept texts
        EXPECT_EQ(expect("a.csv", RequestKind::dds, ""), get("/a.csv.dds"));
        EXPECT_EQ(expect("a.csv", RequestKind::dds, "a.x"), get("/a.csv.dds?a.x"));
        EXPECT_EQ(expect("b.csv", RequestKind::dds, "b.y"), get("/b.csv.dds?b.y"));
        EXPECT_EQ(expect("a.csv", RequestKind::das, ""), get("/a.csv.das"));
    }
    EXPECT_NE(get("/a.csv.dds?a.x"), get("/a.csv.dds"));
    // Same size, new content and time: a column becomes text.
    Write(dir / "a.csv", "x,y\n1,z\n");
    EXPECT_NE(std::string::npos, get("/a.csv.dds").find("String y;"));
    // A longer file.
    Write(dir / "a.csv", "x,y,long_name\n1,z,3\n");
    EXPECT_NE(std::string::npos, get("/a.csv.dds").find("long_name"));
    // A sidecar added, then changed.
    Write(dir / "a.csv.das", "Attributes { a { x { String units \"m\"; } } }");
    EXPECT_NE(std::string::npos, get("/a.csv.das").find("\"m\""));
    Write(dir / "a.csv.das", "Attributes { a { x { String units \"km\"; } } }");
    EXPECT_NE(std::string::npos, get("/a.csv.das").find("\"km\""));
    // Folder defaults added beside it, then changed.
    for (const char* licence : {"CC-BY", "CC0"}) {
        Write(dir / "_folder.ncml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                "<netcdf xmlns=\"http://www.unidata.ucar.edu/namespaces/netcdf/ncml-2.2\">\n"
                                                "<attribute name=\"licence\" value=\"") +
                                        licence + "\"/>\n</netcdf>\n");
        EXPECT_NE(std::string::npos, get("/a.csv.das").find(std::string("\"") + licence + "\"")) << licence;
    }
    fs::remove(dir / "_folder.ncml");
    // The tag of the kept text answers 304 without opening the file.
    auto first = client.Get("/a.csv.dds");
    ASSERT_TRUE(first);
    auto again = client.Get("/a.csv.dds", {{"If-None-Match", first->get_header_value("ETag")}});
    ASSERT_TRUE(again);
    EXPECT_EQ(304, again->status);
    EXPECT_EQ(first->get_header_value("ETag"), again->get_header_value("ETag"));
}

TEST(DataFilesOverHttp, ClientsAtOnce) {
    TempDir dir;
    MakeClassic(dir / "sst.nc");
    MakeNetcdf4(dir / "four.nc");
    Write(dir / "north.csv", kStations);
    ServedFolder served(dir.path());
    const FolderSource& folder = served.source();
    const int port = served.port();

    const struct {
        const char* target;
        const char* name;
        const char* ce;
    } cases[] = {
        {"/sst.nc.dat?sst[0:2:2][1:3][0:2:4]", "sst.nc", "sst[0:2:2][1:3][0:2:4]"},
        {"/sst.nc.dat?geogrid(sst,15,-72,-15,72)", "sst.nc", "geogrid(sst,15,-72,-15,72)"},
        {"/four.nc.dat?ub,words,g.field[1][0:2:2]", "four.nc", "ub,words,g.field[1][0:2:2]"},
        {"/north.csv.dat?north.name&north.temp>0", "north.csv", "north.name&north.temp>0"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        std::ostringstream body;
        ASSERT_TRUE(answer(folder, c.name, RequestKind::data, c.ce, body)) << c.target;
        expected.push_back(body.str());
    }
    // What the server threads write to stderr (the netCDF-4 file must not
    // make HDF5 print its error stacks there).
    std::unique_ptr<FILE, int (*)(FILE*)> err(tmpfile(), fclose);
    fflush(stderr);
    const int saved_err = dup(2);
    dup2(fileno(err.get()), 2);
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
        clients.emplace_back([&, t] {
            httplib::Client client("127.0.0.1", port);
            for (int k = 0; k < 12; ++k) {
                const size_t i = static_cast<size_t>(t + k) % (sizeof cases / sizeof cases[0]);
                auto res = client.Get(cases[i].target);
                if (!res || res->status != 200 || res->body != expected[i]) ++wrong;
            }
        });
    }
    clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", port);
        for (int k = 0; k < 6; ++k) {
            Write(dir / ("new" + std::to_string(k) + ".csv"), "x\n" + std::to_string(k) + "\n");
            auto res = client.Get("/catalog.json");
            if (!res || res->body.find("new" + std::to_string(k) + ".csv") == std::string::npos) ++wrong;
        }
    });
    for (std::thread& c : clients) c.join();
    fflush(stderr);
    dup2(saved_err, 2);
    close(saved_err);
    EXPECT_EQ(0, wrong.load());
    std::string printed(static_cast<size_t>(ftell(err.get())), '\0');
    rewind(err.get());
    printed.resize(fread(&printed[0], 1, printed.size(), err.get()));
    EXPECT_EQ("", printed);
}

#ifdef ZEZAVU_TOOL
// zezavu serve DIR, fetched with zezavu get.
TEST(DataFilesOverHttp, ProgramServesAFolder) {
    TempDir dir;
    MakeClassic(dir / "sst.nc");
    const std::string log_path = dir / "serve.log";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!freopen(log_path.c_str(), "w", stderr)) _exit(127);
        execl(ZEZAVU_TOOL, ZEZAVU_TOOL, "serve", "--port", "0", dir.path().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int port = 0;
    for (int i = 0; i < 200 && port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream log(log_path);
        std::string line;
        while (std::getline(log, line))
            if (line.find("listening on http://127.0.0.1:") != std::string::npos)
                port = atoi(line.c_str() + line.rfind(':') + 1);
    }
    ASSERT_NE(0, port);
    auto run = [](const std::string& cmd) {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    };
    const std::string tool = std::string("'") + ZEZAVU_TOOL + "'";
    const std::string ce = "sst[2][1][1:3],b,title";
    const std::string want = run(tool + " data --ce '" + ce + "' '" + (dir / "sst.nc") + "' | " + tool + " decode");
    EXPECT_NE(std::string::npos, want.find("String title = \"Ocean\";")) << want;
    EXPECT_EQ(want, run(tool + " get 'http://127.0.0.1:" + std::to_string(port) + "/sst.nc.dat?" + ce + "'"));
    // geogrid on the file, across longitude 0, the same through the program
    // and over HTTP.
    const std::string box = "geogrid(sst,15,-72,-15,72,\"time<20\")";
    const std::string geo = run(tool + " data --ce '" + box + "' '" + (dir / "sst.nc") + "' | " + tool + " decode");
    EXPECT_EQ("Grid {\n  Array:\n    Float32 sst[time = 1][lat = 2][lon = 3];\n  Maps:\n"
              "    Float64 time[time = 1];\n    Float32 lat[lat = 2];\n    Float32 lon[lon = 3];\n"
              "} sst = {  Array: {{{14.5, 10.5, 11.5},{24.5, 20.5, 21.5}}}  Maps: {15}, {-15, 15}, {-72, 0, 72} };\n",
              geo);
    EXPECT_EQ(geo, run(tool + " get 'http://127.0.0.1:" + std::to_string(port) + "/sst.nc.dat?" +
                       "geogrid(sst,15,-72,-15,72,%22time%3C20%22)'"));
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

}  // namespace

// The netCDF writer on the demo's shapes (a grid slice, a structure, a
// sequence holding a sequence, a function's grid), read back through the
// netCDF library: the file opens, with the variables and sizes expected, in
// each format. Under the sanitizers this is where the writer's memory is
// checked; netCDF4-python compares values (python/tests/test_outputs.py).
TEST(NetcdfOutput, DemoShapesReadBack) {
    struct Case {
        const char* ce;
        FileOptions::Format format;
        const char* var;      // a variable of the file, "/"-separated in groups
        size_t length;        // its element count
        int format_expected;  // nc_inq_format
    };
    const Case cases[] = {
        {"sst[0][0:4][0:9]", FileOptions::Format::nc4, "sst", 50, NC_FORMAT_NETCDF4_CLASSIC},
        {"sst[0][0:4][0:9]", FileOptions::Format::nc3, "lon", 10, NC_FORMAT_64BIT_OFFSET},
        {"metadata", FileOptions::Format::nc4, "metadata/year", 1, NC_FORMAT_NETCDF4},
        {"metadata", FileOptions::Format::nc3, "metadata.title", 19, NC_FORMAT_64BIT_OFFSET},
        {"stations.name,stations.obs.hour&stations.wmo_id<10002", FileOptions::Format::nc4, "obs_row_size", 2,
         NC_FORMAT_NETCDF4},
        {"stations.lat,stations.temp&stations.temp>29", FileOptions::Format::nc3, "temp", 0, NC_FORMAT_64BIT_OFFSET},
        {"geogrid(sst,3,-4,-1,4,\"time=15\")", FileOptions::Format::nc4, "sst", 18, NC_FORMAT_NETCDF4_CLASSIC},
        {"grid(sst,\"time=75\",\"20<=lat<=24\",\"100<lon<106\")", FileOptions::Format::nc3, "lat", 2,
         NC_FORMAT_64BIT_OFFSET},
        {"linear_scale(geoarray(elevation,3,0,-1,4,89,1,-89,359))", FileOptions::Format::nc4, "elevation", 9,
         NC_FORMAT_NETCDF4_CLASSIC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ce);
        Answer answer(DemoSource().open(kDemoName), RequestKind::nc, c.ce);
        FileOptions options;
        options.format = c.format;
        options.deflate = c.format == FileOptions::Format::nc4 ? 1 : 0;
        TemporaryPath path(".nc");
        NetcdfFormat().write(answer, options, path.path());
        int nc = -1, format = 0;
        ASSERT_EQ(NC_NOERR, nc_open(path.path().c_str(), NC_NOWRITE, &nc));
        EXPECT_EQ(NC_NOERR, nc_inq_format(nc, &format));
        EXPECT_EQ(c.format_expected, format);
        int grp = nc, varid = -1;
        std::string name = c.var;
        for (size_t slash; (slash = name.find('/')) != std::string::npos; name = name.substr(slash + 1))
            ASSERT_EQ(NC_NOERR, nc_inq_grp_ncid(grp, name.substr(0, slash).c_str(), &grp));
        ASSERT_EQ(NC_NOERR, nc_inq_varid(grp, name.c_str(), &varid));
        int ndims = 0, dims[NC_MAX_VAR_DIMS];
        ASSERT_EQ(NC_NOERR, nc_inq_var(grp, varid, nullptr, nullptr, &ndims, dims, nullptr));
        size_t length = 1;
        for (int d = 0; d < ndims; ++d) {
            size_t n = 0;
            nc_inq_dimlen(grp, dims[d], &n);
            length *= n;
        }
        if (c.length) {
            EXPECT_EQ(c.length, length);
        }
        nc_close(nc);
    }
    // The estimate bounds the file before anything is read.
    Answer whole(DemoSource().open(kDemoName), RequestKind::nc, "sst,elevation");
    EXPECT_EQ(uint64_t(12 * 90 * 180 * 4 + 12 * 8 + 90 * 8 + 180 * 8 + 90 * 180 * 2 + 4096),
              NetcdfFormat().size_of(whole, FileOptions()));
}
