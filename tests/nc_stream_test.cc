// A classic .nc streamed by our own writer holds what the netCDF library
// writes for the same selection: read back by netCDF4-python, both give
// the same dimensions, variables, types, attributes and values, the
// library opens every streamed file, and its length is known before its
// first byte.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "DataFiles.h"
#include "FileOutput.h"
#include "NetcdfWriter.h"
#include "Serve.h"
#include "http_util.h"
#include "netcdf/ClassicHeader.h"
#include "netcdf/ClassicWriter.h"
#include "test_util.h"

using namespace zezavu;
using namespace zezavu_server;
using zezavu_test::Raw;
using zezavu_test::Running;
using zezavu_test::TempDir;

namespace {

// ASSERT_EQ returns from the enclosing function when it fails, so NC can only be used in functions
// that return void, such as the two file makers below.
#define NC(call) ASSERT_EQ(NC_NOERR, (call)) << nc_strerror(call)

// Every numeric netCDF type over y and x (coordinate variables, so each is
// a grid), with fill values, packing and units, and a few global
// attributes.
void MakeTypes(const std::string& path) {
    int nc, y, x, vy, vx;
    // NC_NETCDF4 is needed because the file holds unsigned and 64-bit types that the classic
    // formats cannot store; the streamed classic files are made from this netCDF-4 source.
    NC(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &nc));
    NC(nc_def_dim(nc, "y", 4, &y));
    NC(nc_def_dim(nc, "x", 5, &x));
    NC(nc_def_var(nc, "y", NC_FLOAT, 1, &y, &vy));
    NC(nc_def_var(nc, "x", NC_DOUBLE, 1, &x, &vx));
    NC(nc_put_att_text(nc, vy, "units", 13, "degrees_north"));
    NC(nc_put_att_text(nc, NC_GLOBAL, "title", 5, "types"));
    const int year = 2026;
    NC(nc_put_att_int(nc, NC_GLOBAL, "year", NC_INT, 1, &year));
    const int dims[] = {y, x};
    const struct {
        const char* name;
        nc_type type;
    } kVars[] = {{"v_i1", NC_BYTE},  {"v_u1", NC_UBYTE}, {"v_i2", NC_SHORT},  {"v_u2", NC_USHORT},
                 {"v_i4", NC_INT},   {"v_u4", NC_UINT},  {"v_f4", NC_FLOAT},  {"v_f8", NC_DOUBLE},
                 {"v_i8", NC_INT64}, {"v_u8", NC_UINT64}};
    std::vector<int> ids;
    for (const auto& v : kVars) {
        int id;
        NC(nc_def_var(nc, v.name, v.type, 2, dims, &id));
        // Signed integer types get a fill of -7 and every other type gets 99, so both values fit
        // each type: 99 fits an unsigned byte and -7 a signed one.
        const double fill = v.type == NC_BYTE || v.type == NC_SHORT || v.type == NC_INT || v.type == NC_INT64 ? -7 : 99;
        // Passing v.type makes the library store the attribute in each variable's own type,
        // converted from the double.
        NC(nc_put_att_double(nc, id, "_FillValue", v.type, 1, &fill));
        NC(nc_put_att_text(nc, id, "units", 1, "K"));
        ids.push_back(id);
    }
    // 64-bit integers along a dimension without a coordinate variable:
    // arrays, not grids.
    int n, n_i8, n_u8;
    NC(nc_def_dim(nc, "n", 3, &n));
    NC(nc_def_var(nc, "n_i8", NC_INT64, 1, &n, &n_i8));
    NC(nc_def_var(nc, "n_u8", NC_UINT64, 1, &n, &n_u8));
    // The packing attributes go on ids[2], which is v_i2 (NC_SHORT). Dump turns off masking and
    // scaling, so the raw shorts are compared, not the unpacked values.
    const double scale = 0.5, offset = 10;
    NC(nc_put_att_double(nc, ids[2], "scale_factor", NC_DOUBLE, 1, &scale));
    NC(nc_put_att_double(nc, ids[2], "add_offset", NC_DOUBLE, 1, &offset));
    NC(nc_enddef(nc));
    const float ys[] = {-45, -15, 15, 45};
    const double xs[] = {0, 72, 144, 216, 288};
    NC(nc_put_var_float(nc, vy, ys));
    NC(nc_put_var_double(nc, vx, xs));
    // These are written through the 64-bit integer calls, so no value goes through a double on its
    // way into the file.
    const long long wide[] = {-(1LL << 40), 0, (1LL << 53) + 2};
    const unsigned long long uwide[] = {1, 1ULL << 40, (1ULL << 53) + 2};
    NC(nc_put_var_longlong(nc, n_i8, wide));
    NC(nc_put_var_ulonglong(nc, n_u8, uwide));
    // k indexes kVars and ids together, so the order of kVars decides which variable each value
    // rule below applies to.
    for (size_t k = 0; k < ids.size(); ++k) {
        std::vector<double> values(20);
        const bool is_signed = kVars[k].type == NC_BYTE || kVars[k].type == NC_SHORT || kVars[k].type == NC_INT ||
                               kVars[k].type == NC_INT64 || kVars[k].type == NC_FLOAT || kVars[k].type == NC_DOUBLE;
        // For signed types the 20 values run -9, -6, …, 48; for unsigned types they run 1, 4, …,
        // 58. k 6 and 7 are v_f4 and v_f8, which add 0.25 (so -8.75, …), giving each of them a
        // fraction.
        for (size_t i = 0; i < values.size(); ++i) values[i] = (is_signed ? -9.0 : 1.0) + 3.0 * i + (k >= 6 && k < 8 ? 0.25 : 0);
        values[7] = 99;
        if (is_signed) values[7] = -7;
        NC(nc_put_var_double(nc, ids[k], values.data()));
    }
    NC(nc_close(nc));
}

