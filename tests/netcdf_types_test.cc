// netCDF integer types NEV2 lacks. Enumerations: served as their base
// integer type with CF flag attributes, read the same through a data
// response and a netCDF file written from one. 64-bit integers: served as
// Float64 that name their type wherever they are described.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DataFiles.h"
#include "FileOutput.h"
#include "NetcdfWriter.h"
#include "Serve.h"
#include "test_util.h"

using namespace zezavu;
using namespace zezavu_server;
using zezavu_test::CaptureFile;
using zezavu_test::TempDir;

namespace {

#define NC(call) ASSERT_EQ(NC_NOERR, (call)) << nc_strerror(call)

// A QC flag over ubyte (a member name with a blank, a fill value of the
// enumeration's own type) along obs, and a 0-d level over signed byte,
// whose values are wider served than stored.
void MakeFlags(const std::string& path) {
    int nc, obs, qc_t, level_t, qc, level;
    NC(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &nc));
    NC(nc_def_dim(nc, "obs", 5, &obs));
    NC(nc_def_enum(nc, NC_UBYTE, "qc_flag_t", &qc_t));
    const unsigned char qc_values[] = {0, 1, 4, 255};
    const char* qc_names[] = {"good", "suspect value", "bad", "missing"};
    for (int i = 0; i < 4; ++i) NC(nc_insert_enum(nc, qc_t, qc_names[i], &qc_values[i]));
    NC(nc_def_enum(nc, NC_BYTE, "level_t", &level_t));
    const signed char low = -1, high = 1;
    NC(nc_insert_enum(nc, level_t, "low", &low));
    NC(nc_insert_enum(nc, level_t, "high", &high));
    NC(nc_def_var(nc, "qc", qc_t, 1, &obs, &qc));
    NC(nc_def_var_fill(nc, qc, 0, &qc_values[3]));
    NC(nc_put_att_text(nc, qc, "long_name", 7, "quality"));
    NC(nc_def_var(nc, "level", level_t, 0, nullptr, &level));
    NC(nc_enddef(nc));
    const unsigned char flags[] = {0, 1, 4, 255, 1};
    NC(nc_put_var(nc, qc, flags));
    NC(nc_put_var(nc, level, &low));
    NC(nc_close(nc));
}

std::string Values(Dataset ds, const std::string& ce) {
    std::stringstream body;
    Error failure;
    if (!answer(std::move(ds), RequestKind::data, ce, body, &failure)) throw failure;
    DataResponse r = read_data(body);
    return CaptureFile([&](FILE* f) {
        for (DDS::Vars_iter i = r.dds->var_begin(); i != r.dds->var_end(); ++i) (*i)->print_val(f, "", false);
    });
}

std::string Text(int nc, int varid, const char* name) {
    size_t len = 0;
    if (nc_inq_attlen(nc, varid, name, &len) != NC_NOERR) return "(none)";
    std::string text(len, '\0');
    nc_get_att_text(nc, varid, name, &text[0]);
    return text;
}

}  // namespace

TEST(NetcdfEnums, ServedAsIntegersWithFlagAttributes) {
    TempDir dir;
    MakeFlags(dir / "flags.nc");
    Dataset ds = open_netcdf(dir / "flags.nc", "flags.nc");
    EXPECT_EQ(
        "Dataset {\n"
        "    Byte qc[obs = 5];\n"
        "    Int16 level;\n"
        "} flags.nc;\n",
        CaptureFile([&](FILE* f) { ds.dds->print(f); }));
    EXPECT_EQ(
        "Byte _FillValue 255;\n"
        "String long_name \"quality\";\n"
        "Byte flag_values 0, 1, 4, 255;\n"
        "String flag_meanings \"good suspect_value bad missing\";\n"
        "String zezavu_enum_type \"qc_flag_t\";\n",
        CaptureFile([&](FILE* f) { ds.dds->var("qc")->get_attr_table().print(f, ""); }));
    EXPECT_EQ(
        "Int16 flag_values -1, 1;\n"
        "String flag_meanings \"low high\";\n"
        "String zezavu_enum_type \"level_t\";\n"
        "String zezavu_original_type \"Int8\";\n",
        CaptureFile([&](FILE* f) { ds.dds->var("level")->get_attr_table().print(f, ""); }));
    EXPECT_EQ(std::string::npos, CaptureFile([&](FILE* f) { ds.dds->get_attr_table()->print(f, ""); }).find("unserved"));

    EXPECT_EQ("{0, 1, 4, 255, 1}-1", Values(open_netcdf(dir / "flags.nc", "flags.nc"), "qc,level"));
    EXPECT_EQ("{1, 255}", Values(open_netcdf(dir / "flags.nc", "flags.nc"), "qc[1:2:3]"));
}

