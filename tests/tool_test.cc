// End-to-end tests of the zezavu program: the server side (dds, das, ddx,
// data) on the demo dataset, the client side (decode) on what it sends, and
// the text commands (check, convert).
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_util.h"
#include "zezavu.h"

#ifdef ZEZAVU_TOOL

#include <netcdf.h>

namespace {

using zezavu_test::ReadGolden;

// Wraps s in single quotes for /bin/sh and turns each inner quote into '\'' (close, escaped quote,
// reopen); for example it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// The program with its arguments, as a shell command.
std::string Tool(const std::string& args) { return Quote(ZEZAVU_TOOL) + " " + args; }

// status is the shell's exit code, or -1 when it did not exit normally.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// A scratch directory in which shell commands run; removed at the end.
class Workspace {
public:
    // mkdtemp fills in the XXXXXX in place; when it fails, d_dir stays empty and ok() is false,
    // which every test asserts before going on.
    Workspace() {
        char tmpl[] = "/tmp/zezavu_tool_test_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        if (dir) d_dir = dir;
    }
    // Removal goes through the shell with the path quoted; its result is ignored, so a folder that
    // cannot be removed is left behind without a failure.
    ~Workspace() {
        if (!d_dir.empty()) {
            const int rc = system(("rm -rf " + Quote(d_dir)).c_str());
            (void)rc;
        }
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    bool ok() const { return !d_dir.empty(); }
    std::string path(const std::string& name) const { return d_dir + "/" + name; }

    // Binary mode and string output write every byte as given, embedded NULs included, which the
    // decode tests need.
    void write(const std::string& name, const std::string& content) const {
        std::ofstream f(path(name), std::ios::binary);
        f << content;
    }
    // A file that does not exist reads as an empty string.
    std::string read(const std::string& name) const {
        std::ifstream f(path(name), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Runs script with /bin/sh inside the directory; its standard output and
    // error are captured.
    Result run(const std::string& script) {
        // Each run gets its own numbered capture files, so the output of earlier runs is not
        // overwritten.
        const std::string n = std::to_string(d_runs++);
        // The braces make the redirections cover every command of a multi-line script; the newline
        // before the closing brace ends the last command even when the script has no terminator of
        // its own.
        const std::string cmd = "cd " + Quote(d_dir) + " && { " + script + "\n} >stdout." + n + " 2>stderr." + n;
        Result r;
        const int rc = system(cmd.c_str());
        // system returns a wait status; a death by signal becomes -1.
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = read("stdout." + n);
        r.err = read("stderr." + n);
        return r;
    }

private:
    std::string d_dir;
    int d_runs = 0;
};

// `zezavu data --ce ce | zezavu decode`: the decoder's result; the status
// of data in *data_status.
Result DataThroughDecode(Workspace& ws, const std::string& ce, int* data_status) {
    // The pipeline's status is decode's, so data's exit status is written to data.status and its
    // standard error to data.err, keeping both apart from the decoder's.
    Result r = ws.run("{ " + Tool("data --ce " + Quote(ce)) + " 2>data.err; echo $? >data.status; } | " +
                      Tool("decode"));
    *data_status = atoi(ws.read("data.status").c_str());
    return r;
}

// `zezavu data --ce ce | zezavu decode` succeeds and prints the golden.
void ExpectDecodesToGolden(Workspace& ws, const std::string& ce, const std::string& golden) {
    int data_status = -1;
    const Result r = DataThroughDecode(ws, ce, &data_status);
    EXPECT_EQ(0, data_status) << ws.read("data.err");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    const std::string expected = ReadGolden(golden);
    // An empty golden means the file is missing or empty, so the comparison below would be
    // meaningless.
    ASSERT_FALSE(expected.empty()) << "missing golden file " << golden;
    EXPECT_EQ(expected, r.out);
}

TEST(ToolData, ConstraintsDecodeToGoldenListings) {
    struct Case {
        const char* ce;
        const char* golden;
    };
    // The cases cover grid subsets, strides, a lone map, parts of a grid, structure members,
    // several variables together, and sequence selections on top-level and nested members, one of
    // which matches no row.
    const Case kCases[] = {
        {"sst[0][0:4][0:4]", "tool/grid_subset.txt"},
        {"sst[11][0:30:89][0:60:179]", "tool/grid_strides.txt"},
        {"sst.lon[0:45:179]", "tool/grid_map.txt"},
        {"sst.sst[3][88:89][178:179],sst.lat[88:89]", "tool/grid_parts.txt"},
        {"elevation[87:89][176:179]", "tool/elevation_corner.txt"},
        {"metadata", "tool/metadata.txt"},
        {"metadata.year,metadata.title", "tool/metadata_members.txt"},
        {"metadata,elevation[0][0:2],sst.time", "tool/several.txt"},
        {"stations.name,stations.temp&stations.temp>28", "tool/stations_selection.txt"},
        {"stations&stations.name=\"ST0042\"", "tool/stations_string.txt"},
        {"stations[10:2:16]", "tool/stations_rows.txt"},
        {"stations.name,stations.obs&stations.wmo_id<10003", "tool/stations_nested.txt"},
        {"stations.wmo_id,stations.obs.hour,stations.obs.temp&stations.obs.temp>31.4",
         "tool/stations_child_selection.txt"},
        {"stations.name&stations.temp>100", "tool/stations_none.txt"},
        {"elevation[0][0],stations.name&stations.wmo_id=10001", "tool/selection_drops_variable.txt"},
    };
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    // One workspace serves every case; data.err and data.status are overwritten by each case, and
    // the numbered capture files are not.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ce);
        ExpectDecodesToGolden(ws, c.ce, c.golden);
    }
}

TEST(ToolData, DataFilesAnswerEveryCommand) {
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    // The quoted field keeps its comma, so "North, outer" is one value of name.
    ws.write("buoys.csv", "id,name,temp\n1,\"North, outer\",12.5\n2,South,9\n3,East,14\n");
    ws.write("buoys.csv.das", "Attributes { buoys { temp { String units \"degC\"; } } }\n");
    // The sequence takes the file's stem, buoys, and the constraint projects only its name.
    Result dds = ws.run(Tool("dds --ce buoys.name buoys.csv"));
    EXPECT_EQ(0, dds.status) << dds.err;
    EXPECT_EQ("Dataset {\n    Sequence {\n        String name;\n    } buoys;\n} buoys.csv;\n", dds.out);
    Result das = ws.run(Tool("das buoys.csv"));
    EXPECT_NE(std::string::npos, das.out.find("String units \"degC\";")) << das.out;
    Result ddx = ws.run(Tool("ddx buoys.csv"));
    EXPECT_NE(std::string::npos, ddx.out.find("<Sequence name=\"buoys\">")) << ddx.out;
    // temp>10 keeps the rows with 12.5 and 14 and drops the one with 9.
    Result data = ws.run(Tool("data --ce 'buoys.name,buoys.temp&buoys.temp>10' buoys.csv") + " | " + Tool("decode"));
    EXPECT_EQ(0, data.status) << data.err;
    EXPECT_EQ("Sequence {\n    String name;\n    Float64 temp;\n} buoys = { { \"North, outer\", 12.5 }, { \"East\", 14 } };\n",
              data.out);
    // A missing data file is a run failure, status 1, not a usage error.
    Result missing = ws.run(Tool("data nothing.csv"));
    EXPECT_EQ(1, missing.status);
    EXPECT_NE(std::string::npos, missing.err.find("nothing.csv: no such file")) << missing.err;
}

// linear_scale() on a packed netCDF variable whose land is _FillValue (and
// which has no missing_value): the fill stays as stored, the rest unpacks.
TEST(ToolData, LinearScaleKeepsTheFillValueOfAFile) {
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    // ncgen is needed to build the packed file, so the test is skipped without it.
    if (ws.run("command -v ncgen").status != 0) GTEST_SKIP() << "no ncgen (Debian package netcdf-bin)";
    ws.write("packed.cdl",
             "netcdf packed { dimensions: lat = 2; lon = 3;\n"
             "variables: float lat(lat); lat:units = \"degrees_north\"; float lon(lon); lon:units = \"degrees_east\";\n"
             "  short sst(lat, lon); sst:scale_factor = 0.01f; sst:add_offset = 20.f; sst:_FillValue = -32768s;\n"
             "data: lat = 10, 20; lon = 100, 110, 120; sst = 546, -32768, 0, -32768, 100, -2000; }\n");
    ASSERT_EQ(0, ws.run("ncgen -o packed.nc packed.cdl").status);
    const Result r = ws.run(Tool("data --ce 'linear_scale(sst)' packed.nc") + " | " + Tool("decode"));
    EXPECT_EQ(0, r.status) << r.err;
    // Stored value times 0.01 plus 20: 546 gives 25.46, 0 gives 20, 100 gives 21, -2000 gives 0,
    // while -32768, the fill value, is kept as stored.
    EXPECT_NE(std::string::npos, r.out.find("Array: {{25.46, -32768, 20},{-32768, 21, 0}}")) << r.out;
}

TEST(ToolData, WholeDatasetIsItsVariablesInOrder) {
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    int data_status = -1;
    // An empty constraint asks for the whole dataset.
    const Result whole = DataThroughDecode(ws, "", &data_status);
    ASSERT_EQ(0, data_status);
    ASSERT_EQ(0, whole.status) << whole.err;

    std::string parts;
    // The concatenation is compared with the whole dataset, so the names must be listed in the
    // dataset's own order.
    for (const char* v : {"sst", "elevation", "metadata", "stations"}) {
        const Result part = DataThroughDecode(ws, v, &data_status);
        ASSERT_EQ(0, part.status) << v << ": " << part.err;
        parts += part.out;
    }
    // Compared with == so that a failure prints only the message, not two listings of over a
    // megabyte each.
    EXPECT_TRUE(whole.out == parts) << "the whole dataset differs from its variables decoded one by one";
    // 12 x 90 x 180 grid values, 90 x 180 elevations, 1000 stations.
    EXPECT_GT(whole.out.size(), 1000000u);
    EXPECT_EQ(0u, whole.out.find("Grid {\n  Array:\n    Float32 sst[time = 12][lat = 90][lon = 180];\n"));
}

TEST(ToolData, BadRequestsAnswerWithErrorObjects) {
    struct Case {
        const char* ce;
        const char* golden;
    };
    const Case kCases[] = {
        {"nosuch", "tool/error_no_such_variable.txt"},
        {"sst[0", "tool/error_syntax.txt"},
        {"sst[99][0][0]", "tool/error_index.txt"},
        // A pattern that does not compile fails before the first byte.
        {"stations&stations.name=~\"(\"", "tool/error_regex.txt"},
        {"geogrid(sst,40,100,20)", "tool/error_fn_arguments.txt"},
        {"grid(elevation,\"lat<3\")", "tool/error_fn_not_grid.txt"},
        {"grid(sst,\"depth<3\")", "tool/error_fn_no_map.txt"},
        {"grid(sst,\"lat>50\",\"lat<0\")", "tool/error_fn_no_overlap.txt"},
        {"geogrid(sst,-90,10,-95,20)", "tool/error_fn_outside.txt"},
        {"stations.name&stations.obs.temp>30", "tool/error_selection_unprojected.txt"},
        {"sst&sst.lat>80", "tool/error_selection_array.txt"},
    };
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ce);
        // With no data file the command answers from the demo dataset.
        const Result data = ws.run(Tool("data --ce " + Quote(c.ce)));
        EXPECT_EQ(1, data.status);
        EXPECT_EQ(ReadGolden(c.golden), data.out);
        // One line on standard error.
        EXPECT_EQ(0u, data.err.find("zezavu data: "));
        // The first newline being the last character means standard error holds exactly one line.
        EXPECT_EQ(data.err.size() - 1, data.err.find('\n'));

        // The error object written on standard output is itself valid input: check accepts it, and
        // decode reports the server's error with status 1.
        ws.write("response", data.out);
        const Result check = ws.run(Tool("check response"));
        EXPECT_EQ(0, check.status) << check.err;
        const Result decode = ws.run(Tool("decode response"));
        EXPECT_EQ(1, decode.status);
        EXPECT_EQ("", decode.out);
        EXPECT_EQ(0u, decode.err.find("zezavu decode: the server answered with error ")) << decode.err;
    }
}

// Server-side function calls: the variable the function makes is declared
// and sent in place of the dataset's.
TEST(ToolData, FunctionCallsDecodeToGoldenListings) {
    struct Case {
        const char* ce;
        const char* golden;
    };
    const Case kCases[] = {
        {"grid(sst,\"20<=lat<=40\",\"100<lon<140\")", "tool/fn_grid_box.txt"},
        {"grid(sst,\"time=75\")", "tool/fn_grid_time.txt"},
        {"geogrid(sst,40,100,20,140)", "tool/fn_geogrid.txt"},
        // Across the end of the longitudes: each row is the cells from 349
        // to 359, then those from 1 to 11.
        {"geogrid(sst,10,350,-10,10)", "tool/fn_geogrid_wrap.txt"},
        {"geogrid(sst,10,-10,-10,10)", "tool/fn_geogrid_wrap_negative.txt"},
        {"linear_scale(elevation)", "tool/fn_linear_scale_attributes.txt"},
        {"linear_scale(elevation,0.5,10)", "tool/fn_linear_scale.txt"},
        {"linear_scale(metadata.year,2,1)", "tool/fn_linear_scale_scalar.txt"},
        {"geoarray(elevation,60,0,40,20,89,1,-89,359)", "tool/fn_geoarray.txt"},
        {"version()", "tool/fn_version.txt"},
        {"grid()", "tool/fn_grid_help.txt"},
    };
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ce);
        ExpectDecodesToGolden(ws, c.ce, c.golden);

