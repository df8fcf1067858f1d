/*
 * Tests how scalar variables compare through ops() with the scanner's operator codes, and how the
 * standalone compare() applies a relop to a value and a double. Number and Text build operands
 * that already hold a value, and Ops calls the left operand's ops() with the right one and the
 * dataset name "dataset". The Reading template stands in for variables whose read() fails or
 * succeeds and counts its calls. With it the tests show which operand is read first, and that an
 * operand holding a value is not read again. Expected failures are checked by error kind and
 * message, and stderr output is captured to tell noisy refusals from silent ones.
 */
#include <memory>
#include <string>

#include "test_util.h"
#include "zezavu.h"

using namespace zezavu;
using zezavu_test::CaptureStderr;

namespace {

// The operator codes of ops(), as the constraint-expression scanner returns
// them.
const int kEqual = 259;
const int kNotEqual = 260;
const int kGreater = 261;
const int kGreaterEql = 262;
const int kLess = 263;
const int kLessEql = 264;
// On two numbers kRegexp gives "Illegal operation". Codes such as 258 or 300, outside 259 to 265,
// give "Unknown operator".
const int kRegexp = 265;

// The order here is the row and column order of kTable in ComparatorTable, seven entries each way.
const Type kNumbers[] = {vorn_byte_c,   vorn_int16_c,   vorn_uint16_c, vorn_int32_c,
                         vorn_uint32_c, vorn_float32_c, vorn_float64_c};

// Byte counts as unsigned, so ComparatorTable probes it with 0 instead of -1.
bool is_unsigned(Type t) { return t == vorn_byte_c || t == vorn_uint16_c || t == vorn_uint32_c; }

// A numeric variable of type t holding v, marked read.
std::unique_ptr<BaseType> Number(Type t, double v) {
    // Each case casts v to the variable's own value type. The default case also catches any Type
    // that is not listed, which then yields a Float64.
    switch (t) {
    case vorn_byte_c: {
        std::unique_ptr<Byte> b(new Byte("b"));
        b->set_value(static_cast<vorn_byte>(v));
        return b;
    }
    case vorn_int16_c: {
        std::unique_ptr<Int16> i(new Int16("i16"));
        i->set_value(static_cast<vorn_int16>(v));
        return i;
    }
    case vorn_uint16_c: {
        std::unique_ptr<UInt16> i(new UInt16("u16"));
        i->set_value(static_cast<vorn_uint16>(v));
        return i;
    }
    case vorn_int32_c: {
        std::unique_ptr<Int32> i(new Int32("i32"));
        i->set_value(static_cast<vorn_int32>(v));
        return i;
    }
    case vorn_uint32_c: {
        std::unique_ptr<UInt32> i(new UInt32("u32"));
        i->set_value(static_cast<vorn_uint32>(v));
        return i;
    }
    case vorn_float32_c: {
        std::unique_ptr<Float32> f(new Float32("f32"));
        f->set_value(static_cast<vorn_float32>(v));
        return f;
    }
    default: {
        std::unique_ptr<Float64> f(new Float64("f64"));
        f->set_value(v);
        return f;
    }
    }
}

// Url is built only when url is true. Both kinds take their text through the Str pointer's
// set_value.
std::unique_ptr<BaseType> Text(const std::string& s, bool url = false) {
    std::unique_ptr<Str> v(url ? new Url("u") : new Str("s"));
    v->set_value(s);
    return v;
}

// The right operand is passed by address. The fixed dataset name is the one Reading::read expects
// to receive.
bool Ops(BaseType& a, BaseType& b, int op) { return a.ops(&b, op, "dataset"); }

}  // namespace

// Which comparator each pairing uses: C plain, S the signed left value
// clamped at 0, U the signed right value clamped at 0. Rows are the left
// operand, columns the right one, both in the order of kNumbers.
TEST(ScalarOps, ComparatorTable) {
    // Worked case: row Byte, column Int16 is 'U'. A Byte 0 against an Int16 -1 clamps the right
    // value to 0, so "=" is true and "<" is false.
    const char* const kTable[] = {
        "CUCUCCC",  // Byte
        "SCSCSCC",  // Int16
        "CUCUCCC",  // UInt16
        "SCSCSCC",  // Int32
        "CUCUCCC",  // UInt32
        "CCCCCCC",  // Float32
        "CCCCCCC",  // Float64
    };
    for (int l = 0; l < 7; ++l) {
        for (int r = 0; r < 7; ++r) {
            const Type lt = kNumbers[l];
            const Type rt = kNumbers[r];
            // The most negative probe the type can hold: -1, or 0 when
            // unsigned. Each right value is tried with "=" and "<".
            const double a = is_unsigned(lt) ? 0 : -1;
            // The right values tried are 0, then -1 (or 0 again for an unsigned type), then 2,
            // which is never clamped.
            for (double b : {0.0, is_unsigned(rt) ? 0.0 : -1.0, 2.0}) {
                SCOPED_TRACE(type_name(lt) + " " + std::to_string(a) + " vs " + type_name(rt) + " " +
                             std::to_string(b));
                double ea = a, eb = b;
                // With an Int32 -1 against a UInt32 0 ('S'), ea becomes 0, so the expected "="
                // result is true.
                if (kTable[l][r] == 'S' && ea < 0) ea = 0;
                if (kTable[l][r] == 'U' && eb < 0) eb = 0;
                std::unique_ptr<BaseType> left = Number(lt, a);
                std::unique_ptr<BaseType> right = Number(rt, b);
                EXPECT_EQ(ea == eb, Ops(*left, *right, kEqual));
                EXPECT_EQ(ea < eb, Ops(*left, *right, kLess));
            }
        }
    }
}

