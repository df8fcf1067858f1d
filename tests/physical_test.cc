// The .csv and .json give what stored numbers mean: packed values unpacked,
// fill values and values outside the valid range missing, CF times as ISO
// text, each column's units; values=stored gives the numbers as stored.
// The .nc keeps them stored, named after its subset and with the request
// in its history.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <fstream>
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
using zezavu_test::TempDir;

namespace {

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

#define NC(call) ASSERT_EQ(NC_NOERR, (call)) << nc_strerror(call)

void text_att(int nc, int var, const char* name, const std::string& text) {
    NC(nc_put_att_text(nc, var, name, text.size(), text.c_str()));
}

// sst[time][lat][lon], Int16 packed by Float64 attributes, with a fill
// value and a valid range, on a noleap time axis; wind[day], Int16 packed
// by Float32 attributes, on a standard time axis; a history to keep.
void MakePacked(const std::string& path) {
    int nc, time, lat, lon, day;
    NC(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4 | NC_CLASSIC_MODEL, &nc));
    NC(nc_def_dim(nc, "time", 3, &time));
    NC(nc_def_dim(nc, "lat", 3, &lat));
    NC(nc_def_dim(nc, "lon", 3, &lon));
    NC(nc_def_dim(nc, "day", 2, &day));
    int vtime, vlat, vlon, vsst, vday, vwind;
    NC(nc_def_var(nc, "time", NC_DOUBLE, 1, &time, &vtime));
    NC(nc_def_var(nc, "lat", NC_FLOAT, 1, &lat, &vlat));
    NC(nc_def_var(nc, "lon", NC_FLOAT, 1, &lon, &vlon));
    const int dims[] = {time, lat, lon};
    NC(nc_def_var(nc, "sst", NC_SHORT, 3, dims, &vsst));
    NC(nc_def_var(nc, "day", NC_DOUBLE, 1, &day, &vday));
    NC(nc_def_var(nc, "wind", NC_SHORT, 1, &day, &vwind));
    text_att(nc, vtime, "units", "days since 2000-01-01");
    text_att(nc, vtime, "calendar", "noleap");
    text_att(nc, vlat, "units", "degrees_north");
    text_att(nc, vsst, "units", "degC");
    const double scale = 0.01, offset = 20;
    NC(nc_put_att_double(nc, vsst, "scale_factor", NC_DOUBLE, 1, &scale));
    NC(nc_put_att_double(nc, vsst, "add_offset", NC_DOUBLE, 1, &offset));
    const short fill = -32768, range[] = {-3000, 3000};
    NC(nc_put_att_short(nc, vsst, "_FillValue", NC_SHORT, 1, &fill));
    NC(nc_put_att_short(nc, vsst, "valid_range", NC_SHORT, 2, range));
    text_att(nc, vday, "units", "hours since 2023-01-01 00:00:00");
    text_att(nc, vday, "calendar", "standard");
    text_att(nc, vwind, "units", "m s-1");
    const float wscale = 0.1f, woffset = 0;
    NC(nc_put_att_float(nc, vwind, "scale_factor", NC_FLOAT, 1, &wscale));
    NC(nc_put_att_float(nc, vwind, "add_offset", NC_FLOAT, 1, &woffset));
    const short wfill = -1;
    NC(nc_put_att_short(nc, vwind, "_FillValue", NC_SHORT, 1, &wfill));
    text_att(nc, NC_GLOBAL, "history", "2020-05-01 made by hand");
    NC(nc_enddef(nc));
    const double times[] = {0, 59.5, 365}, days[] = {12, 36.5};
    const float lats[] = {-10, 0, 10}, lons[] = {100, 110, 120};
    NC(nc_put_var_double(nc, vtime, times));
    NC(nc_put_var_float(nc, vlat, lats));
    NC(nc_put_var_float(nc, vlon, lons));
    NC(nc_put_var_double(nc, vday, days));
    std::vector<short> sst(27);
    for (size_t i = 0; i < sst.size(); ++i) sst[i] = static_cast<short>(i);
    sst[0] = 546;     // 25.46
    sst[1] = fill;    // missing
    sst[3] = 3001;    // above the valid range: missing
    sst[4] = -3000;   // its lower end: -10
    NC(nc_put_var_short(nc, vsst, sst.data()));
    const short wind[] = {3, -1};
    NC(nc_put_var_short(nc, vwind, wind));
    NC(nc_close(nc));
}

class PhysicalValuesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir("zezavu-physical");
        MakePacked(*s_dir / "packed.nc");
        WriteFile(*s_dir / "buoys.csv", "station,temp,hour\nA,28.5,12\nB,NA,36\n");
        WriteFile(*s_dir / "buoys.csv.das",
                               "Attributes { buoys { temp { String units \"degC\"; }\n"
                               "  hour { String units \"hours since 2023-01-01\"; String calendar \"noleap\"; } } }\n");
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    static Dataset Open(const std::string& file) {
        return open_data_file(*s_dir / file, file.substr(0, file.find('.')));
    }
    static std::string Respond(const std::string& file, RequestKind kind, const std::string& ce) {
        std::stringstream body;
        Error failure;
        if (!answer(Open(file), kind, ce, body, &failure)) return "error: " + failure.get_error_message();
        return body.str();
    }

    static TempDir* s_dir;
};

TempDir* PhysicalValuesTest::s_dir = nullptr;

TEST_F(PhysicalValuesTest, CsvWritesPhysicalValuesAndUnits) {
    struct Case {
        const char* file;
        const char* ce;
        const char* csv;
    };
    const Case kCases[] = {
        // Unpacked with Float64 attributes; the fill value and 3001, above
        // the valid range, empty; -3000, the range's lower end, kept.
        {"packed.nc", "sst[0][0:2][0:2]",
         "time,lat,lon,sst\r\nUTC,degrees_north,,degC\r\n"
         "2000-01-01T00:00:00Z,-10,100,25.46\r\n2000-01-01T00:00:00Z,-10,110,\r\n"
         "2000-01-01T00:00:00Z,-10,120,20.02\r\n2000-01-01T00:00:00Z,0,100,\r\n"
         "2000-01-01T00:00:00Z,0,110,-10\r\n2000-01-01T00:00:00Z,0,120,20.05\r\n"
         "2000-01-01T00:00:00Z,10,100,20.06\r\n2000-01-01T00:00:00Z,10,110,20.07\r\n"
         "2000-01-01T00:00:00Z,10,120,20.08\r\n"},
        // noleap: day 59.5 is 1 March at noon, and day 365 the next year.
        {"packed.nc", "sst[1:2][2][2]",
         "time,lat,lon,sst\r\nUTC,degrees_north,,degC\r\n"
         "2000-03-01T12:00:00Z,10,120,20.17\r\n2001-01-01T00:00:00Z,10,120,20.26\r\n"},
        {"packed.nc", "time[1]", "time\r\nUTC\r\n2000-03-01T12:00:00Z\r\n"},
        // Float32 attributes unpack to a Float32; a standard calendar's
        // half hour.
        {"packed.nc", "wind", "day,wind\r\nUTC,m s-1\r\n2023-01-01T12:00:00Z,0.3\r\n2023-01-02T12:30:00Z,\r\n"},
        // A sequence's columns, times among them.
        {"buoys.csv", "buoys.station,buoys.temp,buoys.hour",
         "buoys.station,buoys.temp,buoys.hour\r\n,degC,UTC\r\nA,28.5,2023-01-01T12:00:00Z\r\n"
         "B,,2023-01-02T12:00:00Z\r\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ce);
        EXPECT_EQ(c.csv, Respond(c.file, RequestKind::csv, c.ce));
    }
}

TEST_F(PhysicalValuesTest, JsonWritesPhysicalValuesAndUnits) {
    struct Case {
        const char* file;
        const char* ce;
        std::vector<const char*> parts;  // each in the document, in this order
    };
    const Case kCases[] = {
        {"packed.nc", "sst[0][0:2][0:2]",
         {"\"name\":\"sst\",\"kind\":\"array\",\"type\":\"Int16\"", "\"units\":\"degC\",\"values\":"
          "[[[25.46,null,20.02],[null,-10,20.05],[20.06,20.07,20.08]]]",
          "\"name\":\"time\"", "\"units\":\"UTC\",\"values\":[\"2000-01-01T00:00:00Z\"]",
          "\"name\":\"lon\"", "},\"values\":[100,110,120]"}},
        {"packed.nc", "wind",
         {"\"units\":\"m s-1\",\"values\":[0.3,null]",
          "\"values\":[\"2023-01-01T12:00:00Z\",\"2023-01-02T12:30:00Z\"]"}},
        {"buoys.csv", "buoys.temp,buoys.hour",
         {"\"name\":\"temp\"", "\"units\":\"degC\"", "\"rows\":[{\"temp\":28.5,\"hour\":\"2023-01-01T12:00:00Z\"},"
          "{\"temp\":null,\"hour\":\"2023-01-02T12:00:00Z\"}]"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ce);
        const std::string json = Respond(c.file, RequestKind::json, c.ce);
        size_t at = 0;
        for (const char* part : c.parts) {
            const size_t found = json.find(part, at);
            EXPECT_NE(std::string::npos, found) << part << "\nin " << json;
            if (found != std::string::npos) at = found;
        }
    }
}

// values=stored gives the numbers as the file holds them, with neither a
// line of units nor a "units" field; the fill value is still missing, the
// valid range no longer.
TEST_F(PhysicalValuesTest, StoredValuesAreTheNumbersAsStored) {
    EXPECT_EQ("time,lat,lon,sst\r\n0,-10,100,546\r\n0,-10,110,\r\n0,0,100,3001\r\n0,0,110,-3000\r\n",
              Respond("packed.nc", RequestKind::csv, "sst[0][0:1][0:1]&values=stored"));
    EXPECT_EQ("day,wind\r\n12,3\r\n36.5,\r\n", Respond("packed.nc", RequestKind::csv, "wind&values=stored"));
    const std::string json = Respond("packed.nc", RequestKind::json, "sst[0][0:1][0:1]&values=stored");
    EXPECT_NE(std::string::npos, json.find("\"values\":[[[546,null],[3001,-3000]]]")) << json;
    EXPECT_NE(std::string::npos, json.find("\"values\":[0]")) << json;
    EXPECT_EQ(std::string::npos, json.find("\"units\":\"")) << json;
    // The clause alone, or physical said outright.
    EXPECT_EQ(Respond("packed.nc", RequestKind::csv, ""), Respond("packed.nc", RequestKind::csv, "values=physical"));
    EXPECT_EQ(0u, Respond("packed.nc", RequestKind::csv, "values=stored").find("time\r\n0\r\n59.5\r\n365\r\n"));
    EXPECT_EQ("error: Unknown values 'raw': give values=physical (the default) or values=stored.",
              Respond("packed.nc", RequestKind::csv, "wind&values=raw"));
    // Names the expression alone.
    Answer a(Open("packed.nc"), RequestKind::csv, "wind&values=stored");
    EXPECT_EQ("wind", a.expression());
    EXPECT_TRUE(a.stored_values());
}

// A subset's file is named as the other outputs name theirs and keeps the
// stored numbers with their attributes; its history says when, by what
// and for which request it was written, over the source's own.
TEST_F(PhysicalValuesTest, NetcdfSubsetIsNamedAndSaysWhereItCameFrom) {
    Answer whole(Open("packed.nc"), RequestKind::nc, "");
    EXPECT_EQ("packed.nc", whole.file_name());
    Answer subset(Open("packed.nc"), RequestKind::nc, "sst[0][0:1][0:1]");
    const std::string name = subset.file_name();
    EXPECT_EQ(0u, name.find("packed_sst_")) << name;
    EXPECT_EQ(".nc", name.substr(name.size() - 3)) << name;
    EXPECT_NE(name, Answer(Open("packed.nc"), RequestKind::nc, "sst[1][0:1][0:1]").file_name());

    FileOptions options;
    options.request = "packed.nc?sst[0][0:1][0:1]";
    const std::string path = *s_dir / "subset.nc";
    NetcdfFormat().write(subset, options, path);
    int nc, var;
    NC(nc_open(path.c_str(), NC_NOWRITE, &nc));
    size_t n = 0;
    NC(nc_inq_attlen(nc, NC_GLOBAL, "history", &n));
    std::string history(n, '\0');
    NC(nc_get_att_text(nc, NC_GLOBAL, "history", &history[0]));
    short values[4] = {0, 0, 0, 0};
    NC(nc_inq_varid(nc, "sst", &var));
    NC(nc_get_var_short(nc, var, values));
    double scale = 0;
    NC(nc_get_att_double(nc, var, "scale_factor", &scale));
    NC(nc_close(nc));
    ASSERT_GT(history.size(), 21u);
    EXPECT_EQ('T', history[10]);
    EXPECT_EQ("Z zezavu " + server_version().substr(7) + ": packed.nc?sst[0][0:1][0:1]\n2020-05-01 made by hand",
              history.substr(19)) << history;
    EXPECT_EQ(546, values[0]);
    EXPECT_EQ(-3000, values[3]);
    EXPECT_EQ(0.01, scale);
}

}  // namespace