        // The description is that of the data response.
        const Result dds = ws.run(Tool("dds --ce " + Quote(c.ce)));
        const Result data = ws.run(Tool("data --ce " + Quote(c.ce)));
        EXPECT_EQ(0, dds.status) << dds.err;
        EXPECT_EQ(0u, data.out.find(dds.out + "Data:\n"));
    }

    // The two notations of one box select the same cells; only the
    // longitudes are written in the box's own notation.
    const std::string pos = ReadGolden("tool/fn_geogrid_wrap.txt");
    const std::string neg = ReadGolden("tool/fn_geogrid_wrap_negative.txt");
    // Everything before the maps, the values included, is the same in both notations.
    EXPECT_EQ(pos.substr(0, pos.find("  Maps: ")), neg.substr(0, neg.find("  Maps: ")));
    // The longitudes step by 2 from 349 up to 359, then go on at 1.
    EXPECT_NE(std::string::npos, pos.find("{349, 351, 353, 355, 357, 359, 1, 3, 5, 7, 9, 11}"));
    EXPECT_NE(std::string::npos, neg.find("{-11, -9, -7, -5, -3, -1, 1, 3, 5, 7, 9, 11}"));
}

// Each geogrid row agrees with the plain subsets of the dataset's own grid:
// the cells of the right-hand end followed by those of the left-hand one.
TEST(ToolData, WrappedGeogridJoinsTheTwoSubsets) {
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    int status = -1;
    // Only the status of the joined decode is asserted; the two plain subsets are checked through
    // their rows.
    const Result joined = DataThroughDecode(ws, "geogrid(sst,10,350,-10,10)", &status);
    // Indices 174 to 179 and 0 to 5 of the longitudes give six cells each, twelve in all, matching
    // the twelve longitudes of the wrapped box.
    const Result right = DataThroughDecode(ws, "sst.sst[0:11][39:50][174:179]", &status);
    const Result left = DataThroughDecode(ws, "sst.sst[0:11][39:50][0:5]", &status);
    ASSERT_EQ(0, joined.status);
    // The rows of a listing: the texts between "{" and "}" that hold no braces.
    auto rows = [](const std::string& text) {
        std::vector<std::string> out;
        const std::string all = text.substr(text.find(" = "));
        const std::string values = all.substr(0, all.find("  Maps: "));
        // From each '{' the text up to the next '}' is taken; in {{a, b},{c, d}} the outer brace
        // gives "{a, b", which holds a brace and is dropped, and the inner ones give "a, b" and
        // "c, d".
        for (size_t open = values.find('{'); open != std::string::npos; open = values.find('{', open + 1)) {
            const size_t close = values.find('}', open);
            const std::string row = values.substr(open + 1, close - open - 1);
            if (row.find('{') == std::string::npos) out.push_back(row);
        }
        return out;
    };
    const std::vector<std::string> j = rows(joined.out);
    const std::vector<std::string> r = rows(right.out);
    const std::vector<std::string> l = rows(left.out);
    // 12 times by 12 latitudes give 144 innermost rows in each listing.
    ASSERT_EQ(12u * 12, j.size());
    ASSERT_EQ(j.size(), r.size());
    ASSERT_EQ(j.size(), l.size());
    // Each joined row is the right-hand row, a comma and space, then the left-hand row.
    for (size_t i = 0; i < j.size(); ++i) EXPECT_EQ(r[i] + ", " + l[i], j[i]) << "row " << i;
}