TEST(ScalarOps, MixedSignednessClampsTheSignedValue) {
    struct Case {
        Type lt;
        double a;
        int op;
        Type rt;
        double b;
        bool expected;
    };
    // The last two rows differ only in the right type. 16777217 is 2^24+1, which single precision
    // rounds to 16777216, so it equals a Float32 but not a Float64.
    const Case kCases[] = {
        {vorn_byte_c, 0, kEqual, vorn_int16_c, -1, true},
        {vorn_byte_c, 0, kGreater, vorn_int16_c, -1, false},
        {vorn_byte_c, 5, kGreater, vorn_int32_c, -1, true},
        {vorn_int32_c, -5, kLess, vorn_uint32_c, 3, true},
        {vorn_int32_c, -5, kEqual, vorn_uint32_c, 0, true},
        {vorn_int16_c, -5, kLess, vorn_int32_c, 3, true},
        {vorn_int16_c, -5, kEqual, vorn_int32_c, 0, false},
        {vorn_uint32_c, 4294967295.0, kGreater, vorn_int32_c, -1, true},
        {vorn_int32_c, -1, kLess, vorn_uint32_c, 4294967295.0, true},
        {vorn_uint16_c, 65535, kGreater, vorn_int16_c, -32768, true},
        // Single precision: 4294967295 becomes 4294967296 in a float.
        {vorn_uint32_c, 4294967295.0, kEqual, vorn_float32_c, 4294967296.0, true},
        {vorn_uint32_c, 4294967295.0, kGreater, vorn_float32_c, 0, true},
        {vorn_int32_c, 16777217, kEqual, vorn_float32_c, 16777216, true},
        {vorn_int32_c, 16777217, kEqual, vorn_float64_c, 16777216, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(type_name(c.lt) + " " + std::to_string(c.a) + " op " + std::to_string(c.op) + " " +
                     type_name(c.rt) + " " + std::to_string(c.b));
        std::unique_ptr<BaseType> left = Number(c.lt, c.a);
        std::unique_ptr<BaseType> right = Number(c.rt, c.b);
        EXPECT_EQ(c.expected, Ops(*left, *right, c.op));
    }
}

TEST(ScalarOps, EachOperatorCode) {
    struct Case {
        int op;
        bool less, same, greater;  // 3 op 5, 5 op 5, 7 op 5
    };
    // Each row gives the result of 3, 5 and 7 against the same 5, covering the six comparison
    // codes.
    const Case kCases[] = {
        {kEqual, false, true, false},      {kNotEqual, true, false, true}, {kGreater, false, false, true},
        {kGreaterEql, false, true, true},  {kLess, true, false, false},    {kLessEql, true, true, false},
    };
    // The right operand is reused across cases, and each left operand is a fresh temporary.
    std::unique_ptr<BaseType> five = Number(vorn_int32_c, 5);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.op);
        EXPECT_EQ(c.less, Ops(*Number(vorn_int32_c, 3), *five, c.op));
        EXPECT_EQ(c.same, Ops(*Number(vorn_int32_c, 5), *five, c.op));
        EXPECT_EQ(c.greater, Ops(*Number(vorn_int32_c, 7), *five, c.op));
    }
}

TEST(ScalarOps, FloatAgainstDoubleKeepsTheSinglePrecisionValue) {
    // 0.1 stored as Float32 is not the double 0.1, so "=" against a Float64 is false. Against
    // another Float32 built from 0.1 it is true.
    std::unique_ptr<BaseType> f = Number(vorn_float32_c, 0.1);
    std::unique_ptr<BaseType> d = Number(vorn_float64_c, 0.1);
    EXPECT_FALSE(Ops(*f, *d, kEqual));
    EXPECT_TRUE(Ops(*f, *Number(vorn_float32_c, 0.1), kEqual));
}

