// Server-side functions (grid, geogrid, geoarray, linear_scale, version),
// their argument helpers and the geographic constraints behind geogrid and
// geoarray.
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.h"

using namespace zezavu;

namespace {

// Maps one index per dimension, in dimension order, to the value a FormulaArray stores at that
// position. MakeGrid passes Cell for data arrays and a lookup into the axis values for maps.
typedef std::function<double(const std::vector<int>&)> Formula;

// Converts each double to T through the vector range constructor, then hands the buffer and its
// element count to set_value. FormulaArray::read picks T from its template variable, so the stored
// width matches the declared element type.
template <class T>
void StoreAs(Array& a, const std::vector<double>& values) {
    std::vector<T> v(values.begin(), values.end());
    a.set_value(v, static_cast<int>(v.size()));
}

// An array whose read() stores formula(indices) for each index its
// constraint selects, the last dimension varying fastest.
class FormulaArray : public Array {
public:
    // The formula is moved in and kept for every later read. The template v fixes the element type
    // that read stores.
    FormulaArray(const std::string& n, BaseType* v, Formula f) : Array(n, v), d_formula(std::move(f)) {}
    // Duplicates stay FormulaArrays, so a copy made through ptr_duplicate still reads through
    // d_formula rather than through Array's own read.
    BaseType* ptr_duplicate() override { return new FormulaArray(*this); }

    // The dataset name is ignored. Values come only from d_formula, evaluated once per index tuple
    // the current constraint selects, so a constrained copy holds just the selected cells. For a 2
    // x 3 array with no constraint the tuples are (0,0), (0,1), (0,2), (1,0), (1,1), (1,2): six
    // values in row-major order.
    bool read(const std::string&) override {
        // Iterators are kept in a vector so that walk can reach the dimension at depth k directly.
        std::vector<Dim_iter> dims;
        for (Dim_iter d = dim_begin(); d != dim_end(); ++d) dims.push_back(d);
        std::vector<int> index(dims.size());
        std::vector<double> values;
        // walk(k) fixes index[k] and recurses into the next dimension. When every dimension has a
        // value, it appends one formula result. With no dimensions at all, walk(0) appends exactly
        // one value.
        std::function<void(size_t)> walk = [&](size_t k) {
            if (k == dims.size()) {
                values.push_back(d_formula(index));
                return;
            }
            // Start and stop are both inclusive and the step is the stride. A constraint of start
            // 2, stop 5, stride 1 visits 2, 3, 4 and 5.
            for (int i = dimension_start(dims[k]); i <= dimension_stop(dims[k]); i += dimension_stride(dims[k])) {
                index[k] = i;
                walk(k + 1);
            }
        };
        walk(0);
        // Int16, Int32 and Float32 templates store their own type. Every other element type falls
        // through to Float64.
        switch (var("")->type()) {
        case vorn_int16_c: StoreAs<vorn_int16>(*this, values); break;
        case vorn_int32_c: StoreAs<vorn_int32>(*this, values); break;
        case vorn_float32_c: StoreAs<vorn_float32>(*this, values); break;
        default: StoreAs<vorn_float64>(*this, values); break;
        }
        // Marks the array read so that callers checking read_p, such as FormulaGrid::read, do not
        // read it a second time.
        set_read_p(true);
        return true;
    }

private:
    // Copied with the object, so a duplicate evaluates the same formula.
    Formula d_formula;
};

// A grid that reads the parts being sent, or all of them when it is not.
class FormulaGrid : public Grid {
public:
    explicit FormulaGrid(const std::string& n) : Grid(n) {}
    // Duplicates keep this class and its read override.
    BaseType* ptr_duplicate() override { return new FormulaGrid(*this); }
    // Reads the maps first and then the array. A part is read only when it is not yet read and one
    // of two things holds: the grid itself is not marked for sending, in which case every part is
    // read, or that part is marked for sending.
    bool read(const std::string& dataset) override {
        std::vector<BaseType*> parts(map_begin(), map_end());
        parts.push_back(array_var());
        for (BaseType* p : parts)
            if ((!send_p() || p->send_p()) && !p->read_p()) p->read(dataset);
        // The qualified call skips any Grid override of set_read_p and sets the flag through
        // BaseType alone.
        BaseType::set_read_p(true);
        return true;
    }
};

// One axis of a test grid. The name serves both the map and the matching dimension of the data
// array, and values become the map's contents, one per position.
struct Axis {
    std::string name;
    std::vector<double> values;
    std::string units;  // none when empty
};

// The cell at (i, j) holds 1000 i + j, at (t, i, j) 1000000 t + 1000 i + j.
double Cell(const std::vector<int>& k) {
    // Packs the indices in base 1000, with the first index most significant. For example, {2, 9,
    // 35} gives (2 * 1000 + 9) * 1000 + 35 = 2009035. Values stay distinct, and each index can be
    // read back from the result, as long as every index is below 1000.
    double v = 0;
    for (int x : k) v = v * 1000 + x;
    return v;
}

// Builds a FormulaGrid whose data array has one dimension per axis, in the given order, and holds
// Cell of its indices. It then adds one Float64 map per axis that returns that axis's values. The
// cells are Int16 only when vorn_int16_c is asked for; any other type gives Float64.
std::unique_ptr<Grid> MakeGrid(const std::string& name, const std::vector<Axis>& axes, Type cell = vorn_float64_c) {
    std::unique_ptr<Grid> g(new FormulaGrid(name));
    std::unique_ptr<BaseType> templ(cell == vorn_int16_c ? static_cast<BaseType*>(new Int16(name))
                                                         : static_cast<BaseType*>(new Float64(name)));
    FormulaArray a(name, templ.get(), Cell);
    // Axes are appended in order, so the last axis varies fastest in storage and Cell's last index
    // is the last axis's position.
    for (const Axis& x : axes) a.append_dim(static_cast<int>(x.values.size()), x.name);
    g->add_var(&a, array);
    for (const Axis& x : axes) {
        Float64 t(x.name);
        // The values are copied into the lambda, so the map's formula does not depend on the axes
        // vector after MakeGrid returns.
        std::vector<double> values = x.values;
        // A map has one dimension, so k[0] is its only index and the formula returns the axis
        // value at that position.
        FormulaArray m(x.name, &t, [values](const std::vector<int>& k) { return values[k[0]]; });
        m.append_dim(static_cast<int>(x.values.size()), x.name);
        // Units are added as a String attribute, and only when given. The geogrid tests identify
        // maps by these units or by their names.
        if (!x.units.empty()) m.get_attr_table().append_attr("units", "String", x.units);
        g->add_var(&m, maps);
    }
    return g;
}

// Returns n evenly spaced values starting at first: Range(45, -10, 10) gives 45, 35, ..., -45. For
// n of zero or less the result is empty.
std::vector<double> Range(double first, double step, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(first + step * i);
    return v;
}

// sst[time = 3][lat = 10][lon = 36]: times 0, 10, 20; latitudes 45 to -45 in
// steps of 10; longitudes 5 to 355 in steps of 10.
std::unique_ptr<Grid> Sst() {
    // The grid has 3 x 10 x 36 = 1080 cells, and the cell at (t, i, j) holds Cell({t, i, j}).
    // Latitude index 2 is 25 and longitude index 9 is 95, so that cell at time 0 holds 2009.
    return MakeGrid("sst", {{"time", {0, 10, 20}, ""},
                            {"lat", Range(45, -10, 10), "degrees_north"},
                            {"lon", Range(5, 10, 36), "degrees_east"}});
}

// Returns the array's current values as doubles, as many as length() reports; for a constrained
// result that is the selected count. Anything that is not an Array gives an empty vector.
std::vector<double> Values(BaseType* v) {
    Array* a = dynamic_cast<Array*>(v);
    if (!a) return {};
    // The buffer from extract_double_array is held in a unique_ptr<double[]>, so it is released
    // with delete[] once copied.
    std::unique_ptr<double[]> d(extract_double_array(a));
    return std::vector<double>(d.get(), d.get() + a->length());
}

// Looks up a grid part by name. The result is null when the named part is not an Array, including
// when var returns null.
Array* Part(BaseType* g, const std::string& name) { return dynamic_cast<Array*>(g->var(name)); }

// A DDS holding copies of the variables.
struct Dataset {
    DDS dds{nullptr, "test"};
    explicit Dataset(std::vector<BaseType*> vars) {
        for (BaseType* v : vars) dds.add_var(v);
    }
    // The variable the one function call of ce makes.
    std::unique_ptr<BaseType> call(const std::string& ce) {
        // Parses ce against dds, expects it to be a function call, and evaluates it for the
        // dataset named "test". The caller owns the returned variable through the unique_ptr.
        // EXPECT_TRUE does not stop the test, so a non-functional expression still reaches
        // eval_function.
        ConstraintEvaluator eval;
        eval.parse_constraint(ce, dds);
        EXPECT_TRUE(eval.functional_expression()) << ce;
        return std::unique_ptr<BaseType>(eval.eval_function(dds, "test"));
    }
};

// ---------------------------------------------------------------------------
// Argument helpers

TEST(FunctionArguments, ScalarsAndStrings) {
    // Every numeric scalar type converts exactly to double, including values outside signed 16-
    // and 32-bit range (60000, 4e9) and -1e300. None of them is accepted as a string argument.
    Byte b("b");
    b.set_value(200);
    Int16 i16("i16");
    i16.set_value(-5);
    UInt16 u16("u16");
    u16.set_value(60000);
    Int32 i32("i32");
    i32.set_value(-70000);
    UInt32 u32("u32");
    u32.set_value(4000000000u);
    Float32 f32("f32");
    f32.set_value(2.5f);
    Float64 f64("f64");
    f64.set_value(-1e300);
    const std::vector<std::pair<BaseType*, double>> numbers = {
        {&b, 200}, {&i16, -5}, {&u16, 60000}, {&i32, -70000}, {&u32, 4e9}, {&f32, 2.5}, {&f64, -1e300}};
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.first->name());
        EXPECT_EQ(n.second, extract_double_value(n.first));
        EXPECT_ERROR(extract_string_argument(n.first), malformed_expression,
                     "The function requires a NEV string argument.");
    }
    Str s("s");
    s.set_value("lat>3");
    EXPECT_EQ("lat>3", extract_string_argument(&s));
    // The reverse holds too: a string and a Structure are both refused as numbers with
    // malformed_expression.
    EXPECT_ERROR(extract_double_value(&s), malformed_expression, "The function requires a NEV numeric-type argument.");
    Structure st("st");
    EXPECT_ERROR(extract_double_value(&st), malformed_expression, "numeric-type argument.");

    // These constants were never given values. Asking for their values is reported as
    // internal_error, not malformed_expression.
    Int32 unread("u");
    Str unread_s("us");
    EXPECT_ERROR(extract_double_value(&unread), internal_error,
                 "The CE Evaluator built an argument list where some constants held no values.");
    EXPECT_ERROR(extract_string_argument(&unread_s), internal_error, "some constants held no values.");
}

