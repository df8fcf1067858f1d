/*
 * Exercises Array, a vector with named dimensions, through its public methods: construction from a
 * template element, appending dimensions, selecting index ranges with constraints, storing values,
 * the raw buffer transfers, element access, copying, and every printing form (declaration, value,
 * XML, dump). The Decl and Val helpers send each print through both the FILE* and the ostream
 * overloads by way of PrintBoth, and the tests compare the string it returns. Fixed fixtures come
 * from Int32Array, which fills values 1, 2, 3, … in row-major order, and from Record, a two-field
 * structure. CountedStructure tracks how many element copies are alive, so tests can check that
 * copies are made and freed.
 */
#include <memory>
#include <sstream>
#include <stack>
#include <string>
#include <vector>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

// Every refused add_constraint must report exactly this text, including the embedded newline.
const char kBadConstraint[] =
    "Invalid constraint parameters: At least one of the start, stride or stop \n"
    "specified do not match the array variable.";

// space is the indent, semi adds the trailing ";\n", info adds the ": Send …" flag, and
// constrained prints constrained sizes; as ArrayPrintDecl shows, an array not marked for sending
// then prints nothing.
std::string Decl(BaseType& v, const std::string& space = "    ", bool semi = true, bool info = false,
                 bool constrained = false) {
    return PrintBoth([&](FILE* f) { v.print_decl(f, space, semi, info, constrained); },
                     [&](std::ostream& o) { v.print_decl(o, space, semi, info, constrained); });
}

// With decl true the value follows a declaration and "= ", and the line ends in ";\n".
std::string Val(BaseType& v, bool decl = false, const std::string& space = "") {
    return PrintBoth([&](FILE* f) { v.print_val(f, space, decl); },
                     [&](std::ostream& o) { v.print_val(o, space, decl); });
}

// Some errors carry their message between newlines, so the tests match the whole wrapped text.
std::string Located(const std::string& msg) { return "\n" + msg + "\n"; }

// Steps from dim_begin without a bounds check, so i must be below dimensions().
Array::Dim_iter Dim(Array& a, int i) { return a.dim_begin() + i; }

// Int32 a[rows][cols] holding 1, 2, 3, ...
std::unique_ptr<Array> Int32Array(int rows, int cols, const std::string& n = "a") {
    // The array keeps its own copy of the template (see TemplateIsAnOwnedCopy), so this local may
    // go out of scope on return.
    Int32 templ(n);
    std::unique_ptr<Array> a(new Array(n, &templ));
    a->append_dim(rows);
    // cols of 0 makes a one-dimensional array.
    if (cols > 0) a->append_dim(cols);
    // length() counts every dimension, e.g. 2×3 gives six values, 1 to 6.
    std::vector<vorn_int32> values(a->length());
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<vorn_int32>(i + 1);
    a->set_value(values, a->length());
    return a;
}

// Structure "s" with Int32 i and Float64 f; as an array element it prints as "{ i, f }", e.g. "{
// 1, 2.5 }".
Structure Record(vorn_int32 i, vorn_float64 f) {
    Structure s("s");
    Int32 iv("i");
    iv.set_value(i);
    s.add_var(&iv);
    Float64 fv("f");
    fv.set_value(f);
    s.add_var(&fv);
    return s;
}

// A structure that counts how many of its kind are alive.
class CountedStructure : public Structure {
public:
    explicit CountedStructure(const std::string& n) : Structure(n) { ++live; }
    // The copy constructor counts too, because the array copies its template and stored elements
    // through ptr_duplicate.
    CountedStructure(const CountedStructure& rhs) : Structure(rhs) { ++live; }
    ~CountedStructure() override { --live; }
    // Returning a CountedStructure keeps each copy the array makes counted.
    BaseType* ptr_duplicate() override { return new CountedStructure(*this); }
    static int live;
};
int CountedStructure::live = 0;

}  // namespace

TEST(ArrayConstruct, LengthFollowsDimensions) {
    Int32 templ("t");
    Array a("a", &templ);
    // With no dimensions the length is -1, not 0; dim_begin equals dim_end, so the size, start,
    // stop and stride queries answer 0 while dimension_name throws.
    EXPECT_EQ(-1, a.length());
    EXPECT_EQ(0u, a.dimensions());
    EXPECT_EQ(0, a.dimension_size(a.dim_begin()));
    EXPECT_EQ(0, a.dimension_start(a.dim_begin()));
    EXPECT_EQ(0, a.dimension_stop(a.dim_begin()));
    EXPECT_EQ(0, a.dimension_stride(a.dim_begin()));
    EXPECT_ERROR(a.dimension_name(a.dim_begin()), internal_error, Located("*This* array has no dimensions."));

    // The name is stored decoded: %20 becomes a space.
    a.append_dim(10, "l%20at");
    EXPECT_EQ(10, a.length());
    a.append_dim(20);
    EXPECT_EQ(200, a.length());
    EXPECT_EQ(2u, a.dimensions(true));
    EXPECT_EQ("l at", a.dimension_name(Dim(a, 0)));
    EXPECT_EQ("", a.dimension_name(Dim(a, 1)));
    EXPECT_EQ(20, a.dimension_size(Dim(a, 1), true));
    EXPECT_EQ(19, a.dimension_stop(Dim(a, 1)));
    EXPECT_EQ(1, a.dimension_stride(Dim(a, 1)));
    // Width in bytes: 200 Int32 elements × 4 = 800.
    EXPECT_EQ(800u, a.width());
}

TEST(ArrayConstruct, TemplateIsAnOwnedCopy) {
    Int32 templ("t");
    Array a("", &templ);
    // An array given an empty name takes its template's name.
    EXPECT_EQ("t", a.name());  // the array takes the template's name
    ASSERT_NE(nullptr, a.var());
    EXPECT_NE(&templ, a.var());
    EXPECT_EQ(&a, a.var()->get_parent());

    Int32 unnamed("");
    Array b("b", &unnamed);
    EXPECT_EQ("b", b.var()->name());  // an unnamed template takes the array's

    // A template that replaces the current one, even the array's own.
    a.add_var(a.var());
    EXPECT_EQ(vorn_int32_c, a.var()->type());
    Float64 f("f");
    a.add_var(&f);
    EXPECT_EQ(vorn_float64_c, a.var()->type());
    EXPECT_EQ("f", a.name());
    // A null template clears the element type.
    a.add_var(nullptr);
    EXPECT_EQ(nullptr, a.var());
}

