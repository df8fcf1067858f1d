// Virtual datasets written in NcML: aggregations of files made here compared
// response for response with one file holding the same values, edits of
// names and attributes, folder defaults, and every refused element and
// broken member with its message.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DataFiles.h"
#include "HttpServer.h"
#include "Ncml.h"
#include "Serve.h"
#include "test_util.h"

using namespace zezavu;
using namespace zezavu_server;

namespace {

namespace fs = std::filesystem;

using zezavu_test::TempDir;

// Creates the parent folders first, so a path into a folder not made yet, such as
// "sub/_folder.ncml", can still be written. Binary mode writes the bytes as given, so the NUL
// bytes, byte-order marks and non-ASCII cases in the error table reach the file unchanged.
void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Moves a file's modification time on, so that a rewrite within the same
// clock tick still counts as a change.
void Touch(const std::string& path, int seconds) {
    // Sets both the access time and the modification time to the same whole second, `seconds`
    // after now, with nanoseconds zeroed; flags 0 follows a link, and the result of utimensat is
    // not checked.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) + seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// ASSERT_EQ returns from the enclosing function when it fails, so NC can only be used in functions
// and lambdas that return void, as MakeSteps, MakeTimes and the make lambdas do.
#define NC(call) ASSERT_EQ(NC_NOERR, (call)) << nc_strerror(call)

// Written as sst's _FillValue (only when sst is float) and stored in place of the value at step 5,
// lat index 1, lon index 2, so one cell of the series is a fill.
const float kFill = -999.0f;
const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<netcdf xmlns=\"http://www.unidata.ucar.edu/namespaces/netcdf/ncml-2.2\">\n";

// The time steps first .. first + n - 1 of one series, as a netCDF-4 file:
// sst[time][lat][lon] with coordinates (a grid), ubyte and string variables
// along time, and mask[lat][lon] without time. time_offset shifts the time
// values (a file rewritten with other times).
void MakeSteps(const std::string& path, size_t first, size_t n, double time_offset = 0, nc_type sst_type = NC_FLOAT,
               size_t nlat = 4, int format = NC_NETCDF4) {
    // Only netCDF-4 files get the ubyte flag and string label variables, since the classic model
    // has neither type; classic members therefore lack those two variables.
    const bool four = format == NC_NETCDF4;
    fs::create_directories(fs::path(path).parent_path());
    int nc, time, lat, lon;
    // NC_CLOBBER replaces an existing file, which is how the tests rewrite a member with other
    // times, another step count or another latitude count.
    NC(nc_create(path.c_str(), NC_CLOBBER | format, &nc));
    // The unlimited time dimension grows as each step is written below with a start/count slab, so
    // n needs no fixed length here.
    NC(nc_def_dim(nc, "time", NC_UNLIMITED, &time));
    NC(nc_def_dim(nc, "lat", nlat, &lat));
    NC(nc_def_dim(nc, "lon", 5, &lon));
    int vtime, vlat, vlon, vsst, vmask, vflag, vlabel;
    NC(nc_def_var(nc, "time", NC_DOUBLE, 1, &time, &vtime));
    NC(nc_def_var(nc, "lat", NC_FLOAT, 1, &lat, &vlat));
    NC(nc_def_var(nc, "lon", NC_FLOAT, 1, &lon, &vlon));
    const int dims[] = {time, lat, lon};
    // sst is time x lat x lon, and each of its dimensions has a same-named one-dimensional
    // variable; the edits test expects sst declared as a Grid with those maps.
    NC(nc_def_var(nc, "sst", sst_type, 3, dims, &vsst));
    // dims + 1 is {lat, lon}: mask has no time dimension, so a join along time leaves it as it is
    // in the first member.
    NC(nc_def_var(nc, "mask", NC_SHORT, 2, dims + 1, &vmask));
    if (four) {
        NC(nc_def_var(nc, "flag", NC_UBYTE, 1, &time, &vflag));
        NC(nc_def_var(nc, "label", NC_STRING, 1, &time, &vlabel));
    }
    // Text attribute lengths are counted by hand without a terminating NUL: 11 is the length of
    // "Monthly SST", 21 of the time units.
    NC(nc_put_att_text(nc, NC_GLOBAL, "title", 11, "Monthly SST"));
    NC(nc_put_att_text(nc, NC_GLOBAL, "Conventions", 6, "CF-1.8"));
    NC(nc_put_att_text(nc, vtime, "units", 21, "days since 2000-01-01"));
    NC(nc_put_att_text(nc, vlat, "units", 13, "degrees_north"));
    NC(nc_put_att_text(nc, vlon, "units", 12, "degrees_east"));
    NC(nc_put_att_text(nc, vsst, "units", 4, "degC"));
    // The fill is only set for a float sst, since _FillValue must have the variable's type; the
    // double sst of double.nc has none.
    if (sst_type == NC_FLOAT) { NC(nc_put_att_float(nc, vsst, "_FillValue", NC_FLOAT, 1, &kFill)); }
    NC(nc_enddef(nc));
    for (size_t i = 0; i < nlat; ++i) {
        // Latitudes start at -45 and step by 30: with nlat 4 they are -45, -15, 15, 45, and with
        // nlat 3 the last is dropped.
        const float y = -45.0f + 30 * i;
        NC(nc_put_var1_float(nc, vlat, &i, &y));
    }
    const float lons[] = {0, 72, 144, 216, 288};
    NC(nc_put_var_float(nc, vlon, lons));
    std::vector<short> mask(nlat * 5);
    // Values count up by 3 from -7: for i = 0, 1, 2, 3 they are -7, -4, -1, 2, the same in every
    // file so the first member's mask equals all.nc's.
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<short>(i * 3 - 7);
    NC(nc_put_var_short(nc, vmask, mask.data()));
    for (size_t k = 0; k < n; ++k) {
        // g is the step's number in the whole series, while k is its index within this file; a
        // month file holds steps first .. first + n - 1.
        const size_t g = first + k;
        // Time is 10 g + 0.5 + offset: step 4 gives 40.5, step 5 gives 50.5, and a first month
        // rewritten with offset 1000 gives 1000.5, the values the tests look for.
        const double t = 10.0 * g + 0.5 + time_offset;
        NC(nc_put_var1_double(nc, vtime, &k, &t));
        if (four) {
            // The flag is g * 7 kept in a byte: step 23 gives 161, so every step of the 27 used
            // stays below 256.
            const unsigned char flag = static_cast<unsigned char>(g * 7);
            NC(nc_put_var1_uchar(nc, vflag, &k, &flag));
            const std::string text = "step " + std::to_string(g);
            // nc_put_var1_string takes a pointer to a char pointer; text must stay alive until the
            // call returns, which it does as a local of this iteration.
            const char* label = text.c_str();
            NC(nc_put_var1_string(nc, vlabel, &k, &label));
        }
        std::vector<float> field(nlat * 5);
        // Each value is 1000 g + 10 lat index + lon index + 0.25: step 6, lat 1, lon 2 gives
        // 6012.25, and step 1, lat 2, lon 0..3 gives 1020.25 .. 1023.25. Only step 5 at lat 1, lon
        // 2 holds kFill instead.
        for (size_t i = 0; i < nlat; ++i)
            for (size_t j = 0; j < 5; ++j)
                field[i * 5 + j] = g == 5 && i == 1 && j == 2 ? kFill : 1000.0f * g + 10 * i + j + 0.25f;
        // One step at a time: a slab starting at step k holding one step of the whole nlat x 5
        // grid.
        const size_t start[] = {k, 0, 0}, count[] = {1, nlat, 5};
        NC(nc_put_vara_float(nc, vsst, start, count, field.data()));
    }
    NC(nc_close(nc));
}

// Month m (0..11) holds 1 + m % 3 steps: 24 in all.
size_t MonthStart(size_t m) {
    size_t s = 0;
    for (size_t i = 0; i < m; ++i) s += 1 + i % 3;
    return s;
}
// Months are numbered from 1 with two digits: month 0 is "months/m01.nc", month 11
// "months/m12.nc", so all names have the same length and sort alphabetically in month order.
std::string MonthFile(size_t m) {
    char name[32];
    snprintf(name, sizeof name, "months/m%02zu.nc", m + 1);
    return name;
}
// Each month is written with its own first step, so the files in month order hold steps 0 .. 23
// exactly as all.nc does.
void MakeMonths(const TempDir& dir, int format = NC_NETCDF4) {
    for (size_t m = 0; m < 12; ++m)
        MakeSteps(dir / MonthFile(m), MonthStart(m), 1 + m % 3, 0, NC_FLOAT, 4, format);
}

std::string JoinListed(size_t months = 12) {
    std::string text = std::string(kHead) + "  <aggregation dimName=\"time\" type=\"joinExisting\">\n";
    for (size_t m = 0; m < months; ++m) text += "    <netcdf location=\"" + MonthFile(m) + "\"/>\n";
    return text + "  </aggregation>\n</netcdf>\n";
}

// The body that follows kHead: one scan of "months/" for .nc files, so files added there can join
// without the .ncml file changing.
const char kJoinScanned[] =
    "  <aggregation dimName=\"time\" type=\"joinExisting\">\n"
    "    <scan location=\"months/\" suffix=\".nc\"/>\n"
    "  </aggregation>\n</netcdf>\n";

// The response of kind to ce, or "error: " and the message.
std::string Respond(Dataset ds, RequestKind kind, const std::string& ce) {
    // answer() writes the response into body; when it returns false the body is dropped and the
    // text carries only the failure message, so a test can compare two answers whether they
    // succeed or fail.
    std::stringstream body;
    Error failure;
    if (!answer(std::move(ds), kind, ce, body, &failure)) return "error: " + failure.get_error_message();
    return body.str();
}

// The declarations and values of the projection ce, serialized onto a
// file marshaller.
std::string CaptureFileOf(Dataset& ds, const std::string& ce) {
    // Parsing the constraint marks the projected variables to be sent; the constrained
    // declarations are printed, then "Data:", then each marked variable is serialized in
    // declaration order onto the same FILE.
    return zezavu_test::CaptureFile([&](FILE* f) {
        DDS& dds = *ds.dds;
        ConstraintEvaluator eval;
        eval.parse_constraint(ce, dds);
        dds.print_constrained(f);
        fputs("Data:\n", f);
        XDRFileMarshaller m(f);
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
            if ((*i)->send_p()) (*i)->serialize(dds.get_dataset_name(), eval, dds, m, false);
    });
}

// Opens dir/file under the dataset name "x", the same name the reference files are opened with so
// responses can match byte for byte, with dir as the only served folder, the limit that locations
// and links are checked against.
Dataset Ncml(const TempDir& dir, const std::string& file, const std::string& name = "x") {
    return open_ncml(dir / file, name, {dir.path()});
}

// Every request that a client may make of the series, across file
// boundaries, with strides, through functions, and on the variables that
// are not joined.
const char* const kSeriesRequests[] = {
    "",
    "sst",
    "sst[0:23][0][0]",
    "sst[1:4][1:2][0:4]",
    "sst[2:5:23][0:2:3][1:3:4]",
    "sst[5][1][2]",
    "sst[23][3][4]",
    "sst[3:3:3][0][0]",
    "sst.time,sst.lat",
    "sst.sst[4:6][0][0]",
    "time[3:7]",
    "flag[0:7:23]",
    "label[2:2:9]",
    "mask",
    "geogrid(sst,45,72,-15,216)",
    "geogrid(sst,15,-72,-15,72,\"time>40\",\"time<200\")",
    "grid(sst,\"time>=100\",\"time<=170\")",
    "sst[0:30][0][0]",
};

// One folder is built for the whole suite: twelve month files, all.nc with the same 24 steps, and
// the listed and scanned .ncml files that join them.
class NcmlSeries : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // A raw pointer, because the folder must live from SetUpTestSuite until TearDownTestSuite
        // across every test of the suite.
        dir = new TempDir;
        MakeMonths(*dir);
        MakeSteps(*dir / "all.nc", 0, 24);
        Write(*dir / "listed.ncml", JoinListed());
        Write(*dir / "scanned.ncml", std::string(kHead) + kJoinScanned);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static TempDir* dir;
};
TempDir* NcmlSeries::dir = nullptr;

// Twelve monthly files joined along time answer every request exactly as
// one file holding the 24 steps: declarations, attributes, data and CSV,
// byte for byte.
TEST_F(NcmlSeries, JoinExistingEqualsTheConcatenatedFile) {
    // Declarations, attributes, XML declarations, binary data and CSV: each response kind is
    // compared for each request and both .ncml files.
    const RequestKind kinds[] = {RequestKind::dds, RequestKind::das, RequestKind::ddx, RequestKind::data, RequestKind::csv};
    for (const char* file : {"listed.ncml", "scanned.ncml"}) {
        for (const char* ce : kSeriesRequests) {
            for (RequestKind kind : kinds) {
                SCOPED_TRACE(std::string(file) + " " + suffix_of(kind) + " " + ce);
                // The reference is opened anew for each comparison, because Respond takes the
                // dataset by value and hands it on.
                const std::string want = Respond(open_netcdf(*dir / "all.nc", "x"), kind, ce);
                EXPECT_EQ(want, Respond(Ncml(*dir, file), kind, ce));
            }
        }
    }
    // The check is worth something: the file's answers hold the values.
    const std::string series = Respond(open_netcdf(*dir / "all.nc", "x"), RequestKind::csv, "sst[4:6][1][2]&values=stored");
    EXPECT_NE(std::string::npos, series.find("50.5,-15,144,\r\n")) << series;  // the fill value: an empty field
    EXPECT_NE(std::string::npos, series.find("6012.25")) << series;
}

// With fewer handles kept open than files, reading the whole series still
// reopens what it needs; and read() (the path functions take) matches
// serialize().
TEST_F(NcmlSeries, FewOpenHandlesStillReadEverything) {
    // With two handles and twelve members, sst[0:23] has to read all twelve files in one response;
    // the count is set back to 512 afterwards, which EXPECT failures do not prevent.
    set_ncml_open_files(2);
    for (const char* ce : {"sst[0:23][2][3]", "sst[1:5:23][0:3][4]", "label"}) {
        SCOPED_TRACE(ce);
        EXPECT_EQ(Respond(open_netcdf(*dir / "all.nc", "x"), RequestKind::data, ce),
                  Respond(Ncml(*dir, "listed.ncml"), RequestKind::data, ce));
    }
    set_ncml_open_files(512);
}

// Values serialized straight onto a file marshaller (which takes opaque
// values of any length, unlike the stream one the serving library uses)
// and from several threads at once come out as the concatenated file's.
std::string FileMarshalled(Dataset ds, const std::string& ce) {
    // Takes the dataset by value so it stays alive for the whole capture; CaptureFileOf itself
    // only borrows it.
    return CaptureFileOf(ds, ce);
}

TEST_F(NcmlSeries, FileMarshallerAndThreadsAtOnce) {
    // The whole sst, strides crossing file boundaries, and a single cell along all 24 steps
    // together with time.
    for (const char* ce : {"sst", "sst[2:5:23][0:2:3][1:3:4]", "sst[0:23][1][1],time"}) {
        SCOPED_TRACE(ce);
        EXPECT_EQ(FileMarshalled(open_netcdf(*dir / "all.nc", "x"), ce), FileMarshalled(Ncml(*dir, "listed.ncml"), ce));
    }
    // The reference answer is computed before any thread starts, so the threads only read it
    // afterwards.
    const std::string ce = "sst[1:3:22][0:3][2:4],label[5:9]";
    const std::string want = Respond(open_netcdf(*dir / "all.nc", "x"), RequestKind::data, ce);
    std::vector<std::thread> threads;
    std::vector<std::string> got(4);
    // Four threads, five requests each, even threads on scanned.ncml and odd ones on listed.ncml;
    // each writes only its own slot of got, which is sized before the threads start, and so the
    // last answer of each is compared.
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) got[t] = Respond(Ncml(*dir, t % 2 ? "listed.ncml" : "scanned.ncml"), RequestKind::data, ce);
        });
    for (std::thread& t : threads) t.join();
    for (const std::string& g : got) EXPECT_EQ(want, g);
}