TEST(ScalarOps, NonsenseIsFalseWithAMessage) {
    std::unique_ptr<BaseType> a = Number(vorn_int32_c, 1);
    std::unique_ptr<BaseType> b = Number(vorn_int32_c, 1);
    bool result = true;
    EXPECT_EQ("Illegal operation\n", CaptureStderr([&] { result = Ops(*a, *b, kRegexp); }));
    EXPECT_FALSE(result);
    result = true;
    EXPECT_EQ("Unknown operator\n", CaptureStderr([&] { result = Ops(*a, *b, 300); }));
    EXPECT_FALSE(result);
    result = true;
    EXPECT_EQ("Unknown operator\n", CaptureStderr([&] { result = Ops(*Text("a"), *Text("a"), 258); }));
    EXPECT_FALSE(result);
}

TEST(ScalarOps, OtherKindsAreFalseSilently) {
    std::unique_ptr<BaseType> n = Number(vorn_int32_c, 1);
    std::unique_ptr<BaseType> s = Text("1");
    Structure st("st");
    st.set_read_p(true);
    // Mixing a number with a string or a structure, or a null right operand, gives false without
    // writing to stderr. Only a structure on the left throws.
    std::string err = CaptureStderr([&] {
        EXPECT_FALSE(Ops(*n, *s, kEqual));
        EXPECT_FALSE(Ops(*n, *s, kNotEqual));
        EXPECT_FALSE(Ops(*s, *n, kEqual));
        EXPECT_FALSE(Ops(*s, *n, kNotEqual));
        EXPECT_FALSE(Ops(*n, st, kNotEqual));
        EXPECT_FALSE(n->ops(nullptr, kNotEqual, "dataset"));
    });
    EXPECT_EQ("", err);
    EXPECT_ERROR(st.ops(n.get(), kEqual, "dataset"), internal_error, "Unimplemented operator.");
}