TEST(ArrayAddVar, ArrayArgumentIsFlattened) {
    Float64 f("x");
    Array inner("inner", &f);
    inner.append_dim(5, "x");
    inner.add_constraint(inner.dim_begin(), 1, 1, 2);

    Int16 i("t");
    Array outer("outer", &i);
    outer.append_dim(4, "t");
    // An array given as the template is flattened: its element type and name replace the outer
    // template's, and its dimensions are appended after the outer ones.
    outer.add_var(&inner);

    ASSERT_NE(nullptr, outer.var());
    EXPECT_EQ(vorn_float64_c, outer.var()->type());
    EXPECT_EQ("x", outer.name());
    ASSERT_EQ(2u, outer.dimensions());
    EXPECT_EQ("t", outer.dimension_name(Dim(outer, 0)));
    EXPECT_EQ(4, outer.dimension_size(Dim(outer, 0)));
    EXPECT_EQ("x", outer.dimension_name(Dim(outer, 1)));
    // Full size, without the constraint of the source.
    EXPECT_EQ(5, outer.dimension_size(Dim(outer, 1), true));
    EXPECT_EQ(0, outer.dimension_start(Dim(outer, 1)));
    // 4 × 5 = 20, since the inner array's 1:1:2 selection was not carried over.
    EXPECT_EQ(20, outer.length());
    EXPECT_EQ(1u, inner.dimensions());  // the argument is left as it was

    // Adding itself appends a copy of its own two dimensions, so 20 × 20 = 400.
    outer.add_var(&outer);  // flattening itself doubles its shape and nothing worse
    EXPECT_EQ(4u, outer.dimensions());
    EXPECT_EQ(400, outer.length());
}

TEST(ArrayAddConstraint, ValidSelections) {
    struct Case {
        int start, stride, stop, c_size;
    };
    // c_size is (stop − start) / stride + 1: {2, 3, 8} selects 2, 5 and 8 (3 elements), and {0,
    // 10, 9} selects only 0 because the next index, 10, is past the stop.
    const Case kCases[] = {{2, 3, 8, 3}, {0, 1, 9, 10}, {0, 2, 9, 5}, {9, 1, 9, 1}, {0, 10, 9, 1}, {3, 4, 3, 1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.start << ":" << c.stride << ":" << c.stop);
        std::unique_ptr<Array> a = Int32Array(10, 0);
        a->add_constraint(a->dim_begin(), c.start, c.stride, c.stop);
        EXPECT_EQ(c.c_size, a->dimension_size(a->dim_begin(), true));
        EXPECT_EQ(10, a->dimension_size(a->dim_begin(), false));
        EXPECT_EQ(c.start, a->dimension_start(a->dim_begin()));
        EXPECT_EQ(c.stop, a->dimension_stop(a->dim_begin(), true));
        EXPECT_EQ(c.stride, a->dimension_stride(a->dim_begin()));
        EXPECT_EQ(c.c_size, a->length());
    }
}

// No index below 0 or at or past the size may reach the storage.
TEST(ArrayAddConstraint, InvalidSelectionsRefusedAndNothingChanges) {
    struct Case {
        int start, stride, stop;
    };
    // Each case breaks a rule for a size of 10: stop at or past 10, stride 0 or negative, stride
    // above the size (11, while 10 is accepted), start below 0 or after stop, and INT_MIN.
    const Case kCases[] = {
        {0, 1, 10},  {10, 1, 10}, {0, 0, 9},  {0, -1, 9},  {0, 11, 9}, {-1, 1, 5},
        {-5, 1, -1}, {5, 1, 4},   {9, 1, 0}, {0, 1, -1}, {-2147483647 - 1, 1, 9},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.start << ":" << c.stride << ":" << c.stop);
        std::unique_ptr<Array> a = Int32Array(10, 0);
        // The earlier selection 1:2:7 (indices 1, 3, 5 and 7) must survive every refused call
        // unchanged.
        a->add_constraint(a->dim_begin(), 1, 2, 7);
        EXPECT_ERROR(a->add_constraint(a->dim_begin(), c.start, c.stride, c.stop), malformed_expression,
                     kBadConstraint);
        EXPECT_EQ(1, a->dimension_start(a->dim_begin()));
        EXPECT_EQ(2, a->dimension_stride(a->dim_begin()));
        EXPECT_EQ(7, a->dimension_stop(a->dim_begin()));
        EXPECT_EQ(4, a->length());
    }
    std::unique_ptr<Array> a = Int32Array(10, 0);
    // dim_end names no dimension, so it is refused like a bad range.
    EXPECT_ERROR(a->add_constraint(a->dim_end(), 0, 1, 0), malformed_expression, kBadConstraint);
}

TEST(ArrayAddConstraint, SeveralDimensionsMultiplyAndResetRestores) {
    std::unique_ptr<Array> a = Int32Array(10, 20);
    a->add_constraint(Dim(*a, 0), 2, 3, 8);
    a->add_constraint(Dim(*a, 1), 0, 5, 19);
    // (8−2)/3+1 = 3 rows times (19−0)/5+1 = 4 columns gives 12.
    EXPECT_EQ(12, a->length());
    // Constrained declarations print only for an array marked for sending.
    a->set_send_p(true);
    EXPECT_EQ("Int32 a[3][4]", Decl(*a, "", false, false, true));
    EXPECT_EQ("Int32 a[10][20]", Decl(*a, "", false, false, false));

    // Each dimension returns to start 0, stride 1 and stop size−1.
    a->reset_constraint();
    EXPECT_EQ(200, a->length());
    for (int d = 0; d < 2; ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(0, a->dimension_start(Dim(*a, d)));
        EXPECT_EQ(1, a->dimension_stride(Dim(*a, d)));
        EXPECT_EQ(a->dimension_size(Dim(*a, d)), a->dimension_size(Dim(*a, d), true));
        EXPECT_EQ(a->dimension_size(Dim(*a, d)) - 1, a->dimension_stop(Dim(*a, d)));
    }
    // A single index on the second dimension leaves 10 × 1 = 10; clear_constraint then restores
    // the full 200 as reset does.
    a->add_constraint(Dim(*a, 1), 0, 1, 0);
    EXPECT_EQ(10, a->length());
    a->clear_constraint();
    EXPECT_EQ(200, a->length());

    Int32 t("t");
    Array none("none", &t);
    // With no dimensions there is nothing to reset, and the length stays -1.
    none.reset_constraint();
    EXPECT_EQ(-1, none.length());
}