// Files added to a scanned folder join at the next catalogue request
// (which asks every aggregation to look again); a member rewritten with
// other times is read again (its kept coordinates are not served); a
// member removed is an error naming it. Classic members, whose
// aggregations are kept between requests, and netCDF-4 ones.
TEST(NcmlScan, SeesFilesAddedChangedAndRemoved) {
    // Both member formats: classic (whose aggregations are kept between requests, as the comment
    // above says) and netCDF-4.
    for (int format : {NC_CLASSIC_MODEL, NC_NETCDF4}) {
        SCOPED_TRACE(format);
        TempDir dir;
        MakeMonths(dir, format);
        Write(dir / "scanned.ncml", std::string(kHead) + kJoinScanned);
        EXPECT_NE(std::string::npos, Respond(Ncml(dir, "scanned.ncml"), RequestKind::dds, "").find("time = 24]"));
        // m13 adds steps 24 and 25, and all.nc is rewritten with 26 steps to be the reference
        // after the recheck.
        MakeSteps(dir / "months/m13.nc", 24, 2, 0, NC_FLOAT, 4, format);
        MakeSteps(dir / "all.nc", 0, 26, 0, NC_FLOAT, 4, format);
        recheck_ncml();
        // Steps 20 to 25 cross three members: step 20 is the last of month 10 (which starts at
        // 19), steps 21 to 23 are month 11, and 24 and 25 are the new m13.
        EXPECT_EQ(Respond(open_netcdf(dir / "all.nc", "x"), RequestKind::data, "time,sst[20:25][1][1]"),
                  Respond(Ncml(dir, "scanned.ncml"), RequestKind::data, "time,sst[20:25][1][1]"));

        const std::string before = Respond(Ncml(dir, "scanned.ncml"), RequestKind::csv, "time[0:2]&values=stored");
        // The first month is rewritten with time offset 1000, so its step 0 becomes 1000.5; Touch
        // moves its modification time on so the change is seen even if it falls in the same
        // second.
        MakeSteps(dir / MonthFile(0), 0, 1, 1000, NC_FLOAT, 4, format);
        Touch(dir / MonthFile(0), 10);
        recheck_ncml();
        const std::string after = Respond(Ncml(dir, "scanned.ncml"), RequestKind::csv, "time[0:2]&values=stored");
        EXPECT_NE(before, after);
        EXPECT_NE(std::string::npos, after.find("1000.5")) << after;

        // The catalogue request of a folder source asks for the recheck.
        FolderSource folder({dir.path()}, [](const std::string&) {});
        folder.names();
        // m14 adds step 26 between two names() calls, so after the second one the series has 27
        // steps.
        MakeSteps(dir / "months/m14.nc", 26, 1, 0, NC_FLOAT, 4, format);
        folder.names();
        EXPECT_NE(std::string::npos, Respond(folder.open("scanned.ncml"), RequestKind::dds, "").find("time = 27]"));

        // A member cut short before the recheck: an error asking to try
        // again, never values out of place; after it, the new length.
        if (format == NC_CLASSIC_MODEL) {
            // The third month held 3 steps and now holds 1, so the series drops from 27 to 25;
            // read before any recheck, the kept aggregation still expects 27 steps, which
            // sst[0:26] reaches.
            MakeSteps(dir / MonthFile(2), MonthStart(2), 1, 0, NC_FLOAT, 4, format);
            Touch(dir / MonthFile(2), 30);
            EXPECT_NE(std::string::npos, Respond(folder.open("scanned.ncml"), RequestKind::data, "sst[0:26][0][0]")
                                             .find("a member file changed while it was read; ask again"));
            // After this catalogue request the aggregation is built again with the new length.
            folder.names();
            EXPECT_NE(std::string::npos, Respond(folder.open("scanned.ncml"), RequestKind::dds, "").find("time = 25]"));
        }

        fs::remove(dir / MonthFile(1));
        Write(dir / "listed.ncml", JoinListed());
        EXPECT_ERROR(Ncml(dir, "listed.ncml"), cannot_read_file, "listed.ncml: line 5: months/m02.nc: no such file");
    }
}

