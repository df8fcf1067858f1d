// CSV columns of ISO 8601 dates and times: served as CF time coordinates
// (Float64 seconds since 1970 in UTC), selected by number, and written to a
// netCDF point file as a time variable.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <fstream>
#include <iomanip>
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

// Binary mode writes the text byte for byte, line endings included.
void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The rows a data request answers, printed.
std::string Rows(Dataset ds, const std::string& ce) {
    // Answers a data request into memory, rethrows the Error the request filled on failure, reads
    // the response back and prints each variable's values into one string.
    std::stringstream body;
    Error failure;
    if (!answer(std::move(ds), RequestKind::data, ce, body, &failure)) throw failure;
    DataResponse r = read_data(body);
    return CaptureFile([&](FILE* f) {
        for (DDS::Vars_iter i = r.dds->var_begin(); i != r.dds->var_end(); ++i) (*i)->print_val(f, "", false);
    });
}

// Four rows: a UTC time, a time with a +01:00 offset, a date alone and an empty time.
const char kObs[] =
    "time,station,temp\n"
    "2023-01-01T00:00:00Z,A,5.5\n"
    "2023-01-02T01:00:00+01:00,B,7\n"
    "2023-01-03,C,8\n"
    ",D,9\n";

}  // namespace

TEST(CsvTimes, ColumnsOfDatesAreTimesElseText) {
    struct Case {
        const char* fields;  // the column's rows
        const char* type;
        double first;  // the first row's value when a time
    };
    const double noon = 1672920000;  // 2023-01-05T12:00:00Z
    // Float64 only when every non-empty row reads as a date or time: a date alone is midnight, no
    // zone means UTC, an offset is taken off (07:00-0500 is 12:00Z), and a blank row is allowed;
    // 30 February, hour 24, a one-digit offset, a bare number or a word gives String, and 20230105
    // is read as an integer.
    const Case cases[] = {
        {"2023-01-05T12:00:00Z", "Float64", noon},
        {"2023-01-05T12:00:00", "Float64", noon},
        {"2023-01-05 12:00", "Float64", noon},
        {"2023-01-05T14:00:00+02:00", "Float64", noon},
        {"2023-01-05T07:00-0500", "Float64", noon},
        {"2023-01-05T12:00:00.5Z", "Float64", noon + 0.5},
        {"2023-01-05", "Float64", noon - 43200},
        {"1969-12-31T23:59:59Z", "Float64", -1},
        {"2024-02-29\n2023-01-05T12:00Z", "Float64", 1709164800},
        {"2023-01-05\n\n2023-01-06 00:00Z", "Float64", noon - 43200},
        {"2023-01-05\n2023-02-30", "String", 0},
        {"2023-01-05\n2023-01-05T24:00", "String", 0},
        {"2023-01-05\n2023-01-05T12:00+2", "String", 0},
        {"2023-01-05\n5", "String", 0},
        {"2023-01-05\nyesterday", "String", 0},
        {"20230105", "Int32", 0},
    };
    TempDir dir;
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        // A file of its own for each case: a schema is kept by path, size and time.
        const std::string file = dir / (std::to_string(++k) + ".csv");
        std::string text = std::string("x,when\n");
        std::istringstream rows(c.fields);
        // Each field goes under the header x,when as "1,<field>", so a blank line gives an empty
        // time.
        for (std::string row; std::getline(rows, row);) text += "1," + row + "\n";
        Write(file, text);
        Dataset ds = open_csv(file, "t.csv");
        // The variable is named from the name given to open_csv without its extension, then the
        // column.
        BaseType* when = ds.dds->var("t.when");
        ASSERT_TRUE(when);
        EXPECT_EQ(c.type, when->type_name());
        if (std::string(c.type) != "Float64") continue;
        // Rows consumes the Dataset it is given, so a fresh one is opened.
        const std::string got = Rows(open_csv(file, "t.csv"), "t.when");
        std::ostringstream want;
        // The output must start with the first row's value printed to 15 significant digits.
        want << std::setprecision(15) << "{ { " << c.first << " }";
        EXPECT_EQ(0u, got.find(want.str())) << got;
    }
}