TEST(ArrayAppendDim, SizeBeyondA32BitCountIsAnError) {
    std::unique_ptr<Array> a = Int32Array(65536, 0);
    a->append_dim(32767, "ok");
    // 65536 × 32767 = 2147418112 still fits below the Int32 limit of 2147483647.
    EXPECT_EQ(65536 * 32767, a->length());
    // Doubling that overflows a 32-bit count, so the dimension is refused, and the count and
    // length stay as they were.
    EXPECT_ERROR(a->append_dim(2, "big"), unknown_error, "is too large");
    EXPECT_EQ(2u, a->dimensions());
    EXPECT_EQ(65536 * 32767, a->length());
}

TEST(ArrayPrintDecl, DimensionsFollowTheTemplate) {
    Int32 t("a");
    Array a("a", &t);
    a.append_dim(10, "lat");
    a.append_dim(20);
    // Unnamed dimensions print only their size.
    EXPECT_EQ("Int32 a[lat = 10][20];\n", Decl(a, ""));
    EXPECT_EQ("    Int32 a: Send False[lat = 10][20];\n", Decl(a, "    ", true, true));
    // Constrained and not sent: the declaration is empty.
    EXPECT_EQ("", Decl(a, "    ", true, true, true));
    a.set_send_p(true);
    a.add_constraint(a.dim_begin(), 0, 2, 9);
    // 0:2:9 selects 0, 2, 4, 6 and 8, so lat prints as 5; without semi there is no ";\n".
    EXPECT_EQ("  Int32 a: Send True[lat = 5][20]", Decl(a, "  ", false, true, true));

    // Renaming the array leaves the template, and so the declaration, alone.
    a.set_name("renamed");
    EXPECT_EQ("renamed", a.name());
    // The declaration still uses the name "a".
    EXPECT_EQ("Int32 a[lat = 10][20];\n", Decl(a, ""));

    Str s("odd name");
    Array escaped("odd name", &s);
    escaped.append_dim(3, "d#1");
    // Space and # print escaped as %20 and %23 in both names.
    EXPECT_EQ("String odd%20name[d%231 = 3];\n", Decl(escaped, ""));
}

TEST(ArrayPrintDecl, StructureElementsDeclareOverSeveralLines) {
    Structure rec = Record(1, 2.5);
    Array a("s", &rec);
    a.append_dim(4, "n");
    ExpectPrintsGolden([&](FILE* f) { a.print_decl(f, "    ", true); },
                       [&](std::ostream& o) { a.print_decl(o, "    ", true); }, "array/structure_decl.txt");
}

TEST(ArrayPrintDecl, NoTemplateIsAnInternalError) {
    Array a("a");
    a.append_dim(2);
    // Without a template, both print paths throw the same internal_error.
    EXPECT_ERROR(Decl(a), internal_error, "has no element type.");
    EXPECT_ERROR(Val(a), internal_error, "has no element type.");
}

TEST(ArrayPrintVal, NestedBraces) {
    std::unique_ptr<Array> a = Int32Array(2, 3);
    // Rows are nested in row-major order: elements are separated by ", " and rows by "," with no
    // space.
    EXPECT_EQ("{{1, 2, 3},{4, 5, 6}}", Val(*a));
    EXPECT_EQ("Int32 a[2][3] = {{1, 2, 3},{4, 5, 6}};\n", Val(*a, true));
    EXPECT_EQ("  Int32 a[2][3] = {{1, 2, 3},{4, 5, 6}};\n", Val(*a, true, "  "));

    std::unique_ptr<Array> one = Int32Array(1, 0);
    EXPECT_EQ("{1}", Val(*one));

    Int16 t("c");
    Array cube("c", &t);
    cube.append_dim(2);
    cube.append_dim(2);
    cube.append_dim(2);
    // A 2×2×2 cube nests three levels of braces.
    std::vector<vorn_int16> v = {1, 2, 3, 4, 5, 6, 7, -8};
    ASSERT_TRUE(cube.set_value(v, 8));
    EXPECT_EQ("{{{1, 2},{3, 4}},{{5, 6},{7, -8}}}", Val(cube));
}

// Arrays of the library's number types are listed from their storage; the
// text is what each element's print_val writes, and a template of a derived
// class still prints itself.
TEST(ArrayPrintVal, NumbersListedAsTheirElementsPrintThem) {
    // Builds the expected listing by asking each element, loaded through var(i), to print itself,
    // using the separators Val uses for a 2×3 array.
    auto check = [](BaseType& proto, auto values) {
        SCOPED_TRACE(proto.type_name());
        Array a("a", &proto);
        a.append_dim(2);
        a.append_dim(3);
        ASSERT_TRUE(a.set_value(values, 6));
        std::ostringstream elements;
        for (unsigned i = 0; i < 6; ++i) {
            elements << (i == 0 ? "{{" : i == 3 ? "},{" : ", ");
            a.var(i)->print_val(elements, "", false);
        }
        elements << "}}";
        EXPECT_EQ(elements.str(), Val(a));
        std::ostringstream out;
        a.print_val(out, "", false);
        // The listing must leave the stream precision as printing the elements did.
        EXPECT_EQ(elements.precision(), out.precision());  // as the elements leave the stream
    };
    Byte b("b");
    check(b, std::vector<vorn_byte>{0, 1, 127, 128, 254, 255});
    Int16 i16("s");
    check(i16, std::vector<vorn_int16>{-32768, -1, 0, 1, 300, 32767});
    UInt16 u16("us");
    check(u16, std::vector<vorn_uint16>{0, 1, 2, 3, 4, 65535});
    Int32 i32("i");
    check(i32, std::vector<vorn_int32>{-2147483647 - 1, -1, 0, 7, 100000, 2147483647});
    UInt32 u32("u");
    check(u32, std::vector<vorn_uint32>{0, 1, 2, 3, 4, 4294967295u});
    Float32 f32("f");
    check(f32, std::vector<vorn_float32>{-0.0f, 1.5f, 3.4e38f, 1e-45f, 0.1f, 123456789.0f});
    Float64 f64("d");
    check(f64, std::vector<vorn_float64>{-2.5e-300, 1.0 / 3, 1e300, 0.1, -0.0, 12345678901234567.0});

    // Because ptr_duplicate returns a Stars, the array's template copy keeps this print_val, and
    // each element prints "*".
    struct Stars : public Int32 {
        using Int32::Int32;
        BaseType* ptr_duplicate() override { return new Stars(*this); }
        void print_val(std::ostream& out, std::string, bool) override { out << "*"; }
    } stars("x");
    Array starred("x", &stars);
    starred.append_dim(3);
    std::vector<vorn_int32> three = {1, 2, 3};
    ASSERT_TRUE(starred.set_value(three, 3));
    EXPECT_EQ("{*, *, *}", Val(starred));
}