// A scanned folder's links are members only where they lead within the
// served folders, as a location must: a link to a file outside is left
// out, and a member swapped for such a link once the aggregation was built
// is refused when it is next read.
TEST(NcmlScan, LinksLeadingOutsideAreLeftOut) {
    TempDir dir, outside;
    MakeMonths(dir, NC_CLASSIC_MODEL);
    // The outside file holds five steps and the inside one two, so which one joined shows up as 29
    // or 26 steps.
    MakeSteps(outside / "extra.nc", 24, 5, 0, NC_FLOAT, 4, NC_CLASSIC_MODEL);
    MakeSteps(dir / "inside/extra.nc", 24, 2, 0, NC_FLOAT, 4, NC_CLASSIC_MODEL);
    // m13.nc is a link to a file outside the served folder: the scan leaves it out, so the series
    // stays at 24.
    fs::create_symlink(outside / "extra.nc", dir / "months/m13.nc");
    Write(dir / "scanned.ncml", std::string(kHead) + kJoinScanned);
    EXPECT_NE(std::string::npos, Respond(Ncml(dir, "scanned.ncml"), RequestKind::dds, "").find("time = 24]"));
    // A link within the served folders is a member like any file.
    fs::remove(dir / "months/m13.nc");
    // Now the link leads to inside/extra.nc, within dir; after the recheck its two steps join,
    // giving 26.
    fs::create_symlink(dir / "inside/extra.nc", dir / "months/m13.nc");
    recheck_ncml();
    EXPECT_NE(std::string::npos, Respond(Ncml(dir, "scanned.ncml"), RequestKind::dds, "").find("time = 26]"));

    fs::remove(dir / "months/m13.nc");
    Write(dir / "listed.ncml", JoinListed());
    // Built while every listed member is a plain file, before the last one is swapped.
    Dataset built = Ncml(dir, "listed.ncml");
    // The last month is moved away and its name made a link to the outside file; step 23 lies in
    // that month, so the already built aggregation meets the link on reading.
    fs::rename(dir / MonthFile(11), dir / "inside/m12.nc");
    fs::create_symlink(outside / "extra.nc", dir / MonthFile(11));
    const std::string last = Respond(std::move(built), RequestKind::data, "sst[23][0][0]");
    EXPECT_NE(std::string::npos, last.find("months/m12.nc: a link to outside the served folders")) << last;
    // After the recheck even building the aggregation is refused, because a listed location now
    // leads outside.
    recheck_ncml();
    EXPECT_ERROR(Ncml(dir, "listed.ncml"), cannot_read_file, "outside the served folders");
}

