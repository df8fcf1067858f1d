/*
 * Tests the scalar value classes and their factory: the type, name, width and initial text each
 * class starts with; the text print_val writes, including floating-point text that must match
 * printf's %g; raw copies in and out through val2buf and buf2val; copies, assignment and dump
 * output; and factories that a subclass overrides. Val turns either print_val overload into a
 * string through PrintBoth, Dump captures dump output, and Make builds any class from its type
 * code, so the table-driven tests can walk kScalarTypes without naming each class.
 */
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/number_text.h"
#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

// Hands PrintBoth one writer for each print_val overload, the FILE one and the stream one, with
// the same arguments. With decl set, the text becomes a full declaration that starts with space,
// as in "    Byte b = 255;\n"; without it, only the value is written.
std::string Val(BaseType& v, bool decl = false, const std::string& space = "") {
    return PrintBoth([&](FILE* f) { v.print_val(f, space, decl); },
                     [&](std::ostream& o) { v.print_val(o, space, decl); });
}

std::string Dump(const BaseType& v) {
    // NevIndent::Reset runs before every dump, so each captured text starts from the same state
    // whatever earlier dumps left; the dump tests look for lines at a fixed indent such as "\n
    // value: A\n".
    NevIndent::Reset();
    std::ostringstream out;
    v.dump(out);
    return out.str();
}

// One of each scalar class, made by the factory.
std::unique_ptr<BaseType> Make(Type t, const std::string& n) {
    // Each call uses a fresh default factory, and the caller owns the result through the
    // unique_ptr.
    BaseTypeFactory f;
    switch (t) {
        case vorn_byte_c: return std::unique_ptr<BaseType>(f.NewByte(n));
        case vorn_int16_c: return std::unique_ptr<BaseType>(f.NewInt16(n));
        case vorn_uint16_c: return std::unique_ptr<BaseType>(f.NewUInt16(n));
        case vorn_int32_c: return std::unique_ptr<BaseType>(f.NewInt32(n));
        case vorn_uint32_c: return std::unique_ptr<BaseType>(f.NewUInt32(n));
        case vorn_float32_c: return std::unique_ptr<BaseType>(f.NewFloat32(n));
        case vorn_float64_c: return std::unique_ptr<BaseType>(f.NewFloat64(n));
        case vorn_str_c: return std::unique_ptr<BaseType>(f.NewStr(n));
        case vorn_url_c: return std::unique_ptr<BaseType>(f.NewUrl(n));
        // Codes that are not scalars give nullptr, so callers pass only codes from kScalarTypes.
        default: return nullptr;
    }
}

// The nine scalar codes, in the same order as Make's switch; the table-driven tests loop over
// them.
const Type kScalarTypes[] = {vorn_byte_c,    vorn_int16_c,   vorn_uint16_c, vorn_int32_c, vorn_uint32_c,
                             vorn_float32_c, vorn_float64_c, vorn_str_c,    vorn_url_c};

}  // namespace

// Width is the number of bytes val2buf and buf2val move. For String and Url it is
// sizeof(std::string), because those classes pass a std::string object and not its characters. A
// fresh value prints as 0, or as an empty quoted string, and is not yet marked read.
TEST(ScalarConstruct, TypesWidthsAndInitialValues) {
    struct Case {
        Type type;
        const char* type_name;
        unsigned int width;
        const char* initial;
    };
    const Case kCases[] = {
        {vorn_byte_c, "Byte", 1, "0"},       {vorn_int16_c, "Int16", 2, "0"},
        {vorn_uint16_c, "UInt16", 2, "0"},   {vorn_int32_c, "Int32", 4, "0"},
        {vorn_uint32_c, "UInt32", 4, "0"},   {vorn_float32_c, "Float32", 4, "0"},
        {vorn_float64_c, "Float64", 8, "0"}, {vorn_str_c, "String", sizeof(std::string), "\"\""},
        {vorn_url_c, "Url", sizeof(std::string), "\"\""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.type_name);
        std::unique_ptr<BaseType> v = Make(c.type, "v");
        EXPECT_EQ(c.type, v->type());
        EXPECT_EQ(c.type_name, v->type_name());
        EXPECT_EQ("v", v->name());
        EXPECT_EQ(c.width, v->width());
        EXPECT_EQ(c.initial, Val(*v));
        EXPECT_FALSE(v->read_p());
    }
}