TEST(ArrayPrintVal, ConstrainedArrayListsTheStoredValuesInOrder) {
    // All 20 values, 1 to 20, are stored before the constraints are added.
    std::unique_ptr<Array> a = Int32Array(4, 5);
    a->add_constraint(Dim(*a, 0), 1, 2, 3);
    a->add_constraint(Dim(*a, 1), 0, 2, 4);
    // Rows 1:2:3 (2) times columns 0:2:4 (3) gives 6.
    EXPECT_EQ(6, a->length());
    // The server stores the selected values; the listing takes them in order.
    EXPECT_EQ("{{1, 2, 3},{4, 5, 6}}", Val(*a));
}

TEST(ArrayPrintVal, NothingSelectedPrintsEmptyBraces) {
    Int32 t("z");
    Array zero("z", &t);
    zero.append_dim(0, "empty");
    zero.append_dim(3);
    EXPECT_EQ(3, zero.length());
    // No elements are listed, only empty braces.
    EXPECT_EQ("{}", Val(zero));
    EXPECT_EQ("Int32 z[empty = 0][3] = {};\n", Val(zero, true));

    Array nodims("n", &t);
    EXPECT_EQ("{}", Val(nodims));
    // The declaration takes the template's name z, and no dimension brackets are printed.
    EXPECT_EQ("Int32 z = {};\n", Val(nodims, true));
}

TEST(ArrayPrintVal, MissingValuesAreRefusedNotReadPastTheEnd) {
    std::unique_ptr<Array> a = Int32Array(2, 3);
    vorn_int32 three[] = {7, 8, 9};
    // Three values for a length of 6: numbers do not change the length, so printing must stop at
    // the missing ones.
    ASSERT_TRUE(a->set_value(three, 3));
    EXPECT_EQ(6, a->length());
    EXPECT_ERROR(Val(*a), internal_error, "The incoming pointer does not contain any data.");

    Int32 t("t");
    Array unread("t", &t);
    unread.append_dim(2);
    EXPECT_ERROR(Val(unread), internal_error, "The incoming pointer does not contain any data.");

    Str s("s");
    Array strings("s", &s);
    strings.append_dim(2);
    // A string array with nothing stored fails with a different message from numbers.
    EXPECT_ERROR(Val(strings), internal_error, "NULL pointer.");

    Structure rec = Record(1, 1);
    Array records("r", &rec);
    records.append_dim(2);
    records.set_vec(0, &rec);
    // Only element 0 was set, so the listing names element 1 as missing.
    EXPECT_ERROR(Val(records), internal_error, "Element 1 of `s' holds no value.");
}

TEST(ArrayPrintVal, StringsAndStructures) {
    Str s("names");
    Array names("names", &s);
    names.append_dim(3);
    std::vector<std::string> v = {"a", "say \"b\"", ""};
    ASSERT_TRUE(names.set_value(v, 3));
    // Embedded quotes print escaped with a backslash, and an empty string prints as "".
    EXPECT_EQ("{\"a\", \"say \\\"b\\\"\", \"\"}", Val(names));

    Structure rec = Record(0, 0);
    Array records("recs", &rec);
    records.append_dim(2);
    Structure r1 = Record(1, 2.5);
    Structure r2 = Record(3, 4.5);
    records.set_vec(0, &r1);
    records.set_vec(1, &r2);
    EXPECT_EQ("{{ 1, 2.5 }, { 3, 4.5 }}", Val(records));
    ExpectPrintsGolden([&](FILE* f) { records.print_val(f, "", true); },
                       [&](std::ostream& o) { records.print_val(o, "", true); }, "array/structure_val.txt");
}

TEST(ArrayVar, NumericElementsLoadTheTemplate) {
    std::unique_ptr<Array> a = Int32Array(5, 0);
    // Numeric elements are not separate objects: var(i) loads value i into the template and
    // returns it. So e3 and e1 are the same pointer, and after the second call it holds value 2.
    BaseType* e3 = a->var(3u);
    BaseType* e1 = a->var(1u);
    EXPECT_EQ(e3, e1);
    EXPECT_EQ(a->var(), e1);
    EXPECT_EQ(2, dynamic_cast<Int32*>(e1)->value());
    EXPECT_EQ(5, dynamic_cast<Int32*>(a->var(4u))->value());
    // Index 5 is past the stored length.
    EXPECT_ERROR(a->var(5u), internal_error, "The incoming pointer does not contain any data.");

    Str s("s");
    Array strings("s", &s);
    std::string v[] = {"x", "y"};
    ASSERT_TRUE(strings.set_value(v, 2));
    EXPECT_EQ("y", dynamic_cast<Str*>(strings.var(1u))->value());
    EXPECT_EQ(strings.var(), strings.var(0u));

    Array none("n");
    // Without a template var returns null and writes its complaint to stderr.
    std::string err = CaptureStderr([&] { EXPECT_EQ(nullptr, none.var(0u)); });
    EXPECT_EQ("Vector::var: Unrecognized type\n", err);
}