// An aggregation reused between catalogue requests still sees at once a
// change to the files whose variables it holds itself (a wrapped file, the
// first member's variables that are not joined).
TEST(NcmlScan, ReusedAggregationSeesItsOwnFilesChange) {
    TempDir dir;
    MakeSteps(dir / "one.nc", 0, 2, 0, NC_FLOAT, 4, NC_CLASSIC_MODEL);
    MakeMonths(dir, NC_CLASSIC_MODEL);
    // kHead without its ">\n" and with a location added, closing the element at once: the whole
    // file wrapped with no edits.
    Write(dir / "wrap.ncml", std::string(kHead).substr(0, std::string(kHead).size() - 2) + " location=\"one.nc\"/>\n");
    Write(dir / "year.ncml", std::string(kHead) + kJoinScanned);
    // one.nc holds steps 0 and 1, so its times are 0.5 and 10.5; year.ncml's lat comes from the
    // first month and starts at -45.
    EXPECT_NE(std::string::npos, Respond(Ncml(dir, "wrap.ncml"), RequestKind::csv, "time&values=stored").find("10.5"));
    EXPECT_NE(std::string::npos, Respond(Ncml(dir, "year.ncml"), RequestKind::csv, "lat").find("-45"));
    // Rewritten with time offset 7, so the times become 7.5 and 17.5; the wrap must show 17.5
    // without any recheck.
    MakeSteps(dir / "one.nc", 0, 2, 7, NC_FLOAT, 4, NC_CLASSIC_MODEL);
    Touch(dir / "one.nc", 40);
    // The first month gets three latitudes while the others keep four, so the second month no
    // longer matches it and year.ncml is refused naming m02.nc.
    MakeSteps(dir / MonthFile(0), 0, 1, 0, NC_FLOAT, 3, NC_CLASSIC_MODEL);
    Touch(dir / MonthFile(0), 40);
    EXPECT_NE(std::string::npos, Respond(Ncml(dir, "wrap.ncml"), RequestKind::csv, "time&values=stored").find("17.5"));
    // The first month now has three latitudes: the others disagree.
    EXPECT_ERROR(Ncml(dir, "year.ncml"), cannot_read_file, "months/m02.nc: the variable 'sst' is Float32");
}

// joinNew: a new outer dimension, one step per file, compared with one file
// that has it; its coordinate from coordValue numbers (Float64) or from the
// position (Int32); coordValue words give a String coordinate and arrays.
TEST(NcmlJoinNew, EqualsTheFileWithTheNewDimension) {
    TempDir dir;
    // Three runs of a classic file: field[lat][lon] (a grid), level (a
    // scalar), note[lat][n] (an array: n has no coordinate).
    auto make = [&](const std::string& path, int runs, nc_type run_type, const double* run_values, int first) {
        int nc, run = -1, lat, lon, n, vrun = -1, vlat, vlon, vfield, vlevel, vnote;
        NC(nc_create(path.c_str(), NC_CLOBBER, &nc));
        if (runs) { NC(nc_def_dim(nc, "run", static_cast<size_t>(runs), &run)); }
        NC(nc_def_dim(nc, "lat", 3, &lat));
        NC(nc_def_dim(nc, "lon", 4, &lon));
        NC(nc_def_dim(nc, "n", 2, &n));
        if (runs) { NC(nc_def_var(nc, "run", run_type, 1, &run, &vrun)); }
        NC(nc_def_var(nc, "lat", NC_FLOAT, 1, &lat, &vlat));
        NC(nc_def_var(nc, "lon", NC_FLOAT, 1, &lon, &vlon));
        const int fd[] = {run, lat, lon}, nd[] = {run, lat, n};
        NC(nc_def_var(nc, "field", NC_FLOAT, 2 + (runs ? 1 : 0), runs ? fd : fd + 1, &vfield));
        // With no runs, level has zero dimensions and the dimension pointer is not read.
        NC(nc_def_var(nc, "level", NC_DOUBLE, runs ? 1 : 0, &run, &vlevel));
        NC(nc_def_var(nc, "note", NC_SHORT, 2 + (runs ? 1 : 0), runs ? nd : nd + 1, &vnote));
        NC(nc_put_att_text(nc, vlat, "units", 13, "degrees_north"));
        NC(nc_put_att_text(nc, vlon, "units", 12, "degrees_east"));
        NC(nc_put_att_text(nc, vfield, "units", 1, "m"));
        NC(nc_put_att_text(nc, NC_GLOBAL, "title", 4, "Runs"));
        NC(nc_enddef(nc));
        const float lats[] = {-30, 0, 30}, lons[] = {0, 90, 180, 270};
        NC(nc_put_var_float(nc, vlat, lats));
        NC(nc_put_var_float(nc, vlon, lons));
        // A file without runs still holds one run's values, the run `first`.
        const int count = runs ? runs : 1;
        // The run coordinate is either the given doubles or the positions 0, 1, 2, the two forms
        // the joinNew coordinate should take.
        if (runs && run_type == NC_DOUBLE) { NC(nc_put_var_double(nc, vrun, run_values)); }
        if (runs && run_type == NC_INT) {
            const int pos[] = {0, 1, 2};
            NC(nc_put_var_int(nc, vrun, pos));
        }
        std::vector<float> field;
        std::vector<double> level;
        std::vector<short> note;
        // Runs are written from `first` on, so run1.nc holds exactly the values that numbers.nc
        // and positions.nc hold at index 1. Field for run 2 at lat 0, lon 0 is 200.5, and note for
        // run 1 at lat 0, n 1 is 10 + 1 = 11.
        for (int r = first; r < first + count; ++r) {
            for (int i = 0; i < 12; ++i) field.push_back(100.0f * r + i + 0.5f);
            level.push_back(r * 2.5);
            for (int i = 0; i < 6; ++i) note.push_back(static_cast<short>(r * 10 + i));
        }
        NC(nc_put_var_float(nc, vfield, field.data()));
        NC(nc_put_var_double(nc, vlevel, level.data()));
        NC(nc_put_var_short(nc, vnote, note.data()));
        NC(nc_close(nc));
    };
    for (int r = 0; r < 3; ++r) make(dir / ("run" + std::to_string(r) + ".nc"), 0, NC_NAT, nullptr, r);
    // The same numbers as numbers.ncml's coordValue words, so the joined run coordinate equals
    // numbers.nc's Float64 run.
    const double coords[] = {1.5, 2.5, 10};
    make(dir / "numbers.nc", 3, NC_DOUBLE, coords, 0);
    make(dir / "positions.nc", 3, NC_INT, nullptr, 0);
    // A null value leaves out coordValue for that member; the three members are named run0.nc to
    // run2.nc in order.
    auto ncml = [](const char* v0, const char* v1, const char* v2) {
        std::string t = std::string(kHead) + "<aggregation type=\"joinNew\" dimName=\"run\">\n"
                                             "  <variableAgg name=\"field\"/><variableAgg name=\"level\"/>\n"
                                             "  <variableAgg name=\"note\"/>\n";
        const char* values[] = {v0, v1, v2};
        for (int r = 0; r < 3; ++r)
            t += "  <netcdf location=\"run" + std::to_string(r) + ".nc\"" +
                 (values[r] ? std::string(" coordValue=\"") + values[r] + "\"" : "") + "/>\n";
        return t + "</aggregation>\n</netcdf>\n";
    };
    Write(dir / "numbers.ncml", ncml("1.5", "2.5", "10"));
    Write(dir / "positions.ncml", ncml(nullptr, nullptr, nullptr));
    Write(dir / "words.ncml", ncml("a", "b", "c"));
    Write(dir / "mixed.ncml", ncml("1", nullptr, "3"));
    const char* const requests[] = {"", "field[1:2][0:2:2][1:3]", "level", "level[2]", "note[0:2:2][1][0:1]", "run",
                                    "geogrid(field,30,80,-30,190)", "field.run"};
    for (const char* file : {"numbers", "positions"}) {
        for (const char* ce : requests) {
            for (RequestKind kind : {RequestKind::dds, RequestKind::das, RequestKind::data}) {
                SCOPED_TRACE(std::string(file) + " " + suffix_of(kind) + " " + ce);
                EXPECT_EQ(Respond(open_netcdf(dir / (std::string(file) + ".nc"), "x"), kind, ce),
                          Respond(Ncml(dir, std::string(file) + ".ncml"), kind, ce));
            }
        }
    }
    // With words as coordValue the run coordinate is a String coordinate; note[1][0][1] is 11 and
    // field[2][0][0] is 200.5, as traced in make.
    const std::string words = Respond(Ncml(dir, "words.ncml"), RequestKind::csv, "run,note[1][0][1],field[2][0][0]");
    EXPECT_EQ(std::string::npos, words.find("error")) << words;
    EXPECT_NE(std::string::npos, words.find("run\r\n\r\na\r\nb\r\nc\r\n")) << words;  // the words coordinate, without units
    EXPECT_NE(std::string::npos, words.find("11")) << words;
    EXPECT_NE(std::string::npos, words.find("200.5")) << words;
    EXPECT_ERROR(Ncml(dir, "mixed.ncml"), cannot_read_file, "mixed.ncml: line 3: either every member");
}

