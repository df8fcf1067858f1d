// netCDF files as a data provider may leave them, or an attacker write
// them: names no client could ask for, files with no records yet, and
// files cut while a response reads them.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <filesystem>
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
using zezavu_test::CaptureFile;
using zezavu_test::TempDir;

namespace {

#define NC(call) ASSERT_EQ(NC_NOERR, (call)) << nc_strerror(call)

// The bytes of a small classic (CDF-1) file, for names the netCDF library
// would not write: Int32 variables over fixed dimensions, each value its
// index; text attributes.
class ClassicBytes {
public:
    struct Attr {
        std::string name, text;
    };
    struct Var {
        std::string name;
        std::vector<uint32_t> dims;
        std::vector<Attr> attrs;
        uint32_t type = NC_INT;  // the values are written as Int32 whatever it says
    };
    std::vector<std::pair<std::string, uint32_t>> dims;
    std::vector<Attr> globals;
    std::vector<Var> vars;

    std::string bytes() const {
        std::string head = "CDF\x01" + be(0);
        head += list(0x0A, dims.size());
        for (const auto& d : dims) head += name(d.first) + be(d.second);
        head += attributes(globals);
        std::string tail;
        size_t at = header_size();
        std::string values;
        head += list(0x0B, vars.size());
        for (const Var& v : vars) {
            uint32_t n = 1;
            head += name(v.name) + be(static_cast<uint32_t>(v.dims.size()));
            for (uint32_t d : v.dims) {
                head += be(d);
                n *= dims[d].second;
            }
            head += attributes(v.attrs) + be(v.type) + be(4 * n) + be(static_cast<uint32_t>(at));
            for (uint32_t i = 0; i < n; ++i) values += be(i);
            at += 4 * n;
        }
        return head + values;
    }