TEST(FunctionArguments, ArraysOfDoubles) {
    Int16 t("a");
    Array a("a", &t);
    a.append_dim(3);
    // An array with dimensions but no values set is refused before any conversion.
    EXPECT_ERROR(extract_double_array(&a), internal_error, "The Array 'a'does not contain values.");
    std::vector<vorn_int16> v{1, 2, 3};
    a.set_value(v, 3);
    EXPECT_EQ((std::vector<double>{1, 2, 3}), Values(&a));

    double src[] = {2.7, -2.7, 40000.0};
    // Writing doubles into an Int16 array truncates toward zero and saturates: 2.7 becomes 2, -2.7
    // becomes -2, and 40000 becomes 32767, the Int16 maximum. The write also marks the array read.
    set_array_using_double(&a, src, 3);
    std::vector<vorn_int16> back(3);
    a.value(back.data());
    EXPECT_EQ(2, back[0]);
    EXPECT_EQ(-2, back[1]);
    EXPECT_EQ(32767, back[2]);
    EXPECT_TRUE(a.read_p());
    // The count must equal the array's length; 2 against 3 is refused, with both numbers in the
    // message.
    EXPECT_ERROR(set_array_using_double(&a, src, 2), internal_error,
                 "The source and destination array sizes don't match (2 versus 3).");

    Float32 ft("f");
    Array f("f", &ft);
    f.append_dim(1);
    double tenth[] = {0.1};
    // A Float32 array keeps 0.1 rounded to float precision, so the value read back equals 0.1f
    // widened, not the double 0.1.
    set_array_using_double(&f, tenth, 1);
    EXPECT_EQ(static_cast<double>(0.1f), Values(&f)[0]);

    Str st("s");
    Array strings("s", &st);
    strings.append_dim(1);
    std::vector<std::string> words{"x"};
    strings.set_value(words, 1);
    // An array of strings is refused both as a source and as a destination of doubles. The wording
    // is the same each time, but the error codes differ.
    EXPECT_ERROR(extract_double_array(&strings), malformed_expression,
                 "The function requires a NEV numeric-type array argument.");
    EXPECT_ERROR(set_array_using_double(&strings, tenth, 1), internal_error,
                 "The function requires a NEV numeric-type array argument.");
}

