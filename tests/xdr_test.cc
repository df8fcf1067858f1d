/*
 * Checks the XDR encoders and decoders byte for byte against the RPC library's own filters, which
 * write into memory through xdrmem and onto a FILE through xdrstdio. Small adapters wrap a put or
 * get callback around each backend (a FILE or a C++ stream), so a single table of cases runs
 * through every encoder and decoder. kEncoders and kDecoders list those backends for the loops.
 * The later tests cover the failure paths: input that stops early, counts above the capacity or
 * the XDR maximum, refused templates and widths, and writes that fail, each with its error code
 * and message. The file ends with the constructors that throw, dump output, the xdr_coder filters
 * and xdr_str.
 */
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

using Bytes = std::vector<unsigned char>;
using PutFn = std::function<void(Marshaller&)>;
using GetFn = std::function<void(UnMarshaller&)>;
using RefFn = std::function<bool(XDR*)>;

// Turns a list of byte values into a std::string, so expected bytes written as integers compare
// directly with encoder output. Values above 0x7F keep their bit pattern in the char.
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Hexadecimal, one byte per group, so that a failing comparison shows where.
std::string Hex(const std::string& s) {
    // Each byte becomes two upper-case hex digits, with one space between groups. For example, the
    // bytes 00 C8 give "00 C8", and an empty input gives an empty string.
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        // Iterating as unsigned char keeps 0xC8 as 200, so 200 >> 4 = 12 selects 'C' and 200 & 15
        // = 8 selects '8'.
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Returns a new element object of the class that matches a numeric type, named "a". Every other
// type, including strings and URLs, falls through to Str. Callers read width() from it or hand it
// to Array as the element template.
std::unique_ptr<BaseType> Template(Type t) {
    switch (t) {
    case vorn_byte_c:
        return std::make_unique<Byte>("a");
    case vorn_int16_c:
        return std::make_unique<Int16>("a");
    case vorn_uint16_c:
        return std::make_unique<UInt16>("a");
    case vorn_int32_c:
        return std::make_unique<Int32>("a");
    case vorn_uint32_c:
        return std::make_unique<UInt32>("a");
    case vorn_float32_c:
        return std::make_unique<Float32>("a");
    case vorn_float64_c:
        return std::make_unique<Float64>("a");
    default:
        return std::make_unique<Str>("a");
    }
}

// Builds a one-dimensional Array of n elements from Template's object. The length n is the
// declared length that get_vector treats as its capacity, as CountAboveCapacityWritesNothing
// checks.
std::unique_ptr<Array> MakeArray(Type t, int n) {
    std::unique_ptr<BaseType> templ = Template(t);
    auto a = std::make_unique<Array>("a", templ.get());
    a->append_dim(n);
    return a;
}

// Runs put against an XDRFileMarshaller on the FILE that CaptureFile supplies, and returns what
// reached the file. The marshaller lives only inside the lambda.
std::string ViaFile(const PutFn& put) {
    return CaptureFile([&](FILE* fp) {
        XDRFileMarshaller m(fp);
        put(m);
    });
}

// Same as ViaFile, but through XDRStreamMarshaller into an in-memory string stream.
std::string ViaStream(const PutFn& put) {
    std::ostringstream out;
    XDRStreamMarshaller m(out);
    put(m);
    return out.str();
}

// The same values written by the RPC library, into memory and onto a FILE.
std::string ViaXdrMem(const RefFn& ref, std::size_t cap = 1 << 20) {
    // Encodes into a buffer of cap bytes. xdr_getpos then gives the count of bytes written, and
    // the result is cut to that length. If ref fails, the expectation fails and whatever was
    // written so far is returned. The default cap is 1 MiB.
    std::vector<char> buf(cap);
    XDR xdr;
    xdrmem_create(&xdr, buf.data(), static_cast<u_int>(cap), XDR_ENCODE);
    EXPECT_TRUE(ref(&xdr));
    const std::size_t n = xdr_getpos(&xdr);
    xdr_destroy(&xdr);
    return std::string(buf.data(), n);
}

// Reference bytes from the RPC library's stdio encoder. The handle is deleted inside the lambda,
// before CaptureFile hands back the file contents.
std::string ViaXdrStdio(const RefFn& ref) {
    return CaptureFile([&](FILE* fp) {
        XDR* xdr = new_xdrstdio(fp, XDR_ENCODE);
        EXPECT_TRUE(ref(xdr));
        delete_xdrstdio(xdr);
    });
}

// Puts the bytes into a TextFile and decodes them from its FILE with XDRFileUnMarshaller.
void FromFile(const std::string& bytes, const GetFn& get) {
    TextFile in(bytes);
    XDRFileUnMarshaller um(in.get());
    get(um);
}

// Decodes the bytes from an istringstream with XDRStreamUnMarshaller.
void FromStream(const std::string& bytes, const GetFn& get) {
    std::istringstream in(bytes);
    XDRStreamUnMarshaller um(in);
    get(um);
}

// The decoder backends with their names. Tests loop over this table so each decoding case runs
// against both the FILE reader and the stream reader, and the name feeds SCOPED_TRACE.
const struct {
    const char* name;
    void (*decode)(const std::string&, const GetFn&);
} kDecoders[] = {{"XDRFileUnMarshaller", FromFile}, {"XDRStreamUnMarshaller", FromStream}};

// The encoder backends with their names, looped over by RoundTripsEveryPrimitive.
const struct {
    const char* name;
    std::string (*encode)(const PutFn&);
} kEncoders[] = {{"XDRFileMarshaller", ViaFile}, {"XDRStreamMarshaller", ViaStream}};

// The RPC library's form of put_vector: the count, then an XDR array.
bool RefArray(XDR* x, char* p, int n, int width, Type t) {
    // xdr_int writes the count once, and xdr_array then writes its own count before the elements.
    // The count therefore appears twice, e.g. 00 00 00 02 00 00 00 02 for two elements. The
    // element filter comes from xdr_coder(t), and each element occupies width bytes in memory.
    u_int c = static_cast<u_int>(n);
    return xdr_int(x, &n) && xdr_array(x, &p, &c, 0x7FFFFFFF, static_cast<u_int>(width), XDRUtils::xdr_coder(t));
}

// Bytes of every pattern, the same on every run.
std::vector<char> Pattern(std::size_t n, uint32_t seed) {
    // Each byte is the top 8 bits of a 32-bit linear congruential state that advances once per
    // byte. Unsigned overflow wraps modulo 2^32, so the same n and seed always give the same
    // bytes.
    std::vector<char> v(n);
    uint32_t x = seed;
    for (char& c : v) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return v;
}

}  // namespace