// A classic file, whose values of the types served as stored are copied
// straight into a streamed file: 16-bit and 32-bit integers, floats and
// doubles, and a signed byte, which is served wider than stored.
void MakeClassic(const std::string& path) {
    int nc, dims[2];
    // Without NC_NETCDF4 this creates a classic-format file, so its values already have the
    // on-disk form a streamed classic file copies.
    NC(nc_create(path.c_str(), NC_CLOBBER, &nc));
    NC(nc_def_dim(nc, "y", 4, &dims[0]));
    NC(nc_def_dim(nc, "x", 5, &dims[1]));
    const nc_type kTypes[] = {NC_SHORT, NC_INT, NC_FLOAT, NC_DOUBLE, NC_BYTE};
    const char* kNames[] = {"s", "i", "f", "d", "b"};
    int ids[5];
    for (int k = 0; k < 5; ++k) {
        NC(nc_def_var(nc, kNames[k], kTypes[k], 2, dims, &ids[k]));
        const double fill = -7;
        NC(nc_put_att_double(nc, ids[k], "_FillValue", kTypes[k], 1, &fill));
    }
    NC(nc_enddef(nc));
    std::vector<double> values(20);
    // The values run -9, -6, …, 48. All of them fit a signed byte (-128..127), and none of them
    // equals the fill -7.
    for (size_t i = 0; i < values.size(); ++i) values[i] = -9.0 + 3.0 * i;
    for (int id : ids) NC(nc_put_var_double(nc, id, values.data()));
    NC(nc_close(nc));
}

// Prints what netCDF4-python reads of a file (everything but its format),
// values as stored, so that two files of one content print alike.
const char kDump[] = R"(
import json, sys
import netCDF4, numpy
def values(x):
    return [repr(v) for v in numpy.asarray(x).ravel().tolist()]
def attrs(o):
    return {k: [str(numpy.asarray(o.getncattr(k)).dtype), values(o.getncattr(k))] for k in o.ncattrs()}
d = netCDF4.Dataset(sys.argv[1])
d.set_auto_maskandscale(False)
out = {"dims": {k: [len(v), v.isunlimited()] for k, v in d.dimensions.items()}, "attrs": attrs(d), "vars": {}}
for k, v in d.variables.items():
    out["vars"][k] = [str(v.dtype), list(v.dimensions), attrs(v), values(v[...])]
print(json.dumps(out, sort_keys=True, indent=1))
)";