    static std::string be(uint32_t v) {
        return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    }
private:
    static std::string padded(const std::string& s) { return s + std::string((4 - s.size() % 4) % 4, '\0'); }
    static std::string name(const std::string& s) { return be(static_cast<uint32_t>(s.size())) + padded(s); }
    static std::string list(uint32_t tag, size_t n) { return n ? be(tag) + be(static_cast<uint32_t>(n)) : be(0) + be(0); }
    static std::string attributes(const std::vector<Attr>& attrs) {
        std::string out = list(0x0C, attrs.size());
        for (const Attr& a : attrs) out += name(a.name) + be(NC_CHAR) + name(a.text);
        return out;
    }
    size_t header_size() const {
        std::string probe = "CDF\x01" + be(0) + list(0x0A, dims.size());
        for (const auto& d : dims) probe += name(d.first) + be(d.second);
        probe += attributes(globals) + list(0x0B, vars.size());
        for (const Var& v : vars) probe += name(v.name) + be(0) + std::string(4 * v.dims.size(), '\0') + attributes(v.attrs) + be(0) + be(0) + be(0);
        return probe.size();
    }
};

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string Dds(const Dataset& ds) {
    return CaptureFile([&](FILE* f) { ds.dds->print(f); });
}

std::string Das(const Dataset& ds) {
    DAS das;
    das_of(*ds.dds, false, das);
    return CaptureFile([&](FILE* f) { das.print(f); });
}

// The response of kind to ce, which must succeed.
std::string Answered(const std::string& path, RequestKind kind, const std::string& ce) {
    std::ostringstream out;
    Error failure;
    const bool ok = answer(open_netcdf(path, "f.nc"), kind, ce, out, &failure);
    EXPECT_TRUE(ok) << suffix_of(kind) << " " << ce << ": " << failure.get_error_message();
    return out.str();
}

// The values a client reads of a data response, as the decode command
// prints them.
std::string Decoded(const std::string& path, const std::string& ce) {
    std::istringstream in(Answered(path, RequestKind::data, ce));
    DataResponse r = read_data(in);
    return CaptureFile([&](FILE* f) {
        for (DDS::Vars_iter i = r.dds->var_begin(); i != r.dds->var_end(); ++i) (*i)->print_val(f, "", true);
    });
}

TEST(NetcdfNames, EveryVariableHasANameOfItsOwn) {
    TempDir dir;
    // An empty name, and a name that had to change meeting one the file has.
    ClassicBytes f;
    f.dims = {{"x", 2}};
    f.vars = {{"", {0}, {}}, {"variable_1", {0}, {}}, {"a%41", {0}, {}}, {"a_41", {0}, {}}, {"a_41_2", {0}, {}}};
    Write(dir / "names.nc", f.bytes());
    const Dataset ds = open_netcdf(dir / "names.nc", "names.nc");
    EXPECT_EQ("Dataset {\n"
              "    Int32 variable_1_2[x = 2];\n"
              "    Int32 variable_1[x = 2];\n"
              "    Int32 a_41_3[x = 2];\n"
              "    Int32 a_41[x = 2];\n"
              "    Int32 a_41_2[x = 2];\n"
              "} names.nc;\n",
              Dds(ds));
    const std::string das = Das(ds);
    EXPECT_NE(std::string::npos, das.find("    variable_1_2 {\n        String zezavu_original_name \"\";\n"));
    EXPECT_NE(std::string::npos, das.find("    a_41_3 {\n        String zezavu_original_name \"a%41\";\n"));
    EXPECT_EQ(std::string::npos, das.find("    a_41 {\n        String zezavu_original_name"));
    // Each is asked for by its own name and answers its own values.
    EXPECT_EQ("Int32 a_41_3[x = 2] = {0, 1};\nInt32 a_41[x = 2] = {0, 1};\n",
              Decoded(dir / "names.nc", "a_41_3,a_41"));

    // A netCDF-4 grid whose map and array meet such names.
    int nc, x, a, b, c;
    NC(nc_create((dir / "four.nc").c_str(), NC_NETCDF4, &nc));
    NC(nc_def_dim(nc, "x%41", 2, &x));
    NC(nc_def_var(nc, "x%41", NC_INT, 1, &x, &a));
    NC(nc_def_var(nc, "x_41", NC_INT, 1, &x, &b));
    NC(nc_def_var(nc, "v", NC_INT, 1, &x, &c));
    const int xs[] = {10, 20}, ys[] = {1, 2}, vs[] = {5, 6};
    NC(nc_put_var_int(nc, a, xs));
    NC(nc_put_var_int(nc, b, ys));
    NC(nc_put_var_int(nc, c, vs));
    NC(nc_close(nc));
    EXPECT_EQ("Int32 x_41_2[x_41_2 = 2] = {10, 20};\n"
              "Grid {\n  Array:\n    Int32 x_41[x_41_2 = 2];\n  Maps:\n    Int32 x_41_2[x_41_2 = 2];\n} "
              "x_41 = {  Array: {1, 2}  Maps: {10, 20} };\n",
              Decoded(dir / "four.nc", "x_41_2,x_41"));
}

TEST(NetcdfNames, AttributesNetcdfCannotFindAreLeftOutAndSaidSo) {
    TempDir dir;
    ClassicBytes f;
    f.dims = {{"x", 2}};
    f.globals = {{"title", "kept"}, {"\xff\xfe", "lost"}, {"", "lost"}};
    f.vars = {{"v", {0}, {{"units", "m"}, {"u%41", "renamed"}, {"u_41", "own"}, {"\xc3", "lost"}, {"e\xcc\x81", "lost"}}}};
    Write(dir / "attrs.nc", f.bytes());
    const Dataset ds = open_netcdf(dir / "attrs.nc", "attrs.nc");
    EXPECT_EQ("Attributes {\n"
              "    v {\n"
              "        String units \"m\";\n"
              "        String u_41_2 \"renamed\";\n"
              "        String u_41 \"own\";\n"
              "        String zezavu_unserved \"an attribute of 'v' has a name that is not UTF-8 (\\\\xc3)\", "
              "\"an attribute of 'v' cannot be found by its name (e\\\\xcc\\\\x81)\";\n"
              "    }\n"
              "    NC_GLOBAL {\n"
              "        String title \"kept\";\n"
              "        String zezavu_unserved \"an attribute of the file has a name that is not UTF-8 (\\\\xff\\\\xfe)\", "
              "\"an attribute of the file has an empty name\";\n"
              "    }\n"
              "}\n",
              Das(ds));
    EXPECT_EQ("Int32 v[x = 2] = {0, 1};\n", Decoded(dir / "attrs.nc", "v"));
}

// A file as its writer leaves it before the first record: every response
// kind answers its record variables as empty arrays.
TEST(NetcdfRecords, NoRecordsYetAnswerEveryKind) {
    TempDir dir;
    for (int format : {NC_CLOBBER, NC_NETCDF4}) {
        SCOPED_TRACE(format);
        int nc, t, x, v, w, c, s;
        NC(nc_create((dir / "empty.nc").c_str(), format | NC_CLOBBER, &nc));
        NC(nc_def_dim(nc, "time", NC_UNLIMITED, &t));
        NC(nc_def_dim(nc, "x", 2, &x));
        const int tx[] = {t, x};
        NC(nc_def_var(nc, "v", NC_FLOAT, 2, tx, &v));
        NC(nc_def_var(nc, "time", NC_DOUBLE, 1, &t, &w));
        NC(nc_def_var(nc, "label", NC_CHAR, 1, &t, &c));  // a string with no room yet
        NC(nc_def_var(nc, "s", NC_INT, 1, &x, &s));
        if (format == NC_CLOBBER) {
            NC(nc_enddef(nc));
        }
        const int ss[] = {3, 4};
        NC(nc_put_var_int(nc, s, ss));
        NC(nc_close(nc));
        const std::string path = dir / "empty.nc";
        EXPECT_EQ("Float32 v[time = 0][x = 2] = {};\nString label = \"\";\nInt32 s[x = 2] = {3, 4};\n",
                  Decoded(path, "v,label,s"));
        EXPECT_EQ("Float64 time[time = 0] = {};\n", Decoded(path, "time"));
        EXPECT_EQ("time,x,v\r\n,,\r\n", Answered(path, RequestKind::csv, "v"));
        const std::string json = Answered(path, RequestKind::json, "v");
        EXPECT_NE(std::string::npos, json.find("\"values\":[]")) << json;
        for (RequestKind kind : {RequestKind::dds, RequestKind::das, RequestKind::ddx})
            Answered(path, kind, "v,time,label");
        for (FileOptions::Format to : {FileOptions::Format::nc4, FileOptions::Format::nc3}) {
            Answer a(open_netcdf(path, "f.nc"), RequestKind::nc, "v,time,label");
            TemporaryPath out(".nc");
            FileOptions options;
            options.format = to;
            NetcdfFormat().write(a, options, out.path());
            int nc = -1, id = -1, ndims = 0;
            size_t records = 1;
            NC(nc_open(out.path().c_str(), NC_NOWRITE, &nc));
            NC(nc_inq_varid(nc, "v", &id));
            NC(nc_inq_varndims(nc, id, &ndims));
            NC(nc_inq_dimid(nc, "time", &id));
            NC(nc_inq_dimlen(nc, id, &records));
            NC(nc_close(nc));
            EXPECT_EQ(2, ndims);
            EXPECT_EQ(0u, records);
        }
    }
}

// Counts what is written, and cuts a file short once a given number of
// bytes have passed.
class CuttingBuf : public std::streambuf {
public:
    CuttingBuf(std::string path, size_t after, off_t to) : d_path(std::move(path)), d_after(after), d_to(to) {}
    size_t written = 0;

protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        written += static_cast<size_t>(n);
        if (written >= d_after && !d_cut) d_cut = truncate(d_path.c_str(), d_to) == 0;
        return n;
    }
    int_type overflow(int_type c) override {
        xsputn(nullptr, 1);
        return traits_type::not_eof(c);
    }

private:
    std::string d_path;
    size_t d_after;
    off_t d_to;
    bool d_cut = false;
};