TEST(ToolData, OutputFileHoldsTheResponse) {
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    const Result to_stdout = ws.run(Tool("data --ce metadata"));
    ASSERT_EQ(0, to_stdout.status);
    // With -o nothing goes to standard output, and the file gets the same bytes that would have
    // gone there.
    const Result to_file = ws.run(Tool("data --ce metadata -o response"));
    EXPECT_EQ(0, to_file.status);
    EXPECT_EQ("", to_file.out);
    EXPECT_EQ(to_stdout.out, ws.read("response"));
    EXPECT_NE(std::string::npos, to_stdout.out.find("} demo;\nData:\n"));

    // The --output= form works too, and a failing request still writes its error object to the
    // file.
    const Result failed = ws.run(Tool("data --ce nosuch --output=failed"));
    EXPECT_EQ(1, failed.status);
    EXPECT_EQ(ReadGolden("tool/error_no_such_variable.txt"), ws.read("failed"));
}

TEST(ToolData, DatasetFromFilesIsRefused) {
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    ws.write("x.dds", "Dataset { Int32 i; } x;\n");
    // Status 2 marks the refusal as a usage error, before any data is read.
    const Result r = ws.run(Tool("data --dds x.dds"));
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("only the built-in demo dataset answers data requests")) << r.err;
}