// union: the variables of both files, the first file's where both have one;
// global attributes likewise.
TEST(NcmlUnion, VariablesAndAttributesOfEveryFile) {
    TempDir dir;
    // Each file has its own variable, u or v, plus one named shared, and its own title; only the
    // second has source.
    auto make = [&](const std::string& path, const char* var, float base, const char* title, bool source) {
        int nc, x, v, u;
        NC(nc_create(path.c_str(), NC_CLOBBER, &nc));
        NC(nc_def_dim(nc, "x", 3, &x));
        NC(nc_def_var(nc, var, NC_FLOAT, 1, &x, &v));
        NC(nc_def_var(nc, "shared", NC_FLOAT, 1, &x, &u));
        NC(nc_put_att_text(nc, NC_GLOBAL, "title", strlen(title), title));
        if (source) { NC(nc_put_att_text(nc, NC_GLOBAL, "source", 1, "b")); }
        NC(nc_enddef(nc));
        const float vals[] = {base, base + 1, base + 2};
        NC(nc_put_var_float(nc, v, vals));
        NC(nc_put_var_float(nc, u, vals));
        NC(nc_close(nc));
    };
    make(dir / "a.nc", "u", 1, "A", false);
    make(dir / "b.nc", "v", 10, "B", true);
    Write(dir / "both.ncml", std::string(kHead) +
                                 "<aggregation type=\"union\"><netcdf location=\"a.nc\"/><netcdf location=\"b.nc\"/>"
                                 "</aggregation></netcdf>\n");
    // The first file's variables come first, then those only the second has; shared appears once,
    // taken from the first file.
    EXPECT_EQ("Dataset {\n    Float32 u[x = 3];\n    Float32 shared[x = 3];\n    Float32 v[x = 3];\n} x;\n",
              Respond(Ncml(dir, "both.ncml"), RequestKind::dds, ""));
    // u[2] is 1 + 2 = 3, v[0] is 10, and shared[0] is the first file's 1, not the second's 10.
    const std::string csv = Respond(Ncml(dir, "both.ncml"), RequestKind::csv, "u[2],v[0],shared[0]");
    EXPECT_NE(std::string::npos, csv.find("3")) << csv;
    EXPECT_NE(std::string::npos, csv.find("10")) << csv;
    const std::string das = Respond(Ncml(dir, "both.ncml"), RequestKind::das, "");
    // The title is the first file's "A"; source exists only in the second file and is still
    // present.
    EXPECT_NE(std::string::npos, das.find("String title \"A\";")) << das;
    EXPECT_NE(std::string::npos, das.find("String source \"b\";")) << das;
}

// One file wrapped with edits: global attributes added, replaced and
// removed, a variable renamed (a coordinate too, so the grid's map follows),
// its attributes edited, a variable removed; the values still the file's.
TEST(NcmlEdits, RenamesRemovalsAndAttributes) {
    TempDir dir;
    MakeSteps(dir / "one.nc", 0, 3);
    Write(dir / "edited.ncml", std::string(kHead).substr(0, std::string(kHead).size() - 2) +
                                   " location=\"one.nc\">\n"
                                   "  <attribute name=\"title\" value=\"Edited\"/>\n"
                                   "  <attribute name=\"levels\" type=\"int\" value=\"1 2 3\"/>\n"
                                   "  <attribute name=\"scale\" type=\"double\" value=\"0.5\"/>\n"
                                   "  <attribute name=\"names\" separator=\",\" value=\"a,b c\"/>\n"
                                   "  <attribute name=\"conventions\" orgName=\"Conventions\"/>\n"
                                   "  <remove name=\"mask\" type=\"variable\"/>\n"
                                   "  <variable name=\"temperature\" orgName=\"sst\">\n"
                                   "    <attribute name=\"units\" value=\"K\"/>\n"
                                   "    <attribute name=\"valid_max\" type=\"float\" value=\"40\"/>\n"
                                   "    <remove name=\"_FillValue\" type=\"attribute\"/>\n"
                                   "  </variable>\n"
                                   "  <variable name=\"t\" orgName=\"time\"/>\n"
                                   "</netcdf>\n");
    // Renaming time to t changes sst's map as well, while the dimension keeps its name time.
    const std::string dds = Respond(Ncml(dir, "edited.ncml"), RequestKind::dds, "temperature");
    EXPECT_EQ("Dataset {\n    Grid {\n      Array:\n        Float32 temperature[time = 3][lat = 4][lon = 5];\n"
              "      Maps:\n        Float64 t[time = 3];\n        Float32 lat[lat = 4];\n        Float32 lon[lon = 5];\n"
              "    } temperature;\n} x;\n",
              dds);
    const std::string das = Respond(Ncml(dir, "edited.ncml"), RequestKind::das, "");
    // Int32 and Float64 come from the type attribute; the comma separator splits "a,b c" into two
    // strings, one of them with a space; orgName copies Conventions under the name conventions.
    for (const char* want : {"String title \"Edited\";", "Int32 levels 1, 2, 3;", "Float64 scale 0.5;",
                             "String names \"a\", \"b c\";", "String conventions \"CF-1.8\";",
                             "String units \"K\";", "Float32 valid_max 40;"})
        EXPECT_NE(std::string::npos, das.find(want)) << want << "\n" << das;
    // Conventions is gone because it was renamed, mask and _FillValue because they were removed,
    // and "Monthly" because title was replaced.
    for (const char* gone : {"Conventions", "mask", "_FillValue", "Monthly"})
        EXPECT_EQ(std::string::npos, das.find(gone)) << gone << "\n" << das;
    // Step 1, lat index 2, lon 0..3: 1000 + 20 + j + 0.25, the file's own values read under the
    // new name.
    const std::string values = Respond(Ncml(dir, "edited.ncml"), RequestKind::csv, "temperature[1][2][0:3]&values=stored");
    for (const char* want : {"1020.25", "1021.25", "1022.25", "1023.25"})
        EXPECT_NE(std::string::npos, values.find(want)) << want << "\n" << values;
}