// A file cut while a response reads it ends the response: the values read
// past its new end are never sent as zeros.
TEST(NetcdfRecords, FileCutWhileReadEndsTheResponse) {
    TempDir dir;
    const std::string path = dir / "records.nc";
    constexpr size_t kX = size_t(1) << 20, kRecords = 4;
    int nc, t, x, v, fixed;
    NC(nc_create(path.c_str(), NC_CLOBBER, &nc));
    NC(nc_def_dim(nc, "time", NC_UNLIMITED, &t));
    NC(nc_def_dim(nc, "x", kX, &x));
    const int tx[] = {t, x};
    NC(nc_def_var(nc, "v", NC_FLOAT, 2, tx, &v));
    NC(nc_def_var(nc, "fixed", NC_FLOAT, 1, &x, &fixed));
    NC(nc_enddef(nc));
    const std::vector<float> row(kX, 1.5f);
    NC(nc_put_var_float(nc, fixed, row.data()));
    for (size_t r = 0; r < kRecords; ++r) {
        const size_t start[] = {r, 0}, count[] = {1, kX};
        NC(nc_put_vara_float(nc, v, start, count, row.data()));
    }
    NC(nc_close(nc));
    const off_t whole = static_cast<off_t>(std::filesystem::file_size(path));
    // What is left holds the fixed variable and the first record.
    const off_t cut = whole - static_cast<off_t>((kRecords - 1) * kX * 4);
    struct Case {
        const char* ce;
        RequestKind kind;
    };
    for (const Case& c : {Case{"v", RequestKind::data}, Case{"v[0:3][0:2:1048575]", RequestKind::data}}) {
        SCOPED_TRACE(c.ce);
        Dataset ds = open_netcdf(path, "records.nc");
        CuttingBuf sink(path, size_t(2) << 20, cut);
        std::ostream out(&sink);
        Error failure;
        EXPECT_FALSE(answer(std::move(ds), c.kind, c.ce, out, &failure));
        EXPECT_NE(std::string::npos, failure.get_error_message().find(
                                         "records.nc: cannot read 'v': the file is shorter than its header says"))
            << failure.get_error_message();
        EXPECT_LT(sink.written, kRecords * kX * 4);
        ASSERT_EQ(0, truncate(path.c_str(), whole));  // the lost records read as zeros again, for the next case
    }
    // Values read whole (for CSV, or a function's argument) likewise.
    {
        Dataset ds = open_netcdf(path, "records.nc");
        ASSERT_EQ(0, truncate(path.c_str(), cut));
        EXPECT_ERROR(ds.dds->var("v")->read("records.nc"), cannot_read_file, "the file is shorter than its header says");
    }
    // Opened once cut, the file is refused whole.
    ASSERT_EQ(0, truncate(path.c_str(), cut));
    EXPECT_ERROR(open_netcdf(path, "records.nc"), cannot_read_file, "the file is shorter than its header says");
}