// Each integer class is set to an end of its range, so a sign or width error in printing would
// show here.
TEST(ScalarPrintVal, ValuesWithAndWithoutDeclaration) {
    Byte b("b");
    b.set_value(255);
    Int16 i16("i16");
    i16.set_value(-32768);
    UInt16 u16("u16");
    u16.set_value(65535);
    Int32 i32("i");
    i32.set_value(std::numeric_limits<vorn_int32>::min());
    UInt32 u32("u32");
    u32.set_value(4294967295u);
    Float32 f32("f32");
    // 1/3 shows the digit counts: Float32 prints 6 significant digits (0.333333) and Float64
    // prints 15.
    f32.set_value(1.0f / 3);
    Float64 f64("f64");
    f64.set_value(1.0 / 3);
    Str s("s");
    // Holds a quote, a backslash and a trailing newline. The expected text below shows the
    // escaping print_val applies to each of them inside the surrounding quotes.
    s.set_value("say \"hi\"\\\n");
    Url u("u");
    // The space in the Url prints as it is, between quotes, with no escaping.
    u.set_value("http://x.org/a b");

    struct Case {
        BaseType* v;
        const char* bare;
        const char* declared;
    };
    const Case kCases[] = {
        {&b, "255", "    Byte b = 255;\n"},
        {&i16, "-32768", "    Int16 i16 = -32768;\n"},
        {&u16, "65535", "    UInt16 u16 = 65535;\n"},
        {&i32, "-2147483648", "    Int32 i = -2147483648;\n"},
        {&u32, "4294967295", "    UInt32 u32 = 4294967295;\n"},
        {&f32, "0.333333", "    Float32 f32 = 0.333333;\n"},
        {&f64, "0.333333333333333", "    Float64 f64 = 0.333333333333333;\n"},
        {&s, "\"say \\\"hi\\\"\\\\\\\\012\"", "    String s = \"say \\\"hi\\\"\\\\\\\\012\";\n"},
        {&u, "\"http://x.org/a b\"", "    Url u = \"http://x.org/a b\";\n"},
    };
    // Each value is checked twice: bare, then as a declaration indented by four spaces and ending
    // in ";\n".
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.v->name());
        EXPECT_EQ(c.bare, Val(*c.v));
        EXPECT_EQ(c.declared, Val(*c.v, true, "    "));
    }
}

// -123456789.125 shows the split. As a float it rounds to a nearby value, and 6 digits force an
// exponent (-1.23457e+08). A double keeps all 12 significant digits, which fit within 15, so it
// prints in full. Dividing by 0.0 gives infinity, which prints as "inf".
TEST(ScalarPrintVal, FloatDigits) {
    struct Case {
        double value;
        const char* f32;
        const char* f64;
    };
    const Case kCases[] = {
        {0.1, "0.1", "0.1"},
        {2.5, "2.5", "2.5"},
        {1e20, "1e+20", "1e+20"},
        {-123456789.125, "-1.23457e+08", "-123456789.125"},
        {1.0 / 0.0, "inf", "inf"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.f64);
        Float32 f("f");
        f.set_value(static_cast<vorn_float32>(c.value));
        Float64 d("d");
        d.set_value(c.value);
        EXPECT_EQ(c.f32, Val(f));
        EXPECT_EQ(c.f64, Val(d));
    }
}