// Each refused element or attribute, and each broken member, is an error
// naming the .ncml file, the line and what is wrong (the member by the name
// the .ncml file gives it).
TEST(NcmlErrors, NameTheElementTheLineAndTheFile) {
    TempDir dir;
    // Two one-step months, then members that differ from the first: a double sst, three latitudes,
    // a text file that is not netCDF, and a file one folder above dir.
    MakeSteps(dir / "months/m01.nc", 0, 1);
    MakeSteps(dir / "months/m02.nc", 1, 1);
    MakeSteps(dir / "double.nc", 1, 1, 0, NC_DOUBLE);
    MakeSteps(dir / "narrow.nc", 1, 1, 0, NC_FLOAT, 3);
    Write(dir / "text.nc", "not netCDF\n");
    Write(dir / "../outside.nc", "");
    auto join = [](const std::string& members) {
        return std::string(kHead) + "<aggregation type=\"joinExisting\" dimName=\"time\">\n" +
               "<netcdf location=\"months/m01.nc\"/>\n" + members + "</aggregation>\n</netcdf>\n";
    };
    const std::string wrap = std::string(kHead).substr(0, std::string(kHead).size() - 2) + " location=\"months/m01.nc\">\n";
    struct Case {
        std::string text;
        const char* message;
    };
    // Each text paired with the error it must give. Some expected messages are only a part, such
    // as "is not a short" or just the file and line, and the encoding cases name only the file,
    // because the text is refused before any markup is read.
    const Case cases[] = {
        {wrap + "<dimension name=\"x\" length=\"2\"/>\n</netcdf>\n",
         "line 3: the element <dimension> is not supported inside <netcdf> (supported: attribute, variable, remove, aggregation)"},
        {wrap + "<group name=\"g\"/>\n</netcdf>\n", "line 3: the element <group> is not supported inside <netcdf>"},
        {wrap + "<variable name=\"sst\"><values>1 2</values></variable>\n</netcdf>\n",
         "line 3: the element <values> is not supported inside <variable> (supported: attribute, remove)"},
        {wrap + "<variable name=\"new\" shape=\"lat\" type=\"float\"/>\n</netcdf>\n",
         "line 3: the attribute shape of <variable> is not supported"},
        {wrap + "<variable name=\"x\" orgName=\"nosuch\"/>\n</netcdf>\n", "line 3: there is no variable 'nosuch' to rename"},
        {wrap + "<remove name=\"nosuch\" type=\"variable\"/>\n</netcdf>\n", "line 3: there is no variable 'nosuch' to remove"},
        {wrap + "<variable name=\"sts\"><attribute name=\"units\" value=\"K\"/></variable>\n</netcdf>\n",
         "line 3: there is no variable 'sts' (did you mean sst?) (new variables cannot be defined here)"},
        {wrap + "<remove name=\"lat\" type=\"dimension\"/>\n</netcdf>\n", "line 3: removing a dimension is not supported"},
        {wrap + "<attribute name=\"n\" type=\"int\" value=\"1.5\"/>\n</netcdf>\n", "line 3: the value '1.5' of the attribute n is not a int"},
        {wrap + "<attribute name=\"n\" type=\"short\" value=\"40000\"/>\n</netcdf>\n", "is not a short"},
        {wrap + "<attribute name=\"n\" type=\"complex\" value=\"1\"/>\n</netcdf>\n", "line 3: the attribute type 'complex' is not supported"},
        {wrap + "<attribute name=\"n\"/>\n</netcdf>\n", "line 3: the attribute n needs a value"},
        {std::string(kHead).substr(0, std::string(kHead).size() - 2) + " location=\"months/m01.nc\" enhance=\"true\"/>\n",
         "line 2: the attribute enhance of <netcdf> is not supported"},
        {std::string(kHead) + "</netcdf>\n", "line 2: <netcdf> needs a location or an <aggregation>"},
        {std::string(kHead) + "<aggregation type=\"tiled\"/>\n</netcdf>\n",
         "line 3: the aggregation type 'tiled' is not supported (joinExisting, joinNew, union)"},
        {std::string(kHead) + "<aggregation type=\"joinExisting\"><netcdf location=\"months/m01.nc\"/></aggregation>\n</netcdf>\n",
         "line 3: <aggregation> needs the attribute dimName"},
        {std::string(kHead) + "<aggregation type=\"joinNew\" dimName=\"run\"><netcdf location=\"months/m01.nc\"/></aggregation></netcdf>\n",
         "line 3: a joinNew aggregation names its variables in <variableAgg"},
        {std::string(kHead) + "<aggregation type=\"joinExisting\" dimName=\"time\"></aggregation></netcdf>\n",
         "line 3: the aggregation has no member files"},
        {join("<netcdf location=\"nope.nc\"/>\n"), "line 5: nope.nc: no such file"},
        {join("<netcdf location=\"text.nc\"/>\n"), "line 5: text.nc: not a readable netCDF file"},
        {join("<netcdf location=\"double.nc\"/>\n"),
         "line 5: double.nc: the variable 'sst' is Float64[time = 1][lat = 4][lon = 5] there but "
         "Float32[time = 1][lat = 4][lon = 5] in months/m01.nc"},
        {join("<netcdf location=\"narrow.nc\"/>\n"), "line 5: narrow.nc: the variable 'sst' is Float32[time = 1][lat = 3][lon = 5] there but "
         "Float32[time = 1][lat = 4][lon = 5] in months/m01.nc"},
        {join("<netcdf location=\"../outside.nc\"/>\n"), "line 5: the location '../outside.nc' is outside the served folders"},
        {join("<netcdf location=\"/etc/passwd\"/>\n"), "line 5: the location '/etc/passwd' is outside the served folders"},
        {join("<netcdf location=\"https://example.org/a.nc\"/>\n"), "line 5: the location 'https://example.org/a.nc' is not a file"},
        {join("<netcdf location=\"months/m02.nc\"><attribute name=\"a\" value=\"b\"/></netcdf>\n"),
         "line 5: the element <attribute> is not supported inside <netcdf>"},
        {join("<scan location=\"nowhere\"/>\n"), "line 5: the scanned location 'nowhere' is not a folder"},
        {join("<scan location=\"months\" regExp=\"(\"/>\n"), "line 5: the regExp '(' is not a regular expression"},
        {join("<scan location=\"months\" dateFormatMark=\"m#yyyy\"/>\n"), "line 5: the attribute dateFormatMark of <scan> is not supported"},
        {join("<scan location=\"months\" subdirs=\"yes\"/>\n"), "line 5: subdirs is 'true' or 'false'"},
        {join("<netcdf location=\"months/m02.nc\"/>\n<promoteGlobalAttribute name=\"x\"/>\n"),
         "line 6: the element <promoteGlobalAttribute> is not supported inside <aggregation> (supported: netcdf, scan)"},
        {"<?xml version=\"1.0\"?>\n<dataset/>\n", "line 2: the document is <dataset>, not an NcML <netcdf> element"},
        {"<?xml version=\"1.0\"?>\n<netcdf xmlns=\"http://example.org/other\" location=\"months/m01.nc\"/>\n",
         "line 2: <netcdf> is not of the NcML namespace"},
        {std::string(kHead) + "<attribute name=\"a\" value=\"b\">\n</netcdf>\n", "broken.ncml: line 4: "},
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE netcdf [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>\n"
         "<netcdf location=\"months/m01.nc\"><attribute name=\"a\" value=\"&e;\"/></netcdf>\n",
         "line 2: a document type declaration (<!DOCTYPE>) is not allowed"},
        {"", "broken.ncml: line "},
        {std::string("<\0?\0x\0m\0l\0", 10), "broken.ncml: holds NUL bytes"},
        // Encodings in which the check above cannot see the markup, whatever
        // libxml2 would make of them: EBCDIC (IBM037) ...
        {"\x4C\x6F\xA7\x94\x93\x40\xA5\x85\x99\xA2\x89\x96\x95\x7E\x7F\xF1\x4B\xF0\x7F\x40\x85\x95\x83\x96"
         "\x84\x89\x95\x87\x7E\x7F\xC9\xC2\xD4\xF0\xF3\xF7\x7F\x6F\x6E\x25\x4C\x5A\xC4\xD6\xC3\xE3\xE8\xD7"
         "\xC5\x40\x95\x85\xA3\x83\x84\x86\x6E\x25",
         "broken.ncml: does not begin with '<' in ASCII"},
        {"\xFE\xFF\x4E\x2D", "broken.ncml: begins with a UTF-16 byte-order mark"},
        {"\xFF\xFE\x4E\x2D", "broken.ncml: begins with a UTF-16 byte-order mark"},
        {std::string("\xFF\xFE\0\0<\0\0\0", 8), "broken.ncml: holds NUL bytes"},
        // ... and ASCII-looking ones that hide it ("+ADw-" is "<" in UTF-7).
        {"<?xml version=\"1.0\" encoding=\"UTF-7\"?>\n+ADw-!DOCTYPE netcdf+AD4-\n",
         "broken.ncml: declares the encoding 'UTF-7'"},
        {"<?xml version='1.0' encoding = 'Shift_JIS'?>\n<netcdf/>\n", "broken.ncml: declares the encoding 'Shift_JIS'"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-12\"?>\n<netcdf/>\n", "declares the encoding 'ISO-8859-12'"},
        {"<?xml version=\"1.0\" encoding=UTF-8?>\n<netcdf/>\n", "broken.ncml: has an encoding declaration that cannot be read"},
        {std::string(kHead) + "<!--" + std::string(size_t(1) << 20, 'x') + "-->\n</netcdf>\n", "broken.ncml: larger than 1 MiB"},
    };
    // Every case is written to the same broken.ncml, so each is read fresh and its messages name
    // that file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 300));
        Write(dir / "broken.ncml", c.text);
        EXPECT_ERROR(Ncml(dir, "broken.ncml"), cannot_read_file, c.message);
    }
    // A good one among them reads, in each encoding the check reads as it is.
    const std::string good = join("<netcdf location=\"months/m02.nc\"/>\n");
    const std::string declared = "encoding=\"UTF-8\"";
    // replace works on a copy each time, so good itself keeps its UTF-8 declaration for the next
    // form.
    for (const std::string& text :
         {good, "\xEF\xBB\xBF" + good, std::string(good).replace(good.find(declared), declared.size(), "encoding='iso-8859-15'"),
          std::string(good).replace(good.find(declared), declared.size(), "encoding=\"us-ascii\"")}) {
        SCOPED_TRACE(text.substr(0, 60));
        Write(dir / "good.ncml", text);
        EXPECT_NE(std::string::npos, Respond(Ncml(dir, "good.ncml"), RequestKind::dds, "").find("sst[time = 2]"));
    }
}