TEST(NetcdfEnums, NetcdfOutputKeepsValuesAndFlags) {
    TempDir dir;
    MakeFlags(dir / "flags.nc");
    Answer answer(open_netcdf(dir / "flags.nc", "flags.nc"), RequestKind::nc, "qc[1:3],level");
    TemporaryPath path(".nc");
    NetcdfFormat().write(answer, FileOptions(), path.path());
    int nc = -1, qc = -1, level = -1;
    ASSERT_EQ(NC_NOERR, nc_open(path.path().c_str(), NC_NOWRITE, &nc));
    ASSERT_EQ(NC_NOERR, nc_inq_varid(nc, "qc", &qc));
    ASSERT_EQ(NC_NOERR, nc_inq_varid(nc, "level", &level));
    std::vector<int> flags(3);
    EXPECT_EQ(NC_NOERR, nc_get_var_int(nc, qc, flags.data()));
    EXPECT_EQ((std::vector<int>{1, 4, 255}), flags);
    std::vector<int> values(4);
    EXPECT_EQ(NC_NOERR, nc_get_att_int(nc, qc, "flag_values", values.data()));
    EXPECT_EQ((std::vector<int>{0, 1, 4, 255}), values);
    EXPECT_EQ("good suspect_value bad missing", Text(nc, qc, "flag_meanings"));
    int low = 0;
    EXPECT_EQ(NC_NOERR, nc_get_var_int(nc, level, &low));
    EXPECT_EQ(-1, low);
    EXPECT_EQ("low high", Text(nc, level, "flag_meanings"));
    nc_close(nc);
}

namespace {

// Two netCDF-4 files of one series: a grid of int64 counts over an int64
// time axis and a uint64 x axis, and a uint64 id array without maps.
void MakeWide(const std::string& path, long long first) {
    int nc, time, x, n, vtime, vx, vcount, vid;
    NC(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &nc));
    NC(nc_def_dim(nc, "time", 2, &time));
    NC(nc_def_dim(nc, "x", 2, &x));
    NC(nc_def_dim(nc, "n", 2, &n));
    NC(nc_def_var(nc, "time", NC_INT64, 1, &time, &vtime));
    NC(nc_def_var(nc, "x", NC_UINT64, 1, &x, &vx));
    const int dims[] = {time, x};
    NC(nc_def_var(nc, "count", NC_INT64, 2, dims, &vcount));
    NC(nc_def_var(nc, "id", NC_UINT64, 1, &n, &vid));
    NC(nc_enddef(nc));
    const long long times[] = {first, first + 1}, counts[] = {1, 2, 3, 4};
    const unsigned long long xs[] = {10, 20}, ids[] = {7, 8};
    NC(nc_put_var_longlong(nc, vtime, times));
    NC(nc_put_var_ulonglong(nc, vx, xs));
    NC(nc_put_var_longlong(nc, vcount, counts));
    NC(nc_put_var_ulonglong(nc, vid, ids));
    NC(nc_close(nc));
}

// The zezavu_original_type of the attribute table at path ("count",
// "count.time") in the DAS of ds under ce, "" when it has none.
std::string OriginalType(Dataset ds, const std::string& ce, const std::string& path) {
    std::ostringstream text;
    Error failure;
    if (!answer(std::move(ds), RequestKind::das, ce, text, &failure)) throw failure;
    DAS das;
    const std::string copy = text.str();
    std::unique_ptr<FILE, int (*)(FILE*)> in(fmemopen(const_cast<char*>(copy.data()), copy.size(), "r"), fclose);
    das.parse(in.get());
    AttrTable* t = das.find_container(path);
    if (!t) return "(no table)";
    std::string v = t->get_attr("zezavu_original_type");
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

// A client restores 64-bit integers from the Float64 they are served as by
// zezavu_original_type: every way a variable is described carries it.
TEST(NetcdfSixtyFourBit, EveryPathNamesTheOriginalType) {
    TempDir dir;
    MakeWide(dir / "a.nc", 0);
    MakeWide(dir / "b.nc", 2);
    std::ofstream(dir / "joined.ncml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<netcdf xmlns=\"http://www.unidata.ucar.edu/namespaces/netcdf/ncml-2.2\">\n"
           "  <aggregation dimName=\"time\" type=\"joinExisting\">\n"
           "    <netcdf location=\"a.nc\"/>\n    <netcdf location=\"b.nc\"/>\n"
           "  </aggregation>\n</netcdf>\n";
    struct Case {
        const char* ce;
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"", "count", "Int64"},       {"", "count.time", "Int64"}, {"", "count.x", "UInt64"},
        {"", "time", "Int64"},        {"", "x", "UInt64"},         {"", "id", "UInt64"},
        {"count.count", "count", "Int64"}, {"count.time", "count.time", "Int64"}, {"id[0]", "id", "UInt64"},
    };
    for (const char* file : {"a.nc", "joined.ncml"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(file) + "?" + c.ce + " " + c.path);
            EXPECT_EQ(c.type, OriginalType(open_data_file(dir / file, file), c.ce, c.path));
        }
    }
}