// Values print exactly as printf's "%.6g" (Float32) and "%.15g" (Float64),
// "%d" and "%u" print them, over the values where formatters tend to differ,
// and over a spread of bit patterns.
TEST(ScalarPrintVal, SameCharactersAsPrintf) {
    // The 64-byte buffer holds any %.15g or %a text of a double.
    auto printf_text = [](const char* format, auto v) {
        char text[64];
        snprintf(text, sizeof text, format, v);
        return std::string(text);
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // -nan and -0.0 check that the sign is kept where printf keeps it.
    std::vector<double> values = {0.0, -0.0, inf, -inf, nan, -nan, 1.0, -1.0, 0.1, 1.0 / 3, 2.0 / 3,
                                  0.5, 9.5, 99999.5, 999999.5, 9999995, 0.000123456789, 1e-5, 1e-4, 123456.5,
                                  1234567.0, 1e15, 1e16, 1e17, 123456789012345678.0, 1e100, 1e-100, 1e300,
                                  std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                                  std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::min() / 3, 5e-324 * 12345,
                                  static_cast<double>(std::numeric_limits<float>::max()),
                                  static_cast<double>(std::numeric_limits<float>::min()),
                                  static_cast<double>(std::numeric_limits<float>::denorm_min()),
                                  0.30000000000000004, 2.5e-7, 99.99995, 0.00001234565, 1e21, 4.35, 0.15,
                                  // Rounding up into the next power of ten, which may change the layout.
                                  9.999995, 9.9999949, 99999.95, 999999.4, 9.9999995e-5, 9.9999949e-5,
                                  9.999999999999995, 999999999999999.5, 99999999999999.95, 9.9999999999999995e-5,
                                  // Exact halves: the even neighbour wins.
                                  123456.5, 123457.5, 1234565, 1234575, 123456789012345.5, 123456789012346.5,
                                  // Where fixed notation gives way to an exponent.
                                  1e-4, 1e-5, 0.000123456, 999999, 1e6, 999999999999999, 1e15,
                                  // Exponents of three digits.
                                  1.5e-300, 1.5e+300, 1e-310,
                                  // 2^-10 and 2^-22: 7 and 16 digits, the last a 5.
                                  0.0009765625, 2.384185791015625e-07};
    // Bit patterns spread over the whole range, both signs, every exponent.
    uint64_t bits = 0x9e3779b97f4a7c15ull;
    // Xorshift steps from a fixed seed give the same 1000 patterns on every run. memcpy reuses the
    // bits as a double, so signs, subnormals, infinities and NaNs all occur.
    for (int k = 0; k < 1000; ++k) {
        bits ^= bits << 13;
        bits ^= bits >> 7;
        bits ^= bits << 17;
        double d;
        memcpy(&d, &bits, sizeof d);
        values.push_back(d);
    }
    for (double v : values) {
        // %a names the failing value exactly, without the rounding of decimal text.
        SCOPED_TRACE(printf_text("%a", v));
        Float64 d("d");
        d.set_value(v);
        EXPECT_EQ(printf_text("%.15g", v), Val(d));
        // The double is first narrowed to float, which may round or overflow to infinity. printf
        // receives that float widened back to double, so both sides print the same float.
        const float fv = static_cast<float>(v);
        Float32 f("f");
        f.set_value(fv);
        EXPECT_EQ(printf_text("%.6g", static_cast<double>(fv)), Val(f));
    }

    // Each value is narrowed by the same cast on both sides. Values outside a type's range
    // therefore wrap identically, and only the formatting is compared.
    const long long ints[] = {0, 1, -1, 127, 255, 32767, -32768, 65535, 2147483647, -2147483647 - 1, 4294967295ll};
    for (long long v : ints) {
        SCOPED_TRACE(v);
        Byte b("b");
        b.set_value(static_cast<vorn_byte>(v));
        // Byte prints as a number through %d, not as a character, unlike dump.
        EXPECT_EQ(printf_text("%d", static_cast<int>(static_cast<vorn_byte>(v))), Val(b));
        Int16 i16("i");
        i16.set_value(static_cast<vorn_int16>(v));
        EXPECT_EQ(printf_text("%d", static_cast<int>(static_cast<vorn_int16>(v))), Val(i16));
        UInt16 u16("u");
        u16.set_value(static_cast<vorn_uint16>(v));
        EXPECT_EQ(printf_text("%u", static_cast<unsigned int>(static_cast<vorn_uint16>(v))), Val(u16));
        Int32 i32("i");
        i32.set_value(static_cast<vorn_int32>(v));
        EXPECT_EQ(printf_text("%d", static_cast<int>(static_cast<vorn_int32>(v))), Val(i32));
        UInt32 u32("u");
        u32.set_value(static_cast<vorn_uint32>(v));
        EXPECT_EQ(printf_text("%u", static_cast<unsigned int>(static_cast<vorn_uint32>(v))), Val(u32));
    }
}

// Counts the values whose text differs from printf's "%.<precision>g" and
// reports the first few.
class AgainstPrintf {
public:
    // Compares internal::NumberText against snprintf at one precision. v is widened to double
    // because %g takes a double, and a float widens exactly.
    template <class T>
    void check(T v, int precision) {
        char want[64];
        const int n = snprintf(want, sizeof want, "%.*g", precision, static_cast<double>(v));
        const internal::NumberText got(v, precision);
        // The length check comes first, so memcmp reads only up to got's length. Equal lengths
        // mean want holds that many written bytes.
        if (got.size() != static_cast<size_t>(n) || memcmp(got.data(), want, got.size()) != 0) {
            // Every mismatch is counted, but only the first 10 are reported, so a broken formatter
            // cannot flood the log.
            if (++d_failures <= 10)
                ADD_FAILURE() << (sizeof v == sizeof(float) ? "float " : "double ") << std::hexfloat << v
                              << " at precision " << precision << ": printf writes " << want << ", we write "
                              << got.str();
        }
    }
    // v and the `steps` values next to it on either side.
    template <class T>
    void around(T v, int precision, int steps) {
        check(v, precision);
        T up = v;
        T down = v;
        // nextafter toward ±infinity walks one representable value at a time. With steps = 40 that
        // is 81 checks, v itself included.
        for (int i = 0; i < steps; ++i) {
            up = std::nextafter(up, std::numeric_limits<T>::infinity());
            down = std::nextafter(down, -std::numeric_limits<T>::infinity());
            check(up, precision);
            check(down, precision);
        }
    }
    int failures() const { return d_failures; }

private:
    // The running mismatch count, which the test expects to end at zero.
    int d_failures = 0;
};

// Floats print as "%.6g" and doubles as "%.15g" over millions of values:
// bit patterns of every exponent, the values around each power of ten and
// around the halfway points between numbers of 6 (15) digits, where the
// last bits decide which way the digits go, and halfway points that the
// binary value holds exactly.
TEST(ScalarPrintVal, FloatingPointTextIsPrintfsOverMillionsOfValues) {
    AgainstPrintf against;
    // A fixed seed keeps the million draws the same on every run.
    std::mt19937_64 random(0x5eed);
    for (int i = 0; i < 1000000; ++i) {
        const uint64_t bits = random();
        // One 64-bit draw gives both a double, from all its bits, and a float, from the top 32.
        const uint32_t float_bits = static_cast<uint32_t>(bits >> 32);
        float f;
        memcpy(&f, &float_bits, sizeof f);
        double d;
        memcpy(&d, &bits, sizeof d);
        against.check(f, 6);
        against.check(d, 15);
        // Now and then every other precision, up to past the type's digits.
        if (i % 20 == 0) {
            against.check(f, i / 20 % 10);
            against.check(d, i / 20 % 18);
        }
    }

    // Both parse lambdas read whatever the last snprintf wrote into text.
    char text[48];
    auto parse_float = [&] { return strtof(text, nullptr); };
    auto parse_double = [&] { return strtod(text, nullptr); };
    // Powers of ten, and the halfway points just below them, from which
    // rounding up carries into a new leading digit.
    for (int k = -46; k <= 39; ++k) {
        snprintf(text, sizeof text, "1e%d", k);
        against.around(parse_float(), 6, 40);
        // 9999995e(k-7) equals 9.999995e(k-1), the point halfway between 9.99999e(k-1) and 1e(k)
        // at 6 digits. For example, k = 1 gives 9.999995, where rounding up makes 10 and adds a
        // digit before the point.
        snprintf(text, sizeof text, "9999995e%d", k - 7);
        against.around(parse_float(), 6, 40);
    }
    for (int k = -324; k <= 309; ++k) {
        snprintf(text, sizeof text, "1e%d", k);
        against.around(parse_double(), 15, 40);
        // The same for doubles: 16 digits ending in 5, scaled to 9.999999999999995e(k-1), the
        // halfway point at 15 digits.
        snprintf(text, sizeof text, "9999999999999995e%d", k - 16);
        against.around(parse_double(), 15, 40);
    }
    // Halfway points d.ddddd5e±XX (d.dddddddddddddd5e±XX) of any exponent:
    // the nearest binary values and their neighbours.
    for (int i = 0; i < 20000; ++i) {
        // A 6-digit number from 100000 to 999999 with a 5 appended. For example, "1234565e-3" is
        // 1234.565, halfway between two 6-digit values. The double line does the same with 15
        // digits.
        snprintf(text, sizeof text, "%llu5e%d", 100000 + random() % 900000ull, static_cast<int>(random() % 84) - 52);
        against.around(parse_float(), 6, 2);
        snprintf(text, sizeof text, "%llu5e%d", 100000000000000 + random() % 900000000000000ull,
                 static_cast<int>(random() % 636) - 340);
        against.around(parse_double(), 15, 2);
    }
    // Halfway points held exactly: digits - j digits before the point and
    // an odd number of 2^-j after it, whose j decimals end in 5 (with j = 0,
    // an integer ending in 5).
    auto exact_half = [&](int digits, int j) {
        // low is 10^(digits-j-1), the smallest integer with digits-j digits.
        uint64_t low = 1;  // the least integer part
        for (int k = 1; k < digits - j; ++k) low *= 10;
        // With j = 0 the result is a digits-digit integer ending in 5. The 8 in the range caps it
        // at 8999...5, below 2^53 for 16 digits and below 2^24 for 7, so the double, and later the
        // float, holds it exactly.
        if (j == 0) return static_cast<double>((low / 10 + random() % (8 * low / 10)) * 10 + 5);
        const uint64_t whole = low + random() % (9 * low);
        const uint64_t odd = (random() % (1ull << j)) | 1;
        // An odd number of 2^-j has exactly j decimals, the last a 5. Adding it to whole gives
        // digits significant digits in all; for example, 123456 + 1/2 is 123456.5. The result fits
        // in 53 bits, so ldexp leaves it exact.
        return std::ldexp(static_cast<double>((whole << j) | odd), -j);
    };
    for (int i = 0; i < 20000; ++i) {
        // The sign flips every 16 iterations, so both signs meet every j.
        const double sign = i / 16 % 2 ? -1 : 1;
        // i % 7 and i % 16 keep j below digits, so at least one digit stays before the point.
        against.check(static_cast<float>(sign * exact_half(7, i % 7)), 6);
        against.check(sign * exact_half(16, i % 16), 15);
    }
    EXPECT_EQ(0, against.failures());
}

TEST(ScalarPrintVal, StreamFormattingOfTheCallerDoesNotLeakIn) {
    Int32 i("i");
    i.set_value(255);
    Float64 d("d");
    d.set_value(0.5);
    std::ostringstream out;
    // Hex, fixed and showpos on the caller's stream must not change the text, as the expected "255
    // 0.5" shows.
    out << std::hex << std::fixed << std::showpos;
    i.print_val(out, "", false);
    out << " ";
    d.print_val(out, "", false);
    EXPECT_EQ("255 0.5", out.str());
    // The stream keeps the precision the value was written with.
    EXPECT_EQ(15, out.precision());
    Float32 f("f");
    f.print_val(out, "", false);
    EXPECT_EQ(6, out.precision());
}

// set_value returns true either way. It marks the value read only when synthesized_p was not set
// first, and length() counts the characters of the text.
TEST(ScalarSetValue, MarksReadUnlessSynthesized) {
    Float64 d("d");
    EXPECT_TRUE(d.set_value(1.5));
    EXPECT_EQ(1.5, d.value());
    EXPECT_TRUE(d.read_p());

    Str s("s");
    s.set_synthesized_p(true);
    EXPECT_TRUE(s.set_value("abc"));
    EXPECT_EQ("abc", s.value());
    EXPECT_EQ(3u, s.length());
    EXPECT_FALSE(s.read_p());
}

// val2buf reads from the caller's memory, stores the value and returns the width moved. Unlike
// set_value, it leaves read_p false.
TEST(ScalarVal2buf, CopiesInWithoutMarkingRead) {
    vorn_uint16 in16 = 513;
    UInt16 u("u");
    EXPECT_EQ(2u, u.val2buf(&in16));
    EXPECT_EQ(513, u.value());
    EXPECT_FALSE(u.read_p());

    std::string text = "hello";
    Url url("url");
    EXPECT_EQ(sizeof(std::string), url.val2buf(&text, true));
    EXPECT_EQ("hello", url.value());

    vorn_float64 in64 = -2.25;
    Float64 d("d");
    EXPECT_EQ(8u, d.val2buf(&in64));
    EXPECT_EQ(-2.25, d.value());
}

TEST(ScalarBuf2val, AllocatesOnlyWhenGivenNoStorage) {
    Int32 i("i");
    i.set_value(-7);
    void* out = nullptr;
    // When *out is null, buf2val allocates the storage and points out at it, and the caller then
    // owns it.
    EXPECT_EQ(4u, i.buf2val(&out));
    std::unique_ptr<vorn_int32> owned(static_cast<vorn_int32*>(out));
    EXPECT_EQ(-7, *owned);

    vorn_int32 mine = 0;
    void* place = &mine;
    // When given storage, buf2val writes into it and leaves the pointer as it was.
    EXPECT_EQ(4u, i.buf2val(&place));
    EXPECT_EQ(&mine, place);
    EXPECT_EQ(-7, mine);

    Str s("s");
    s.set_value("text");
    void* sout = nullptr;
    EXPECT_EQ(sizeof(std::string), s.buf2val(&sout));
    std::unique_ptr<std::string> sowned(static_cast<std::string*>(sout));
    EXPECT_EQ("text", *sowned);
    std::string target = "old";
    void* tplace = &target;
    // For Str, the text replaces the contents of the caller's std::string ("old" becomes "text").
    s.buf2val(&tplace);
    EXPECT_EQ("text", target);

    Byte b("b");
    b.set_value(200);
    vorn_byte byte_out = 0;
    void* bplace = &byte_out;
    EXPECT_EQ(1u, b.buf2val(&bplace));
    EXPECT_EQ(200, byte_out);
}

// Byte's messages start in lower case and carry no source location. The others report " at line ".
// Str and Url refuse a null buf2val with a message about storing a reference.
TEST(ScalarRawTransfer, NullPointersRefusedWithTheClassMessage) {
    struct Case {
        Type type;
        const char* val2buf_msg;
        const char* buf2val_msg;
        bool located;  // messages carry the source location
    };
    const Case kCases[] = {
        {vorn_byte_c, "the incoming pointer does not contain any data.", "NULL pointer", false},
        {vorn_int16_c, "The incoming pointer does not contain any data.", "NULL pointer.", true},
        {vorn_uint16_c, "The incoming pointer does not contain any data.", "NULL pointer.", true},
        {vorn_int32_c, "The incoming pointer does not contain any data.", "NULL pointer.", true},
        {vorn_uint32_c, "The incoming pointer does not contain any data.", "NULL pointer.", true},
        {vorn_float32_c, "The incoming pointer does not contain any data.", "NULL pointer.", true},
        {vorn_float64_c, "The incoming pointer does not contain any data.", "NULL pointer.", true},
        {vorn_str_c, "NULL pointer.", "No place to store a reference to the data.", true},
        {vorn_url_c, "NULL pointer.", "No place to store a reference to the data.", true},
    };
    for (const Case& c : kCases) {
        std::unique_ptr<BaseType> v = Make(c.type, "v");
        SCOPED_TRACE(v->type_name());
        const std::string before = Val(*v);
        const std::string where = c.located ? " at line " : "encountered:\n";
        // Each call is checked twice: once for the location marker, and once for the class's
        // message on a line of its own.
        EXPECT_ERROR(v->val2buf(nullptr), internal_error, where);
        EXPECT_ERROR(v->val2buf(nullptr), internal_error, std::string("\n") + c.val2buf_msg + "\n");
        EXPECT_ERROR(v->buf2val(nullptr), internal_error, where);
        EXPECT_ERROR(v->buf2val(nullptr), internal_error, std::string("\n") + c.buf2val_msg + "\n");
        // A refused call leaves the stored value unchanged.
        EXPECT_EQ(before, Val(*v));
    }
}

TEST(ScalarCopy, CopiesKeepTheValueAndClass) {
    for (Type t : kScalarTypes) {
        std::unique_ptr<BaseType> v = Make(t, "v");
        SCOPED_TRACE(v->type_name());
        if (t == vorn_str_c || t == vorn_url_c) {
            std::string text = "abc";
            v->val2buf(&text);
        } else {
            const double seven = 7;
            // Eight zeroed bytes cover the widest type. The number 7 is laid out in each class's
            // own width, and the default branch covers Int32 and UInt32.
            char raw[8] = {};
            switch (t) {
                case vorn_byte_c: raw[0] = 7; break;
                case vorn_float32_c: {
                    const float f = 7;
                    memcpy(raw, &f, sizeof f);
                    break;
                }
                case vorn_float64_c: memcpy(raw, &seven, sizeof seven); break;
                case vorn_int16_c:
                case vorn_uint16_c: {
                    // 7 has the same bits as vorn_int16 and as an unsigned 16-bit value, so one
                    // layout serves both.
                    const vorn_int16 s = 7;
                    memcpy(raw, &s, sizeof s);
                    break;
                }
                default: {
                    const vorn_int32 l = 7;
                    memcpy(raw, &l, sizeof l);
                }
            }
            v->val2buf(raw);
        }
        // ptr_duplicate must keep the class and the value, so the declaration text, type name
        // included, matches.
        std::unique_ptr<BaseType> dup(v->ptr_duplicate());
        EXPECT_EQ(t, dup->type());
        EXPECT_EQ(Val(*v, true), Val(*dup, true));
        EXPECT_NE(std::string::npos, Val(*dup).find(t == vorn_str_c || t == vorn_url_c ? "abc" : "7"));
    }
}

TEST(ScalarCopy, AssignmentCopiesValueAndSelfAssignmentKeepsIt) {
    Int16 a("a");
    a.set_value(-3);
    Int16 b("b");
    // Assignment copies the name as well as the value, so b takes the name "a".
    b = a;
    EXPECT_EQ("a", b.name());
    EXPECT_EQ(-3, b.value());
    Int16& self = b;
    b = self;
    EXPECT_EQ(-3, b.value());

    Url u("u");
    u.set_value("http://a");
    // Copying a Url keeps vorn_url_c; it does not become a plain Str.
    Url v(u);
    EXPECT_EQ(vorn_url_c, v.type());
    EXPECT_EQ("http://a", v.value());
    Url w("w");
    w = u;
    EXPECT_EQ(vorn_url_c, w.type());
    EXPECT_EQ("u", w.name());
}

TEST(ScalarDump, ClassLineAndValue) {
    Byte b("b");
    b.set_value(65);
    // 65 prints as "65" through print_val, but dump writes the byte as the character "A".
    EXPECT_EQ("65", Val(b));
    const std::string bd = Dump(b);
    EXPECT_EQ(0u, bd.find("Byte::dump - ("));
    EXPECT_NE(std::string::npos, bd.find("\n    value: A\n"));

    Str s("s");
    s.set_value("a\"b");
    const std::string sd = Dump(s);
    EXPECT_EQ(0u, sd.find("Str::dump - ("));
    // Dump shows the text raw; the quote is not escaped as it is in print_val.
    EXPECT_NE(std::string::npos, sd.find("\n    value: a\"b\n"));

    Url u("u");
    // Url dumps under Str's header line but reports its own type: Url.
    EXPECT_EQ(0u, Dump(u).find("Str::dump - ("));
    EXPECT_NE(std::string::npos, Dump(u).find("type: Url\n"));

    Float64 d("d");
    d.set_value(2.5);
    EXPECT_EQ(0u, Dump(d).find("Float64::dump - ("));
    EXPECT_NE(std::string::npos, Dump(d).find("\n    value: 2.5\n"));
}

TEST(BaseTypeFactoryNew, MakesEveryClass) {
    BaseTypeFactory f;
    std::unique_ptr<Url> url(f.NewUrl("u"));
    EXPECT_EQ(vorn_url_c, url->type());
    EXPECT_EQ("Url", url->type_name());
    std::unique_ptr<Str> str(f.NewStr("s"));
    EXPECT_EQ("String", str->type_name());

    // The factory also builds the constructor types, each with the name given.
    std::unique_ptr<Structure> st(f.NewStructure("st"));
    EXPECT_EQ(vorn_structure_c, st->type());
    EXPECT_EQ("st", st->name());
    std::unique_ptr<Sequence> seq(f.NewSequence("sq"));
    EXPECT_EQ(vorn_sequence_c, seq->type());
    std::unique_ptr<Grid> grid(f.NewGrid("g"));
    EXPECT_EQ(vorn_grid_c, grid->type());
    EXPECT_EQ("g", grid->name());

    for (Type t : kScalarTypes) {
        std::unique_ptr<BaseType> v = Make(t, "n");
        EXPECT_EQ(t, v->type());
        EXPECT_EQ("n", v->name());
    }
}

TEST(BaseTypeFactoryNew, ArrayKeepsItsOwnCopyOfTheTemplate) {
    BaseTypeFactory f;
    std::unique_ptr<Float32> templ(f.NewFloat32("t"));
    // The array copies the template, so templ can be reset below while the array keeps its
    // element. The copy's parent is the array.
    std::unique_ptr<Array> a(f.NewArray("a", templ.get()));
    EXPECT_EQ(vorn_array_c, a->type());
    EXPECT_EQ("t", a->name());  // the array takes the template's name
    ASSERT_NE(nullptr, a->var());
    EXPECT_NE(templ.get(), a->var());
    EXPECT_EQ(vorn_float32_c, a->var()->type());
    EXPECT_EQ(a.get(), a->var()->get_parent());
    templ.reset();
    a->append_dim(2);
    EXPECT_EQ("    Float32 t[2];\n", PrintBoth([&](FILE* o) { a->print_decl(o); },
                                                [&](std::ostream& o) { a->print_decl(o); }));

    // With no template the array has no element, and it keeps its own name.
    std::unique_ptr<Array> bare(f.NewArray("b"));
    EXPECT_EQ(nullptr, bare->var());
    EXPECT_EQ("b", bare->name());
}

// A server's factory returns its own classes through the same interface.
TEST(BaseTypeFactoryNew, ServerSubclassOverridesCreation) {
    class ServerInt32 : public Int32 {
    public:
        explicit ServerInt32(const std::string& n) : Int32(n) {}
        // Duplicates must be ServerInt32 too, or copies would lose the overridden read.
        BaseType* ptr_duplicate() override { return new ServerInt32(*this); }
        bool read(const std::string&) override {
            set_value(42);
            return true;
        }
    };
    class ServerFactory : public BaseTypeFactory {
    public:
        Int32* NewInt32(const std::string& n) const override { return new ServerInt32(n); }
    };
    ServerFactory sf;
    // The call goes through a base-class reference, so the virtual NewInt32 override builds a
    // ServerInt32.
    const BaseTypeFactory& f = sf;
    std::unique_ptr<Int32> v(f.NewInt32("v"));
    v->read("ds");
    EXPECT_EQ(42, v->value());
    EXPECT_TRUE(v->read_p());
    // Copying into a plain BaseTypeFactory slices off ServerFactory, so the base NewInt32 runs and
    // makes an ordinary Int32.
    BaseTypeFactory copy = f;
    std::unique_ptr<Int32> plain(copy.NewInt32("p"));
    EXPECT_EQ(nullptr, dynamic_cast<ServerInt32*>(plain.get()));
}