// A folder served: the .ncml datasets beside the files, folder defaults
// down the tree (the nearest first, a dataset's own attribute kept), and
// broken datasets listed as failing with their reason while the rest is
// served.
TEST(NcmlFolders, DefaultsAndFailingDatasets) {
    TempDir dir;
    MakeMonths(dir);
    Write(dir / "year.ncml", std::string(kHead) + kJoinScanned);
    Write(dir / "broken.ncml", std::string(kHead) + "<dimension name=\"x\"/>\n</netcdf>\n");
    Write(dir / "buoys.csv", "station,temp\nA,20.5\n");
    // Root defaults: license, creator and a title that the dataset's own title must win over, plus
    // a comment on sst.
    Write(dir / kFolderDefaults, std::string(kHead) +
                                     "  <attribute name=\"license\" value=\"CC-BY-4.0\"/>\n"
                                     "  <attribute name=\"creator\" value=\"Data Team\"/>\n"
                                     "  <attribute name=\"title\" value=\"Not this one\"/>\n"
                                     "  <variable name=\"sst\"><attribute name=\"comment\" value=\"from the folder\"/></variable>\n"
                                     "</netcdf>\n");
    // own.nc sets its own license, which must win over the root default.
    MakeSteps(dir / "sub/own.nc", 0, 1);
    {
        int nc;
        NC(nc_open((dir / "sub/own.nc").c_str(), NC_WRITE, &nc));
        // Adding an attribute to a file already past define mode needs nc_redef; nc_close ends
        // define mode and writes it.
        NC(nc_redef(nc));
        NC(nc_put_att_text(nc, NC_GLOBAL, "license", 11, "proprietary"));
        NC(nc_close(nc));
    }
    // The nearer default in sub sets creator, which must win over the root's for own.nc.
    Write(dir / (std::string("sub/") + kFolderDefaults), std::string(kHead) + "  <attribute name=\"creator\" value=\"Sub Team\"/>\n</netcdf>\n");
    std::vector<std::string> log;
    FolderSource folder({dir.path()}, [&](const std::string& l) { log.push_back(l); });
    std::vector<std::string> names = folder.names();
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "year.ncml"));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "buoys.csv"));
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "broken.ncml"));
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), kFolderDefaults));
    // broken.ncml fails when the catalogue is built, with its reason, and the log records it once
    // even after a second names().
    auto failing = folder.failing();
    ASSERT_EQ(1u, failing.size());
    EXPECT_EQ("broken.ncml", failing[0].first);
    EXPECT_NE(std::string::npos, failing[0].second.find("broken.ncml: line 3: the element <dimension>")) << failing[0].second;
    ASSERT_EQ(1u, log.size());
    folder.names();
    EXPECT_EQ(1u, log.size()) << "a broken dataset is reported once";

    // A sidecar DAS file works on an NcML dataset as on a file, and wins
    // over the folder's defaults.
    Write(dir / "year.ncml.das", "Attributes { NC_GLOBAL { String creator \"Sidecar\"; } }\n");
    const std::string year = Respond(folder.open("year.ncml"), RequestKind::das, "");
    // title stays the members' "Monthly SST" because the dataset has its own; license and the sst
    // comment come from the root default.
    for (const char* want : {"String license \"CC-BY-4.0\";", "String creator \"Sidecar\";",
                             "String title \"Monthly SST\";", "String comment \"from the folder\";"})
        EXPECT_NE(std::string::npos, year.find(want)) << want << "\n" << year;
    const std::string own = Respond(folder.open("sub/own.nc"), RequestKind::das, "");
    for (const char* want : {"String license \"proprietary\";", "String creator \"Sub Team\";"})
        EXPECT_NE(std::string::npos, own.find(want)) << want << "\n" << own;
    // A CSV file gets the root's license too, so defaults are not limited to netCDF and NcML
    // datasets.
    EXPECT_NE(std::string::npos, Respond(folder.open("buoys.csv"), RequestKind::das, "").find("CC-BY-4.0"));

    // A broken folder default makes the datasets below it fail, naming it.
    Write(dir / (std::string("sub/") + kFolderDefaults), std::string(kHead) + "  <attribute name=\"creator\"/>\n</netcdf>\n");
    names = folder.names();
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "sub/own.nc"));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "year.ncml"));
    failing = folder.failing();
    ASSERT_EQ(2u, failing.size());
    EXPECT_EQ("sub/own.nc", failing[1].first);
    EXPECT_NE(std::string::npos, failing[1].second.find("sub/_folder.ncml: line 3: the attribute creator needs a value"))
        << failing[1].second;
}

}  // namespace