TEST(FunctionArguments, StringToDouble) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    // Leading space is accepted, but trailing space or letters are not. An empty string, a
    // non-number and an underflowing 1e-400 fail. Hexadecimal 0x10 reads as 16, and nan reads as
    // NaN.
    const Case cases[] = {{"2.5", true, 2.5},   {"-1e3", true, -1000}, {"0", true, 0},       {" 7", true, 7},
                          {"2.5x", false, 0},   {"", false, 0},        {"x", false, 0},      {"1e-400", false, 0},
                          {"2.5 ", false, 0},   {"0x10", true, 16},    {"nan", true, NAN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.ok) {
            EXPECT_ERROR(string_to_double(c.text), malformed_expression,
                         std::string("Could not convert the string '") + c.text + "' to a double.");
        }
        else if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(string_to_double(c.text)));
        }
        else {
            EXPECT_EQ(c.value, string_to_double(c.text));
        }
    }
}

TEST(FunctionArguments, AttributeValues) {
    Float64 v("v");
    // A String attribute wrapped in double quotes still reads as 2.5.
    v.get_attr_table().append_attr("scale_factor", "String", "\"2.5\"");
    v.get_attr_table().append_attr("add_off", "Float64", "-3");
    v.get_attr_table().append_attr("bad", "String", "2.5x");
    EXPECT_EQ(2.5, get_attribute_double_value(&v, "scale_factor"));
    // get_y_intercept accepts the name add_off. The error for a bare variable names both
    // add_offset and add_off.
    EXPECT_EQ(-3, get_y_intercept(&v));
    EXPECT_ERROR(get_attribute_double_value(&v, "bad"), malformed_expression, "Could not convert the string '2.5x'");
    EXPECT_ERROR(get_missing_value(&v), malformed_expression,
                 "No COARDS 'missing_value' attribute was found for the variable 'v'.");
    Float64 bare("w");
    EXPECT_ERROR(get_y_intercept(&bare), malformed_expression,
                 "No COARDS 'add_offset, add_off' attribute was found for the variable 'w'.");

    // A grid without the attribute looks in its array.
    std::unique_ptr<Grid> g = Sst();
    g->get_array()->get_attr_table().append_attr("missing_value", "Float32", "-999");
    EXPECT_EQ(-999, get_missing_value(g.get()));
    // Once the grid has its own missing_value, that value wins over the array's: -1 rather than
    // -999.
    g->get_attr_table().append_attr("missing_value", "Float32", "-1");
    EXPECT_EQ(-1, get_missing_value(g.get()));
}

// ---------------------------------------------------------------------------
// version and the help texts