TEST(CsvTimes, DeclaredAsCfTimeAndSelectedByNumber) {
    TempDir dir;
    Write(dir / "obs.csv", kObs);
    Dataset ds = open_csv(dir / "obs.csv", "obs.csv");
    EXPECT_EQ(
        "Dataset {\n"
        "    Sequence {\n"
        "        Float64 time;\n"
        "        String station;\n"
        "        Float64 temp;\n"
        "    } obs;\n"
        "} obs.csv;\n",
        CaptureFile([&](FILE* f) { ds.dds->print(f); }));
    EXPECT_EQ(
        "Float64 _FillValue NaN;\n"
        "String units \"seconds since 1970-01-01T00:00:00Z\";\n"
        "String standard_name \"time\";\n"
        "String calendar \"standard\";\n",
        CaptureFile([&](FILE* f) { ds.dds->var("obs.time")->get_attr_table().print(f, ""); }));

    // The offset is taken off: B's time is midnight in UTC.
    EXPECT_EQ("{ { 1672531200, \"A\" }, { 1672617600, \"B\" }, { 1672704000, \"C\" }, { nan, \"D\" } }",
              Rows(open_csv(dir / "obs.csv", "obs.csv"), "obs.time,obs.station"));
    // B and C are at or after 1672617600; D's missing time is not selected.
    EXPECT_EQ("{ { \"B\" }, { \"C\" } }",
              Rows(open_csv(dir / "obs.csv", "obs.csv"), "obs.station&obs.time>=1672617600"));
}

TEST(CsvTimes, PointFilesCarryTheTimeVariable) {
    TempDir dir;
    Write(dir / "obs.csv", kObs);
    // temp<9 drops D, leaving three rows in the file.
    Answer answer(open_csv(dir / "obs.csv", "obs.csv"), RequestKind::nc, "obs.time,obs.temp&obs.temp<9");
    FileOptions options;
    TemporaryPath path(".nc");
    NetcdfFormat().write(answer, options, path.path());
    int nc = -1, varid = -1;
    ASSERT_EQ(NC_NOERR, nc_open(path.path().c_str(), NC_NOWRITE, &nc));
    ASSERT_EQ(NC_NOERR, nc_inq_varid(nc, "time", &varid));
    nc_type type = NC_NAT;
    EXPECT_EQ(NC_NOERR, nc_inq_vartype(nc, varid, &type));
    EXPECT_EQ(NC_DOUBLE, type);
    for (const auto& att : {std::make_pair("units", "seconds since 1970-01-01T00:00:00Z"),
                            std::make_pair("standard_name", "time"), std::make_pair("calendar", "standard")}) {
        size_t len = 0;
        ASSERT_EQ(NC_NOERR, nc_inq_attlen(nc, varid, att.first, &len)) << att.first;
        // Sized to the attribute's length, since nc_get_att_text writes no terminating NUL.
        std::string text(len, '\0');
        EXPECT_EQ(NC_NOERR, nc_get_att_text(nc, varid, att.first, &text[0]));
        EXPECT_EQ(att.second, text);
    }
    std::vector<double> times(3);
    EXPECT_EQ(NC_NOERR, nc_get_var_double(nc, varid, times.data()));
    EXPECT_EQ((std::vector<double>{1672531200, 1672617600, 1672704000}), times);
    int temp = -1;
    ASSERT_EQ(NC_NOERR, nc_inq_varid(nc, "temp", &temp));
    size_t len = 0;
    // temp names time as its coordinate.
    ASSERT_EQ(NC_NOERR, nc_inq_attlen(nc, temp, "coordinates", &len));
    std::string coordinates(len, '\0');
    EXPECT_EQ(NC_NOERR, nc_get_att_text(nc, temp, "coordinates", &coordinates[0]));
    EXPECT_EQ("time", coordinates);
    nc_close(nc);
}