// The program serving a folder, until the end of the scope.
class Server {
public:
    explicit Server(const std::string& folder) : d_log(folder + "/../serve.log") {
        d_pid = fork();
        if (d_pid == 0) {
            if (!freopen(d_log.c_str(), "w", stderr)) _exit(127);
            execl(ZEZAVU_TOOL, ZEZAVU_TOOL, "serve", "--port", "0", folder.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 400 && d_pid > 0 && d_port == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            std::ifstream log(d_log);
            std::string line;
            while (std::getline(log, line))
                if (line.find("listening on http://127.0.0.1:") != std::string::npos)
                    d_port = atoi(line.c_str() + line.rfind(':') + 1);
        }
    }
    ~Server() {
        if (d_pid > 0) {
            kill(d_pid, SIGKILL);
            waitpid(d_pid, nullptr, 0);
        }
    }
    int port() const { return d_port; }
    // The most memory the server has held, in KiB.
    long peak_kib() const {
        std::ifstream status("/proc/" + std::to_string(d_pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 6, "VmHWM:") == 0) return atol(line.c_str() + 6);
        return -1;
    }
    std::string log() const {
        std::ifstream in(d_log);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string d_log;
    pid_t d_pid = -1;
    int d_port = 0;
};

// Files made to stop the server, each refused with its reason while the
// rest of the folder is served.
TEST(HostileFiles, RefusedWithTheirReasonWhileTheRestIsServed) {
    TempDir top;
    const std::string dir = top / "data";
    std::filesystem::create_directory(dir);
    ClassicBytes good;
    good.dims = {{"x", 3}};
    good.vars = {{"v", {0}, {{"units", "m"}}}};
    const std::string good_bytes = good.bytes();
    Write(dir + "/good.nc", good_bytes);
    const std::string be = ClassicBytes::be(0);
    struct Case {
        const char* file;
        std::string bytes;
        const char* reason;
    };
    ClassicBytes string_var = good;
    string_var.vars[0].type = NC_STRING;
    std::vector<Case> cases = {
        // 2^31-1 dimensions in 80 bytes: netCDF allocated 22 GB for them.
        {"dims.nc", ("CDF\x01" + be + ClassicBytes::be(0x0A) + ClassicBytes::be(0x7fffffff)).append(64, '\0'),
         "dims.nc: not a readable netCDF file: the header claims 2147483647 dimensions, more than a file of 80 bytes can hold"},
        // A string variable, which the classic formats have not: netCDF
        // died of a floating-point exception.
        {"string.nc", string_var.bytes(), "string.nc: not a readable netCDF file: variable 0 has type 12, which a classic netCDF file cannot hold"},
        // An attribute of 2^31-16 characters in 104 bytes: 2 GiB read past
        // the end on every open.
        {"attr.nc",
         ("CDF\x01" + be + be + be + ClassicBytes::be(0x0C) + ClassicBytes::be(1) + ClassicBytes::be(5) + "title" +
          std::string(3, '\0') + ClassicBytes::be(NC_CHAR) + ClassicBytes::be(0x7ffffff0))
             .append(60, 'x'),
         "attr.nc: not a readable netCDF file: global attribute 0 claims 2147483632 values"},
        // An integer attribute of 2^31-1 values in 300 bytes.
        {"ints.nc",
         ("CDF\x01" + be + be + be + ClassicBytes::be(0x0C) + ClassicBytes::be(1) + ClassicBytes::be(1) + "a" +
          std::string(3, '\0') + ClassicBytes::be(NC_INT) + ClassicBytes::be(0x7fffffff))
             .append(256, '\0'),
         "ints.nc: not a readable netCDF file: global attribute 0 claims 2147483647 values"},
        // Cut inside the header: once served as a dataset with no variables.
        {"cut9.nc", good_bytes.substr(0, 9), "cut9.nc: not a readable netCDF file: the file ends inside its header"},
        {"cut30.nc", good_bytes.substr(0, 30), "cut30.nc: not a readable netCDF file: the file ends inside its header"},
        // An HDF5 file (as netCDF-4 files are) made of noise: probed in a
        // child first, then refused as netCDF refuses it.
        {"noise.nc", std::string("\x89HDF\r\n\x1a\n", 8) + std::string(4096, '\x5a'),
         "noise.nc: not a readable netCDF file: "},
    };
    for (const Case& c : cases) Write(dir + "/" + c.file, c.bytes);

    Server server(dir);
    ASSERT_NE(0, server.port()) << server.log();
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(30, 0);
    auto catalog = client.Get("/catalog.json");
    ASSERT_TRUE(catalog);
    const size_t failing = catalog->body.find("\"failing\": [");
    ASSERT_NE(std::string::npos, failing) << catalog->body;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_NE(std::string::npos, catalog->body.find(c.reason, failing)) << catalog->body;
        auto res = client.Get(std::string("/") + c.file + ".dds");
        ASSERT_TRUE(res);
        EXPECT_EQ(500, res->status);
        EXPECT_NE(std::string::npos, res->body.find(c.reason)) << res->body;
        // The log says why, naming the file but not its folder.
        EXPECT_NE(std::string::npos, server.log().find(c.reason)) << server.log();
    }
    auto res = client.Get("/good.nc.dat?v");
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status);
    EXPECT_GT(res->body.size(), 12u);
    EXPECT_LT(server.peak_kib(), 1024 * 1024) << "the server held more than 1 GiB";

    // zezavu check says the same of each.
    std::string out;
    FILE* p = popen((std::string("'") + ZEZAVU_TOOL + "' check '" + dir + "' 2>&1").c_str(), "r");
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_NE(0, pclose(p));
    for (const Case& c : cases) EXPECT_NE(std::string::npos, out.find(c.reason)) << out;
}

}  // namespace