TEST(FunctionInfo, VersionAndHelpTexts) {
    // version, and each function called without arguments, return a single Str. Its XML text
    // separates elements with runs of spaces instead of newlines.
    std::unique_ptr<Grid> g = Sst();
    Dataset ds({g.get()});
    // The extra arguments given to version do not stop it from returning the list of functions.
    std::unique_ptr<BaseType> version = ds.call("version(sst, 3)");
    ASSERT_EQ(vorn_str_c, version->type());
    EXPECT_EQ("version", version->name());
    // Each element of the version list is preceded by exactly 23 spaces.
    const std::string gap23(23, ' ');
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + gap23 + "<functions>" + gap23 +
                  "<function name=\"version\" version=\"1.0\"/>" + gap23 + "<function name=\"grid\" version=\"1.0\"/>" +
                  gap23 + "<function name=\"geogrid\" version=\"1.0b2\"/>" + gap23 +
                  "<function name=\"geoarray\" version=\"0.9b1\"/>" + gap23 +
                  "<function name=\"linear_scale\" version=\"1.0b1\"/>" + gap23 + "</functions>",
              static_cast<Str*>(version.get())->value());

    // call is a help request. second is the element that must follow the XML declaration and eight
    // spaces, pieces is the number of space-separated pieces, and inside is a phrase the text must
    // contain.
    struct Case {
        const char* call;
        const char* second;
        size_t pieces;
        const char* inside;
    };
    const Case cases[] = {
        {"grid()", "<function name=\"grid\" version=\"1.0\"/>", 11,
         "Two forms of expression are provide: \"var relop const\"        and"},
        {"geogrid()", "<function name=\"geogrid\" version=\"1.0b2\"/>", 13,
         "geogrid(\"version\") returns the version of the function."},
        {"geoarray()", "<function name=\"geoarray\" version=\"0.9b1\"/>", 11,
         "assumed to be Plat-Carre and WGS84.        </function>"},
        {"linear_scale()", "<function name=\"linear_scale\" version=\"1.0b1\">", 14,
         "performed. The values are always returned in a Float64 array."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        std::unique_ptr<BaseType> info = ds.call(c.call);
        ASSERT_EQ(vorn_str_c, info->type());
        EXPECT_EQ("info", info->name());
        const std::string text = static_cast<Str*>(info.get())->value();
        // find returning 0 means the text starts with the declaration, the eight spaces and the
        // expected element.
        EXPECT_EQ(0u, text.find(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>        ") + c.second));
        EXPECT_NE(std::string::npos, text.find(c.inside));
        size_t runs = 0;
        // Counts runs of eight spaces, resuming the search just past each run. The character after
        // each run must not be a space, so every gap is exactly eight wide. A text of 11 pieces
        // has 10 such runs.
        for (size_t p = text.find("        "); p != std::string::npos; p = text.find("        ", p + 8)) {
            EXPECT_NE(' ', text[p + 8]);
            ++runs;
        }
        EXPECT_EQ(c.pieces - 1, runs);
        EXPECT_EQ(std::string::npos, text.find('\n'));
    }
}

// ---------------------------------------------------------------------------
// grid()

TEST(FunctionGrid, SelectionsNarrowArrayAndMaps) {
    // grid() given only the grid returns a read copy with all 1080 cells and every map sent and
    // read.
    std::unique_ptr<Grid> g = Sst();
    Dataset ds({g.get()});

    std::unique_ptr<BaseType> whole = ds.call("grid(sst)");
    ASSERT_EQ(vorn_grid_c, whole->type());
    EXPECT_TRUE(whole->read_p());
    EXPECT_EQ(3 * 10 * 36, Part(whole.get(), "sst")->length());
    for (const char* m : {"time", "lat", "lon"}) {
        EXPECT_TRUE(Part(whole.get(), m)->send_p()) << m;
        EXPECT_TRUE(Part(whole.get(), m)->read_p()) << m;
    }

    // Separate one-sided relations and double-ended ones select the same cells. Time 10 is index
    // 1, and -10 <= lat <= 30 keeps 25, 15, 5 and -5 at indices 2 to 5. That gives 4 x 36 = 144
    // cells, from Cell({1, 2, 0}) = 1002000 to Cell({1, 5, 35}) = 1005035.
    std::unique_ptr<BaseType> two = ds.call("grid(sst,\"10<=time\",\"time<20\",\"lat<=30\",\"-10<=lat\")");
    std::unique_ptr<BaseType> one = ds.call("grid(sst,\"10<=time<20\",\"-10<=lat<=30\")");
    for (BaseType* r : {two.get(), one.get()}) {
        EXPECT_EQ((std::vector<double>{10}), Values(Part(r, "time")));
        EXPECT_EQ((std::vector<double>{25, 15, 5, -5}), Values(Part(r, "lat")));
        EXPECT_EQ(36, Part(r, "lon")->length());
        std::vector<double> cells = Values(Part(r, "sst"));
        ASSERT_EQ(4u * 36, cells.size());
        EXPECT_EQ(Cell({1, 2, 0}), cells[0]);
        EXPECT_EQ(Cell({1, 5, 35}), cells.back());
    }
    // The dataset's own grid is untouched.
    Grid* own = dynamic_cast<Grid*>(ds.dds.var("sst"));
    EXPECT_FALSE(own->read_p());
    EXPECT_EQ(10, Part(own, "lat")->length());
}

// A missing map gives unknown_error, while naming the data array as a map gives
// malformed_expression. Two relations with no common value (above 30 and below 0) report the map's
// range of 45 to -45.
TEST(FunctionGrid, Errors) {
    std::unique_ptr<Grid> g = Sst();
    Float64 x("x");
    Dataset ds({g.get(), &x});
    struct Case {
        const char* ce;
        ErrorCode code;
        const char* message;
    };
    const Case cases[] = {
        {"grid(x)", malformed_expression, "The first argument to grid() must be a Grid variable!"},
        {"grid(sst,\"depth<3\")", unknown_error, "The map variable 'depth' does not exist in the grid 'sst'."},
        {"grid(sst,\"sst<3\")", malformed_expression, "The map vector 'sst' is not in the grid 'sst'."},
        {"grid(sst,\"lat>30\",\"lat<0\")", malformed_expression,
         "The expressions passed to grid() do not result in an inclusive \nsubset of 'lat'. The map's values range "
         "from 45 to -45."},
        {"grid(sst,\"lat>100\")", malformed_expression, "do not result in an inclusive"},
        {"grid(sst,3)", malformed_expression, "The function requires a NEV string argument."},
        {"grid(sst,\"lat\")", unknown_error, "could not be parsed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ce);
        EXPECT_ERROR(ds.call(c.ce), c.code, c.message);
    }
}

// ---------------------------------------------------------------------------
// geogrid()

TEST(FunctionGeogrid, BoxInsideTheData) {
    // After the grid, the arguments are top latitude, left longitude, bottom latitude and right
    // longitude, the order the bounding-box error message in FunctionGeogrid.Errors spells out.
    std::unique_ptr<Grid> g = Sst();
    Dataset ds({g.get()});
    // Edges between map values widen by one cell; edges on values stay.
    std::unique_ptr<BaseType> r = ds.call("geogrid(sst,20,100,-5,125)");
    EXPECT_EQ((std::vector<double>{25, 15, 5, -5}), Values(Part(r.get(), "lat")));
    EXPECT_EQ((std::vector<double>{95, 105, 115, 125}), Values(Part(r.get(), "lon")));
    EXPECT_EQ(3, Part(r.get(), "time")->length());
    std::vector<double> cells = Values(Part(r.get(), "sst"));
    ASSERT_EQ(3u * 4 * 4, cells.size());
    EXPECT_EQ(Cell({0, 2, 9}), cells[0]);
    EXPECT_EQ(Cell({2, 5, 12}), cells.back());

    // With a selection on another map.
    std::unique_ptr<BaseType> t = ds.call("geogrid(sst,20,100,-5,125,\"time>=20\")");
    // The extra relation keeps time index 2 only, so the first cell becomes Cell({2, 2, 9}) =
    // 2002009.
    EXPECT_EQ((std::vector<double>{20}), Values(Part(t.get(), "time")));
    EXPECT_EQ(Cell({2, 2, 9}), Values(Part(t.get(), "sst"))[0]);

    // A selection on latitude first: the box applies within it.
    std::unique_ptr<BaseType> south = ds.call("geogrid(sst,-10,100,-20,125,\"lat<0\")");
    // lat<0 leaves -5 to -45 (indices 5 to 9). Within that, -10 widens to -5 and -20 to -25, so
    // indices 5 to 7 remain and the first cell is 5009.
    EXPECT_EQ((std::vector<double>{-5, -15, -25}), Values(Part(south.get(), "lat")));
    EXPECT_EQ(Cell({0, 5, 9}), Values(Part(south.get(), "sst"))[0]);
}

// The right-hand piece of every row comes first, and the map is rotated to
// match; a box written in -180..180 selects the same cells.
TEST(FunctionGeogrid, BoxAcrossTheEndOfTheLongitudes) {
    std::unique_ptr<Grid> g = Sst();
    Dataset ds({g.get()});
    // Latitudes 5 to -5 are indices 4 and 5. Longitude 340 widens to 335 (index 33) and 20 to 25
    // (index 2), so each row takes columns 33, 34, 35 and then 0, 1, 2.
    std::unique_ptr<BaseType> pos = ds.call("geogrid(sst,5,340,-5,20)");
    std::unique_ptr<BaseType> neg = ds.call("geogrid(sst,5,-20,-5,20)");
    EXPECT_EQ((std::vector<double>{335, 345, 355, 5, 15, 25}), Values(Part(pos.get(), "lon")));
    // Given in -180..180 notation, the box also returns a map in that notation: the same three
    // western columns read -25, -15, -5.
    EXPECT_EQ((std::vector<double>{-25, -15, -5, 5, 15, 25}), Values(Part(neg.get(), "lon")));
    const std::vector<double> cells = Values(Part(pos.get(), "sst"));
    EXPECT_EQ(cells, Values(Part(neg.get(), "sst")));
    ASSERT_EQ(3u * 2 * 6, cells.size());
    const int cols[] = {33, 34, 35, 0, 1, 2};
    // Results are laid out by time, then latitude row, then the six columns, so element (t, i, j)
    // sits at (t * 2 + i) * 6 + j.
    for (int t = 0; t < 3; ++t)
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 6; ++j)
                EXPECT_EQ(Cell({t, 4 + i, cols[j]}), cells[(t * 2 + i) * 6 + j]) << t << " " << i << " " << j;
}

// A map in -180..180 and a box in 0..360 notation, and the reverse: the
// cells are those at the box's true longitudes.
TEST(FunctionGeogrid, NotationsOfBoxAndMapDiffer) {
    // The map runs from -175 to 175 by 10, so longitude x sits at index (x + 175) / 10.
    std::unique_ptr<Grid> east = MakeGrid(
        "g", {{"lat", Range(10, -10, 3), "degrees_north"}, {"lon", Range(-175, 10, 36), "degrees_east"}});
    Dataset ds({east.get()});
    // A box from 20 to 40 widens to 15 and 45, indices 19 to 22. The first cell is Cell({0, 19}) =
    // 19.
    std::unique_ptr<BaseType> inside = ds.call("geogrid(g,10,20,-10,40)");
    EXPECT_EQ((std::vector<double>{15, 25, 35, 45}), Values(Part(inside.get(), "lon")));
    EXPECT_EQ(Cell({0, 19}), Values(Part(inside.get(), "g"))[0]);

    // A box from 170 to 190 crosses the map's end and takes indices 34, 35, 0 and 1. Their values,
    // 165, 175, -175 and -165, come back written in 0..360, as the box was.
    std::unique_ptr<BaseType> across = ds.call("geogrid(g,10,170,-10,190)");
    EXPECT_EQ((std::vector<double>{165, 175, 185, 195}), Values(Part(across.get(), "lon")));
    std::vector<double> cells = Values(Part(across.get(), "g"));
    EXPECT_EQ((std::vector<double>{Cell({0, 34}), Cell({0, 35}), Cell({0, 0}), Cell({0, 1})}),
              std::vector<double>(cells.begin(), cells.begin() + 4));

    std::unique_ptr<BaseType> west = ds.call("geogrid(g,10,-40,-10,-20)");
    EXPECT_EQ((std::vector<double>{-45, -35, -25, -15}), Values(Part(west.get(), "lon")));
    // -40 to -20 and 320 to 340 name the same place, indices 13 to 16, and give the same cells;
    // each map is written in its box's own notation.
    std::unique_ptr<BaseType> west_pos = ds.call("geogrid(g,10,320,-10,340)");
    EXPECT_EQ((std::vector<double>{315, 325, 335, 345}), Values(Part(west_pos.get(), "lon")));
    EXPECT_EQ(Values(Part(west.get(), "g")), Values(Part(west_pos.get(), "g")));
}

TEST(FunctionGeogrid, LatitudesSouthFirstAndUnitsOrNames) {
    // South first, maps recognised by their (quoted) units under other names.
    std::unique_ptr<Grid> g = MakeGrid(
        "g", {{"y", Range(-40, 10, 9), "\"degrees_N\""}, {"x", Range(0, 10, 10), "degree_E"}});
    // Latitude here ascends from -40 to 40 and longitude runs from 0 to 90; neither map is named
    // lat or lon.
    Dataset ds({g.get()});
    // Top 15 widens to 20 and bottom -5 to -10, indices 3 to 6. Longitudes 10 to 30 are map values
    // at indices 1 to 3, so the first cell is Cell({3, 1}) = 3001.
    std::unique_ptr<BaseType> r = ds.call("geogrid(g,15,10,-5,30)");
    EXPECT_EQ((std::vector<double>{-10, 0, 10, 20}), Values(Part(r.get(), "y")));
    EXPECT_EQ((std::vector<double>{10, 20, 30}), Values(Part(r.get(), "x")));
    EXPECT_EQ(Cell({3, 1}), Values(Part(r.get(), "g"))[0]);

    // Longitude before latitude: the box applies, but a wrapping range
    // cannot be joined.
    std::unique_ptr<Grid> swapped = MakeGrid(
        "h", {{"longitude", Range(5, 10, 36), ""}, {"latitude", Range(-45, 10, 10), ""}});
    Dataset ds2({swapped.get()});
    // On the swapped grid, latitude ascends from -45. Bottom 0 widens to -5 and top 20 to 25,
    // while longitude 100 widens to 95 and 120 to 125.
    std::unique_ptr<BaseType> s = ds2.call("geogrid(h,20,100,0,120)");
    EXPECT_EQ((std::vector<double>{95, 105, 115, 125}), Values(Part(s.get(), "longitude")));
    EXPECT_EQ((std::vector<double>{-5, 5, 15, 25}), Values(Part(s.get(), "latitude")));
    EXPECT_ERROR(ds2.call("geogrid(h,20,350,0,10)"), unknown_error,
                 "This grid does not have Longitude as its rightmost dimension, the geogrid()\ndoes not support "
                 "constraints that wrap around the edges of this type of grid.");
}

// The cases cover too few arguments, a non-grid, a one-dimensional grid, and maps whose names and
// empty units identify neither axis. They also cover latitude and longitude that are not the
// rightmost dimensions, a box north of the data's 45, latitudes given south first, a string bound,
// and a selection on a map the grid lacks.
TEST(FunctionGeogrid, Errors) {
    std::unique_ptr<Grid> sst = Sst();
    std::unique_ptr<Grid> line = MakeGrid("line", {{"lat", {1, 2, 3}, ""}});
    std::unique_ptr<Grid> unnamed = MakeGrid("plain", {{"a", {1, 2}, ""}, {"b", {1, 2}, ""}});
    std::unique_ptr<Grid> lat_first =
        MakeGrid("tl", {{"lat", {1, 2}, ""}, {"lon", {1, 2}, ""}, {"time", {1, 2}, ""}});
    Float64 x("x");
    Dataset ds({sst.get(), line.get(), unnamed.get(), lat_first.get(), &x});
    struct Case {
        const char* ce;
        ErrorCode code;
        const char* message;
    };
    const Case cases[] = {
        {"geogrid(sst,1,2,3)", malformed_expression,
         "Wrong number of arguments to geogrid(). See geogrid() for more information."},
        {"geogrid(x,1,2,3,4)", malformed_expression, "The first argument to geogrid() must be a Grid variable!"},
        {"geogrid(line,1,2,3,4)", unknown_error,
         "The geogrid() function works only with Grids of two or three dimensions."},
        {"geogrid(plain,1,2,3,4)", unknown_error,
         "The grid 'plain' does not have identifiable latitude/longitude map vectors."},
        {"geogrid(tl,1,2,3,4)", unknown_error,
         "The geogrid() function will only work when the Grid's Longitude and Latitude\nmaps are the rightmost "
         "dimensions."},
        {"geogrid(sst,80,10,60,20)", unknown_error,
         "The bounding box does not intersect any data within this Grid or Array. The\ngeographical extent of "
         "these data are from latitude 45 to -45\nand longitude 5 to 355 while the bounding box provided was "
         "latitude 80 to 60\nand longitude 10 to 20"},
        {"geogrid(sst,-45,10,45,20)", unknown_error,
         "The upper and lower latitude indices appear to be reversed. Please provide the latitude bounding box "
         "numbers giving the northern-most latitude first."},
        {"geogrid(sst,\"a\",2,3,4)", malformed_expression, "The function requires a NEV numeric-type argument."},
        {"geogrid(sst,1,2,3,4,\"depth<3\")", unknown_error, "The map variable 'depth' does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ce);
        EXPECT_ERROR(ds.call(c.ce), c.code, c.message);
    }
}

// A standard exception from the server's read() becomes InternalErr; an
// Error passes as it is. Nothing made on the way is left behind.
TEST(FunctionGeogrid, ExceptionsFromRead) {
    // Builds a two-by-two grid, then adds an Int16 array whose formula calls fail, so reading any
    // cell of that array throws whatever fail throws.
    auto failing = [](const std::string& name, std::function<void()> fail) {
        std::unique_ptr<Grid> g = MakeGrid(name, {{"lat", {1, 2}, ""}, {"lon", {1, 2}, ""}});
        Int16 t(name);
        FormulaArray a(name, &t, [fail](const std::vector<int>&) {
            fail();
            return 0.0;
        });
        a.append_dim(2, "lat");
        a.append_dim(2, "lon");
        g->add_var(&a, array);
        return g;
    };
    std::unique_ptr<Grid> std_ex = failing("s", [] { throw std::runtime_error("boom"); });
    std::unique_ptr<Grid> error = failing("e", [] { throw Error(no_such_variable, "no data"); });
    // This array gets no template at construction; its Int16 element is added with add_var
    // afterwards.
    std::unique_ptr<Array> arr(new FormulaArray("a", nullptr, [](const std::vector<int>&) -> double {
        throw std::out_of_range("range");
    }));
    Int16 t("a");
    arr->add_var(&t);
    arr->append_dim(2, "lat");
    arr->append_dim(2, "lon");
    Dataset ds({std_ex.get(), error.get(), arr.get()});
    // A standard exception is reported as internal_error, with its what() text after a fixed
    // prefix naming the function. An Error keeps its own code and message.
    EXPECT_ERROR(ds.call("geogrid(s,2,1,1,2)"), internal_error, "A C++ exception was thrown from inside geogrid(): boom");
    EXPECT_ERROR(ds.call("geogrid(e,2,1,1,2)"), no_such_variable, "no data");
    // geoarray wraps standard exceptions the same way, naming itself in the prefix.
    EXPECT_ERROR(ds.call("geoarray(a,2,1,1,2,2,1,1,2)"), internal_error,
                 "A C++ exception was thrown from inside geoarray(): range");
}

// ---------------------------------------------------------------------------
// geoarray()

std::unique_ptr<Array> Elevation(int rows, int cols) {
    // Builds an Int16 array with dimensions lat and lon of the given sizes, where cell (i, j)
    // holds Cell({i, j}). It carries no maps, so geoarray needs the data's extent as arguments.
    Int16 t("e");
    std::unique_ptr<Array> a(new FormulaArray("e", &t, Cell));
    a->append_dim(rows, "lat");
    a->append_dim(cols, "lon");
    return a;
}

TEST(FunctionGeoarray, ExtentGivesTheAxes) {
    std::unique_ptr<Array> e = Elevation(10, 36);
    Dataset ds({e.get()});
    // Latitudes 45 to -45 by 10, longitudes 5 to 355 by 10.
    std::unique_ptr<BaseType> r = ds.call("geoarray(e,20,100,-5,125,45,5,-45,355)");
    // The last four numbers give the data's extent: top 45, left 5, bottom -45, right 355. Over 10
    // rows and 36 columns this spaces both rows and columns 10 apart. The box then selects rows 2
    // to 5 and columns 9 to 12, just as geogrid does on sst.
    ASSERT_EQ(vorn_array_c, r->type());
    Array* a = static_cast<Array*>(r.get());
    // Passing true asks for the constrained size, which is four in each dimension.
    EXPECT_EQ(4, a->dimension_size(a->dim_begin(), true));
    EXPECT_EQ(4, a->dimension_size(a->dim_begin() + 1, true));
    std::vector<double> cells = Values(a);
    EXPECT_EQ(Cell({2, 9}), cells[0]);
    EXPECT_EQ(Cell({5, 12}), cells.back());

    // Naming the projection and datum explicitly leaves the result unchanged.
    std::unique_ptr<BaseType> same = ds.call("geoarray(e,20,100,-5,125,45,5,-45,355,\"Plat-Carre\",\"WGS84\")");
    EXPECT_EQ(cells, Values(same.get()));

    // A wrapping box joins columns 33 to 35 with 0 to 2 in each of rows 4 and 5, giving 12 cells.
    // The seventh value starts the second row.
    std::unique_ptr<BaseType> wrap = ds.call("geoarray(e,5,-20,-5,20,45,5,-45,355)");
    const std::vector<double> joined = Values(wrap.get());
    ASSERT_EQ(2u * 6, joined.size());
    EXPECT_EQ((std::vector<double>{Cell({4, 33}), Cell({4, 34}), Cell({4, 35}), Cell({4, 0}), Cell({4, 1}),
                                   Cell({4, 2}), Cell({5, 33})}),
              std::vector<double>(joined.begin(), joined.begin() + 7));
    // geoarray keeps the element type, so the result still holds Int16, whereas linear_scale
    // returns Float64.
    EXPECT_EQ(Int16("").type(), static_cast<Array*>(wrap.get())->var("")->type());
}

// With the array counted, five arguments are refused as unimplemented; six, seven, eight and ten
// are refused as wrong, while nine and eleven are accepted. Lower-case plat-carre passes the
// projection check, so the datum check is reached. An array with a single row is refused.
TEST(FunctionGeoarray, Errors) {
    std::unique_ptr<Array> e = Elevation(10, 36);
    std::unique_ptr<Array> thin = Elevation(1, 36);
    thin->set_name("thin");
    std::unique_ptr<Grid> g = Sst();
    Dataset ds({e.get(), thin.get(), g.get()});
    struct Case {
        const char* ce;
        ErrorCode code;
        const char* message;
    };
    const Case cases[] = {
        {"geoarray(e,1,2,3,4)", unknown_error,
         "Bummer. The five-argument version of geoarray() is not currently implemented."},
        {"geoarray(e,1,2,3,4,5)", malformed_expression,
         "Wrong number of arguments to geoarray(). See geoarray() for more information."},
        {"geoarray(e,1,2,3,4,5,6)", malformed_expression, "Wrong number of arguments to geoarray()."},
        {"geoarray(e,1,2,3,4,5,6,7)", malformed_expression, "Wrong number of arguments to geoarray()."},
        {"geoarray(e,1,2,3,4,5,6,7,8,9)", malformed_expression, "Wrong number of arguments to geoarray()."},
        {"geoarray(sst,1,2,3,4)", malformed_expression, "The first argument to geoarray() must be an Array variable!"},
        {"geoarray(e,1,2,3,4,45,5,-45,355,\"mercator\",\"wgs84\")", unknown_error,
         "geoarray(): Only the Plat-Carre projection is supported by this version of\n                    geoarray()."},
        {"geoarray(e,1,2,3,4,45,5,-45,355,\"plat-carre\",\"nad27\")", unknown_error,
         "geoarray(): Only the wgs84 datum is supported by this version of geoarray()."},
        {"geoarray(thin,1,2,3,4,45,5,-45,355)", unknown_error, "at least two values"},
        {"geoarray(e,80,10,60,20,45,5,-45,355)", unknown_error, "The bounding box does not intersect any data"},
        {"geoarray(e,-30,10,30,20,45,5,-45,355)", unknown_error,
         "The upper and lower latitude indexes appear to be reversed. Please provide\nthe latitude bounding box "
         "numbers giving the northern-most latitude first."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ce);
        EXPECT_ERROR(ds.call(c.ce), c.code, c.message);
    }
}

// ---------------------------------------------------------------------------
// linear_scale()

TEST(FunctionLinearScale, ReturnsNewFloat64Variables) {
    // linear_scale(v, m, b) computes m * value + b into new Float64 variables.
    Int16 t("x");
    FormulaArray x("x", &t, [](const std::vector<int>& k) { return k[0] + 1; });
    x.append_dim(3);
    Int32 n("n");
    n.set_value(4);
    Str s("s");
    s.set_value("text");
    Dataset ds({&x, &n, &s});

    // x holds 1, 2, 3, so 2 * x + 1 gives 3, 5, 7.
    std::unique_ptr<BaseType> a = ds.call("linear_scale(x,2,1)");
    ASSERT_EQ(vorn_array_c, a->type());
    EXPECT_EQ(vorn_float64_c, a->var("")->type());
    EXPECT_EQ((std::vector<double>{3, 5, 7}), Values(a.get()));
    // The dataset's variable keeps its type and is not changed.
    Array* own = dynamic_cast<Array*>(ds.dds.var("x"));
    EXPECT_EQ(vorn_int16_c, own->var("")->type());

    // A fourth argument is a missing value: the element equal to 2 passes through unscaled, giving
    // 3, 2, 7.
    std::unique_ptr<BaseType> missing = ds.call("linear_scale(x,2,1,2)");
    EXPECT_EQ((std::vector<double>{3, 2, 7}), Values(missing.get()));

    // A scalar returns a Float64 of the same name: 2 * 4 + 1 = 9.
    std::unique_ptr<BaseType> scalar = ds.call("linear_scale(n,2,1)");
    ASSERT_EQ(vorn_float64_c, scalar->type());
    EXPECT_EQ("n", scalar->name());
    EXPECT_EQ(9, static_cast<Float64*>(scalar.get())->value());

    EXPECT_ERROR(ds.call("linear_scale(s,2,1)"), malformed_expression,
                 "The linear_scale() function works only for numeric Grids, Arrays and scalars.");
    EXPECT_ERROR(ds.call("linear_scale(x,2)"), malformed_expression,
                 "Wrong number of arguments to linear_scale(). See linear_scale() for more information");
    // With only the variable given, m comes from its scale_factor attribute, and x has none.
    EXPECT_ERROR(ds.call("linear_scale(x)"), malformed_expression,
                 "No COARDS 'scale_factor' attribute was found for the variable 'x'.");
}

TEST(FunctionLinearScale, CoefficientsFromAttributes) {
    Int16 t("x");
    // x holds 0, 100, 200 and 300.
    FormulaArray x("x", &t, [](const std::vector<int>& k) { return k[0] * 100; });
    x.append_dim(4);
    x.get_attr_table().append_attr("scale_factor", "Float64", "0.5");
    x.get_attr_table().append_attr("add_offset", "Float64", "10");
    x.get_attr_table().append_attr("missing_value", "Int16", "200");
    Float64 y("y");
    y.set_value(8);
    y.get_attr_table().append_attr("scale_factor", "Float64", "3");
    std::unique_ptr<Grid> g = Sst();
    g->get_attr_table().append_attr("scale_factor", "Float64", "2");
    Dataset ds({&x, &y, g.get()});

    // With m 0.5, b 10 and missing value 200: 0 gives 10, 100 gives 60, 200 is kept, and 300 gives
    // 160.
    EXPECT_EQ((std::vector<double>{10, 60, 200, 160}), Values(ds.call("linear_scale(x)").get()));
    // Without add_offset b is 0; without missing_value every value scales.
    EXPECT_EQ(24, static_cast<Float64*>(ds.call("linear_scale(y)").get())->value());

    // A grid's data array is scaled to Float64 while its maps keep their values. m comes from the
    // grid's scale_factor, so the last cell is 2 * 2009035 = 4018070, and the dataset's own grid
    // stays unread.
    std::unique_ptr<BaseType> r = ds.call("linear_scale(sst)");
    ASSERT_EQ(vorn_grid_c, r->type());
    Array* cells = Part(r.get(), "sst");
    EXPECT_EQ(vorn_float64_c, cells->var("")->type());
    EXPECT_EQ(2 * Cell({2, 9, 35}), Values(cells).back());
    EXPECT_EQ(Range(45, -10, 10), Values(Part(r.get(), "lat")));
    EXPECT_FALSE(ds.dds.var("sst")->read_p());
}

// A value equal to _FillValue or to missing_value stays as stored, whichever
// of them the variable (or a grid's array) names: a fill scaled like data
// would pass for a real value (-32768 packed by 0.01 + 20 reads -307.68).
TEST(FunctionLinearScale, FillAndMissingValuesStayAsStored) {
    Int16 t("x");
    // Cells 0 and 3 hold 500, cell 1 holds -32768 and cell 2 holds -999. When scaled, 500 gives
    // 500 * 0.01 + 20 = 25.
    FormulaArray x("x", &t, [](const std::vector<int>& k) { return k[0] == 1 ? -32768 : k[0] == 2 ? -999 : 500; });
    x.append_dim(4);
    struct Case {
        const char* fill;
        const char* missing;
        std::vector<double> want;
    };
    const Case cases[] = {
        {"-32768", nullptr, {25, -32768, -999 * 0.01 + 20, 25}},
        {nullptr, "-999", {25, -32768 * 0.01 + 20, -999, 25}},
        {"-32768", "-999", {25, -32768, -999, 25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fill ? c.fill : "-") + " " + (c.missing ? c.missing : "-"));
        // Each case starts from a fresh copy of x, so attributes added for one case do not carry
        // into the next.
        FormulaArray packed(x);
        packed.get_attr_table().append_attr("scale_factor", "Float64", "0.01");
        packed.get_attr_table().append_attr("add_offset", "Float64", "20");
        if (c.fill) packed.get_attr_table().append_attr("_FillValue", "Int16", c.fill);
        if (c.missing) packed.get_attr_table().append_attr("missing_value", "Int16", c.missing);
        Dataset ds({&packed});
        const std::vector<double> got = Values(ds.call("linear_scale(x)").get());
        ASSERT_EQ(c.want.size(), got.size());
        // EXPECT_DOUBLE_EQ allows for rounding in values such as -999 * 0.01 + 20.
        for (size_t k = 0; k < got.size(); ++k) EXPECT_DOUBLE_EQ(c.want[k], got[k]) << k;
    }

    // On a grid, the attribute sits on its array.
    std::unique_ptr<Grid> g = Sst();
    g->get_attr_table().append_attr("scale_factor", "Float64", "2");
    // std::to_string writes the Float32 attribute as 2009035.000000, the last cell's value. That
    // cell stays as stored, while the first cell, 0, scales to 0.
    g->get_array()->get_attr_table().append_attr("_FillValue", "Float32", std::to_string(Cell({2, 9, 35})));
    Dataset ds({g.get()});
    std::unique_ptr<BaseType> r = ds.call("linear_scale(sst)");
    const std::vector<double> cells = Values(Part(r.get(), "sst"));
    EXPECT_DOUBLE_EQ(Cell({2, 9, 35}), cells.back());
    EXPECT_DOUBLE_EQ(2 * Cell({0, 0, 0}), cells.front());
}

// ---------------------------------------------------------------------------
// GeoConstraint's searches, on axes given directly

class Axes : public GeoConstraint {
public:
    // Hands GeoConstraint the given axes directly. The three overrides report success and apply
    // nothing, so these tests exercise only the index searches and notation handling.
    Axes(std::vector<double> lat, std::vector<double> lon) : GeoConstraint("test") {
        set_lat(Copy(lat));
        set_lat_length(static_cast<int>(lat.size()));
        set_lon(Copy(lon));
        set_lon_length(static_cast<int>(lon.size()));
    }
    bool build_lat_lon_maps() override { return true; }
    bool lat_lon_dimensions_ok() override { return true; }
    void apply_constraint_to_data() override {}

private:
    // Allocates a copy of v with new[] for set_lat or set_lon.
    static double* Copy(const std::vector<double>& v) {
        double* d = new double[v.size()];
        std::copy(v.begin(), v.end(), d);
        return d;
    }
};

TEST(GeoConstraint, AxisSearches) {
    // Latitude runs from 90 down to -90 by 1, so index = 90 - lat; longitude runs from 0 to 359,
    // so index = lon.
    Axes g(Range(90, -1, 181), Range(0, 1, 360));
    int left = -1;
    int right = -1;
    g.find_longitude_indeces(10, 20, left, right);
    EXPECT_EQ(10, left);
    EXPECT_EQ(20, right);
    // Bounds that fall between map values widen outward: 10.5 goes to index 10 and 19.5 to index
    // 20.
    g.find_longitude_indeces(10.5, 19.5, left, right);
    EXPECT_EQ(10, left);
    EXPECT_EQ(20, right);
    // A box from 350 to 10 keeps left greater than right, which marks a wrap.
    g.find_longitude_indeces(350, 10, left, right);
    EXPECT_EQ(350, left);
    EXPECT_EQ(10, right);
    // Bounds past the map's ends land on its first and last indices, 0 and 359.
    g.find_longitude_indeces(-1, 359.5, left, right);
    EXPECT_EQ(0, left);
    EXPECT_EQ(359, right);

    int top = -1;
    int bottom = -1;
    // Latitude 45 is index 45 and -45 is index 135.
    g.find_latitude_indeces(45, -45, GeoConstraint::normal, top, bottom);
    EXPECT_EQ(45, top);
    EXPECT_EQ(135, bottom);
    g.find_latitude_indeces(44.5, -44.5, GeoConstraint::normal, top, bottom);
    EXPECT_EQ(45, top);
    EXPECT_EQ(135, bottom);
    Axes south(Range(-90, 1, 181), Range(0, 1, 360));
    // On an ascending axis index = lat + 90, so top 45 gives 135 and bottom -45 gives 45.
    south.find_latitude_indeces(45, -45, GeoConstraint::inverted, top, bottom);
    EXPECT_EQ(135, top);
    EXPECT_EQ(45, bottom);

    // A descending latitude map is normal and an ascending one is inverted. A box with a negative
    // left bound is neg_pos, and one starting at 0 is pos.
    EXPECT_EQ(GeoConstraint::normal, g.categorize_latitude());
    EXPECT_EQ(GeoConstraint::inverted, south.categorize_latitude());
    EXPECT_EQ(GeoConstraint::neg_pos, g.categorize_notation(-10, 10));
    EXPECT_EQ(GeoConstraint::pos, g.categorize_notation(0, 10));
    double l = -10;
    double r = 10;
    // In this trace each bound gains 180: -10 becomes 170 and 10 becomes 190.
    g.transform_constraint_to_pos_notation(l, r);
    EXPECT_EQ(170, l);
    EXPECT_EQ(190, r);

    // Rotates the longitude map to start at index 350, so position 0 then holds 350 and position
    // 10 holds 0.
    g.reorder_longitude_map(350);
    EXPECT_EQ(350, g.get_lon()[0]);
    EXPECT_EQ(0, g.get_lon()[10]);
}

TEST(GeoConstraint, BoundingBoxOnceAndRecognition) {
    // Longitudes run from -180 to 179, so -10 and 10 sit at indices 170 and 190.
    Axes g(Range(90, -1, 181), Range(-180, 1, 360));
    // The argument order here is left, top, right, bottom.
    g.set_bounding_box(-10, 45, 10, -45);
    EXPECT_EQ(170, g.get_longitude_index_left());
    EXPECT_EQ(190, g.get_longitude_index_right());
    EXPECT_EQ(GeoConstraint::neg_pos, g.get_longitude_notation());
    // A second bounding box on the same constraint is refused.
    EXPECT_ERROR(g.set_bounding_box(-10, 45, 10, -45), internal_error,
                 "It is not possible to register more than one geographical constraint on a variable.");

    // A box in 0..360 over this map: 350..10 is the same place.
    Axes h(Range(90, -1, 181), Range(-180, 1, 360));
    h.set_bounding_box(350, 45, 10, -45);
    EXPECT_EQ(170, h.get_longitude_index_left());
    EXPECT_EQ(190, h.get_longitude_index_right());

    struct Case {
        const char* units;
        const char* name;
        bool lat;
    };
    // The names latitude, Latitude, lat_2 and COADSY are recognised without units, and
    // degrees_north or degree_N units are recognised with any name. degrees_east, the name y
    // alone, and units still wrapped in quotes are not recognised.
    const Case cases[] = {{"", "latitude", true}, {"degrees_north", "y", true}, {"", "lat_2", true},
                          {"", "COADSY", true},   {"degrees_east", "y", false}, {"", "Latitude", true},
                          {"", "y", false},       {"degree_N", "", true},       {"\"degrees_north\"", "y", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.lat, unit_or_name_match(g.get_coards_lat_units(), g.get_lat_names(), c.units, c.name));
    }
}

}  // namespace