// The script is written to a temporary directory and run with python3. Standard error is merged
// into the output, so a failed import or open shows up as text in the comparison instead of as an
// empty string.
std::string Dump(const std::string& path) {
    TempDir dir;
    {
        std::ofstream script(dir / "dump.py");
        script << kDump;
    }
    const std::string command = "/usr/bin/python3 " + (dir / "dump.py") + " " + path + " 2>&1";
    // pclose as the deleter closes the pipe and waits for the child process when p goes out of
    // scope. If popen fails, p is null, the read loop never runs and out stays empty.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    return out;
}

// The streamed file's bytes, checked against the length it announced.
std::string Streamed(Answer& answer, const FileOptions& options, const NetcdfFormat& format = NetcdfFormat()) {
    std::unique_ptr<FileStream> s = format.stream(answer, options);
    if (!s) return "";
    std::ostringstream out;
    // The header is written before the values, the same order the HTTP test checks. The length
    // comparison uses EXPECT, so a mismatch fails the test but the bytes are still returned for
    // the later checks.
    s->write_header(out);
    s->write_values(out);
    EXPECT_EQ(s->length(), out.str().size());
    return out.str();
}

// Returns one of the NC_FORMAT_* constants, or -1 when the library cannot open the file at all,
// which never equals an expected version.
int FormatOf(const std::string& path) {
    int nc = -1, format = -1;
    if (nc_open(path.c_str(), NC_NOWRITE, &nc) != NC_NOERR) return -1;
    nc_inq_format(nc, &format);
    nc_close(nc);
    return format;
}

FileOptions Format(FileOptions::Format f) {
    FileOptions o;
    o.format = f;
    // No request, so no history line: it holds the second it is written at.
    return o;
}

}  // namespace

// Each case writes the same selection twice, once with the streaming writer and once through the
// library, and then compares what netCDF4-python reads back from the two files.
TEST(NetcdfStream, ClassicFileHoldsWhatTheLibraryWrites) {
    TempDir dir;
    MakeTypes(dir / "types.nc");
    MakeClassic(dir / "classic.nc");
    std::ofstream(dir / "obs.csv") << "time,temp,count\n1,20.5,3\n2,21.5,4\n3,-1.25,5\n";
    std::ofstream(dir / "names.csv") << "name\nab\nc\nxyz\n";
    const struct {
        const char* file;
        const char* ce;
        FileOptions::Format format;
        int version;
    } kCases[] = {
        {"types.nc", "v_i1,v_i2,v_i4,v_f4,v_f8", FileOptions::Format::automatic, NC_FORMAT_CLASSIC},
        {"types.nc", "v_i2[1:2:3][0:2:4],v_f8[0][1:3],x[4]", FileOptions::Format::automatic, NC_FORMAT_CLASSIC},
        {"types.nc", "v_i1,v_u1,v_i2,v_u2,v_i4,v_u4,v_f4,v_f8,v_i8,v_u8,n_i8,n_u8", FileOptions::Format::cdf5, NC_FORMAT_CDF5},
        {"types.nc", "v_f4[0:2][1],v_i1", FileOptions::Format::nc3, NC_FORMAT_64BIT_OFFSET},
        {"classic.nc", "s,i,f,d,b", FileOptions::Format::automatic, NC_FORMAT_CLASSIC},
        {"classic.nc", "s[1:2:3][1:3],i[0][0:4],f[0:3][0:2:4],d[2:3][0:4]", FileOptions::Format::automatic,
         NC_FORMAT_CLASSIC},
        // Rows are records, their members interleaved.
        {"obs.csv", "", FileOptions::Format::automatic, NC_FORMAT_CLASSIC},
        // A lone record variable of 3 bytes a record: no padding between records.
        {"names.csv", "", FileOptions::Format::nc3, NC_FORMAT_64BIT_OFFSET},
        // No rows: a record dimension with no records.
        {"obs.csv", "&obs.temp>100", FileOptions::Format::automatic, NC_FORMAT_CLASSIC},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.file) + "?" + c.ce);
        // Each writer gets its own Answer opened from the file, so the two outputs are produced
        // independently of each other.
        Answer streamed_answer(open_data_file(dir / c.file, c.file), RequestKind::nc, c.ce);
        const std::string bytes = Streamed(streamed_answer, Format(c.format));
        ASSERT_FALSE(bytes.empty());
        {
            std::ofstream(dir / "streamed.nc", std::ios::binary) << bytes;
        }
        Answer library_answer(open_data_file(dir / c.file, c.file), RequestKind::nc, c.ce);
        FileOptions library = Format(c.format);
        // The library writes the same version, so that the files differ in nothing.
        if (c.format == FileOptions::Format::automatic) library.format = FileOptions::Format::nc3;
        NetcdfFormat().write(library_answer, library, dir / "library.nc");

        // Only the streamed file's version is checked here: automatic must pick the version listed
        // in the case.
        EXPECT_EQ(c.version, FormatOf(dir / "streamed.nc"));
        const std::string expected = Dump(dir / "library.nc");
        // Without this check, two failed dumps that print the same error text would compare equal
        // and pass.
        EXPECT_NE(std::string::npos, expected.find("\"vars\"")) << expected;
        EXPECT_EQ(expected, Dump(dir / "streamed.nc"));

        // Our own header reader finds the file whole, no byte more.
        const int fd = open((dir / "streamed.nc").c_str(), O_RDONLY | O_CLOEXEC);
        ClassicHeader header;
        std::string why;
        EXPECT_TRUE(read_classic_header(fd, bytes.size(), header, why)) << why;
        // header.need is the byte count the header says the whole file takes; it must equal the
        // streamed length exactly.
        EXPECT_EQ(bytes.size(), header.need);
        close(fd);
    }
}