namespace {

std::string RunCommand(const std::string& cmd, int* status) {
    std::string out;
    // Reads the command's standard output to its end; the callers add 2>&1 so error messages land
    // in it too.
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int s = pclose(p);
    *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

// An aggregation over HTTP: the catalogue lists it (and the broken one as
// failing), its responses are those of the serving library, and its
// validator changes when a member file changes, so a client's cached copy
// is not answered 304.
TEST(NcmlOverHttp, ServedWithValidatorsThatFollowTheMembers) {
    TempDir dir;
    MakeMonths(dir);
    Write(dir / "year.ncml", std::string(kHead) + kJoinScanned);
    Write(dir / "broken.ncml", std::string(kHead) + "<group/>\n</netcdf>\n");
    FolderSource folder({dir.path()}, [](const std::string&) {});
    HttpOptions o;
    // Port 0 lets the system pick a free port, which bind() returns for the client to use.
    o.port = 0;
    o.access_log = nullptr;
    HttpServer server(folder, o);
    const int port = server.bind();
    // run() serves on its own thread until stop() below; the thread is joined before dir goes
    // away.
    std::thread thread([&] { server.run(); });
    httplib::Client client("127.0.0.1", port);
    auto json = client.Get("/catalog.json");
    ASSERT_TRUE(json);
    EXPECT_NE(std::string::npos, json->body.find("{\"name\": \"year.ncml\", \"folder\": "))
        << json->body;
    EXPECT_NE(std::string::npos, json->body.find("\"html\": \"/year.ncml.html\"")) << json->body;
    EXPECT_NE(std::string::npos,
              json->body.find("\"failing\": [{\"name\": \"broken.ncml\", \"error\": \"broken.ncml: line 3: the element <group>"))
        << json->body;
    // Steps 1 to 4, lat indexes 0 and 3, lon index 1: all from the first three months.
    const std::string ce = "sst[1:4][0:2:3][1]";
    auto dat = client.Get("/year.ncml.dat?" + ce);
    ASSERT_TRUE(dat);
    EXPECT_EQ(Respond(folder.open("year.ncml"), RequestKind::data, ce), dat->body);
    const std::string etag = dat->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    // Sending back the same ETag asks whether the response changed; unchanged members give 304.
    auto same = client.Get("/year.ncml.dat?" + ce, {{"If-None-Match", etag}});
    ASSERT_TRUE(same);
    EXPECT_EQ(304, same->status);
    // The fourth month holds step 6, outside the steps requested, and is rewritten with its time
    // moved by 5, so the same request must answer 200 with a new ETag.
    MakeSteps(dir / MonthFile(3), MonthStart(3), 1, 5);
    Touch(dir / MonthFile(3), 20);
    auto changed = client.Get("/year.ncml.dat?" + ce, {{"If-None-Match", etag}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(200, changed->status);
    EXPECT_NE(etag, changed->get_header_value("ETag"));
    server.stop();
    thread.join();
}

// A file of daily time in units, with time_bnds, and v along time.
void MakeTimes(const std::string& path, const std::string& units, const std::vector<double>& t,
               const std::vector<double>& bounds) {
    int nc, time, nv, vtime, vbnds, vv;
    NC(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &nc));
    NC(nc_def_dim(nc, "time", NC_UNLIMITED, &time));
    NC(nc_def_dim(nc, "nv", 2, &nv));
    const int dims[] = {time, nv};
    NC(nc_def_var(nc, "time", NC_DOUBLE, 1, &time, &vtime));
    NC(nc_def_var(nc, "time_bnds", NC_DOUBLE, 2, dims, &vbnds));
    NC(nc_def_var(nc, "v", NC_FLOAT, 1, &time, &vv));
    NC(nc_put_att_text(nc, vtime, "units", units.size(), units.c_str()));
    NC(nc_put_att_text(nc, vtime, "bounds", 9, "time_bnds"));
    NC(nc_enddef(nc));
    // The same start and count serve both writes: time, which is one-dimensional, uses only their
    // first entries, and time_bnds uses both.
    const size_t start[] = {0, 0}, count[] = {t.size(), 2};
    NC(nc_put_vara_double(nc, vtime, start, count, t.data()));
    NC(nc_put_vara_double(nc, vbnds, start, count, bounds.data()));
    // v holds the file's time numbers as floats.
    const std::vector<float> v(t.begin(), t.end());
    NC(nc_put_vara_float(nc, vv, start, count, v.data()));
    NC(nc_close(nc));
}

// Members counting time in other units are converted to the first's units
// (bounds too) with timeUnitsChange, and refused, naming the file and both
// units, without it.
TEST(NcmlJoinExisting, MembersTimeUnitsConvertedOrRefused) {
    TempDir dir;
    // b counts hours since another start: 8364 hours is 348.5 days, which in a's days gives
    // 19706.5 and 8388 hours gives 19707.5, the third and fourth steps of all.nc; the bounds
    // convert the same way, 8352 hours giving 19706.
    MakeTimes(dir / "a.nc", "days since 1970-01-01", {19704.5, 19705.5}, {19704, 19705, 19705, 19706});
    MakeTimes(dir / "b.nc", "hours since 2023-01-01", {8364, 8388}, {8352, 8376, 8376, 8400});
    MakeTimes(dir / "all.nc", "days since 1970-01-01", {19704.5, 19705.5, 19706.5, 19707.5},
              {19704, 19705, 19705, 19706, 19706, 19707, 19707, 19708});
    auto join = [](const std::string& extra) {
        return std::string(kHead) + "<aggregation dimName=\"time\" type=\"joinExisting\"" + extra +
               ">\n<netcdf location=\"a.nc\"/>\n<netcdf location=\"b.nc\"/>\n</aggregation>\n</netcdf>\n";
    };
    Write(dir / "changed.ncml", join(" timeUnitsChange=\"true\""));
    Write(dir / "mixed.ncml", join(""));
    // Both time and its bounds after conversion, one bound across the file boundary, and time[3],
    // b's second step.
    for (const char* ce : {"time,time_bnds", "time_bnds[1:3][1]", "time[3]"}) {
        SCOPED_TRACE(ce);
        for (RequestKind kind : {RequestKind::csv, RequestKind::data})
            EXPECT_EQ(Respond(open_netcdf(dir / "all.nc", "x"), kind, ce), Respond(Ncml(dir, "changed.ncml"), kind, ce));
    }
    EXPECT_ERROR(Ncml(dir, "mixed.ncml"), cannot_read_file,
                 "mixed.ncml: line 5: b.nc: the time coordinate 'time' is in \"hours since 2023-01-01\" there but "
                 "\"days since 1970-01-01\" in a.nc");
}

#ifdef ZEZAVU_TOOL
// zezavu check on a folder reports every broken dataset and folder default
// with its file and line, and fails; on a good .ncml file it says ok.
TEST(NcmlCheck, FolderProblemsWithFileAndLine) {
    TempDir dir;
    MakeMonths(dir);
    Write(dir / "year.ncml", std::string(kHead) + kJoinScanned);
    Write(dir / "broken.ncml", std::string(kHead) + "<aggregation type=\"joinExisting\" dimName=\"time\">\n"
                                                    "<netcdf location=\"months/m01.nc\"/>\n<netcdf location=\"gone.nc\"/>\n"
                                                    "</aggregation>\n</netcdf>\n");
    Write(dir / "sub/_folder.ncml", std::string(kHead) + "<attribute name=\"x\" type=\"int\" value=\"one\"/>\n</netcdf>\n");
    // The tool's path is quoted in single quotes so the shell takes it as one word.
    const std::string tool = std::string("'") + ZEZAVU_TOOL + "'";
    int status = 0;
    const std::string out = RunCommand(tool + " check '" + dir.path() + "' 2>&1", &status);
    // A broken dataset or folder default makes check exit with 1.
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos, out.find(dir / "broken.ncml: line 5: gone.nc: no such file")) << out;
    EXPECT_NE(std::string::npos, out.find(dir / "sub/_folder.ncml: line 3: the value 'one' of the attribute x is not a int"))
        << out;
    // Thirteen is the twelve month files plus year.ncml; broken.ncml is the one failing.
    EXPECT_NE(std::string::npos, out.find("13 datasets ok, 1 failing")) << out;
    // Given one good .ncml file, the output is a single line and the exit status is 0.
    EXPECT_EQ((dir / "year.ncml") + ": ok (a dataset)\n", RunCommand(tool + " check '" + (dir / "year.ncml") + "' 2>&1", &status));
    EXPECT_EQ(0, status);
}
#endif

}  // namespace