TEST(ToolDescribe, DemoPrintsGoldens) {
    struct Case {
        const char* args;
        const char* golden;
    };
    // The last three cases give the constraint both as a separate argument and in the --ce= form.
    const Case kCases[] = {
        {"dds", "tool/demo_dds.txt"},
        {"das", "tool/demo_das.txt"},
        {"ddx", "tool/demo_ddx.txt"},
        {"dds --ce 'sst[0][0:4][0:4],stations.name'", "tool/demo_dds_constrained.txt"},
        {"das --ce sst.lat,elevation", "tool/demo_das_constrained.txt"},
        {"ddx --ce=metadata.year", "tool/demo_ddx_constrained.txt"},
    };
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args);
        const Result r = ws.run(Tool(c.args));
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_EQ(ReadGolden(c.golden), r.out);
    }
}

TEST(ToolDescribe, BadExpressionFails) {
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    const Result r = ws.run(Tool("dds --ce nosuch"));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    // The whole message is compared, prefix and trailing newline included.
    EXPECT_EQ("zezavu dds: Constraint expression parse error: No such identifier in dataset: nosuch\n", r.err);
}

TEST(ToolConvert, DescriptionsRoundTrip) {
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    // The demo's own descriptions are produced first and serve as the expected output of every
    // conversion.
    ASSERT_EQ(0, ws.run(Tool("dds >demo.dds && ") + Tool("das >demo.das && ") + Tool("ddx >demo.ddx")).status);
    const std::string dds = ws.read("demo.dds");
    const std::string das = ws.read("demo.das");
    const std::string ddx = ws.read("demo.ddx");

    struct Case {
        const char* args;
        // A reference to the strings above, which outlive the cases array.
        const std::string& expected;
    };
    // The order of the DDS and DAS operands does not matter, a DDX converts to itself, and --dds
    // also accepts a DDX file.
    const Case kCases[] = {
        {"convert --to ddx demo.dds demo.das", ddx},
        {"convert --to ddx demo.das demo.dds", ddx},
        {"convert --to dds demo.ddx", dds},
        {"convert --to das demo.ddx", das},
        {"convert --to das demo.dds demo.das", das},
        {"convert --to ddx demo.ddx", ddx},
        {"ddx --dds demo.dds --das demo.das", ddx},
        {"dds --dds demo.ddx", dds},
        {"das --dds demo.ddx", das},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args);
        const Result r = ws.run(Tool(c.args));
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_EQ(c.expected, r.out);
    }
}