TEST(ArrayVar, NameLookups) {
    Int32 t("t");
    Array a("a", &t);
    std::stack<BaseType*> s;
    // A simple template matches any name, and the array itself is pushed onto the stack.
    EXPECT_EQ(a.var(), a.var("anything", s));
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(&a, s.top());

    Structure rec = Record(1, 2);
    Structure outer("outer");
    outer.add_var(&rec);
    Array recs("recs", &outer);
    // A structure template matches its own name or an empty name.
    EXPECT_EQ(recs.var(), recs.var("outer"));
    EXPECT_EQ(recs.var(), recs.var(""));
    // %2E decodes to a dot, so the lookup follows the path s.i into the nested record.
    BaseType* i = recs.var("s%2Ei");
    ASSERT_NE(nullptr, i);
    EXPECT_EQ("i", i->name());
    EXPECT_EQ(vorn_int32_c, i->type());
    // The vector itself is not stacked when its template is a constructor.
    std::stack<BaseType*> path;
    EXPECT_EQ(i, recs.var("i", path));
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(recs.var(), path.top());
    // An unknown name yields null.
    EXPECT_EQ(nullptr, recs.var("missing", true, nullptr));
}

TEST(ArraySetValue, TypeMustMatchTheTemplate) {
    Int16 t("t");
    Array a("a", &t);
    a.append_dim(3);
    vorn_int32 longs[] = {1, 2, 3};
    // An Int32 buffer for an Int16 template is refused, and the array stays unread.
    EXPECT_FALSE(a.set_value(longs, 3));
    EXPECT_FALSE(a.read_p());
    std::vector<vorn_int16> shorts = {4, 5, 6};
    EXPECT_FALSE(a.set_value(static_cast<vorn_int16*>(nullptr), 3));
    // A vector shorter than the count, a negative count and a null buffer are all refused.
    EXPECT_FALSE(a.set_value(shorts, 4));  // fewer values than asked for
    EXPECT_FALSE(a.set_value(shorts, -1));
    EXPECT_TRUE(a.set_value(shorts, 3));
    EXPECT_TRUE(a.read_p());
    EXPECT_EQ("{4, 5, 6}", Val(a));

    vorn_int16 out[3] = {};
    // value copies the stored numbers out.
    a.value(out);
    EXPECT_EQ(5, out[1]);
    vorn_int32 wrong[3] = {9, 9, 9};
    // With a mismatched type the output is left untouched, as with the string vector below.
    a.value(wrong);
    EXPECT_EQ(9, wrong[0]);
    std::vector<std::string> names = {"keep"};
    a.value(names);
    EXPECT_EQ(1u, names.size());
}

TEST(ArraySetValue, EveryNumericType) {
    Byte b("b");
    UInt16 u16("u16");
    UInt32 u32("u32");
    Float32 f32("f32");
    Float64 f64("f64");
    Array ab("ab", &b), au16("au16", &u16), au32("au32", &u32), af32("af32", &f32), af64("af64", &f64);
    for (Array* a : {&ab, &au16, &au32, &af32, &af64}) a->append_dim(2);
    vorn_byte bv[] = {65, 255};
    vorn_uint16 u16v[] = {1, 65535};
    vorn_uint32 u32v[] = {0, 4294967295u};
    vorn_float32 f32v[] = {0.5f, 1.0f / 3};
    vorn_float64 f64v[] = {0.1, 1.0 / 3};
    ASSERT_TRUE(ab.set_value(bv, 2));
    ASSERT_TRUE(au16.set_value(u16v, 2));
    ASSERT_TRUE(au32.set_value(u32v, 2));
    ASSERT_TRUE(af32.set_value(f32v, 2));
    ASSERT_TRUE(af64.set_value(f64v, 2));
    EXPECT_EQ("{65, 255}", Val(ab));
    EXPECT_EQ("{1, 65535}", Val(au16));
    EXPECT_EQ("{0, 4294967295}", Val(au32));
    // Float32 lists six significant digits and Float64 fifteen.
    EXPECT_EQ("{0.5, 0.333333}", Val(af32));
    EXPECT_EQ("{0.1, 0.333333333333333}", Val(af64));
    // A Float32 buffer does not fit a Float64 array.
    EXPECT_FALSE(af64.set_value(f32v, 2));

    vorn_float64 back[2] = {};
    af64.value(back);
    EXPECT_EQ(0.1, back[0]);
    // value() hands back a newly allocated byte buffer that the caller deletes; 'A' is the stored
    // 65.
    std::unique_ptr<char[]> raw(static_cast<char*>(ab.value()));
    EXPECT_EQ('A', raw[0]);
    Str s("s");
    Array strings("s", &s);
    // Strings have no byte buffer to hand out.
    EXPECT_EQ(nullptr, strings.value());
}

TEST(ArraySetValue, StringsSetTheLengthNumbersDoNot) {
    Str s("s");
    Array strings("s", &s);
    strings.append_dim(5);
    std::string v[] = {"a", "b", "c"};
    EXPECT_TRUE(strings.set_value(v, 3));
    // Storing three strings sets the length to 3, down from 5.
    EXPECT_EQ(3, strings.length());
    std::vector<std::string> out;
    strings.value(out);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), out);

    std::unique_ptr<Array> a = Int32Array(5, 0);
    vorn_int32 three[] = {1, 2, 3};
    EXPECT_TRUE(a->set_value(three, 3));
    // Numbers keep the length of 5 with three values stored.
    EXPECT_EQ(5, a->length());

    Url u("u");
    Array urls("u", &u);
    std::vector<std::string> list = {"http://a"};
    EXPECT_TRUE(urls.set_value(list, 1));
    // A count beyond the list size is refused, and so is a string list for a numeric array.
    EXPECT_FALSE(urls.set_value(list, 2));
    EXPECT_FALSE(a->set_value(list, 1));
}

TEST(ArrayRawTransfer, NumbersRoundTrip) {
    std::unique_ptr<Array> a = Int32Array(2, 2);
    void* out = nullptr;
    // With a null target buf2val allocates 4 × 4 = 16 bytes, which the caller must delete[].
    EXPECT_EQ(16u, a->buf2val(&out));
    std::unique_ptr<char[]> owned(static_cast<char*>(out));
    const vorn_int32* values = reinterpret_cast<const vorn_int32*>(owned.get());
    EXPECT_EQ(4, values[3]);

    vorn_int32 in[] = {10, 20, 30, 40};
    EXPECT_EQ(16u, a->val2buf(in));
    EXPECT_EQ("{{10, 20},{30, 40}}", Val(*a));
    vorn_int32 again[] = {-1, -2, -3, -4};
    EXPECT_EQ(16u, a->val2buf(again, true));
    EXPECT_EQ("{{-1, -2},{-3, -4}}", Val(*a));

    vorn_int32 mine[4] = {};
    void* place = mine;
    a->buf2val(&place);
    // With a non-null target buf2val writes in place and leaves the pointer as it was.
    EXPECT_EQ(mine, place);
    EXPECT_EQ(-3, mine[2]);
}