// A number the file's integer type cannot hold (a NaN in a Float64 said
// to hold 64-bit integers, 300 in an Int16 said to hold signed bytes) is
// refused by both writers, rather than written as a number that was never
// there.
TEST(NetcdfStream, NumberAnIntegerTypeCannotHoldIsRefused) {
    TempDir dir;
    {
        int nc, n, wide, narrow;
        // The "zezavu_original_type" attributes claim narrower integer types than the ones stored:
        // Int64 for a double holding a NaN, and Int8 for a short holding 300, which lies outside
        // -128..127.
        NC(nc_create((dir / "said.nc").c_str(), NC_CLOBBER | NC_NETCDF4, &nc));
        NC(nc_def_dim(nc, "n", 3, &n));
        NC(nc_def_var(nc, "wide", NC_DOUBLE, 1, &n, &wide));
        NC(nc_put_att_text(nc, wide, "zezavu_original_type", 5, "Int64"));
        NC(nc_def_var(nc, "narrow", NC_SHORT, 1, &n, &narrow));
        NC(nc_put_att_text(nc, narrow, "zezavu_original_type", 4, "Int8"));
        NC(nc_enddef(nc));
        const double wides[] = {1, NAN, 3};
        const short narrows[] = {1, 300, -3};
        NC(nc_put_var_double(nc, wide, wides));
        NC(nc_put_var_short(nc, narrow, narrows));
        NC(nc_close(nc));
    }
    for (const char* ce : {"wide", "narrow"}) {
        SCOPED_TRACE(ce);
        Answer streamed(open_data_file(dir / "said.nc", "said.nc"), RequestKind::nc, ce);
        // The streaming writer and the library writer must fail with the same message for both
        // variables.
        EXPECT_ERROR(Streamed(streamed, Format(FileOptions::Format::cdf5)), unknown_error,
                     "Could not write the netCDF file (writing values): NetCDF: Numeric conversion not representable");
        Answer library(open_data_file(dir / "said.nc", "said.nc"), RequestKind::nc, ce);
        EXPECT_ERROR(NetcdfFormat().write(library, Format(FileOptions::Format::cdf5), dir / "library.nc"),
                     unknown_error,
                     "Could not write the netCDF file (writing values): NetCDF: Numeric conversion not representable");
    }
}