TEST(ToolConvert, RefusesWhatCannotBeConverted) {
    struct Case {
        const char* args;
        int status;
        const char* message;
    };
    // Status 2 is kept for faults in the command line (no --to, an unknown format, no file);
    // faults in the files' content give 1.
    const Case kCases[] = {
        {"convert demo.dds", 2, "--to is missing"},
        {"convert --to xml demo.dds", 2, "unknown format 'xml'"},
        {"convert --to dds", 2, "no file to convert"},
        {"convert --to dds demo.das", 1, "DAS text alone has no declarations"},
        {"convert --to ddx demo.dds demo.dds", 1, "give only one"},
        {"convert --to ddx error.txt", 1, "error.txt: cannot be converted"},
        {"convert --to ddx missing.dds", 1, "Could not open: missing.dds"},
        {"convert --to ddx bad.dds", 1, "bad.dds: Error parsing the text on line 2"},
    };
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    ASSERT_EQ(0, ws.run(Tool("dds >demo.dds && ") + Tool("das >demo.das")).status);
    ws.write("error.txt", "Error {\n    code = 1005;\n    message = \"x\";\n};\n");
    ws.write("bad.dds", "Dataset {\n    Int32;\n} x;\n");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args);
        const Result r = ws.run(Tool(c.args));
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
}

TEST(ToolCheck, RecognisesEveryKind) {
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    ASSERT_EQ(0, ws.run(Tool("dds >a.dds && ") + Tool("das >a.das && ") + Tool("ddx >a.ddx")).status);
    // A comment line before the error object is accepted.
    ws.write("e.txt", "# a comment\nError {\n    code = 1003;\n};\n");
    const Result r = ws.run(Tool("check a.dds a.das a.ddx e.txt"));
    EXPECT_EQ(0, r.status) << r.err;
    // Each file gets one line naming the kind of text that was recognised.
    EXPECT_EQ("a.dds: ok (DDS text)\na.das: ok (DAS text)\na.ddx: ok (DDX)\ne.txt: ok (error object)\n", r.out);
    EXPECT_EQ("", r.err);
}

TEST(ToolCheck, ErrorsNameTheirLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case kCases[] = {
        {"Dataset {\n    Int32 a;\n    Int32 ;\n} x;\n", "Error parsing the text on line 3 at or near: ;"},
        {"Dataset {\n    Int16 a[x];\n} x;\n", "line 2"},
        {"Dataset {\n    Int32 a;\n    Int32 a;\n} x;\n", "The variable `a' is used more than once in Dataset `x'"},
        {"Attributes {\n    x {\n        Int32 a 1\n    }\n}\n", "Error parsing the text on line 4"},
        {"<?xml version=\"1.0\"?>\n<Dataset name=\"d\">\n<Int32 name=\"a\">\n</Dataset>\n", "At line 4: "},
        {"<Dataset name=\"d\">\n    <Array name=\"a\">\n        <Int32/>\n    </Array>\n</Dataset>\n",
         "No dimension element included in the Array 'a'."},
        {"Error {\n    message = \"x\";\n};\n", "parse error line: 2"},
        {"Error {\n    code = 1000;\n};\n", "code 1000"},
        {"hello\n", "it begins with 'hello'"},
        {"\n\n", "The file is empty."},
    };
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        // The one file f is overwritten by each case, so every message must begin with "f: ".
        ws.write("f", c.text);
        const Result r = ws.run(Tool("check f"));
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(0u, r.err.find("f: ")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
    const Result missing = ws.run(Tool("check nofile"));
    EXPECT_EQ(1, missing.status);
    EXPECT_NE(std::string::npos, missing.err.find("Could not open: nofile")) << missing.err;
}

// Sidecar attributes for a variable the dataset lacks would be served as a
// stray container: check names the sidecar, the name, and the likely one,
// for a file named alone and for a folder.
TEST(ToolCheck, SidecarAttributesForNoVariableAreReported) {
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    ASSERT_EQ(0, ws.run("mkdir data").status);
    ws.write("data/obs.csv", "station,temp\nA,5\n");
    // obs.temperatur and the top-level temp name no variable, and both lead to the suggestion
    // obs.temp; obs.station exists and NC_GLOBAL holds global attributes, so neither may be
    // reported.
    ws.write("data/obs.csv.das",
             "Attributes {\n    obs {\n        temperatur {\n            String units \"degC\";\n        }\n"
             "        station {\n            String long_name \"name\";\n        }\n    }\n"
             "    temp {\n        String units \"K\";\n    }\n"
             "    NC_GLOBAL {\n        String title \"t\";\n    }\n}\n");
    // The same report is expected whether the data file is named alone or found by scanning its
    // folder.
    for (const char* operand : {"data/obs.csv", "data"}) {
        SCOPED_TRACE(operand);
        const Result r = ws.run(Tool(std::string("check ") + operand));
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos,
                  r.err.find("data/obs.csv.das: attributes for 'obs.temperatur', which names no variable of the "
                             "dataset (did you mean obs.temp?)"))
            << r.err;
        EXPECT_NE(std::string::npos, r.err.find("data/obs.csv.das: attributes for 'temp', which names no variable of "
                                                "the dataset (did you mean obs.temp?)"))
            << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("station")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("NC_GLOBAL")) << r.err;
    }
    // With a sidecar that only names real variables, check exits 0 with nothing on standard error,
    // for both operand forms together.
    ws.write("data/obs.csv.das", "Attributes {\n    obs {\n        temp {\n            String units \"degC\";\n"
                                 "        }\n    }\n}\n");
    const Result good = ws.run(Tool("check data/obs.csv data"));
    EXPECT_EQ(0, good.status) << good.err;
    EXPECT_EQ("", good.err);
}