// A buffer stored for a shorter length is never written or read past its end.
TEST(ArrayRawTransfer, BufferShorterThanTheLength) {
    std::unique_ptr<Array> a = Int32Array(2, 0);
    // The stored buffer holds 2 values while the length becomes 2 × 3 = 6.
    a->append_dim(3);  // length 6, buffer of 2 values
    vorn_int32 six[] = {1, 2, 3, 4, 5, 6};
    // With true, 6 × 4 = 24 bytes are taken, and all six values print afterwards.
    EXPECT_EQ(24u, a->val2buf(six, true));
    EXPECT_EQ("{{1, 2, 3},{4, 5, 6}}", Val(*a));

    std::unique_ptr<Array> b = Int32Array(2, 0);
    b->append_dim(2);
    void* out = nullptr;
    EXPECT_EQ(16u, b->buf2val(&out));
    std::unique_ptr<char[]> owned(static_cast<char*>(out));
    const vorn_int32* values = reinterpret_cast<const vorn_int32*>(owned.get());
    EXPECT_EQ(2, values[1]);
    // Past the 2 stored values the allocated copy holds zeros, while value() leaves the caller's
    // slots untouched.
    EXPECT_EQ(0, values[3]);
    vorn_int32 copy[4] = {9, 9, 9, 9};
    b->value(copy);
    EXPECT_EQ(9, copy[2]);
}

TEST(ArrayRawTransfer, StringsRoundTrip) {
    Str s("s");
    Array a("s", &s);
    a.append_dim(2);
    std::string in[] = {"one", "two"};
    // Strings are counted as sizeof(std::string) per element, and buf2val allocates a std::string
    // array that the caller deletes[].
    EXPECT_EQ(2 * sizeof(std::string), a.val2buf(in));
    EXPECT_EQ("{\"one\", \"two\"}", Val(a));
    void* out = nullptr;
    EXPECT_EQ(2 * sizeof(std::string), a.buf2val(&out));
    std::unique_ptr<std::string[]> owned(static_cast<std::string*>(out));
    EXPECT_EQ("two", owned[1]);
}

TEST(ArrayRawTransfer, Refusals) {
    std::unique_ptr<Array> a = Int32Array(2, 0);
    EXPECT_ERROR(a->val2buf(nullptr), internal_error, Located("The incoming pointer does not contain any data."));
    EXPECT_ERROR(a->buf2val(nullptr), internal_error, Located("NULL pointer."));

    Array bare("bare");
    bare.append_dim(2);
    vorn_int32 v[2] = {};
    void* p = v;
    const char* kNoData = "Cannot get width since *this* object is not holding data.";
    // Without a template the width, and both transfers, fail with the same no-data error.
    EXPECT_ERROR(bare.width(), internal_error, kNoData);
    EXPECT_ERROR(bare.val2buf(v), internal_error, kNoData);
    EXPECT_ERROR(bare.buf2val(&p), internal_error, kNoData);

    Structure rec = Record(1, 2);
    Array records("r", &rec);
    records.append_dim(2);
    // Structure arrays have no flat buffer, so both transfers are refused.
    EXPECT_ERROR(records.val2buf(v), internal_error, Located("Vector::val2buf: bad type"));
    EXPECT_ERROR(records.buf2val(&p), internal_error, Located("Vector::buf2val: bad type"));
}

TEST(ArrayWidth, SizeBeyond32BitsIsAnError) {
    Float64 t("t");
    Array a("a", &t);
    // 10⁹ Float64 values need 8 × 10⁹ bytes, more than a 32-bit byte count holds.
    a.append_dim(1000000000);
    EXPECT_ERROR(a.width(), unknown_error, "is too large");
    vorn_float64 v = 0;
    EXPECT_ERROR(a.val2buf(&v), unknown_error, "is too large");
    EXPECT_ERROR(std::unique_ptr<char[]>(static_cast<char*>(a.value())), unknown_error, "is too large");
    // 0x20000000 × 8 = 0x100000000 is one past the 32-bit range, while 0x1FFFFFFF × 8 = 0xFFFFFFF8
    // is the largest that fits.
    a.set_length(0x20000000);
    EXPECT_ERROR(a.width(), unknown_error, "is too large");
    a.set_length(0x1FFFFFFF);
    EXPECT_EQ(0xFFFFFFF8u, a.width());
    // Refused before anything is allocated or read from the argument.
    vorn_float64 one = 1;
    // Only one value exists behind &one, so the size check must come before any read.
    EXPECT_ERROR(a.set_value(&one, 0x20000000), unknown_error, "is too large");
    EXPECT_FALSE(a.read_p());
}

TEST(ArrayElementCount, LeavesOfOneElement) {
    std::unique_ptr<Array> a = Int32Array(3, 0);
    // A numeric array counts as one leaf, whether or not leaves are asked for.
    EXPECT_EQ(1, a->element_count());
    EXPECT_EQ(1, a->element_count(true));

    Int32 t("t");
    Array unread("u", &t);
    unread.append_dim(3);
    // Counting leaves of an unread numeric array fails like printing it.
    EXPECT_ERROR(unread.element_count(true), internal_error, "The incoming pointer does not contain any data.");

    // With no element stored, the template stands for one.
    Str s("s");
    Array strings("s", &s);
    strings.append_dim(3);
    EXPECT_EQ(1, strings.element_count(true));

    Structure inner("inner");
    Float64 f1("f1"), f2("f2");
    inner.add_var(&f1);
    inner.add_var(&f2);
    Structure rec("rec");
    Int32 i("i");
    rec.add_var(&i);
    rec.add_var(&inner);
    Array records("r", &rec);
    records.append_dim(4);
    // rec has i plus inner's f1 and f2, so 3 leaves; without leaves the array is one element.
    EXPECT_EQ(3, records.element_count(true));
    EXPECT_EQ(1, records.element_count(false));
    records.set_vec(0, &rec);
    EXPECT_EQ(3, records.element_count(true));
}