TEST(StrOps, ByteWiseOrder) {
    struct Case {
        const char* a;
        int op;
        const char* b;
        bool expected;
    };
    // 'Z' (0x5A) sorts below 'a' (0x61), and "\xff" sorts above "a", so bytes are ordered as
    // unsigned values.
    const Case kCases[] = {
        {"abc", kLess, "abd", true},  {"ab", kLess, "abc", true},      {"", kEqual, "", true},
        {"abc", kGreater, "ab", true}, {"a", kNotEqual, "a", false},    {"Z", kLess, "a", true},
        {"\xff", kGreater, "a", true}, {"abc", kGreaterEql, "abc", true}, {"abd", kLessEql, "abc", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(c.expected, Ops(*Text(c.a), *Text(c.b), c.op));
    }
}

TEST(StrOps, UrlOnEitherSide) {
    EXPECT_TRUE(Ops(*Text("http://x"), *Text("http://x", true), kEqual));
    EXPECT_TRUE(Ops(*Text("http://x", true), *Text("http://x"), kEqual));
    EXPECT_TRUE(Ops(*Text("http://a", true), *Text("http://b", true), kLess));
}

TEST(StrOps, RegexpNeedsANonEmptyMatchAtTheStart) {
    // "l+" matches "ll" in the middle of "hello". "x*" matches only the empty string, which counts
    // as no match.
    EXPECT_TRUE(Ops(*Text("hello"), *Text("l+"), kRegexp));
    EXPECT_FALSE(Ops(*Text("hello"), *Text("x*"), kRegexp));
    EXPECT_FALSE(Ops(*Text("hello"), *Text("z"), kRegexp));
    // The right operand is the pattern.
    EXPECT_FALSE(Ops(*Text("l+"), *Text("hello"), kRegexp));
    // The malformed pattern "[" throws rather than giving false.
    EXPECT_ERROR(Ops(*Text("hello"), *Text("["), kRegexp), unknown_error, "Regex error: ");
}

namespace {

// Variables whose read() either fails or supplies a value, counting calls.
template <class T, class V>
class Reading : public T {
public:
    // The value is applied only when ok is set, so a failing read leaves the variable without a
    // value.
    Reading(bool ok, V v) : T("r"), d_ok(ok), d_v(v) {}
    // Returning a Reading keeps the overridden read() on any copy that ops() makes.
    BaseType* ptr_duplicate() override { return new Reading(*this); }
    // The check on dataset shows that the name given to ops() reaches read() unchanged.
    bool read(const std::string& dataset) override {
        ++reads;
        EXPECT_EQ("dataset", dataset);
        if (d_ok) T::set_value(d_v);
        return d_ok;
    }
    int reads = 0;

private:
    bool d_ok;
    V d_v;
};

// bad2.reads staying at 0 shows that a failed read of the left operand throws before the right one
// is ever read.
template <class T, class V>
void ExpectReadMessages(V v, const std::string& left_msg, const std::string& right_msg) {
    SCOPED_TRACE(left_msg);
    Reading<T, V> good(true, v), bad(false, v), bad2(false, v);
    EXPECT_ERROR(Ops(bad, good, kEqual), internal_error, left_msg);
    EXPECT_ERROR(Ops(good, bad, kEqual), internal_error, right_msg);
    // The left operand is tried first.
    EXPECT_ERROR(Ops(bad, bad2, kEqual), internal_error, left_msg);
    EXPECT_EQ(0, bad2.reads);
}

}  // namespace

TEST(ScalarOps, UnreadableOperands) {
    // The integer and float types with signs say "not read", and the unsigned types say "was not
    // read". Only Str words the right operand's message differently.
    ExpectReadMessages<Int16, vorn_int16>(1, "This value not read!", "This value not read!");
    ExpectReadMessages<Int32, vorn_int32>(1, "This value not read!", "This value not read!");
    ExpectReadMessages<Float32, vorn_float32>(1, "This value not read!", "This value not read!");
    ExpectReadMessages<Float64, vorn_float64>(1, "This value not read!", "This value not read!");
    ExpectReadMessages<UInt16, vorn_uint16>(1, "This value was not read!", "This value was not read!");
    ExpectReadMessages<UInt32, vorn_uint32>(1, "This value was not read!", "This value was not read!");
    ExpectReadMessages<Str, std::string>("x", "This value was not read!", "Argument value was not read!");
}

// Byte both throws the message and prints it on stderr.
TEST(ScalarOps, ByteReportsUnreadValueOnStderrToo) {
    Reading<Byte, vorn_byte> bad(false, 1);
    std::unique_ptr<BaseType> good = Number(vorn_byte_c, 1);
    std::string msg;
    const std::string err = CaptureStderr([&] {
        try {
            Ops(bad, *good, kEqual);
        }
        catch (const InternalErr& e) {
            msg = e.get_error_message();
        }
    });
    EXPECT_EQ("This value not read!\n", err);
    EXPECT_NE(std::string::npos, msg.find("This value not read!"));
    // The form without a source location.
    EXPECT_EQ(std::string::npos, msg.find("at line"));
}

// The second comparison reads neither operand, because the values set by the first reads are kept.
TEST(ScalarOps, ReadsEachOperandOnlyWhenNotYetRead) {
    Reading<Int32, vorn_int32> left(true, 4), right(true, 4);
    EXPECT_TRUE(Ops(left, right, kEqual));
    EXPECT_EQ(1, left.reads);
    EXPECT_EQ(1, right.reads);
    EXPECT_TRUE(Ops(left, right, kEqual));
    EXPECT_EQ(1, left.reads);
    EXPECT_EQ(1, right.reads);

    // A Str on the right is read once, on first use.
    Reading<Str, std::string> s(true, "abc");
    EXPECT_TRUE(Ops(*Text("abc"), s, kEqual));
    EXPECT_EQ(1, s.reads);
}

TEST(Compare, EachRelop) {
    struct Case {
        relop op;
        bool below, same, above;  // 6 op 7, 7 op 7, 8 op 7
    };
    const Case kCases[] = {
        {vorn_greater_op, false, false, true},     {vorn_greater_equal_op, false, true, true},
        {vorn_less_op, true, false, false},        {vorn_less_equal_op, true, true, false},
        {vorn_equal_op, false, true, false},       {vorn_not_equal_op, true, false, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        // The left value is cast to an integer type, while the right side is always a double.
        EXPECT_EQ(c.below, compare(static_cast<vorn_int16>(6), c.op, 7.0));
        EXPECT_EQ(c.same, compare(static_cast<vorn_int16>(7), c.op, 7.0));
        EXPECT_EQ(c.above, compare(static_cast<vorn_int16>(8), c.op, 7.0));
    }
    // The comparison keeps the fraction: 255 > 254.5 holds, and so does -3 < -2.5.
    EXPECT_TRUE(compare(static_cast<vorn_byte>(255), vorn_greater_op, 254.5));
    EXPECT_TRUE(compare(static_cast<vorn_uint32>(4294967295u), vorn_equal_op, 4294967295.0));
    EXPECT_TRUE(compare(static_cast<vorn_int32>(-3), vorn_less_op, -2.5));
    // As with ops(), a float 0.1 is not equal to a double 0.1.
    EXPECT_FALSE(compare(0.1f, vorn_equal_op, 0.1));
}

TEST(Compare, RefusesNopAndUnknownOperators) {
    // The nop operator and the out-of-range relop 7 are both refused as malformed expressions,
    // each with its own message.
    EXPECT_ERROR(compare(7.0, vorn_nop_op, 7.0), malformed_expression, "Attempt to use NOP in Grid selection.");
    EXPECT_ERROR(compare(7.0, static_cast<relop>(7), 7.0), malformed_expression,
                 "Unknown relational operator in Grid selection.");
}