// A joinExisting aggregation whose members count time in different units is
// a problem of that dataset, reported with the member's file and both units.
TEST(ToolCheck, AggregationOfMixedTimeUnitsIsAProblem) {
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    if (ws.run("command -v ncgen").status != 0) GTEST_SKIP() << "no ncgen (Debian package netcdf-bin)";
    // The two members count time from different origins and in different units.
    const char* const kMembers[][2] = {{"a", "days since 1970-01-01"}, {"b", "hours since 2023-01-01"}};
    for (const auto& m : kMembers) {
        ws.write(std::string(m[0]) + ".cdl", std::string("netcdf m { dimensions: time = 1;\n"
                                                          "variables: double time(time); time:units = \"") +
                                                  m[1] + "\"; float v(time);\ndata: time = 1; v = 2; }\n");
        // mkdir -p lets the second pass find the folder already there.
        ASSERT_EQ(0, ws.run("mkdir -p d && ncgen -o d/" + std::string(m[0]) + ".nc " + m[0] + ".cdl").status);
    }
    ws.write("d/joined.ncml", "<netcdf xmlns=\"http://www.unidata.ucar.edu/namespaces/netcdf/ncml-2.2\">\n"
                              "<aggregation dimName=\"time\" type=\"joinExisting\">\n"
                              "<netcdf location=\"a.nc\"/>\n<netcdf location=\"b.nc\"/>\n</aggregation>\n</netcdf>\n");
    const Result r = ws.run(Tool("check d"));
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("d/joined.ncml: line 4: b.nc: the time coordinate 'time' is in "
                                            "\"hours since 2023-01-01\" there but \"days since 1970-01-01\" in a.nc"))
        << r.err;
    // The two member files pass on their own; only the aggregation fails.
    EXPECT_NE(std::string::npos, r.out.find("2 datasets ok, 1 failing")) << r.out;
}