TEST(ArraySetVec, StoresCopiesAndDestroysReplacedElements) {
    CountedStructure::live = 0;
    {
        CountedStructure rec("rec");
        Int32 i("i");
        i.set_value(1);
        rec.add_var(&i);
        Array a("a", &rec);
        a.append_dim(3);
        // Creating the array makes one counted copy for its template.
        EXPECT_EQ(2, CountedStructure::live);  // rec and the template

        // set_vec stores a copy whose parent is the array, never the argument itself.
        a.set_vec(2, &rec);
        EXPECT_EQ(3, CountedStructure::live);
        BaseType* stored = a.var(2u);
        ASSERT_NE(nullptr, stored);
        EXPECT_NE(&rec, stored);
        EXPECT_EQ(&a, stored->get_parent());

        a.set_vec(2, &rec);
        a.set_vec(2, &rec);
        // Each replacement frees the previous copy, so the count stays at 3.
        EXPECT_EQ(3, CountedStructure::live);  // each replaced element went
        // Slots never set stay null.
        EXPECT_EQ(nullptr, a.var(0u));

        std::unique_ptr<BaseType> dup(a.ptr_duplicate());
        // The duplicate copies the template and the one stored element: 3 + 2 = 5.
        EXPECT_EQ(5, CountedStructure::live);
    }
    // Leaving the scope frees the local record and every copy the arrays held.
    EXPECT_EQ(0, CountedStructure::live);
}

TEST(ArraySetVec, Refusals) {
    Structure rec = Record(1, 2);
    Array a("a", &rec);
    // With no dimensions, index 0 is already too large.
    EXPECT_ERROR(a.set_vec(0, &rec), internal_error, Located("Invalid data: index too large."));
    a.append_dim(2);
    EXPECT_ERROR(a.set_vec(2, &rec), internal_error, Located("Invalid data: index too large."));
    // The index is checked before the pointer, so index 5 with null reports the index.
    EXPECT_ERROR(a.set_vec(5, nullptr), internal_error, "Invalid data: index too large.");
    EXPECT_ERROR(a.set_vec(1, nullptr), internal_error, Located("Invalid data: null pointer to BaseType object."));
    Int32 i("i");
    // An element must match the template's type; an array without a template matches nothing.
    EXPECT_ERROR(a.set_vec(1, &i), internal_error,
                 Located("invalid data: type of incoming object does not match *this* vector type."));
    Array none("none");
    none.append_dim(1);
    EXPECT_ERROR(none.set_vec(0, &i), internal_error, "does not match *this* vector type.");
}

// A reader fills the array's own storage in place: what it writes there is
// the array's values, at the array's current (constrained) length; strings
// have no such storage.
TEST(ArrayValueStorage, FilledInPlaceAtTheCurrentLength) {
    Int32 proto("x");
    Array a("a", &proto);
    a.append_dim(10, "n");
    // 2:2:6 selects 2, 4 and 6, so 3 elements.
    a.add_constraint(a.dim_begin(), 2, 2, 6);  // 3 elements
    // The storage holds the constrained length of 3, not the full 10.
    int32_t* values = reinterpret_cast<int32_t*>(a.value_storage());
    for (int i = 0; i < 3; ++i) values[i] = 100 + i;
    // A second call returns the same storage rather than a new one.
    EXPECT_EQ(values, reinterpret_cast<int32_t*>(a.value_storage()));  // kept
    std::ostringstream out;
    a.print_val(out, "", false);
    EXPECT_EQ("{100, 101, 102}", out.str());
    Str s("s");
    Array strings("b", &s);
    strings.append_dim(2);
    EXPECT_ERROR(strings.value_storage(), internal_error, "Only a vector of numbers");
}

TEST(ArrayCopy, CopiesOfEveryElementKindPrintAsTheirSource) {
    std::unique_ptr<Array> numbers = Int32Array(2, 3);
    // Columns 0:1:1 leave 2 × 2 = 4, while all six values stay stored.
    numbers->add_constraint(Dim(*numbers, 1), 0, 1, 1);
    numbers->set_send_p(true);

    Str s("names");
    Array strings("names", &s);
    strings.append_dim(2, "n");
    std::vector<std::string> v = {"x", "y z"};
    strings.set_value(v, 2);
    strings.get_attr_table().append_attr("long_name", "String", "\"labels\"");

    Structure rec = Record(0, 0);
    Array records("recs", &rec);
    records.append_dim(2);
    Structure r1 = Record(1, 2.5);
    Structure r2 = Record(3, 4.5);
    records.set_vec(0, &r1);
    records.set_vec(1, &r2);

    for (Array* a : {numbers.get(), &strings, &records}) {
        SCOPED_TRACE(a->name());
        const std::string decl = Decl(*a, "  ", true, true, false);
        const std::string cdecl = Decl(*a, "  ", true, true, true);
        const std::string val = Val(*a, true);

        // Duplication, copy construction and assignment over a different array must each give the
        // same declarations, values, length and attribute count, and reparent the template to the
        // copy.
        std::unique_ptr<BaseType> dup(a->ptr_duplicate());
        Array copied(*a);
        Array assigned("other");
        assigned = *a;
        for (BaseType* c : {dup.get(), static_cast<BaseType*>(&copied), static_cast<BaseType*>(&assigned)}) {
            EXPECT_EQ(decl, Decl(*c, "  ", true, true, false));
            EXPECT_EQ(cdecl, Decl(*c, "  ", true, true, true));
            EXPECT_EQ(val, Val(*c, true));
            EXPECT_EQ(a->length(), dynamic_cast<Array*>(c)->length());
            EXPECT_EQ(c, c->var()->get_parent());
            EXPECT_EQ(a->get_attr_table().get_size(), c->get_attr_table().get_size());
        }
        Array& self = assigned;
        // Self-assignment must leave the values intact.
        assigned = self;
        EXPECT_EQ(val, Val(assigned, true));
    }

    // Copies are independent of their source.
    Array copy(records);
    Structure r3 = Record(7, 8);
    records.set_vec(0, &r3);
    EXPECT_EQ("{{ 1, 2.5 }, { 3, 4.5 }}", Val(copy, false));
    // Copied elements are parented to the copy.
    EXPECT_EQ(&copy, copy.var(0u)->get_parent());
    vorn_int32 zeros[] = {0, 0, 0, 0, 0, 0};
    Array ncopy(*numbers);
    numbers->set_value(zeros, 6);
    // The copy lists the first 4 stored values, 1 to 4, and keeps them after the source is zeroed.
    EXPECT_EQ("{{1, 2},{3, 4}}", Val(ncopy));
}

