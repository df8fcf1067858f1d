// netCDF files as a data provider may leave them, or an attacker write
// them: names no client could ask for, files with no records yet, and
// files cut while a response reads them.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <cstdint>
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
            head += attributes(v.attrs) + be(NC_INT) + be(4 * n) + be(static_cast<uint32_t>(at));
            for (uint32_t i = 0; i < n; ++i) values += be(i);
            at += 4 * n;
        }
        return head + values;
    }

private:
    static std::string be(uint32_t v) {
        return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    }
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
    f.vars = {{"v", {0}, {{"units", "m"}, {"u%41", "renamed"}, {"u_41", "own"}, {"\xc3", "lost"}}}};
    Write(dir / "attrs.nc", f.bytes());
    const Dataset ds = open_netcdf(dir / "attrs.nc", "attrs.nc");
    EXPECT_EQ("Attributes {\n"
              "    v {\n"
              "        String units \"m\";\n"
              "        String u_41_2 \"renamed\";\n"
              "        String u_41 \"own\";\n"
              "        String zezavu_unserved \"an attribute of 'v' has a name that is not UTF-8 (\\\\xc3)\";\n"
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
        if (format == NC_CLOBBER) NC(nc_enddef(nc));
        const int ss[] = {3, 4};
        NC(nc_put_var_int(nc, s, ss));
        NC(nc_close(nc));
        const std::string path = dir / "empty.nc";
        EXPECT_EQ("Float32 v[time = 0][x = 2] = {};\nString label = \"\";\nInt32 s[x = 2] = {3, 4};\n",
                  Decoded(path, "v,label,s"));
        EXPECT_EQ("Float64 time[time = 0] = {};\n", Decoded(path, "time"));
        EXPECT_EQ("time,x,v\r\n", Answered(path, RequestKind::csv, "v"));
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

}  // namespace