// Version 1 means classic. Deflation, unsigned types and 64-bit integers each force netCDF-4,
// which is reported as 0, even when the selection is only one value.
TEST(NetcdfStream, DefaultFormatIsClassicWhereItsModelHolds) {
    TempDir dir;
    MakeTypes(dir / "types.nc");
    const struct {
        const char* ce;
        int deflate;
        int version;  // 0: netCDF-4
    } kCases[] = {
        {"v_i1,v_i2,v_f4", 0, 1},
        {"v_i1,v_i2,v_f4", 4, 0},
        {"v_u1", 0, 0},
        {"n_i8", 0, 0},
        {"v_u2[0:1][0]", 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.ce);
        Answer answer(open_data_file(dir / "types.nc", "types.nc"), RequestKind::nc, c.ce);
        FileOptions o;
        o.deflate = c.deflate;
        // classic_version decides from the selected variables and the options; only deflate is set
        // here.
        EXPECT_EQ(c.version, NetcdfFormat().classic_version(answer, o));
    }
    // netCDF-4 goes through a temporary file unless the server is told to
    // make small ones in memory; then it is streamed too.
    Answer by_file(open_data_file(dir / "types.nc", "types.nc"), RequestKind::nc, "v_u1");
    EXPECT_EQ("", Streamed(by_file, FileOptions()));
    Answer answer(open_data_file(dir / "types.nc", "types.nc"), RequestKind::nc, "v_u1");
    // The argument 1 << 20 is the size limit below which netCDF-4 files are made in memory; the
    // one-variable v_u1 file fits under it, so it is streamed.
    const std::string bytes = Streamed(answer, FileOptions(), NetcdfFormat(uint64_t(1) << 20));
    ASSERT_GT(bytes.size(), 8u);
    // "\x89HDF" is how an HDF5 file begins, which shows that the streamed bytes are netCDF-4.
    EXPECT_EQ(std::string("\x89HDF", 4), bytes.substr(0, 4));
}

// Across these cases, 1 is kept when only the last fixed variable or the last record is large. 2
// is needed when a large variable comes before another, so that a later offset passes 31 bits; for
// example, after 1.5 GiB + 1.5 GiB the third variable starts past 2^31. 5 is needed for unsigned
// or 64-bit types, for a variable past 4 GiB that is not last, and for record counts of 2^32 or
// more.
TEST(NetcdfStream, ClassicVersionFollowsSizes) {
    const uint64_t GiB = uint64_t(1) << 30;
    const struct {
        const char* what;
        netcdf::ClassicSizes sizes;
        int version;
    } kCases[] = {
        {"small", {false, 1000, {100, 200}, {}, 0}, 1},
        {"unsigned or 64-bit", {true, 1000, {100}, {}, 0}, 5},
        {"a large last variable", {false, 1000, {100, 3 * GiB}, {}, 0}, 1},
        {"a large variable before another", {false, 1000, {3 * GiB, 100}, {}, 0}, 2},
        {"an offset past 31 bits", {false, 1000, {GiB + GiB / 2, GiB + GiB / 2, 100}, {}, 0}, 2},
        {"a variable past 4 GiB before another", {false, 1000, {5 * GiB, 100}, {}, 0}, 5},
        {"a variable past 4 GiB last", {false, 1000, {100, 5 * GiB}, {}, 0}, 1},
        {"a large fixed variable before records", {false, 1000, {3 * GiB}, {4}, 10}, 2},
        {"a large last record", {false, 1000, {100}, {4, 3 * GiB}, 1}, 1},
        {"a large record before another", {false, 1000, {}, {3 * GiB, 4}, 1}, 2},
        {"records past 32 bits", {false, 1000, {}, {4}, uint64_t(1) << 32}, 5},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.version, netcdf::classic_version(c.sizes));
    }
}