TEST(ArrayCopy, BufferShorterThanTheLengthIsCopiedAsItIs) {
    std::unique_ptr<Array> a = Int32Array(2, 0);
    a->append_dim(3);
    std::unique_ptr<BaseType> dup(a->ptr_duplicate());
    // The copy has length 6 but only 2 stored values, so printing fails as it does for the source.
    EXPECT_ERROR(Val(*dup), internal_error, "The incoming pointer does not contain any data.");
    vorn_int32 out[6] = {};
    // value copies the 2 stored values and leaves the rest of out at 0.
    dynamic_cast<Array*>(dup.get())->value(out);
    EXPECT_EQ(2, out[1]);
    EXPECT_EQ(0, out[2]);
}

TEST(ArrayFlags, SendAndReadReachTheTemplate) {
    std::unique_ptr<Array> a = Int32Array(2, 0);
    // The send and read flags are passed down to the template.
    a->set_send_p(true);
    EXPECT_TRUE(a->var()->send_p());
    a->set_read_p(false);
    EXPECT_FALSE(a->var()->read_p());
    EXPECT_FALSE(a->read_p());
    a->set_read_p(true);
    EXPECT_TRUE(a->var()->read_p());
}

TEST(ArrayCheckSemantics, NeedsDimensions) {
    Int32 t("t");
    Array a("a", &t);
    std::string msg = "previous";
    // Without dimensions the check fails and replaces the message.
    EXPECT_FALSE(a.check_semantics(msg));
    EXPECT_EQ("An array variable must have dimensions", msg);
    a.append_dim(1);
    msg = "previous";
    // Once valid, the message is left as it was.
    EXPECT_TRUE(a.check_semantics(msg, true));
    EXPECT_EQ("previous", msg);
}

TEST(ArrayPrintXml, ElementTemplateAndDimensions) {
    Structure rec = Record(0, 0);
    rec.get_attr_table().append_attr("kind", "String", "\"record\"");
    // The "<" and ">" in the name test XML escaping in the golden file.
    Array a("recs<1>", &rec);
    a.set_name("recs<1>");
    a.append_dim(10, "time");
    a.append_dim(3);
    a.get_attr_table().append_attr("units", "String", "\"days\"");
    ExpectPrintsGolden([&](FILE* f) { a.print_xml(f, "    ", false); },
                       [&](std::ostream& o) { a.print_xml(o, "    ", false); }, "array/structure_xml.txt");
    EXPECT_EQ("recs<1>", a.name());
    // print_xml leaves both the array's name and the template's name as they were.
    EXPECT_EQ("s", a.var()->name());  // the template keeps its name

    // Constrained output of an array not marked for sending is empty.
    EXPECT_EQ("", PrintBoth([&](FILE* f) { a.print_xml(f, "    ", true); },
                            [&](std::ostream& o) { a.print_xml(o, "    ", true); }));
}

TEST(ArrayPrintXml, MapFormAndConstrainedSizes) {
    Float64 t("lat");
    Array lat("lat", &t);
    lat.append_dim(180, "lat");
    lat.set_send_p(true);
    lat.add_constraint(lat.dim_begin(), 10, 1, 19);
    // As a map the constrained size prints: 19 − 10 + 1 = 10.
    EXPECT_EQ(
        "  <Map name=\"lat\">\n"
        "      <Float64/>\n"
        "      <dimension name=\"lat\" size=\"10\"/>\n"
        "  </Map>\n",
        PrintBoth([&](FILE* f) { lat.print_as_map_xml(f, "  ", true); },
                  [&](std::ostream& o) { lat.print_as_map_xml(o, "  ", true); }));
    // Unconstrained output keeps the full 180.
    EXPECT_EQ(
        "<Array name=\"lat\">\n"
        "    <Float64/>\n"
        "    <dimension name=\"lat\" size=\"180\"/>\n"
        "</Array>\n",
        PrintBoth([&](FILE* f) { lat.print_xml(f, "", false); },
                  [&](std::ostream& o) { lat.print_xml(o, "", false); }));
}

TEST(ArrayDump, ShapeAfterTheVectorPart) {
    // The shared indent is reset so the nesting below starts at column 0.
    NevIndent::Reset();
    Byte t("b");
    Array a("b", &t);
    a.append_dim(2, "d");
    vorn_byte v[] = {'h', 'i'};
    a.set_value(v, 2);
    // The selection 1:1:1 leaves one element, and the vector part reports 1.
    a.add_constraint(a.dim_begin(), 1, 1, 1);
    std::ostringstream out;
    a.dump(out);
    const std::string text = out.str();
    EXPECT_EQ(0u, text.find("Array::dump - ("));
    EXPECT_NE(std::string::npos, text.find("\n    Vector::dump - ("));
    EXPECT_NE(std::string::npos, text.find("\n        # elements in vector: 1\n        base type:\n"));
    EXPECT_NE(std::string::npos, text.find("\n            Byte::dump - ("));
    // _buf lists stored bytes up to the length of 1, so only 'h'.
    EXPECT_NE(std::string::npos, text.find("\n        vector contents:\n        strings:\n        _buf: h\n"));
    EXPECT_NE(std::string::npos, text.find("\n    shape:\n"
                                           "        dimension 0:\n"
                                           "            name: d\n"
                                           "            size: 2\n"
                                           "            start: 1\n"
                                           "            stop: 1\n"
                                           "            stride: 1\n"
                                           "            constrained size: 1\n"));
    // dump must restore the shared indent it raised.
    EXPECT_EQ("", NevIndent::GetIndent());

    Array bare("x");
    std::ostringstream o2;
    bare.dump(o2);
    // A bare array reports its missing template and empty buffer instead of failing.
    EXPECT_NE(std::string::npos, o2.str().find("base type: not set\n"));
    EXPECT_NE(std::string::npos, o2.str().find("_buf: EMPTY\n"));
}
