// Bytes and strings of netCDF variables read and sent a piece at a time:
// every response kind streamed from the file writes what the array read
// whole writes, and its memory stays far below the variable's size; and the
// marshallers' byte arrays put in pieces.
#include <gtest/gtest.h>
#include <malloc.h>
#include <netcdf.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "DataFiles.h"
#include "FileOutput.h"
#include "NetcdfWriter.h"
#include "Serve.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEZAVU_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEZAVU_SANITIZED 1
#endif
#endif
#ifdef ZEZAVU_SANITIZED
// The sanitizers' allocator interface (gcc ships no header of it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace zezavu;
using namespace zezavu_server;
using zezavu_test::TempDir;

namespace {

#define NC(call) ASSERT_EQ(NC_NOERR, (call)) << nc_strerror(call)

// Bytes the process has allocated and not yet freed: the sanitizer's own
// count under one (its allocator replaces the C library's), else the C
// library's, mapped blocks included.
size_t allocated() {
#ifdef ZEZAVU_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// The most memory allocated beyond what was at its start, until peak():
// sampled on a thread of its own, so that whatever the code under watch
// holds for longer than a sample's interval is seen.
class PeakAllocated {
public:
    PeakAllocated() : d_base(allocated()), d_peak(d_base) {
        d_sampler = std::thread([this] {
            while (!d_stop.load()) {
                d_peak = std::max(d_peak, allocated());
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    ~PeakAllocated() { stop(); }
    size_t peak() {
        stop();
        return d_peak > d_base ? d_peak - d_base : 0;
    }
    // Takes the last sample: what comes after is not counted.
    void stop() {
        if (!d_sampler.joinable()) return;
        d_stop = true;
        d_sampler.join();
        d_peak = std::max(d_peak, allocated());
    }

private:
    size_t d_base, d_peak;  // d_peak: the sampler's alone until it is joined
    std::atomic<bool> d_stop{false};
    std::thread d_sampler;
};

// A sink that keeps of what it is given only its length and a digest.
class DigestBuf : public std::streambuf {
public:
    uint64_t size() const { return d_size; }
    uint64_t digest() const { return d_digest; }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char ch = traits_type::to_char_type(c);
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i)
            d_digest = (d_digest ^ static_cast<unsigned char>(s[i])) * 1099511628211ULL;
        d_size += static_cast<uint64_t>(n);
        return n;
    }

private:
    uint64_t d_size = 0, d_digest = 14695981039346656037ULL;
};

const RequestKind kKinds[] = {RequestKind::data, RequestKind::csv, RequestKind::json, RequestKind::nc};

// The response of kind to ce on the netCDF file at path, onto out. With
// whole, every variable sent is read whole first, as before values were
// streamed: then each is written from its array. A netCDF answer is
// written into a file and given as the data response of that file. watch,
// if any, is stopped once the response is written.
void Respond(const std::string& path, RequestKind kind, const std::string& ce, bool whole, std::ostream& out,
             PeakAllocated* watch = nullptr) {
    Answer answer(open_netcdf(path, "f.nc"), kind, ce);
    if (whole) {
        DDS& dds = answer.selection();
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
            if ((*i)->send_p() && !(*i)->read_p()) (*i)->read(dds.get_dataset_name());
    }
    if (kind != RequestKind::nc) {
        answer.write(out);
        if (watch) watch->stop();
        return;
    }
    TemporaryPath file(".nc");
    NetcdfFormat().write(answer, FileOptions(), file.path());
    if (watch) watch->stop();
    Answer back(open_netcdf(file.path(), "f.nc"), RequestKind::data, "");
    back.write(out);
}

std::string Text(const std::string& path, RequestKind kind, const std::string& ce, bool whole) {
    std::ostringstream out;
    try {
        Respond(path, kind, ce, whole, out);
    }
    catch (const Error& e) {
        ADD_FAILURE() << (whole ? "whole: " : "streamed: ") << e.get_error_message();
        return "";
    }
    return out.str();
}

// A data response printed as it is read (print_data), and printed once read
// whole: each variable's print_val.
std::string PrintedAsRead(const std::string& response) {
    zezavu_test::TextFile in(response);
    try {
        return zezavu_test::CaptureFile([&](FILE* f) { print_data(in.get(), f); });
    }
    catch (const Error& e) {
        ADD_FAILURE() << e.get_error_message();
        return "";
    }
}

std::string PrintedWhole(const std::string& response) {
    zezavu_test::TextFile in(response);
    const DataResponse whole = read_data(in.get());
    return zezavu_test::CaptureFile([&](FILE* f) {
        for (DDS::Vars_iter i = whole.dds->var_begin(); i != whole.dds->var_end(); ++i) (*i)->print_val(f, "", true);
    });
}

const char* Name(RequestKind kind) { return suffix_of(kind); }

// Small variables of unsigned bytes (Byte arrays), signed ones (Int16),
// NC_STRING and char strings, some with a record dimension that has no
// record yet, in a netCDF-4 and a classic (64-bit data) file; and larger
// ones, whose selections take more than one piece, with row lengths that
// leave runs of bytes that are no multiple of 4.
class StreamedValues : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir("zezavu-streamed");
        MakeSmall(*s_dir / "small.nc", NC_NETCDF4 | NC_CLOBBER);
        MakeSmall(*s_dir / "classic.nc", NC_64BIT_DATA | NC_CLOBBER);
        MakeMedium(*s_dir / "medium.nc");
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    static void MakeSmall(const std::string& path, int mode) {
        const bool four = mode & NC_NETCDF4;
        int nc, rec, r, c, n, w;
        NC(nc_create(path.c_str(), mode, &nc));
        NC(nc_def_dim(nc, "rec", NC_UNLIMITED, &rec));
        NC(nc_def_dim(nc, "r", 3, &r));
        NC(nc_def_dim(nc, "c", 5, &c));
        NC(nc_def_dim(nc, "n", 7, &n));
        NC(nc_def_dim(nc, "w", 6, &w));
        int vub, vb, vub0, vchars, vchars0, vwords = -1, vwords0 = -1;
        const int rc[] = {r, c}, recc[] = {rec, c}, nw[] = {n, w}, recw[] = {rec, w};
        NC(nc_def_var(nc, "ub", NC_UBYTE, 2, rc, &vub));
        NC(nc_def_var(nc, "b", NC_BYTE, 1, &n, &vb));
        NC(nc_def_var(nc, "ub0", NC_UBYTE, 2, recc, &vub0));
        NC(nc_def_var(nc, "chars", NC_CHAR, 2, nw, &vchars));
        NC(nc_def_var(nc, "chars0", NC_CHAR, 2, recw, &vchars0));
        if (four) {
            NC(nc_def_var(nc, "words", NC_STRING, 2, rc, &vwords));
            NC(nc_def_var(nc, "words0", NC_STRING, 1, &rec, &vwords0));
        }
        NC(nc_enddef(nc));
        unsigned char ub[15];
        for (int i = 0; i < 15; ++i) ub[i] = static_cast<unsigned char>(i * 37 + 200);
        NC(nc_put_var_uchar(nc, vub, ub));
        const signed char b[] = {-128, -3, -1, 0, 1, 3, 127};
        NC(nc_put_var_schar(nc, vb, b));
        // Full width (no NUL), empty, a comma and a quote for CSV, UTF-8.
        const char chars[7][6] = {{'a', 'b', 'c', 'd', 'e', 'f'}, {0}, {'x', ',', 'y'}, {'"', 'q', '"'},
                                  {'\xc3', '\xbc', 'n', 'f'}, {' ', 's', 'p', ' '}, {'z'}};
        NC(nc_put_var_text(nc, vchars, &chars[0][0]));
        if (four) {
            const char* words[15] = {"", "zwei", "ünf", "a \"quoted\", comma", "a string longer than sixteen",
                                     "x", "", "\\back", "tab\there", "7", "eight", "nine", "ten", "", "last"};
            NC(nc_put_var_string(nc, vwords, words));
        }
        NC(nc_close(nc));
    }

    static void MakeMedium(const std::string& path) {
        int nc, r, c, sr, sc, cn, cw;
        NC(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc));
        NC(nc_def_dim(nc, "r", 3, &r));
        NC(nc_def_dim(nc, "c", kRow, &c));
        NC(nc_def_dim(nc, "sr", 5, &sr));
        NC(nc_def_dim(nc, "sc", 7000, &sc));
        NC(nc_def_dim(nc, "cn", 40000, &cn));
        NC(nc_def_dim(nc, "cw", 4, &cw));
        int vmb, vms, vmc;
        const int rc[] = {r, c}, src[] = {sr, sc}, cncw[] = {cn, cw};
        NC(nc_def_var(nc, "mb", NC_UBYTE, 2, rc, &vmb));
        NC(nc_def_var(nc, "ms", NC_STRING, 2, src, &vms));
        NC(nc_def_var(nc, "mc", NC_CHAR, 2, cncw, &vmc));
        NC(nc_enddef(nc));
        std::vector<unsigned char> mb(3 * kRow);
        for (size_t i = 0; i < mb.size(); ++i) mb[i] = static_cast<unsigned char>(i * 7 + i / 256);
        NC(nc_put_var_uchar(nc, vmb, mb.data()));
        std::vector<std::string> ms(5 * 7000);
        for (size_t i = 0; i < ms.size(); ++i) ms[i] = i % 11 == 0 ? "" : "s" + std::to_string(i * 13);
        std::vector<const char*> p;
        for (const std::string& s : ms) p.push_back(s.c_str());
        NC(nc_put_var_string(nc, vms, p.data()));
        std::vector<char> mc(40000 * 4, 0);
        for (size_t i = 0; i < 40000; ++i)
            for (size_t k = 0; k < i % 5 && k < 4; ++k) mc[i * 4 + k] = static_cast<char>('a' + (i + k) % 26);
        NC(nc_put_var_text(nc, vmc, mc.data()));
        NC(nc_close(nc));
    }

    // Odd: a run of whole rows is never a multiple of 4 bytes.
    static constexpr size_t kRow = 349527;
    static TempDir* s_dir;
};

TempDir* StreamedValues::s_dir = nullptr;

// Each response kind of ce on the file at path, streamed, is the one of the
// arrays read whole; a data response printed as it is read is the one read
// whole printed.
void ExpectSameEveryKind(const std::string& path, const std::string& ce) {
    for (RequestKind kind : kKinds) {
        SCOPED_TRACE(path.substr(path.rfind('/') + 1) + "?" + ce + " as ." + Name(kind));
        const std::string streamed = Text(path, kind, ce, false);
        EXPECT_FALSE(streamed.empty());
        EXPECT_TRUE(streamed == Text(path, kind, ce, true));
        if (kind == RequestKind::data) {
            EXPECT_EQ(PrintedWhole(streamed), PrintedAsRead(streamed));
        }
    }
}

// Selections with strides, single elements, dimensions of size 0 (no
// record yet) and several variables at once, in each response kind: the
// values streamed from the file give the bytes the arrays read whole give.
TEST_F(StreamedValues, EveryKindWritesWhatTheWholeArrayWrites) {
    struct Case {
        const char* file;
        const char* ce;
    };
    const Case cases[] = {
        {"small.nc", "ub"},
        {"small.nc", "ub[0:2:2][1:3:4]"},
        {"small.nc", "ub[1][4],b[6]"},
        {"small.nc", "b,b[1:2:6]"},
        {"small.nc", "ub0"},
        {"small.nc", "chars0,words0,ub"},
        {"small.nc", "words"},
        {"small.nc", "words[0:2:2][0:2:4]"},
        {"small.nc", "words[2][3],chars[1:3:6]"},
        {"small.nc", "chars,ub,words"},
        {"classic.nc", "ub,b,chars"},
        {"classic.nc", "ub[1:2][0:3:4],b[0:4:6],chars[0:3:6]"},
        {"classic.nc", "ub0,chars0"},
    };
    for (const Case& c : cases) ExpectSameEveryKind(*s_dir / c.file, c.ce);
}

// Selections that take several pieces, with and without strides.
TEST_F(StreamedValues, EveryKindWritesWhatTheWholeArrayWritesInPieces) {
    const char* const cases[] = {
        "mb",
        "mb[1:2][1:3:349526]",
        "ms",
        "ms[1:4][5:3:6999]",
        "mc",
        "mc[7:5:39999],mb[0][0:9]",
    };
    for (const char* ce : cases) ExpectSameEveryKind(*s_dir / "medium.nc", ce);
}

// The bytes a byte array's opaque takes in a data response: its count and
// length, then the values, padded to 4, whichever marshaller writes them.
TEST_F(StreamedValues, ByteArrayIsOneOpaque) {
    for (const char* file : {"small.nc", "classic.nc"}) {
        SCOPED_TRACE(file);
        const std::string text = Text(*s_dir / file, RequestKind::data, "ub[0][0:4]", false);
        const std::string values = text.substr(text.find("Data:\n") + 6);
        EXPECT_EQ(std::string("\0\0\0\x05\0\0\0\x05\xc8\xed\x12\x37\x5c\0\0\0", 16), values);
    }
}

// A marshaller that keeps the defaults of put_vector_start and
// put_vector_part, passing everything else on to an XDR stream marshaller.
class Passing : public Marshaller {
public:
    explicit Passing(std::ostream& out) : d_to(out) {}
    void dump(std::ostream& s) const override { d_to.dump(s); }
    void put_byte(vorn_byte v) override { d_to.put_byte(v); }
    void put_int16(vorn_int16 v) override { d_to.put_int16(v); }
    void put_int32(vorn_int32 v) override { d_to.put_int32(v); }
    void put_float32(vorn_float32 v) override { d_to.put_float32(v); }
    void put_float64(vorn_float64 v) override { d_to.put_float64(v); }
    void put_uint16(vorn_uint16 v) override { d_to.put_uint16(v); }
    void put_uint32(vorn_uint32 v) override { d_to.put_uint32(v); }
    void put_str(const std::string& v) override { d_to.put_str(v); }
    void put_url(const std::string& v) override { d_to.put_url(v); }
    void put_opaque(char* val, unsigned int len) override { d_to.put_opaque(val, len); }
    void put_int(int v) override { d_to.put_int(v); }
    void put_vector(char* val, int num, Vector& vec) override { d_to.put_vector(val, num, vec); }
    void put_vector(char* val, int num, int width, Vector& vec) override { d_to.put_vector(val, num, width, vec); }

private:
    XDRStreamMarshaller d_to;
};

// Bytes put in pieces (each but the last a multiple of 4 long) are the
// bytes put_vector puts whole, through a FILE, an ostream, and the
// defaults (put_int and put_opaque, 256 bytes at a time).
TEST(MarshallerPutVectorPart, PiecesGiveTheWholeVector) {
    struct Case {
        size_t length, piece;
    };
    const Case cases[] = {{0, 4}, {1, 4}, {3, 4}, {4, 4}, {5, 4}, {7, 4}, {1000, 300}, {1003, 300}, {1003, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes in pieces of " + std::to_string(c.piece));
        std::vector<char> bytes(c.length + 1);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
        Byte proto("b");
        Array a("a", &proto);
        a.append_dim(static_cast<int>(c.length));
        const int n = static_cast<int>(c.length);
        auto pieces = [&](Marshaller& m) {
            m.put_vector_start(n);
            for (size_t at = 0; at < c.length; at += c.piece)
                m.put_vector_part(&bytes[at], static_cast<unsigned int>(std::min(c.piece, c.length - at)));
        };
        const std::string whole = zezavu_test::CaptureFile([&](FILE* f) {
            XDRFileMarshaller m(f);
            m.put_vector(bytes.data(), n, a);
        });
        EXPECT_EQ(whole, zezavu_test::CaptureFile([&](FILE* f) {
                      XDRFileMarshaller m(f);
                      pieces(m);
                  }));
        std::ostringstream stream, passed;
        XDRStreamMarshaller m(stream);
        pieces(m);
        EXPECT_EQ(whole, stream.str());
        Passing p(passed);
        pieces(p);
        EXPECT_EQ(whole, passed.str());
    }
}

// A large variable: what it holds, and the memory a response of it may
// take beyond what the process held before.
struct Large {
    const char* name;
    nc_type type;
    size_t count;
    size_t own;  // the response's own memory, any kind but .nc
    size_t nc;   // a .nc response's
};

// HDF5 keeps the heap of variable-length strings it reads or writes in a
// cache of its own, which grows to about 10 MiB per file, whatever the
// variable's size: a bound counts it once for each file whose strings are
// read or written.
constexpr size_t kMiB = size_t(1) << 20, kStringHeap = 12 * kMiB;

const Large kLarge[] = {
    {"bytes", NC_UBYTE, 12 * kMiB, 5 * kMiB, 5 * kMiB},
    {"strings", NC_STRING, 600000, 6 * kMiB + kStringHeap, 6 * kMiB + 2 * kStringHeap},
    {"chars", NC_CHAR, 400000, 6 * kMiB, 6 * kMiB + kStringHeap},
};
constexpr size_t kWidth = 24;  // of a char variable's strings

// Under a sanitizer, whose debug build runs many times slower, the
// variables are a quarter of the size, still several pieces each, and only
// the responses are compared: the bounds hold for the full size.
#ifdef ZEZAVU_SANITIZED
constexpr size_t kShrink = 4;
#else
constexpr size_t kShrink = 1;
#endif

// Made as the data of a large variable's string index i.
std::string StringAt(size_t i) { return "string number " + std::to_string(i); }

// Each response kind of a large variable: the memory allocated while the
// response is written stays under its bound, less than half of what the
// array read whole takes, and the response is the one the array read whole
// gives.
class StreamedValuesMemory : public testing::TestWithParam<Large> {};

TEST_P(StreamedValuesMemory, StaysFarBelowTheWholeVariable) {
    Large v = GetParam();
    v.count /= kShrink;
    TempDir dir("zezavu-bounded");
    const std::string path = dir / "large.nc";
    {
        int nc, n, w, var;
        NC(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc));
        NC(nc_def_dim(nc, "n", v.count, &n));
        NC(nc_def_dim(nc, "w", kWidth, &w));
        const int dims[] = {n, w};
        NC(nc_def_var(nc, v.name, v.type, v.type == NC_CHAR ? 2 : 1, dims, &var));
        NC(nc_enddef(nc));
        constexpr size_t kPiece = 1 << 16;
        std::vector<unsigned char> b(kPiece);
        std::vector<std::string> s(kPiece);
        std::vector<const char*> p(kPiece);
        std::vector<char> text(kPiece * kWidth);
        for (size_t at = 0; at < v.count; at += kPiece) {
            const size_t k = std::min(kPiece, v.count - at);
            for (size_t i = 0; i < k; ++i) {
                b[i] = static_cast<unsigned char>((at + i) * 31 >> 3);
                s[i] = StringAt(at + i);
                p[i] = s[i].c_str();
                std::fill_n(&text[i * kWidth], kWidth, '\0');
                std::copy(s[i].begin(), s[i].end(), &text[i * kWidth]);
            }
            const size_t start[] = {at, 0}, count[] = {k, kWidth};
            if (v.type == NC_UBYTE) {
                NC(nc_put_vara_uchar(nc, var, start, count, b.data()));
            }
            else if (v.type == NC_STRING) {
                NC(nc_put_vara_string(nc, var, start, count, p.data()));
            }
            else {
                NC(nc_put_vara_text(nc, var, start, count, text.data()));
            }
        }
        NC(nc_close(nc));
    }
    for (RequestKind kind : kKinds) {
        SCOPED_TRACE(std::string("as .") + Name(kind));
        DigestBuf streamed, whole;
        size_t peak = 0;
        {
            std::ostream out(&streamed);
            PeakAllocated watch;
            Respond(path, kind, v.name, false, out, &watch);
            peak = watch.peak();
        }
        {
            std::ostream out(&whole);
            Respond(path, kind, v.name, true, out);
        }
        EXPECT_EQ(whole.size(), streamed.size());
        EXPECT_EQ(whole.digest(), streamed.digest());
        if (kShrink == 1) {
            EXPECT_LT(peak, kind == RequestKind::nc ? v.nc : v.own);
        }
    }
    if (kShrink > 1) return;
    // The measure sees what a whole read holds.
    DigestBuf sink;
    std::ostream out(&sink);
    PeakAllocated watch;
    Respond(path, RequestKind::data, v.name, true, out, &watch);
    EXPECT_GT(watch.peak(), 2 * v.own);
}

INSTANTIATE_TEST_SUITE_P(Large, StreamedValuesMemory, testing::ValuesIn(kLarge),
                         [](const testing::TestParamInfo<Large>& info) { return std::string(info.param.name); });

}  // namespace

// A reduction reads its variable a piece at a time: mean over time of a
// 24 MiB Float32 variable allocates a piece (4 MiB) and the answer's
// accumulators, never the variable whole.
TEST(ReductionMemory, MeanReadsAPieceAtATime) {
    const size_t times = 96 / kShrink, ny = 256, nx = 256;
    TempDir dir("zezavu-bounded");
    const std::string path = dir / "field.nc";
    {
        int nc, t, y, x, var;
        NC(nc_create(path.c_str(), NC_CLOBBER, &nc));
        NC(nc_def_dim(nc, "time", times, &t));
        NC(nc_def_dim(nc, "y", ny, &y));
        NC(nc_def_dim(nc, "x", nx, &x));
        const int dims[] = {t, y, x};
        NC(nc_def_var(nc, "f", NC_FLOAT, 3, dims, &var));
        NC(nc_enddef(nc));
        std::vector<float> day(ny * nx);
        for (size_t k = 0; k < times; ++k) {
            for (size_t i = 0; i < day.size(); ++i) day[i] = static_cast<float>(k + i % 7);
            const size_t start[] = {k, 0, 0}, count[] = {1, ny, nx};
            NC(nc_put_vara_float(nc, var, start, count, day.data()));
        }
        NC(nc_close(nc));
    }
    DigestBuf sink;
    std::ostream out(&sink);
    PeakAllocated watch;
    Answer answer(open_netcdf(path, "f.nc"), RequestKind::data, "mean(f,\"time\")");
    answer.write(out);
    watch.stop();
    EXPECT_GT(sink.size(), ny * nx * 8);
    if (kShrink == 1) EXPECT_LT(watch.peak(), 10 * kMiB);
}