// Every primitive is written four ways: by both marshallers, by xdrmem and by xdrstdio. All four
// must equal the listed bytes.
TEST(XdrMarshallerPut, BytesOfEachPrimitive) {
    struct Case {
        const char* name;
        PutFn put;
        RefFn ref;
        Bytes bytes;
    };
    // These are static so the capture-less lambdas can name them. The RPC filters take non-const
    // char pointers.
    static char five[] = {1, 2, 3, 4, 5};
    static char abc[] = "abc";
    const Case kCases[] = {
        {"put_byte(0x41)", [](Marshaller& m) { m.put_byte(0x41); },
         [](XDR* x) { char c = 0x41; return xdr_char(x, &c); }, {0x00, 0x00, 0x00, 0x41}},
        {"put_byte(0xC8)", [](Marshaller& m) { m.put_byte(0xC8); },
         [](XDR* x) { char c = static_cast<char>(0xC8); return xdr_char(x, &c); }, {0xFF, 0xFF, 0xFF, 0xC8}},
        {"put_int16(-2)", [](Marshaller& m) { m.put_int16(-2); },
         [](XDR* x) { short v = -2; return xdr_short(x, &v); }, {0xFF, 0xFF, 0xFF, 0xFE}},
        {"put_uint16(65535)", [](Marshaller& m) { m.put_uint16(65535); },
         [](XDR* x) { u_short v = 65535; return xdr_u_short(x, &v); }, {0x00, 0x00, 0xFF, 0xFF}},
        {"put_int32(-123456789)", [](Marshaller& m) { m.put_int32(-123456789); },
         [](XDR* x) { int v = -123456789; return xdr_int(x, &v); }, {0xF8, 0xA4, 0x32, 0xEB}},
        {"put_uint32(0xDEADBEEF)", [](Marshaller& m) { m.put_uint32(0xDEADBEEF); },
         [](XDR* x) { u_int v = 0xDEADBEEF; return xdr_u_int(x, &v); }, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"put_float32(1.5)", [](Marshaller& m) { m.put_float32(1.5f); },
         [](XDR* x) { float v = 1.5f; return xdr_float(x, &v); }, {0x3F, 0xC0, 0x00, 0x00}},
        {"put_float64(1.0)", [](Marshaller& m) { m.put_float64(1.0); },
         [](XDR* x) { double v = 1.0; return xdr_double(x, &v); },
         {0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"put_int(7)", [](Marshaller& m) { m.put_int(7); }, [](XDR* x) { int v = 7; return xdr_int(x, &v); },
         {0x00, 0x00, 0x00, 0x07}},
        {"put_str(\"abc\")", [](Marshaller& m) { m.put_str("abc"); },
         [](XDR* x) { char* p = abc; return xdr_string(x, &p, 65534); },
         {0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63, 0x00}},
        {"put_str(\"\")", [](Marshaller& m) { m.put_str(""); },
         [](XDR* x) { char e[] = ""; char* p = e; return xdr_string(x, &p, 65534); }, {0x00, 0x00, 0x00, 0x00}},
        {"put_str stops at a NUL", [](Marshaller& m) { m.put_str(std::string("ab\0cd", 5)); },
         [](XDR* x) { char e[] = "ab"; char* p = e; return xdr_string(x, &p, 65534); },
         {0x00, 0x00, 0x00, 0x02, 0x61, 0x62, 0x00, 0x00}},
        {"put_url(\"abcd\")", [](Marshaller& m) { m.put_url("abcd"); },
         [](XDR* x) { char e[] = "abcd"; char* p = e; return xdr_string(x, &p, 65534); },
         {0x00, 0x00, 0x00, 0x04, 0x61, 0x62, 0x63, 0x64}},
        {"put_opaque of 5 bytes", [](Marshaller& m) { m.put_opaque(five, 5); },
         [](XDR* x) { return xdr_opaque(x, five, 5); }, {0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00}},
        {"put_vector of bytes 01 02 03",
         [](Marshaller& m) {
             // The byte vector is the count from put_vector, then xdr_bytes' own length and data
             // padded to 4. Three data bytes plus one pad byte give 12 bytes in all.
             auto a = MakeArray(vorn_byte_c, 3);
             char v[] = {1, 2, 3};
             m.put_vector(v, 3, *a);
         },
         [](XDR* x) {
             // The reference mirrors that layout: xdr_int for the first count, then xdr_bytes
             // writes the length and the padded data.
             char v[] = {1, 2, 3};
             char* p = v;
             int n = 3;
             u_int c = 3;
             return xdr_int(x, &n) && xdr_bytes(x, &p, &c, 0x7FFFFFFF);
         },
         {0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00}},
        {"put_vector of no bytes",
         [](Marshaller& m) {
             // A count of zero with a non-null one-element buffer. Only the two zero counts are
             // written and the 9 never appears.
             auto a = MakeArray(vorn_byte_c, 0);
             char v[1] = {9};
             m.put_vector(v, 0, *a);
         },
         [](XDR* x) {
             char v[1] = {9};
             char* p = v;
             int n = 0;
             u_int c = 0;
             return xdr_int(x, &n) && xdr_bytes(x, &p, &c, 0x7FFFFFFF);
         },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"put_vector of Int16 {1, -1}",
         [](Marshaller& m) {
             // Each 16-bit element takes a full 4-byte word on the wire. So -1 becomes FF FF FF
             // FF, and two elements give 4 + 4 + 2 * 4 = 16 bytes.
             auto a = MakeArray(vorn_int16_c, 2);
             vorn_int16 v[] = {1, -1};
             m.put_vector(reinterpret_cast<char*>(v), 2, 2, *a);
         },
         [](XDR* x) {
             vorn_int16 v[] = {1, -1};
             return RefArray(x, reinterpret_cast<char*>(v), 2, 2, vorn_int16_c);
         },
         {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"put_vector of UInt16 {65535}",
         [](Marshaller& m) {
             // An unsigned 16-bit value is zero-extended: 65535 becomes 00 00 FF FF.
             auto a = MakeArray(vorn_uint16_c, 1);
             vorn_uint16 v[] = {65535};
             m.put_vector(reinterpret_cast<char*>(v), 1, 2, *a);
         },
         [](XDR* x) {
             vorn_uint16 v[] = {65535};
             return RefArray(x, reinterpret_cast<char*>(v), 1, 2, vorn_uint16_c);
         },
         {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF}},
        {"put_vector of 0 Int32",
         [](Marshaller& m) {
             // Zero Int32 elements: again only the two counts, with nothing read from v.
             auto a = MakeArray(vorn_int32_c, 0);
             vorn_int32 v[1] = {5};
             m.put_vector(reinterpret_cast<char*>(v), 0, 4, *a);
         },
         [](XDR* x) {
             vorn_int32 v[1] = {5};
             return RefArray(x, reinterpret_cast<char*>(v), 0, 4, vorn_int32_c);
         },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"put_vector of Int32 {1, -2}",
         [](Marshaller& m) {
             // Two Int32 elements give both counts and then 00 00 00 01 and FF FF FF FE, 16 bytes
             // in all.
             auto a = MakeArray(vorn_int32_c, 2);
             vorn_int32 v[] = {1, -2};
             m.put_vector(reinterpret_cast<char*>(v), 2, 4, *a);
         },
         [](XDR* x) {
             vorn_int32 v[] = {1, -2};
             return RefArray(x, reinterpret_cast<char*>(v), 2, 4, vorn_int32_c);
         },
         {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"put_vector of Float64 {-2.0}",
         [](Marshaller& m) {
             // A Float64 element takes 8 bytes: -2.0 is C0 00 00 00 00 00 00 00, after the two
             // counts of 1.
             auto a = MakeArray(vorn_float64_c, 1);
             vorn_float64 v[] = {-2.0};
             m.put_vector(reinterpret_cast<char*>(v), 1, 8, *a);
         },
         [](XDR* x) {
             vorn_float64 v[] = {-2.0};
             return RefArray(x, reinterpret_cast<char*>(v), 1, 8, vorn_float64_c);
         },
         {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    // Comparing in Hex form makes a failure show the differing byte positions. All four writers
    // must agree with the table.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string expected = S(c.bytes);
        EXPECT_EQ(Hex(expected), Hex(ViaFile(c.put)));
        EXPECT_EQ(Hex(expected), Hex(ViaStream(c.put)));
        EXPECT_EQ(Hex(expected), Hex(ViaXdrMem(c.ref)));
        EXPECT_EQ(Hex(expected), Hex(ViaXdrStdio(c.ref)));
    }
}

// Long arrays go through the bulk conversion in chunks; every length around
// the vector and chunk boundaries must still give the RPC library's bytes
// and read back unchanged.
TEST(XdrMarshallerPutVector, MatchesRpcLibraryAndRoundTrips) {
    // Every numeric type that put_vector sends through an element filter, runs over lengths 1 to
    // 100003.
    const Type kTypes[] = {vorn_int16_c,   vorn_uint16_c,  vorn_int32_c,
                           vorn_uint32_c,  vorn_float32_c, vorn_float64_c};
    const int kCounts[] = {1, 7, 8, 9, 31, 33, 64, 65, 16383, 16384, 16385, 100003};
    for (Type t : kTypes) {
        // mem is the element's in-memory width from its template, e.g. 2 for Int16 and 8 for
        // Float64. On the wire each element takes 4 bytes, except Float64, which takes 8.
        const int mem = static_cast<int>(Template(t)->width());
        for (int n : kCounts) {
            // The natural width, and a wider stride with gaps between elements.
            for (int width : {mem, mem + 3}) {
                // The wider stride is tried only for counts up to 1000, so the largest arrays run
                // once, at their natural width.
                if (width != mem && n > 1000) continue;
                SCOPED_TRACE(type_name(t) + " n=" + std::to_string(n) + " width=" + std::to_string(width));
                auto a = MakeArray(t, n);
                // The seed 7n + width gives each combination its own bytes. Float patterns can be
                // any bit pattern, so every check below compares raw bytes, not values.
                std::vector<char> data = Pattern(static_cast<std::size_t>(n) * width, 7u * n + width);
                const PutFn put = [&](Marshaller& m) { m.put_vector(data.data(), n, width, *a); };
                const std::string ref = ViaXdrMem(
                    [&](XDR* x) { return RefArray(x, data.data(), n, width, t); }, 8 + 8u * n + 64);
                // The expected size is both counts plus 4 bytes per element, or 8 for Float64. For
                // example, Int16 with n = 7 gives 8 + 28 = 36 bytes.
                ASSERT_EQ(8u + (t == vorn_float64_c ? 8u : 4u) * n, ref.size());
                // A plain equality check keeps a failure from printing buffers that can run to
                // hundreds of kilobytes.
                EXPECT_TRUE(ref == ViaFile(put));
                EXPECT_TRUE(ref == ViaStream(put));

                for (const auto& d : kDecoders) {
                    SCOPED_TRACE(d.name);
                    // The fill byte 0x5A marks untouched memory, so the gap bytes between strided
                    // elements can be checked afterwards.
                    std::vector<char> back(data.size(), '\x5A');
                    d.decode(ref, [&](UnMarshaller& um) {
                        int first = 0;
                        // get_int consumes the first count. get_vector then reads the second count
                        // and the elements itself.
                        um.get_int(first);
                        EXPECT_EQ(n, first);
                        char* p = back.data();
                        unsigned int num = static_cast<unsigned int>(n);
                        um.get_vector(&p, num, width, *a);
                        EXPECT_EQ(static_cast<unsigned int>(n), num);
                        // Given a non-null buffer, the decoder writes into it and leaves the
                        // pointer where it was.
                        EXPECT_EQ(back.data(), p);
                    });
                    for (int i = 0; i < n; ++i) {
                        const char* want = data.data() + static_cast<std::size_t>(i) * width;
                        const char* got = back.data() + static_cast<std::size_t>(i) * width;
                        // 16-bit values come back whole; the gap bytes are left alone.
                        ASSERT_EQ(0, std::memcmp(want, got, mem)) << "element " << i;
                        // Only mem bytes of each element are written, so bytes mem..width-1 must
                        // still hold 0x5A.
                        for (int g = mem; g < width; ++g) ASSERT_EQ('\x5A', got[g]) << "gap of element " << i;
                    }
                }
            }
        }
    }
}

// Counts 1 through 5 exercise each padding length (3, 2, 1, 0 and 3 bytes), and 70001 is a long
// array with 3 pad bytes. The reference comes from xdr_bytes through stdio.
TEST(XdrMarshallerPutVector, LongByteArrayMatchesRpcLibrary) {
    for (int n : {1, 2, 3, 4, 5, 70001}) {
        SCOPED_TRACE(n);
        auto a = MakeArray(vorn_byte_c, n);
        // The seed n gives each count its own bytes.
        std::vector<char> data = Pattern(n, n);
        const std::string ref = ViaXdrStdio([&](XDR* x) {
            char* p = data.data();
            int count = n;
            u_int c = n;
            return xdr_int(x, &count) && xdr_bytes(x, &p, &c, 0x7FFFFFFF);
        });
        const PutFn put = [&](Marshaller& m) { m.put_vector(data.data(), n, *a); };
        EXPECT_TRUE(ref == ViaFile(put));
        EXPECT_TRUE(ref == ViaStream(put));
        for (const auto& d : kDecoders) {
            // back is exactly n bytes, and the decoded data must match the original byte for byte.
            std::vector<char> back(n);
            d.decode(ref, [&](UnMarshaller& um) {
                int first = 0;
                um.get_int(first);
                char* p = back.data();
                unsigned int num = n;
                um.get_vector(&p, num, *a);
                EXPECT_EQ(static_cast<unsigned int>(n), num);
            });
            EXPECT_TRUE(data == back) << d.name;
        }
    }
}

// Every primitive is encoded by both marshallers and decoded by both unmarshallers, four pairings
// in all. The values sit at the edges of their ranges.
TEST(XdrUnMarshaller, RoundTripsEveryPrimitive) {
    char opaque[] = {'x', 'y', 'z'};
    const PutFn put = [&](Marshaller& m) {
        // 0xC8 written as a byte comes back as 200, because the read-back compares against 0xC8 in
        // an unsigned byte.
        m.put_byte(0x41);
        m.put_byte(0xC8);
        m.put_int16(-32768);
        m.put_uint16(65535);
        m.put_int32(INT32_MIN);
        m.put_uint32(UINT32_MAX);
        // -0.0f equals 0.0f, so the read-back checks the sign bit with signbit as well. f32 starts
        // at 1 so a missing write is caught.
        m.put_float32(-0.0f);
        m.put_float64(1e300);
        m.put_str("hello, world");
        m.put_url("http://a/b");
        m.put_str("");
        m.put_opaque(opaque, 3);
        m.put_int(-1);
    };
    for (const auto& e : kEncoders) {
        const std::string bytes = e.encode(put);
        for (const auto& d : kDecoders) {
            SCOPED_TRACE(std::string(e.name) + " to " + d.name);
            d.decode(bytes, [&](UnMarshaller& um) {
                vorn_byte b1 = 0, b2 = 0;
                um.get_byte(b1);
                um.get_byte(b2);
                EXPECT_EQ(0x41, b1);
                EXPECT_EQ(0xC8, b2);
                vorn_int16 i16 = 0;
                um.get_int16(i16);
                EXPECT_EQ(-32768, i16);
                vorn_uint16 u16 = 0;
                um.get_uint16(u16);
                EXPECT_EQ(65535, u16);
                vorn_int32 i32 = 0;
                um.get_int32(i32);
                EXPECT_EQ(INT32_MIN, i32);
                vorn_uint32 u32 = 0;
                um.get_uint32(u32);
                EXPECT_EQ(UINT32_MAX, u32);
                vorn_float32 f32 = 1;
                um.get_float32(f32);
                EXPECT_TRUE(f32 == 0.0f && std::signbit(f32));
                vorn_float64 f64 = 0;
                um.get_float64(f64);
                EXPECT_EQ(1e300, f64);
                // s3 starts as "old", so decoding the empty string must replace it rather than
                // leave it alone.
                std::string s1, s2, s3 = "old";
                um.get_str(s1);
                um.get_url(s2);
                um.get_str(s3);
                EXPECT_EQ("hello, world", s1);
                EXPECT_EQ("http://a/b", s2);
                EXPECT_EQ("", s3);
                char o[3] = {};
                um.get_opaque(o, 3);
                EXPECT_EQ(0, std::memcmp(o, opaque, 3));
                int i = 0;
                um.get_int(i);
                EXPECT_EQ(-1, i);
                // Nothing is left over: one more value is a read failure.
                EXPECT_ERROR(um.get_int(i), unknown_error, "Network I/O Error(1)");
            });
        }
    }
}

TEST(XdrUnMarshallerGetStr, KeepsCharactersBeforeNul) {
    // The length word says 3, but the characters are 'a', NUL, 'b' plus a pad byte. get_str keeps
    // only "a".
    const std::string bytes = S({0, 0, 0, 3, 'a', 0, 'b', 0});
    for (const auto& d : kDecoders) {
        std::string s = "old";
        d.decode(bytes, [&](UnMarshaller& um) { um.get_str(s); });
        EXPECT_EQ("a", s) << d.name;
    }
}

// Cut-short and corrupt inputs: each must throw, never yield a value.
TEST(XdrUnMarshaller, CutShortInputThrows) {
    // Each case pairs input bytes with one read and the message that the thrown error must carry.
    // Each is run through both decoders.
    struct Case {
        const char* name;
        Bytes bytes;
        GetFn get;
        const char* message;
    };
    // Makes a reader for a byte vector whose declared length, and so capacity, is cap. The buffer
    // has one spare byte.
    const auto vec_bytes = [](unsigned int cap) {
        return [cap](UnMarshaller& um) {
            auto a = MakeArray(vorn_byte_c, static_cast<int>(cap));
            std::vector<char> buf(cap + 1);
            char* p = buf.data();
            unsigned int num = cap;
            um.get_vector(&p, num, *a);
        };
    };
    // Makes a reader for a vector of type t with the template's own width. The buffer of 8 * cap +
    // 8 bytes fits the widest type.
    const auto vec_of = [](Type t, unsigned int cap) {
        return [t, cap](UnMarshaller& um) {
            auto a = MakeArray(t, static_cast<int>(cap));
            std::vector<char> buf(8 * cap + 8);
            char* p = buf.data();
            unsigned int num = cap;
            um.get_vector(&p, num, static_cast<int>(a->var()->width()), *a);
        };
    };
    // Every vector failure, whatever its cause, reports this same text.
    const char* const kVector = "Network I/O error. Could not read packed array data.";
    // For example: "string pad cut" gives length 3 and three characters but no pad byte. "string
    // longer than 65534" declares 0xFFFF = 65535. "Float64 vector count 0x7FFFFFFF" is far above
    // the declared capacity of 1.
    const Case kCases[] = {
        {"byte from 3 bytes", {0, 0, 0}, [](UnMarshaller& um) { vorn_byte v; um.get_byte(v); },
         "Network I/O Error. Could not read byte data. This may be due to a\nbug in VORN"},
        {"int16 from nothing", {}, [](UnMarshaller& um) { vorn_int16 v; um.get_int16(v); },
         "Could not read int 16 data"},
        {"uint16 from 1 byte", {0}, [](UnMarshaller& um) { vorn_uint16 v; um.get_uint16(v); },
         "Could not read uint 16 data"},
        {"int32 from 2 bytes", {0, 0}, [](UnMarshaller& um) { vorn_int32 v; um.get_int32(v); },
         "Could not read int 32 data"},
        {"uint32 from 3 bytes", {0, 0, 0}, [](UnMarshaller& um) { vorn_uint32 v; um.get_uint32(v); },
         "Could not read uint 32 data"},
        {"float32 from 3 bytes", {0, 0, 0}, [](UnMarshaller& um) { vorn_float32 v; um.get_float32(v); },
         "Could not read float 32 data"},
        {"float64 from 7 bytes", {0x3F, 0xF0, 0, 0, 0, 0, 0},
         [](UnMarshaller& um) { vorn_float64 v; um.get_float64(v); }, "Could not read float 64 data"},
        {"int from 3 bytes", {0, 0, 0}, [](UnMarshaller& um) { int v; um.get_int(v); },
         "Network I/O Error(1). This may be due to a bug in libnev or a\nproblem with the network connection."},
        {"string length cut", {0, 0}, [](UnMarshaller& um) { std::string s; um.get_str(s); },
         "Network I/O Error. Could not read string data.\nThis may be due to a bug in libnev"},
        {"string characters cut", {0, 0, 0, 3, 'a', 'b'}, [](UnMarshaller& um) { std::string s; um.get_str(s); },
         "Could not read string data"},
        {"string pad cut", {0, 0, 0, 3, 'a', 'b', 'c'}, [](UnMarshaller& um) { std::string s; um.get_str(s); },
         "Could not read string data"},
        {"string longer than 65534", {0, 0, 0xFF, 0xFF, 'a', 'b', 'c', 0},
         [](UnMarshaller& um) { std::string s; um.get_str(s); }, "Could not read string data"},
        {"string length 4 GiB", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 0},
         [](UnMarshaller& um) { std::string s; um.get_str(s); }, "Could not read string data"},
        {"sequence marker missing", {}, [](UnMarshaller& um) { char m; um.get_opaque(&m, 1); },
         "Could not read opaque data"},
        {"sequence marker pad cut", {0x5A, 0, 0}, [](UnMarshaller& um) { char m; um.get_opaque(&m, 1); },
         "Could not read opaque data"},
        {"opaque pad cut", {1, 2, 3, 4, 5, 0}, [](UnMarshaller& um) { char m[5]; um.get_opaque(m, 5); },
         "Could not read opaque data"},
        {"byte vector count cut", {0, 0}, vec_bytes(3), kVector},
        {"byte vector data cut", {0, 0, 0, 3, 1, 2}, vec_bytes(3), kVector},
        {"byte vector pad cut", {0, 0, 0, 3, 1, 2, 3}, vec_bytes(3), kVector},
        {"byte vector count above capacity", {0, 0, 0, 4, 1, 2, 3, 4}, vec_bytes(3), kVector},
        {"byte vector count 4 GiB", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, vec_bytes(3), kVector},
        {"Int32 vector count cut", {0, 0, 0}, vec_of(vorn_int32_c, 2), kVector},
        {"Int32 vector element cut", {0, 0, 0, 2, 0, 0, 0, 1, 0, 0}, vec_of(vorn_int32_c, 2), kVector},
        {"Int32 vector count above capacity", {0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3},
         vec_of(vorn_int32_c, 2), kVector},
        {"Int16 vector element cut", {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}, vec_of(vorn_int16_c, 2), kVector},
        {"Float64 vector element cut", {0, 0, 0, 1, 0x3F, 0xF0, 0, 0, 0, 0, 0}, vec_of(vorn_float64_c, 1),
         kVector},
        {"Float64 vector count 0x7FFFFFFF", {0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, vec_of(vorn_float64_c, 1),
         kVector},
    };
    // EXPECT_ERROR checks the error code and the message text for each case under each decoder.
    for (const Case& c : kCases) {
        for (const auto& d : kDecoders) {
            SCOPED_TRACE(std::string(c.name) + " / " + d.name);
            EXPECT_ERROR(d.decode(S(c.bytes), c.get), unknown_error, c.message);
        }
    }
}

// The stream holds a count of 3 and three Int32 values, but the array declares only 2.
TEST(XdrUnMarshallerGetVector, CountAboveCapacityWritesNothing) {
    // Two elements declared; the stream claims a third.
    const std::string bytes = S({0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3});
    for (const auto& d : kDecoders) {
        SCOPED_TRACE(d.name);
        auto a = MakeArray(vorn_int32_c, 2);
        // The buffer has room for three values, so a write of the third value into buf[2] would be
        // visible. All three must stay -7.
        vorn_int32 buf[3] = {-7, -7, -7};
        char* p = reinterpret_cast<char*>(buf);
        // The capacity is the declared length, whatever num holds on entry.
        unsigned int num = UINT_MAX;
        EXPECT_ERROR(d.decode(bytes, [&](UnMarshaller& um) { um.get_vector(&p, num, 4, *a); }), unknown_error,
                     "Could not read packed array data");
        EXPECT_EQ(-7, buf[0]);
        EXPECT_EQ(-7, buf[1]);
        EXPECT_EQ(-7, buf[2]);
        // After the refusal, num keeps the value it had on entry.
        EXPECT_EQ(UINT_MAX, num);

        // The same bytes read as a byte vector of capacity 2. The count of 3 is refused, and all
        // four 'q' bytes survive.
        auto b = MakeArray(vorn_byte_c, 2);
        char bb[4] = {'q', 'q', 'q', 'q'};
        p = bb;
        EXPECT_ERROR(d.decode(bytes, [&](UnMarshaller& um) { um.get_vector(&p, num, *b); }), unknown_error,
                     "Could not read packed array data");
        EXPECT_EQ(std::string("qqqq"), std::string(bb, 4));
    }
}

// num is output only: a caller that passes it uninitialised (here 0) gets
// the values and the count.
TEST(XdrUnMarshallerGetVector, CountIsOutputOnly) {
    // ints holds a count of 2, then 5 and FF FF FF FA, which is -6. bytes holds a count of 3, then
    // "abc" and one pad byte.
    const std::string ints = S({0, 0, 0, 2, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFA});
    const std::string bytes = S({0, 0, 0, 3, 'a', 'b', 'c', 0});
    for (const auto& d : kDecoders) {
        SCOPED_TRACE(d.name);
        auto a = MakeArray(vorn_int32_c, 2);
        vorn_int32 v[2] = {};
        char* p = reinterpret_cast<char*>(v);
        unsigned int num = 0;
        // num is 0 on entry, yet both values are written and num comes back as 2.
        d.decode(ints, [&](UnMarshaller& um) { um.get_vector(&p, num, 4, *a); });
        EXPECT_EQ(2u, num);
        EXPECT_EQ(5, v[0]);
        EXPECT_EQ(-6, v[1]);

        auto b = MakeArray(vorn_byte_c, 3);
        char c[3] = {};
        p = c;
        num = 0;
        d.decode(bytes, [&](UnMarshaller& um) { um.get_vector(&p, num, *b); });
        EXPECT_EQ(3u, num);
        EXPECT_EQ("abc", std::string(c, 3));
    }
}

// A buffer the decoder allocates grows as the values arrive, through
// several steps for these lengths, and holds them all at the end.
TEST(XdrUnMarshallerGetVector, AllocatedBufferGrowsToTheCount) {
    // The decoder is given a null pointer, so it allocates the buffer. One element and 300001
    // elements are tried.
    for (const auto& d : kDecoders) {
        for (int n : {1, 300001}) {
            SCOPED_TRACE(d.name + std::string(" n=") + std::to_string(n));
            auto a = MakeArray(vorn_float64_c, n);
            std::vector<vorn_float64> data(n);
            // Values i * 0.5 - 7 are exact in a double, so a byte comparison of the decoded array
            // is meaningful.
            for (int i = 0; i < n; ++i) data[i] = i * 0.5 - 7;
            const std::string f64 =
                ViaStream([&](Marshaller& m) { m.put_vector(reinterpret_cast<char*>(data.data()), n, 8, *a); });
            // The decoder allocates when p is null. unique_ptr<char[]> releases the buffer with
            // delete[].
            char* p = nullptr;
            unsigned int num = 0;
            d.decode(f64, [&](UnMarshaller& um) {
                int first = 0;
                um.get_int(first);
                um.get_vector(&p, num, 8, *a);
            });
            std::unique_ptr<char[]> owned(p);
            ASSERT_EQ(static_cast<unsigned int>(n), num);
            EXPECT_EQ(0, std::memcmp(data.data(), p, 8u * n));

            // m = 8n + 3 bytes, which is never a multiple of 4. For n = 1, m = 11, so one pad byte
            // follows the data.
            const int m = n * 8 + 3;
            auto b = MakeArray(vorn_byte_c, m);
            std::vector<char> raw = Pattern(m, m);
            const std::string packed = ViaFile([&](Marshaller& mm) { mm.put_vector(raw.data(), m, *b); });
            char* q = nullptr;
            d.decode(packed, [&](UnMarshaller& um) {
                int first = 0;
                um.get_int(first);
                um.get_vector(&q, num, *b);
            });
            std::unique_ptr<char[]> owned_bytes(q);
            ASSERT_EQ(static_cast<unsigned int>(m), num);
            EXPECT_EQ(0, std::memcmp(raw.data(), q, m));
        }
    }
}

TEST(XdrUnMarshallerGetVector, NullBufferIsAllocatedForTheCount) {
    const std::string ints = S({0, 0, 0, 2, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFA});
    const std::string none = S({0, 0, 0, 0});
    for (const auto& d : kDecoders) {
        SCOPED_TRACE(d.name);
        auto a = MakeArray(vorn_int32_c, 2);
        char* p = nullptr;
        // The 10 on entry does not limit the read: num comes back as 2.
        unsigned int num = 10;
        d.decode(ints, [&](UnMarshaller& um) { um.get_vector(&p, num, 4, *a); });
        std::unique_ptr<char[]> owned(p);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(2u, num);
        vorn_int32 v[2];
        std::memcpy(v, p, sizeof v);
        EXPECT_EQ(5, v[0]);
        EXPECT_EQ(-6, v[1]);

        char* q = nullptr;
        num = 10;
        // A count of 0, read through the byte overload, allocates nothing. q stays null and num
        // becomes 0.
        d.decode(none, [&](UnMarshaller& um) { um.get_vector(&q, num, *a); });
        EXPECT_EQ(nullptr, q);
        EXPECT_EQ(0u, num);
    }
}

// A count beyond what XDR allows is refused before anything is allocated,
// whatever capacity the caller grants.
TEST(XdrUnMarshallerGetVector, CountBeyondXdrMaximumAllocatesNothing) {
    // The count 0x80000000 is above the XDR maximum of 0x7FFFFFFF that the array filters accept.
    const std::string bytes = S({0x80, 0, 0, 0, 1, 2, 3, 4});
    for (const auto& d : kDecoders) {
        SCOPED_TRACE(d.name);
        auto f64 = MakeArray(vorn_float64_c, 1);
        auto b = MakeArray(vorn_byte_c, 1);
        char* p = nullptr;
        // p must stay null and num must stay UINT_MAX after both refusals.
        unsigned int num = UINT_MAX;
        EXPECT_ERROR(d.decode(bytes, [&](UnMarshaller& um) { um.get_vector(&p, num, 8, *f64); }), unknown_error,
                     "Could not read packed array data");
        EXPECT_ERROR(d.decode(bytes, [&](UnMarshaller& um) { um.get_vector(&p, num, *b); }), unknown_error,
                     "Could not read packed array data");
        EXPECT_EQ(nullptr, p);
        EXPECT_EQ(UINT_MAX, num);
    }
}

// A string template cannot be read as numbers, and a width of 2 is narrower than Int32's 4. Both
// are internal errors, raised before buf is touched.
TEST(XdrUnMarshallerGetVector, RefusesBadTemplateOrWidth) {
    const std::string bytes = S({0, 0, 0, 1, 0, 0, 0, 1});
    for (const auto& d : kDecoders) {
        SCOPED_TRACE(d.name);
        vorn_int32 buf[2] = {};
        char* p = reinterpret_cast<char*>(buf);
        unsigned int num = 1;
        auto str = MakeArray(vorn_str_c, 1);
        EXPECT_ERROR(d.decode(bytes, [&](UnMarshaller& um) { um.get_vector(&p, num, 4, *str); }), internal_error,
                     "not sent as numbers");
        auto i32 = MakeArray(vorn_int32_c, 1);
        EXPECT_ERROR(d.decode(bytes, [&](UnMarshaller& um) { um.get_vector(&p, num, 2, *i32); }), internal_error,
                     "width");
        EXPECT_EQ(0, buf[0]);
    }
}

// Each bad call must throw and leave both the file and the stream empty. The two marshallers word
// some messages differently.
TEST(XdrMarshallerPutVector, RefusesBeforeWritingAnything) {
    auto bytes = MakeArray(vorn_byte_c, 3);
    auto ints = MakeArray(vorn_int32_c, 3);
    auto strs = MakeArray(vorn_str_c, 3);
    vorn_int32 v[3] = {1, 2, 3};
    char* p = reinterpret_cast<char*>(v);
    struct Case {
        const char* name;
        PutFn put;
        ErrorCode code;
        const char* file_message;
        const char* stream_message;
    };
    // A null buffer, a negative count, a string template and a width below the element type's are
    // each refused before any byte is written.
    const Case kCases[] = {
        {"null byte buffer", [&](Marshaller& m) { m.put_vector(nullptr, 3, *bytes); }, internal_error,
         "\nBuffer pointer is not set.", "Could not send byte vector data. Buffer pointer is not set."},
        {"null number buffer", [&](Marshaller& m) { m.put_vector(nullptr, 3, 4, *ints); }, internal_error,
         "\nBuffer pointer is not set.", "\nBuffer pointer is not set."},
        {"negative byte count", [&](Marshaller& m) { m.put_vector(p, -1, *bytes); }, unknown_error,
         "Network I/O Error(2).", "Network I/O Error(2). Could not send byte vector data."},
        {"negative number count", [&](Marshaller& m) { m.put_vector(p, -1, 4, *ints); }, unknown_error,
         "Network I/O Error(2).", "Network I/O Error(2). Could not send vector data."},
        {"string template", [&](Marshaller& m) { m.put_vector(p, 3, 4, *strs); }, internal_error,
         "not sent as numbers", "not sent as numbers"},
        {"width below the type's", [&](Marshaller& m) { m.put_vector(p, 3, 2, *ints); }, internal_error,
         "width", "width"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The file's contents are captured so the check that nothing was written covers the FILE
        // backend as well.
        std::string written = CaptureFile([&](FILE* fp) {
            XDRFileMarshaller m(fp);
            EXPECT_ERROR(c.put(m), c.code, c.file_message);
        });
        EXPECT_EQ("", Hex(written));
        std::ostringstream out;
        XDRStreamMarshaller m(out);
        EXPECT_ERROR(c.put(m), c.code, c.stream_message);
        EXPECT_EQ("", Hex(out.str()));
    }
}

// The stream marshaller's put_opaque accepts 256 bytes and refuses 257.
TEST(XdrStreamMarshallerPutOpaque, AtMost256Bytes) {
    std::vector<char> data = Pattern(257, 1);
    std::ostringstream ok;
    XDRStreamMarshaller m(ok);
    m.put_opaque(data.data(), 256);
    // The output is exactly the 256 data bytes, with no length word. 256 is a multiple of 4, so no
    // pad byte follows.
    EXPECT_TRUE(ok.str() == std::string(data.data(), 256));

    std::ostringstream refused;
    XDRStreamMarshaller r(refused);
    // The refused call leaves the stream empty.
    EXPECT_ERROR(r.put_opaque(data.data(), 257), unknown_error,
                 "Network I/O Error. Could not send opaque data - length of opaque data larger than allowed");
    EXPECT_EQ("", refused.str());
}

TEST(XdrMarshallerPutStr, LongerThan65534) {
    // 65534 characters is the longest string that both encoders write the same way.
    const std::string fits(65534, 'x');
    const std::string longer(70000, 'y');
    // At the 65534 limit, both encoders produce identical bytes.
    EXPECT_EQ(ViaFile([&](Marshaller& m) { m.put_str(fits); }), ViaStream([&](Marshaller& m) { m.put_str(fits); }));

    // Only the stream encoder sends it; no decoder takes it back.
    std::string written = CaptureFile([&](FILE* fp) {
        XDRFileMarshaller m(fp);
        EXPECT_ERROR(m.put_str(longer), unknown_error,
                     "Network I/O Error. Could not send string data.\nThis may be due to a bug in libnev, on the "
                     "server or a\nproblem with the network connection.");
    });
    // The FILE encoder throws and writes nothing.
    EXPECT_EQ("", written);
    const std::string sent = ViaStream([&](Marshaller& m) { m.put_str(longer); });
    // The stream encoder writes a 4-byte length plus 70000 characters. 70000 is a multiple of 4,
    // so there is no pad.
    ASSERT_EQ(4u + 70000u, sent.size());
    // 70000 is 0x00011170, written big-endian.
    EXPECT_EQ("00 01 11 70", Hex(sent.substr(0, 4)));
    // Each decoder refuses the length as above 65534.
    for (const auto& d : kDecoders) {
        std::string s;
        EXPECT_ERROR(d.decode(sent, [&](UnMarshaller& um) { um.get_str(s); }), unknown_error,
                     "Could not read string data");
    }
}

// Every put throws, with its own message, when the FILE cannot be written.
TEST(XdrFileMarshaller, WriteFailuresThrow) {
    struct Case {
        const char* name;
        PutFn put;
        const char* message;
    };
    static char five[] = {1, 2, 3, 4, 5};
    const Case kCases[] = {
        {"byte", [](Marshaller& m) { m.put_byte(1); },
         "Network I/O Error. Could not send byte data.\nThis may be due to a bug in VORN, on the server or a\n"
         "problem with the network connection."},
        {"int16", [](Marshaller& m) { m.put_int16(1); }, "Could not send int 16 data.\nThis may be due to a bug in "
                                                          "libnev, on the server or a\nproblem with the network "
                                                          "connection."},
        {"int32", [](Marshaller& m) { m.put_int32(1); }, "Could not send int 32 data."},
        {"float32", [](Marshaller& m) { m.put_float32(1); }, "Could not send float 32 data."},
        {"float64", [](Marshaller& m) { m.put_float64(1); }, "Could not send float 64 data."},
        {"uint16", [](Marshaller& m) { m.put_uint16(1); },
         "Network I/O Error. Could not send uint 16 data. This may be due to a\nbug in libnev or a problem with the "
         "network connection."},
        {"uint32", [](Marshaller& m) { m.put_uint32(1); }, "Could not send uint 32 data. This may be due to a\n"},
        {"string", [](Marshaller& m) { m.put_str("a"); }, "Could not send string data."},
        {"url", [](Marshaller& m) { m.put_url("a"); }, "Could not send string data."},
        {"opaque", [](Marshaller& m) { m.put_opaque(five, 5); }, "Could not send opaque data."},
        {"int", [](Marshaller& m) { m.put_int(1); },
         "Network I/O Error(1). This may be due to a bug in libnev or a\nproblem with the network connection."},
        {"vector count", [](Marshaller& m) { m.put_vector(five, 5, *MakeArray(vorn_byte_c, 5)); },
         "Network I/O Error(1)."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // /dev/null opened for reading makes each write fail. The fclose deleter closes the file
        // after each case.
        std::unique_ptr<FILE, int (*)(FILE*)> ro(fopen("/dev/null", "r"), fclose);
        ASSERT_TRUE(ro);
        XDRFileMarshaller m(ro.get());
        EXPECT_ERROR(c.put(m), unknown_error, c.message);
    }
}

TEST(XdrFileMarshallerPutVector, FailureAfterFirstCount) {
    // Room for the first count only.
    char buf[4];
    // fmemopen gives a 4-byte buffer, which holds the first count and nothing more.
    FILE* fp = fmemopen(buf, sizeof buf, "w");
    ASSERT_NE(nullptr, fp);
    // Without buffering, the failure appears at the write that overflows rather than at a later
    // flush. The second count is the one that fails, hence Error(2).
    setvbuf(fp, nullptr, _IONBF, 0);
    {
        XDRFileMarshaller m(fp);
        auto a = MakeArray(vorn_int32_c, 2);
        vorn_int32 v[2] = {1, 2};
        EXPECT_ERROR(m.put_vector(reinterpret_cast<char*>(v), 2, 4, *a), unknown_error,
                     "Network I/O Error(2). This may be due to a bug in libnev or a\nproblem with the network "
                     "connection.");
    }
    // The FILE is closed only after the marshaller's scope has ended.
    fclose(fp);
}

// A data response is text followed by the encoded values on the same FILE.
TEST(XdrFileMarshaller, FollowsTextWrittenBeforeOnTheFile) {
    // Text, encoded values and more text go onto one FILE. The output must keep them in write
    // order.
    const std::string written = CaptureFile([](FILE* fp) {
        fputs("Dataset {\n    Int32 i;\n} ex;\nData:\n", fp);
        XDRFileMarshaller m(fp);
        m.put_int32(7);
        auto a = MakeArray(vorn_float64_c, 1);
        vorn_float64 v = 1.0;
        m.put_vector(reinterpret_cast<char*>(&v), 1, 8, *a);
        fputs("end", fp);
    });
    // The Int32 7, then the vector counts 1 and 1, then 1.0 as 3F F0 and six zero bytes.
    EXPECT_EQ("Dataset {\n    Int32 i;\n} ex;\nData:\n" +
                  S({0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 1, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}) + "end",
              written);
}

// The decoder must start at the FILE's current position, after the lines already read as text.
TEST(XdrFileUnMarshaller, StartsWhereTheTextReaderStopped) {
    // FF FF FF C8 is the encoded byte 200.
    TextFile in("Dataset {\n} ex;\nData:\n" + S({0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xC8}));
    char line[64];
    // Reads whole lines until the "Data:" marker line. The loop body is empty because fgets does
    // the work.
    while (fgets(line, sizeof line, in.get()) && std::string(line) != "Data:\n") {
    }
    XDRFileUnMarshaller um(in.get());
    vorn_int32 i = 0;
    vorn_byte b = 0;
    um.get_int32(i);
    um.get_byte(b);
    EXPECT_EQ(7, i);
    EXPECT_EQ(200, b);
}

// Marshallers keep no shared state: two may encode at once.
TEST(XdrStreamMarshaller, TwoInstancesAtOnce) {
    // Each call owns its own stream and marshaller and writes 20000 groups of three values.
    const auto encode = [](int seed, std::string* out) {
        std::ostringstream o;
        XDRStreamMarshaller m(o);
        for (int i = 0; i < 20000; ++i) {
            m.put_int32(seed + i);
            m.put_float64(seed * 0.5 + i);
            m.put_str("s");
        }
        *out = o.str();
    };
    std::string expect1, expect2, got1, got2;
    encode(1, &expect1);
    encode(1000000, &expect2);
    // The expected strings come from serial runs first. The two threads then encode the same
    // inputs at once, and their output must match.
    std::thread t1(encode, 1, &got1);
    std::thread t2(encode, 1000000, &got2);
    t1.join();
    t2.join();
    EXPECT_TRUE(expect1 == got1);
    EXPECT_TRUE(expect2 == got2);
}

// Default construction, copy construction and copy assignment each throw internal_error for all
// four classes.
TEST(XdrMarshaller, UnusableConstructorsThrow) {
    FILE* devnull = fopen("/dev/null", "w");
    ASSERT_NE(nullptr, devnull);
    std::ostringstream os;
    std::istringstream is;
    {
        EXPECT_ERROR(XDRFileMarshaller m, internal_error, "Default constructor not implemented.");
        EXPECT_ERROR(XDRFileUnMarshaller m, internal_error, "Default constructor not implemented.");
        EXPECT_ERROR(XDRStreamMarshaller m, internal_error, "Default constructor not implemented.");
        EXPECT_ERROR(XDRStreamUnMarshaller m, internal_error, "Default constructor not implemented.");

        // The second instance of each class exists only as the target of the copy assignments
        // below. The marshallers share devnull and the streams.
        XDRFileMarshaller fm(devnull), fm2(devnull);
        XDRFileUnMarshaller fu(devnull), fu2(devnull);
        XDRStreamMarshaller sm(os), sm2(os);
        XDRStreamUnMarshaller su(is), su2(is);
        EXPECT_ERROR(XDRFileMarshaller c(fm), internal_error, "Copy constructor not implemented.");
        EXPECT_ERROR(XDRFileUnMarshaller c(fu), internal_error, "Copy constructor not implemented.");
        EXPECT_ERROR(XDRStreamMarshaller c(sm), internal_error, "Copy constructor not implemented.");
        EXPECT_ERROR(XDRStreamUnMarshaller c(su), internal_error, "Copy constructor not implemented.");
        EXPECT_ERROR(fm2 = fm, internal_error, "Copy operator not implemented.");
        EXPECT_ERROR(fu2 = fu, internal_error, "Copy operator not implemented.");
        EXPECT_ERROR(sm2 = sm, internal_error, "Copy operator not implemented.");
        EXPECT_ERROR(su2 = su, internal_error, "Copy operator not implemented.");
    }
    fclose(devnull);
}

// The dump of each of the four objects is one line: the current indent, the class name, "::dump -
// (", the object's address and ")".
TEST(XdrMarshaller, DumpWritesOneLine) {
    FILE* devnull = fopen("/dev/null", "w");
    ASSERT_NE(nullptr, devnull);
    std::istringstream is;
    std::ostringstream os;
    {
        XDRFileMarshaller fm(devnull);
        XDRFileUnMarshaller fu(devnull);
        XDRStreamMarshaller sm(os);
        XDRStreamUnMarshaller su(is);
        const std::pair<const NevObj*, std::string> kObjs[] = {{&fm, "XDRFileMarshaller"},
                                                                {&fu, "XDRFileUnMarshaller"},
                                                                {&sm, "XDRStreamMarshaller"},
                                                                {&su, "XDRStreamUnMarshaller"}};
        for (const auto& o : kObjs) {
            std::ostringstream expect, got;
            expect << "    " << o.second << "::dump - (" << static_cast<const void*>(o.first) << ")\n";
            // Setting the indent and then resetting it right after the call keeps the indent from
            // reaching other output.
            NevIndent::SetIndent("    ");
            o.first->dump(got);
            NevIndent::Reset();
            EXPECT_EQ(expect.str(), got.str());
        }
    }
    fclose(devnull);
}

// xdr_coder returns the RPC filter for each numeric type except byte. Byte and every non-numeric
// type get nullptr.
TEST(XdrUtilsXdrCoder, FiltersOfNumericTypes) {
    EXPECT_EQ(reinterpret_cast<xdrproc_t>(xdr_short), XDRUtils::xdr_coder(vorn_int16_c));
    EXPECT_EQ(reinterpret_cast<xdrproc_t>(xdr_u_short), XDRUtils::xdr_coder(vorn_uint16_c));
    EXPECT_EQ(reinterpret_cast<xdrproc_t>(xdr_float), XDRUtils::xdr_coder(vorn_float32_c));
    EXPECT_EQ(reinterpret_cast<xdrproc_t>(xdr_double), XDRUtils::xdr_coder(vorn_float64_c));
    for (Type t : {vorn_null_c, vorn_byte_c, vorn_str_c, vorn_url_c, vorn_array_c, vorn_structure_c,
                   vorn_sequence_c, vorn_grid_c})
        EXPECT_EQ(nullptr, XDRUtils::xdr_coder(t)) << type_name(t);

    // The 32-bit filters touch exactly 4 bytes per element: decoding into an
    // array of exactly two elements must not write past it.
    for (Type t : {vorn_int32_c, vorn_uint32_c}) {
        SCOPED_TRACE(type_name(t));
        // The count is 2, followed by 5 and FF FF FF FE.
        char wire[] = {0, 0, 0, 2, 0, 0, 0, 5, (char)0xFF, (char)0xFF, (char)0xFF, (char)0xFE};
        XDR xdr;
        xdrmem_create(&xdr, wire, sizeof wire, XDR_DECODE);
        // The output array holds exactly two 32-bit values, and maxsize is 2, so any write past it
        // would go beyond the array.
        std::unique_ptr<uint32_t[]> out(new uint32_t[2]);
        char* p = reinterpret_cast<char*>(out.get());
        u_int c = 0;
        // The element size is 4, and xdr_array reads the count into c.
        EXPECT_TRUE(xdr_array(&xdr, &p, &c, 2, 4, XDRUtils::xdr_coder(t)));
        xdr_destroy(&xdr);
        EXPECT_EQ(2u, c);
        EXPECT_EQ(5u, out[0]);
        // FF FF FF FE read as 32 bits is 0xFFFFFFFE.
        EXPECT_EQ(0xFFFFFFFEu, out[1]);
    }
}

// xdr_str encodes a std::string as a length word plus padded characters, decodes it back, and
// returns false in XDR_FREE mode.
TEST(XdrUtilsXdrStr, EncodesDecodesAndRefusesFree) {
    std::string text = "abc";
    const std::string bytes = CaptureFile([&](FILE* fp) {
        XDR* x = new_xdrstdio(fp, XDR_ENCODE);
        EXPECT_TRUE(xdr_str(x, text));
        delete_xdrstdio(x);
    });
    EXPECT_EQ(Hex(S({0, 0, 0, 3, 'a', 'b', 'c', 0})), Hex(bytes));

    // The encoded bytes appear twice in the file. set_xdrstdio switches the existing handle to
    // decode from this FILE and returns the same handle.
    TextFile in(bytes + bytes);
    XDR* x = new_xdrstdio(in.get(), XDR_ENCODE);
    EXPECT_EQ(x, set_xdrstdio(x, in.get(), XDR_DECODE));
    std::string back = "old";
    EXPECT_TRUE(xdr_str(x, back));
    EXPECT_EQ("abc", back);
    // With XDR_FREE, xdr_str returns false.
    x->x_op = XDR_FREE;
    EXPECT_FALSE(xdr_str(x, back));
    delete_xdrstdio(x);
    // Passing a null handle is called here to show it is accepted.
    delete_xdrstdio(nullptr);

    // 65535 characters is one over the 65534 limit, so xdr_str returns false.
    std::string longer(65535, 'z');
    const std::string none = CaptureFile([&](FILE* fp) {
        XDR* y = new_xdrstdio(fp, XDR_ENCODE);
        EXPECT_FALSE(xdr_str(y, longer));
        delete_xdrstdio(y);
    });
    // At most 4 bytes reach the file, so no characters are written.
    EXPECT_GE(4u, none.size());
}