namespace {

// A file whose values wait until the test has seen its header arrive.
class GatedFile : public FileFormat {
public:
    static constexpr const char* kHeader = "HEADER..";
    // The values are 1 MiB of 'v' after the 8-byte kHeader, so size_of and length both report 8 +
    // kValues.
    static constexpr size_t kValues = 1 << 20;
    uint64_t size_of(Answer&, const FileOptions&) const override { return 8 + kValues; }
    // Writing to a path does nothing; only the streaming path is exercised by the test.
    void write(Answer&, const FileOptions&, const std::string&) const override {}
    std::unique_ptr<FileStream> stream(Answer&, const FileOptions&) const override {
        return std::unique_ptr<FileStream>(new Stream(*this));
    }
    // The flag is set under the mutex before notify_all, so a writer waiting in write_values sees
    // it whether it started waiting before or after this call.
    void open_gate() const {
        std::lock_guard<std::mutex> l(d_mutex);
        d_open = true;
        d_cv.notify_all();
    }

private:
    class Stream : public FileStream {
    public:
        explicit Stream(const GatedFile& f) : d_f(f) {}
        uint64_t length() const override { return 8 + kValues; }
        void write_header(std::ostream& out) override { out << kHeader; }
        void write_values(std::ostream& out) override {
            std::unique_lock<std::mutex> l(d_f.d_mutex);
            // The wait gives up after 10 seconds and writes the values anyway, so the server
            // thread still finishes if the test never opens the gate.
            d_f.d_cv.wait_for(l, std::chrono::seconds(10), [&] { return d_f.d_open; });
            out << std::string(kValues, 'v');
        }

    private:
        // The stream keeps a reference to its GatedFile, so the file must outlive every stream it
        // makes.
        const GatedFile& d_f;
    };
    // These are mutable because open_gate and stream are const members.
    mutable std::mutex d_mutex;
    mutable std::condition_variable d_cv;
    mutable bool d_open = false;
};

}  // namespace

TEST(NetcdfStreamHttp, HeaderGoesOutBeforeValuesAreRead) {
    GatedFile file;
    zezavu_server::HttpOptions o = zezavu_test::quiet();
    o.netcdf = &file;
    Running r(o);
    Raw client(r.port);
    ASSERT_TRUE(client.send_all("GET /demo.nc HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The values stay blocked until the gate opens, so seeing kHeader arrive here shows that the
    // header was sent before any value was written.
    std::string got = client.receive(10, GatedFile::kHeader);
    EXPECT_NE(std::string::npos, got.find("Content-Length: " + std::to_string(8 + GatedFile::kValues))) << got;
    EXPECT_NE(std::string::npos, got.find(GatedFile::kHeader));
    file.open_gate();
    // The full response is the HTTP headers, the 4-byte blank line, the 8-byte kHeader and kValues
    // bytes of values.
    const size_t whole = got.find("\r\n\r\n") + 4 + 8 + GatedFile::kValues;
    while (got.size() < whole) {
        // max is limited to what is still missing, so receive never reads past the end of this
        // response.
        const std::string more = client.receive(10, "", whole - got.size());
        // An empty read means receive timed out or the server closed the connection, so the loop
        // stops and the size check below reports the shortfall.
        if (more.empty()) break;
        got += more;
    }
    EXPECT_EQ(whole, got.size());
}

TEST(NetcdfStreamHttp, ClassicResponseHasItsLengthTypeAndName) {
    NetcdfFormat netcdf;
    zezavu_server::HttpOptions o = zezavu_test::quiet();
    o.netcdf = &netcdf;
    Running r(o);
    httplib::Client c("127.0.0.1", r.port);
    // The read timeout is set to 20 seconds.
    c.set_read_timeout(20, 0);
    auto res = c.Get("/demo.nc?sst[0][0:2][0:3]");
    ASSERT_TRUE(res);
    ASSERT_EQ(200, res->status) << res->body.substr(0, 300);
    EXPECT_EQ("application/x-netcdf", res->get_header_value("Content-Type"));
    // The body that arrived has exactly the announced length, so the Content-Length sent before
    // the first byte was correct.
    EXPECT_EQ(std::to_string(res->body.size()), res->get_header_value("Content-Length"));
    EXPECT_NE(std::string::npos, res->get_header_value("Content-Disposition").find(".nc\""));
    // "CDF" followed by byte 1 marks a classic-format file, which is the default for this
    // selection.
    EXPECT_EQ(std::string("CDF\x01", 4), res->body.substr(0, 4));
    // HEAD says the same, and sends nothing.
    auto head = c.Head("/demo.nc?sst[0][0:2][0:3]");
    ASSERT_TRUE(head);
    EXPECT_EQ(200, head->status);
    EXPECT_EQ(std::to_string(res->body.size()), head->get_header_value("Content-Length"));
    // The HEAD response gives the same Content-Length as the GET but carries no body.
    EXPECT_TRUE(head->body.empty());
}