TEST(ToolDecode, BadInputsFailCleanly) {
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    // r holds a sequence, a structure and an array; rows holds only a sequence, so its values
    // begin with sequence data.
    ASSERT_EQ(0, ws.run(Tool("data --ce 'stations[0:3],metadata,elevation[0:1][0:1]' -o r")).status);
    ASSERT_EQ(0, ws.run(Tool("data --ce 'stations[0:1]' -o rows")).status);
    const std::string response = ws.read("r");
    const std::string rows = ws.read("rows");
    // 6 is the length of "Data:\n", so values is the offset of the first byte after it.
    const size_t values = response.find("Data:\n") + 6;
    const size_t row_values = rows.find("Data:\n") + 6;
    ASSERT_LT(values, response.size());
    ASSERT_LT(row_values, rows.size());

    struct Case {
        std::string input;
        const char* message;
    };
    // The cases cut the response before the Data line, exactly at its values, nine bytes into them
    // and one byte before its end; add one trailing byte; or overwrite the first four bytes of
    // values, with NULs in the sequence response and with 0x7f bytes in the other.
    const Case kCases[] = {
        {"", "The input is empty."},
        {response.substr(0, values - 6), "no \"Data:\" line"},
        {"hello\nData:\n", "Error parsing the text on line 1"},
        {"garbage", "not a data response"},
        {response.substr(0, values), "Network I/O"},
        {response.substr(0, values + 9), "Network I/O"},
        {response.substr(0, response.size() - 1), "Network I/O"},
        {response + "x", "goes on after the values of its last variable"},
        {rows.substr(0, row_values) + std::string(4, '\0') + rows.substr(row_values + 4),
         "Sequence data stream marker"},
        {response.substr(0, values) + std::string(4, '\x7f') + response.substr(values + 4), "mismatched sizes"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.message);
        ws.write("in", c.input);
        const Result r = ws.run(Tool("decode in"));
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(0u, r.err.find("zezavu decode: ")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
    // "-" reads standard input, and the unbroken response decodes with status 0.
    const Result whole = ws.run(Tool("decode - <r"));
    EXPECT_EQ(0, whole.status) << whole.err;
}

TEST(ToolUsage, ExitStatusesFollowConvention) {
    struct Case {
        const char* args;
        int status;
        const char* out_prefix;
        const char* err_text;
    };
    // Status 2 is for usage faults, 0 for help and version, and 1 for a command that ran and
    // failed; an empty out_prefix matches any output, since find("") returns 0.
    const Case kCases[] = {
        {"", 2, "", "Usage: zezavu COMMAND"},
        {"--help", 0, "Usage: zezavu COMMAND", ""},
        {"bogus", 2, "", "zezavu: unknown command 'bogus'"},
        {"version", 0, "Quillmark NEV/", ""},
        {"version extra", 2, "", "unexpected argument 'extra'"},
        {"dds --help", 0, "Usage: zezavu dds", ""},
        {"das -h", 0, "Usage: zezavu das", ""},
        {"ddx --help", 0, "Usage: zezavu ddx", ""},
        {"data --help", 0, "Usage: zezavu data", ""},
        {"decode --help", 0, "Usage: zezavu decode", ""},
        {"check --help", 0, "Usage: zezavu check", ""},
        {"convert --help", 0, "Usage: zezavu convert", ""},
        {"dds --bogus", 2, "", "zezavu dds: unknown option '--bogus'"},
        {"dds --ce", 2, "", "option '--ce' needs a value"},
        {"dds a.nc b.nc", 2, "", "unexpected argument 'b.nc'"},
        {"dds extra", 1, "", "zezavu dds: extra: neither a netCDF file"},
        {"dds --dds x.dds a.nc", 2, "", "a data file and --dds both name the dataset"},
        {"das --das x.das", 2, "", "--das needs --dds"},
        {"data a.csv b.csv", 2, "", "unexpected argument 'b.csv'"},
        {"decode a b", 2, "", "more than one input file"},
        {"check", 2, "", "no file to check"},
        {"check --probe-memory 512M --probe-seconds 2.5 missing.dds", 1, "", "missing.dds"},
        {"check --probe-memory 2GiB missing.dds", 1, "", "missing.dds"},
        {"check --probe-memory 1.5g missing.dds", 1, "", "missing.dds"},
        {"check --probe-memory 1.5.0G missing.dds", 2, "", "--probe-memory takes a size"},
        {"check --probe-memory 1X missing.dds", 2, "", "--probe-memory takes a size"},
        {"check --probe-memory 1000 missing.dds", 2, "", "--probe-memory takes a size"},
        {"check --probe-seconds 0 missing.dds", 2, "", "--probe-seconds takes seconds"},
        {"serve --probe-memory G", 2, "", "zezavu serve: --probe-memory takes a size"},
        {"serve --probe-seconds ten", 2, "", "zezavu serve: --probe-seconds takes seconds"},
    };
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args);
        const Result r = ws.run(Tool(c.args));
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(0u, r.out.find(c.out_prefix)) << r.out;
        if (*c.err_text)
            EXPECT_NE(std::string::npos, r.err.find(c.err_text)) << r.err;
        else
            EXPECT_EQ("", r.err);
    }
}

// `zezavu serve` (the demo) on a free port of loopback, run in the
// workspace and stopped however the test ends; base is its URL, "" when it
// did not start (serve.log says why).
class ServedDemo {
public:
    // The server runs in the background with its PID saved in serve.pid; the loop waits up to 200
    // times 0.05 s, 10 s, for its log to say it listens, and the first URL found, ending in "/",
    // is printed.
    explicit ServedDemo(Workspace& ws) : d_ws(ws) {
        const Result started = ws.run(Tool("serve --port 0 --bind 127.0.0.1") +
                                      " >/dev/null 2>serve.log & echo $! >serve.pid\n"
                                      "for i in $(seq 200); do grep -q 'listening on' serve.log && break; sleep 0.05; done\n"
                                      "grep -o 'http://127.0.0.1:[0-9]*/' serve.log | head -n 1");
        // base is set only when the output begins with the URL; the trailing newline is cut off.
        if (started.out.find("http://127.0.0.1:") == 0) base = started.out.substr(0, started.out.find('\n'));
    }
    // The server is sent SIGTERM, and tail waits up to 30 s for that PID to end before the
    // workspace is removed.
    ~ServedDemo() { d_ws.run("kill $(cat serve.pid) && timeout 30 tail --pid=$(cat serve.pid) -f /dev/null"); }
    ServedDemo(const ServedDemo&) = delete;
    ServedDemo& operator=(const ServedDemo&) = delete;

    std::string base;

private:
    // A reference, so the ServedDemo must be declared after its Workspace and end before it.
    Workspace& d_ws;
};

// `zezavu get` against the program's own server on a loopback port: each
// Warning header's text on a line of standard error, unquoted, and the
// values still on standard output.
TEST(ToolGet, ServerWarningsGoToStandardError) {
    struct Case {
        const char* query;
        const char* err;
    };
    const std::string kTmp =
        "names no variable of this dataset (did you mean stations.temp?): the selection compares it as the text "
        "\"stations.tmp\", so the clause stations.tmp>20 matches nothing it was meant to.\n";
    const std::string kOne = "zezavu get: warning: stations.tmp " + kTmp;
    // With two mistaken names, one warning line is expected for each, in the order of their
    // clauses.
    const std::string kTwo = kOne + "zezavu get: warning: stations.nam names no variable of this dataset (did you "
                                    "mean stations.name?): the selection compares it as the text \"stations.nam\", "
                                    "so the clause stations.nam=\"x\" matches nothing it was meant to.\n";
    const Case kCases[] = {
        {"stations.name&stations.temp>20", ""},
        {"stations.name&stations.tmp>20", kOne.c_str()},
        {"stations.name&stations.tmp>20&stations.nam=\"x\"", kTwo.c_str()},
    };
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    const ServedDemo served(ws);
    ASSERT_FALSE(served.base.empty()) << ws.read("serve.log");
    const std::string& base = served.base;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.query);
        // timeout ends a hung request; its exit status then differs from 0 and the case fails.
        const Result r = ws.run("timeout 60 " + Tool("get " + Quote(base + "demo.dat?" + c.query)));
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.out.find("String name;")) << r.out;
        // Exact equality: standard error holds the warnings and nothing else.
        EXPECT_EQ(c.err, r.err);
    }
}

// `zezavu get --csv` prints physical values (the demo's elevation is
// packed: m = 0.5 x value + 1000, its first cells the fill value) with a
// line of units and its times as ISO text; --stored the numbers as stored,
// without units.
TEST(ToolGet, CsvPrintsPhysicalValuesUnlessStored) {
    struct Case {
        const char* args;
        const char* out;
    };
    // The fill cells give empty fields; the third cell stored as 8700 gives 0.5 times 8700 plus
    // 1000, 5350. With --csv a units line follows the header, empty for lat and lon, and every
    // line ends in CRLF.
    const Case kCases[] = {
        {"--csv", "lat,lon,elevation\r\n,,m\r\n88,0,\r\n88,1,\r\n88,2,5350\r\n"},
        {"--csv --stored", "lat,lon,elevation\r\n88,0,\r\n88,1,\r\n88,2,8700\r\n"},
    };
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    const ServedDemo served(ws);
    ASSERT_FALSE(served.base.empty()) << ws.read("serve.log");
    const std::string& base = served.base;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args);
        const Result r = ws.run("timeout 60 " + Tool(std::string("get ") + c.args + " " +
                                                     Quote(base + "demo.dat?elevation[88][0:2]")));
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.out, r.out);
    }
    const Result time = ws.run("timeout 60 " + Tool("get --csv " + Quote(base + "demo.csv?sst[1][0][0]")));
    // The time column has the unit UTC and its value as ISO text.
    EXPECT_EQ(0u, time.out.find("time,lat,lon,sst\r\nUTC,degrees_north,degrees_east,degC\r\n2000-02-15T00:00:00Z,89,1,"))
        << time.out;
}

// `zezavu nc` writes its command line as the first line of the file's
// history, after the time and the program's version.
TEST(ToolNc, HistoryNamesTheCommand) {
    Workspace ws;
    ASSERT_TRUE(ws.ok());
    const Result r = ws.run(Tool("nc --ce 'sst[0][0:1][0:1]' -o s.nc demo"));
    ASSERT_EQ(0, r.status) << r.err;
    int nc = -1;
    ASSERT_EQ(NC_NOERR, nc_open(ws.path("s.nc").c_str(), NC_NOWRITE, &nc));
    size_t n = 0;
    std::string history;
    // The attribute's text is not NUL-terminated, so the string is sized to its length; with no
    // history it stays empty and the size check below fails.
    if (nc_inq_attlen(nc, NC_GLOBAL, "history", &n) == NC_NOERR) {
        history.resize(n);
        nc_get_att_text(nc, NC_GLOBAL, "history", &history[0]);
    }
    nc_close(nc);
    ASSERT_GT(history.size(), 20u);
    // The timestamp has the form YYYY-MM-DDThh:mm:ssZ, so 'T' is at index 10 and 'Z' at 19,
    // followed by " zezavu " and the version.
    EXPECT_EQ('T', history[10]) << history;
    EXPECT_EQ("Z zezavu ", history.substr(19, 9)) << history;
    const std::string command = ": zezavu nc --ce 'sst[0][0:1][0:1]' -o s.nc demo";
    ASSERT_GT(history.size(), command.size());
    // The command line ends the history, after ": ".
    EXPECT_EQ(command, history.substr(history.size() - command.size())) << history;
}

}  // namespace

#endif  // ZEZAVU_TOOL
