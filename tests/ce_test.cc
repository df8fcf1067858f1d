/*
 * Exercises ConstraintEvaluator's constraint-expression parser against datasets built in code or
 * read from DDS text. Each test checks which variables end up marked to send, what index ranges
 * arrays, grid maps and sequence rows receive, how many selection clauses are stored, and what
 * eval_selection returns. The CeParse fixture builds one dataset holding scalars, a structure,
 * arrays, a grid and a sequence. Table-driven tests copy that dataset and make a new evaluator for
 * each case, so marks and ranges from one case cannot reach the next. Small helpers read back each
 * dimension's selection, and registered test functions record their calls in file-scope variables.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "zezavu.h"

using namespace zezavu;
using zezavu_test::CaptureStderr;

namespace {

// One dimension's selection as the evaluator stores it, with stop inclusive: a1[3:7] reads back as
// {3,1,7} and the single index a1[2] as {2,1,2}.
struct Range {
    int start, stride, stop;
};

// The selection of every dimension of a, in order.
std::vector<Range> Ranges(Array* a) {
    // Dimensions are visited in declaration order, so element 0 corresponds to the first bracket
    // pair of an expression.
    std::vector<Range> r;
    for (Array::Dim_iter d = a->dim_begin(); d != a->dim_end(); ++d)
        r.push_back({a->dimension_start(d), a->dimension_stride(d), a->dimension_stop(d)});
    return r;
}

// The null check and the count check are fatal, so a failed dynamic_cast or a rank mismatch ends
// the test before got[i] or expected[i] is indexed out of range. The per-dimension checks are
// nonfatal and run under a trace naming the array and dimension, so every wrong value is reported.
void ExpectRanges(Array* a, const std::vector<Range>& expected) {
    ASSERT_NE(nullptr, a);
    const std::vector<Range> got = Ranges(a);
    ASSERT_EQ(expected.size(), got.size()) << a->name();
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(a->name() + " dimension " + std::to_string(i));
        EXPECT_EQ(expected[i].start, got[i].start);
        EXPECT_EQ(expected[i].stride, got[i].stride);
        EXPECT_EQ(expected[i].stop, got[i].stop);
    }
}

// Appends one dimension per entry of dims in order, so {3, 4, 5} gives a 3 by 4 by 5 array; the
// caller owns the result through the unique_ptr.
std::unique_ptr<Array> NumberArray(const std::string& name, BaseType* proto, std::vector<int> dims) {
    std::unique_ptr<Array> a(new Array(name, proto));
    for (int d : dims) a->append_dim(d);
    return a;
}

// Functions the expressions below call.
BaseType* make_seven(int, BaseType*[], DDS&, const std::string&) {
    // Ignores its arguments and returns a new Int32 named "seven" holding 7; release hands
    // ownership to the caller, which the FunctionCalls test takes back with a unique_ptr.
    std::unique_ptr<Int32> v(new Int32("seven"));
    v->set_value(7);
    return v.release();
}

// State written only by record_projection and read by FunctionCalls, which resets proj_calls
// before relying on the count.
int proj_calls = 0;
int proj_argc = -1;
std::string proj_args;

// Counts calls, keeps argc and joins the argument names with ';'. For record(i,3,"x",seven()) the
// test expects "i;dummy;dummy;seven;", because constants arrive as variables named dummy and a
// nested call arrives as the variable it returned.
void record_projection(int argc, BaseType* argv[], DDS&, ConstraintEvaluator&) {
    ++proj_calls;
    proj_argc = argc;
    proj_args.clear();
    for (int i = 0; i < argc; ++i) proj_args += argv[i]->name() + ";";
    // Reads the slot just past the last argument, so argv must be null-terminated; if it is not,
    // the recorded string gains a suffix and the exact-match checks fail.
    if (argv[argc] != nullptr) proj_args += "unterminated";
}

// Boolean-function signature that accepts any arguments and selects every time.
bool always(int, BaseType*[], DDS&) { return true; }

}  // namespace

// A dataset with one variable of every kind, built in code.
class CeParse : public ::testing::Test {
protected:
    // Variables are built as locals and handed to add_var, so tests reach them only through
    // dds.var. a1 has 10 elements, so its unconstrained range is {0,1,9}. The grid's maps are
    // added lat then lon, so Map(0) is lat (5) and Map(1) is lon (6), matching the array's two
    // dimensions. The sequence holds a structure so that nested field paths such as seq.inner.z
    // can be tested.
    CeParse() : dds(&factory, "test") {
        Int32 i("i");
        i.set_value(3);
        dds.add_var(&i);
        Float64 f("f");
        f.set_value(3.5);
        dds.add_var(&f);
        Str s("s");
        s.set_value("abc");
        dds.add_var(&s);

        Structure st("st");
        Int32 x("x"), y("y");
        st.add_var(&x);
        st.add_var(&y);
        dds.add_var(&st);

        Int32 proto("a3");
        dds.add_var(NumberArray("a3", &proto, {3, 4, 5}).get());
        Int32 proto1("a1");
        dds.add_var(NumberArray("a1", &proto1, {10}).get());

        Float32 gproto("g");
        Float64 lproto("lat"), oproto("lon");
        Grid g("g");
        // The second argument picks the role of the added variable: the grid's data array here, a
        // map in the two calls below.
        g.add_var(NumberArray("g", &gproto, {5, 6}).get(), array);
        g.add_var(NumberArray("lat", &lproto, {5}).get(), maps);
        g.add_var(NumberArray("lon", &oproto, {6}).get(), maps);
        dds.add_var(&g);

        Sequence seq("seq");
        Int32 sx("sx");
        Str ss("ss");
        Structure inner("inner");
        Int32 z("z");
        inner.add_var(&z);
        seq.add_var(&sx);
        seq.add_var(&ss);
        seq.add_var(&inner);
        dds.add_var(&seq);
    }

    // Parses into the fixture's own evaluator and dataset, so marks and ranges from an earlier
    // Parse in the same test stay unless the new expression sets them again.
    void Parse(const std::string& expr) { ce.parse_constraint(expr, dds); }
    BaseType* Var(const std::string& name) { return dds.var(name); }
    Array* Arr(const std::string& name) { return dynamic_cast<Array*>(dds.var(name)); }
    Grid* G() { return dynamic_cast<Grid*>(dds.var("g")); }
    // Dereferences the k-th map iterator without bounds checking; only 0 and 1 exist in the
    // fixture grid.
    Array* Map(int k) { return dynamic_cast<Array*>(*G()->get_map_iter(k)); }
    Sequence* Seq() { return dynamic_cast<Sequence*>(dds.var("seq")); }
    // The distance between the clause iterators is the number of selection clauses stored so far.
    int Clauses() { return static_cast<int>(ce.clause_end() - ce.clause_begin()); }
    // Evaluates the stored clauses against the variables' current values, so values set after
    // parsing are the ones compared.
    bool Selected() { return ce.eval_selection(dds, "test"); }
    void SetI(int v) { dynamic_cast<Int32*>(Var("i"))->set_value(v); }

    BaseTypeFactory factory;
    DDS dds;
    ConstraintEvaluator ce;
};

TEST_F(CeParse, EmptyExpressionMarksEverything) {
    Parse("");
    // The list includes nested members, a grid map and a field inside a structure inside a
    // sequence, so marking must reach every level.
    for (const char* n : {"i", "f", "s", "st", "st.x", "a3", "g", "lat", "seq", "seq.inner.z"}) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(Var(n)->send_p());
    }
    EXPECT_EQ(0, Clauses());
}

TEST_F(CeParse, LeadingAmpersandMarksEverythingThenSelects) {
    // An empty projection before '&' projects everything. The one clause names only i, so only i
    // is marked as in the selection, and with i at 3 the clause i>2 holds.
    Parse("&i>2");
    EXPECT_TRUE(Var("a3")->send_p());
    EXPECT_TRUE(Var("seq.ss")->send_p());
    EXPECT_EQ(1, Clauses());
    EXPECT_TRUE(Var("i")->is_in_selection());
    EXPECT_FALSE(Var("f")->is_in_selection());
    EXPECT_TRUE(Selected());
}

TEST_F(CeParse, ProjectionMarksNamedVariablesAndTheirContainers) {
    // Naming st.x also marks its container st but leaves its sibling st.y and every unnamed
    // top-level variable unsent; a plain projection stores no clause.
    Parse("i,st.x");
    EXPECT_TRUE(Var("i")->send_p());
    EXPECT_TRUE(Var("st.x")->send_p());
    EXPECT_TRUE(Var("st")->send_p());
    EXPECT_FALSE(Var("st.y")->send_p());
    EXPECT_FALSE(Var("f")->send_p());
    EXPECT_FALSE(Var("a3")->send_p());
    EXPECT_EQ(0, Clauses());
}

TEST_F(CeParse, ArrayIndexForms) {
    struct Case {
        const char* expr;
        const char* name;
        std::vector<Range> ranges;
    };
    // Hexadecimal and octal words are accepted: 0x2 gives 2 and 011 gives 9. Spaces inside
    // brackets are ignored, and a3 takes one range per bracket pair.
    const Case kCases[] = {
        {"a1[2]", "a1", {{2, 1, 2}}},
        {"a1[3:7]", "a1", {{3, 1, 7}}},
        {"a1[0:2:8]", "a1", {{0, 2, 8}}},
        {"a1[0x2:011]", "a1", {{2, 1, 9}}},
        {"a3[1][1:3][0:2:4]", "a3", {{1, 1, 1}, {1, 1, 3}, {0, 2, 4}}},
        {"a1[ 1 : 2 : 9 ]", "a1", {{1, 2, 9}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.expr);
        // A copy of the fixture dataset and a new evaluator per case, so each expression starts
        // from unconstrained, unmarked variables.
        DDS fresh(dds);
        ConstraintEvaluator eval;
        eval.parse_constraint(c.expr, fresh);
        Array* a = dynamic_cast<Array*>(fresh.var(c.name));
        ExpectRanges(a, c.ranges);
        EXPECT_TRUE(a->send_p());
        // Only the indexed array is projected; an unnamed scalar stays unsent.
        EXPECT_FALSE(fresh.var("i")->send_p());
    }
}

TEST_F(CeParse, IndicesReplaceEarlierOnes) {
    Parse("a1[2:4]");
    // Stop is inclusive, so [2:4] selects 4 - 2 + 1 = 3 elements.
    EXPECT_EQ(3, Arr("a1")->length());
    Parse("a1[5]");
    // A second parse replaces the earlier range instead of intersecting with it, leaving the
    // single element 5.
    ExpectRanges(Arr("a1"), {{5, 1, 5}});
    EXPECT_EQ(1, Arr("a1")->length());
}

TEST_F(CeParse, GridIndicesCutTheArrayAndEveryMap) {
    // The first bracket pair cuts the array's first dimension and the lat map, the second cuts the
    // second dimension and the lon map.
    Parse("g[1:3][0:2:4]");
    ExpectRanges(G()->get_array(), {{1, 1, 3}, {0, 2, 4}});
    ExpectRanges(Map(0), {{1, 1, 3}});
    ExpectRanges(Map(1), {{0, 2, 4}});
    EXPECT_TRUE(G()->send_p());
    EXPECT_TRUE(G()->get_array()->send_p());
    EXPECT_TRUE(Map(0)->send_p());
    EXPECT_TRUE(Map(1)->send_p());
    // The array and both maps are sent, so projecting the grid still yields a grid.
    EXPECT_TRUE(G()->projection_yields_grid());
    EXPECT_FALSE(Var("i")->send_p());
}

TEST_F(CeParse, SequenceRowRanges) {
    // Row range 0 to 9 with the default stride 1; projecting the sequence marks all of its fields.
    Parse("seq[0:9]");
    EXPECT_EQ(0, Seq()->get_starting_row_number());
    EXPECT_EQ(1, Seq()->get_row_stride());
    EXPECT_EQ(9, Seq()->get_ending_row_number());
    EXPECT_TRUE(Var("seq.ss")->send_p());

    // The last bracket pair holds.
    Parse("seq[0:9][20:2:30]");
    EXPECT_EQ(20, Seq()->get_starting_row_number());
    EXPECT_EQ(2, Seq()->get_row_stride());
    EXPECT_EQ(30, Seq()->get_ending_row_number());
}

TEST_F(CeParse, BracketsOnAMemberConstrainTheEnclosingSequence) {
    // Brackets on a field set the row range of the enclosing sequence; only the named field and
    // the sequence itself are sent, not the sibling ss.
    Parse("seq.sx[2:5]");
    EXPECT_EQ(2, Seq()->get_starting_row_number());
    EXPECT_EQ(5, Seq()->get_ending_row_number());
    EXPECT_TRUE(Var("seq.sx")->send_p());
    EXPECT_TRUE(Seq()->send_p());
    EXPECT_FALSE(Var("seq.ss")->send_p());

    // Through a structure inside the sequence.
    Parse("seq.inner.z[4]");
    EXPECT_EQ(4, Seq()->get_starting_row_number());
    EXPECT_EQ(4, Seq()->get_ending_row_number());
    EXPECT_TRUE(Var("seq.inner.z")->send_p());
}

TEST_F(CeParse, BadIndexWordsAreRefusedBeforeReachingTheArray) {
    struct Case {
        const char* expr;
        const char* word;
    };
    // Words that are not numbers, fractions, negative values, values too large for an int (written
    // in decimal or hex), and words in the stride or stop position are all rejected, and the
    // message quotes the offending word.
    const Case kCases[] = {
        {"a1[a]", "a"},
        {"a1[1.5]", "1.5"},
        {"a1[-1]", "-1"},
        {"a1[0:-1:5]", "-1"},
        {"a1[2147483648]", "2147483648"},
        {"a1[4294967296]", "4294967296"},
        {"a1[99999999999999999999]", "99999999999999999999"},
        {"a1[0x100000000]", "0x100000000"},
        {"a1[x:y]", "x"},
        {"a1[1:y:z]", "y"},
        {"seq[-3:4]", "-3"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.expr);
        EXPECT_ERROR(Parse(c.expr), malformed_expression,
                     std::string("The word `") + c.word + "' is not a valid array index.");
    }
    // After every refusal a1 keeps its full range and the sequence keeps the starting row -1 it
    // had before, so no bad word wrote a range.
    ExpectRanges(Arr("a1"), {{0, 1, 9}});
    EXPECT_EQ(-1, Seq()->get_starting_row_number());
}

TEST_F(CeParse, ParseFailures) {
    struct Case {
        const char* expr;
        ErrorCode code;
        const char* message;
    };
    // Each expected message is matched as a prefix, so the last case matches only the beginning of
    // a longer message.
    const std::string p = "Constraint expression parse error: ";
    // The cases cover syntax errors, unknown names, indexing a non-indexable variable,
    // unregistered functions, a bracket count that does not match the rank, ranges outside the
    // array such as [0:10] on ten elements, reversed ranges, a zero stride, reversed sequence
    // rows, and selections on non-scalars or on fields of unprojected sequences. Only the
    // unterminated quote uses unknown_error.
    const Case kCases[] = {
        {"i==3", malformed_expression, "Constraint expression parse error: parse error"},
        {"&i=", malformed_expression, "Constraint expression parse error: parse error"},
        {"i,", malformed_expression, "Constraint expression parse error: parse error"},
        {"a1[1:2:3:4]", malformed_expression, "Constraint expression parse error: parse error"},
        {"&", malformed_expression, "Constraint expression parse error: parse error"},
        {"&{1}=i", malformed_expression, "Constraint expression parse error: parse error"},
        {"nosuch", malformed_expression, "Constraint expression parse error: No such identifier in dataset: nosuch"},
        {"nosuch[1]", malformed_expression,
         "Constraint expression parse error: No such array, grid or sequence in dataset: nosuch"},
        {"i[1]", malformed_expression,
         "Constraint expression parse error: No such array, grid or sequence in dataset: i"},
        {"st.x[1]", malformed_expression,
         "Constraint expression parse error: No such array, grid or sequence in dataset: st.x"},
        {"nosuch()", malformed_expression, "Constraint expression parse error: Not a registered function: nosuch"},
        {"&nosuch(i)", malformed_expression, "Constraint expression parse error: Not a registered function: nosuch"},
        {"&i=nosuch()", malformed_expression, "Constraint expression parse error: Not a registered function: nosuch"},
        {"a3[1:2]", malformed_expression,
         "Error: The number of dimensions in the constraint for a3 must match the number in the array."},
        {"a1[1][2]", malformed_expression,
         "Error: The number of dimensions in the constraint for a1 must match the number in the array."},
        {"g[1]", malformed_expression,
         "Error: The number of dimensions in the constraint for g must match the number in the grid."},
        {"a1[0:10]", malformed_expression, "Invalid constraint parameters"},
        {"a1[5:2]", malformed_expression, "Invalid constraint parameters"},
        {"a1[0:0:5]", malformed_expression, "Invalid constraint parameters"},
        {"seq[5:2]", malformed_expression, "Starting row number must precede the ending row number."},
        {"&s=\"abc", unknown_error, "Error scanning constraint expression text: Unterminated quote\n"},
        // Selections compare scalars, each where it holds one value at a time.
        {"g&g.lat>80", malformed_expression,
         "A selection compares scalars and the fields of sequences, not the Array `g.lat'."},
        {"&g=1", malformed_expression, "A selection compares scalars and the fields of sequences, not the Grid `g'."},
        {"&i<{1,a1}", malformed_expression,
         "A selection compares scalars and the fields of sequences, not the Array `a1'."},
        {"&st=1", malformed_expression,
         "A selection compares scalars and the fields of sequences, not the Structure `st'."},
        {"&seq.inner=1", malformed_expression,
         "A selection compares scalars and the fields of sequences, not the Structure `seq.inner'."},
        // A sequence's fields are tested at its rows, which only a sent
        // sequence reads.
        {"i&seq.sx>1", malformed_expression,
         "The selection tests `seq.sx', a field of the sequence `seq', which is not projected: project `seq' too, "
         "so that the selection is tested at its rows."},
        {"i&1<seq.inner.z", malformed_expression,
         "The selection tests `seq.inner.z', a field of the sequence `seq'"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.expr);
        DDS fresh(dds);
        ConstraintEvaluator eval;
        try {
            eval.parse_constraint(c.expr, fresh);
            // Reached only if parsing returns normally. Only Error is caught here, so an exception
            // of another type escapes the loop and fails the test.
            ADD_FAILURE() << "no Error";
        }
        catch (const Error& e) {
            EXPECT_EQ(c.code, e.get_error_code());
            EXPECT_EQ(0u, e.get_error_message().find(c.message)) << e.get_error_message();
        }
    }
}

TEST_F(CeParse, MalformedGrids) {
    // A grid with no array or maps must raise InternalErr; the message is searched anywhere rather
    // than matched as a prefix.
    Grid bare("bare");
    dds.add_var(&bare);
    try {
        Parse("bare[1]");
        ADD_FAILURE() << "no error";
    }
    catch (const InternalErr& e) {
        EXPECT_NE(std::string::npos, e.get_error_message().find("Malformed Grid variable"));
    }

    // An array of two dimensions with a single map.
    Float32 proto("h");
    Float64 mproto("m");
    Grid h("h");
    // A two-dimensional array with only one map: the second index has no map to cut, so the parse
    // is refused.
    h.add_var(NumberArray("h", &proto, {4, 4}).get(), array);
    h.add_var(NumberArray("m", &mproto, {4}).get(), maps);
    dds.add_var(&h);
    EXPECT_ERROR(Parse("h[1][2]"), malformed_expression, "Too many indices in constraint for h.");
}

// Variables whose type code claims a kind their class is not.
TEST_F(CeParse, TypeCodesThatLie) {
    struct Case {
        Type type;
        ErrorCode code;
        const char* message;
    };
    // Expected error per relabeled type; the grid case reports unknown_error, while the array and
    // sequence cases report malformed_expression.
    const Case kCases[] = {
        {vorn_array_c, malformed_expression,
         "The constraint expression evaluator expected an array; liar is not an array."},
        {vorn_grid_c, unknown_error, "Expected a Grid variable"},
        {vorn_sequence_c, malformed_expression, "Expected a Sequence variable"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(type_name(c.type));
        DDS fresh(dds);
        Str liar("liar");
        // A string variable whose type code is changed to an indexable kind. Indexing it must
        // raise an error rather than treat the string as an array, grid or sequence.
        liar.set_type(c.type);
        fresh.add_var(&liar);
        ConstraintEvaluator eval;
        EXPECT_ERROR(eval.parse_constraint("liar[1]", fresh), c.code, c.message);
    }
}

TEST_F(CeParse, EffectsBeforeAnErrorStay) {
    // Projection items apply left to right: i and a1[2] take effect before nosuch throws, and f
    // after it is never reached, so a failed parse can leave the dataset partly marked.
    EXPECT_ERROR(Parse("i,a1[2],nosuch,f"), malformed_expression, "nosuch");
    EXPECT_TRUE(Var("i")->send_p());
    ExpectRanges(Arr("a1"), {{2, 1, 2}});
    EXPECT_FALSE(Var("f")->send_p());
}

TEST_F(CeParse, ConstantsTakeTheirTypeFromTheWord) {
    struct Case {
        const char* expr;
        int i;  // the value of i
        bool selected;
    };
    // In the fixture f is 3.5 and s is "abc"; i is set per case. &i<3.5 with i at 3 holds because
    // the constant stays fractional, and &i=1.5e+3 matches 1500. 4294967299 is 2^32 + 3, so it
    // would equal 3 if wrapped to 32 bits; the case expects false.
    const Case kCases[] = {
        {"&i=3", 3, true},
        {"&i=-3", -3, true},
        {"&i<3.5", 3, true},
        {"&f=3.5", 0, true},
        {"&f>3.4&f<3.6", 0, true},
        {"&i=1.5e+3", 1500, true},
        {"&i=0x10", 16, true},
        // Beyond 32 bits the constant keeps its value instead of wrapping.
        {"&i<99999999999", 2000000000, true},
        {"&i>-99999999999", -2000000000, true},
        {"&i=4294967299", 3, false},
        // A word that names a variable is that variable.
        {"&i<f", 3, true},
        {"&f>i", 3, true},
        // A word that is not a number or a name is a string constant.
        {"&s=abc", 0, true},
        {"&s=abd", 0, false},
        {"&s<abd", 0, true},
        {"&s=\"abc\"", 0, true},
        {"&s=%61bc", 0, true},
        {"&i=3&s=abc", 3, true},
        // A number is not a string, whatever its digits.
        {"&s!=3", 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.expr);
        DDS fresh(dds);
        // The value is set on the copy, so the fixture dataset is left unchanged.
        dynamic_cast<Int32*>(fresh.var("i"))->set_value(c.i);
        ConstraintEvaluator eval;
        eval.parse_constraint(c.expr, fresh);
        EXPECT_EQ(c.selected, eval.eval_selection(fresh, "test"));
    }
}

TEST_F(CeParse, StringConstants) {
    Str* s = dynamic_cast<Str*>(Var("s"));
    // The value is set after the parse and still decides the result, because the comparison reads
    // the variable when the selection is evaluated. The escape in the word is decoded before
    // comparing.
    Parse("&s=%2Dabc");
    s->set_value("-abc");
    EXPECT_TRUE(Selected());

    ConstraintEvaluator spaced;
    spaced.parse_constraint("&s=\"a b\"", dds);
    s->set_value("a b");
    EXPECT_TRUE(spaced.eval_selection(dds, "test"));

    // Backslashes stay; an escaped quote does not end the string.
    ConstraintEvaluator escaped;
    // In the expression the quotes around hi are backslash-escaped. The value that matches keeps
    // the backslashes, showing they are not removed.
    escaped.parse_constraint("&s=\"say \\\"hi\\\"\"", dds);
    s->set_value("say \\\"hi\\\"");
    EXPECT_TRUE(escaped.eval_selection(dds, "test"));

    // The pattern is the right operand.
    ConstraintEvaluator pattern;
    // =~ takes the right operand as a regular expression. The pattern is anchored at both ends, so
    // abbbd fails on its last character.
    pattern.parse_constraint("&s=~\"^a.*c$\"", dds);
    s->set_value("abbbc");
    EXPECT_TRUE(pattern.eval_selection(dds, "test"));
    s->set_value("abbbd");
    EXPECT_FALSE(pattern.eval_selection(dds, "test"));
}

// A pattern from a request costs bounded time and memory: stacked
// repetitions that make a backtracking compiler's memory double with each
// "+" are compiled once, and a pattern whose program would be too big is an
// Error.
TEST_F(CeParse, HostilePatternsAreBounded) {
    Str* s = dynamic_cast<Str*>(Var("s"));
    const auto selects = [&](const std::string& value, const std::string& pattern) {
        s->set_value(value);
        ConstraintEvaluator eval;
        eval.parse_constraint("&s=~\"" + pattern + "\"", dds);
        return eval.eval_selection(dds, "test");
    };
    // A Z followed by 30 plus signs. a contains no Z, so it does not match; adding |a gives an
    // alternative that does.
    const std::string stacked = "Z" + std::string(30, '+');
    EXPECT_FALSE(selects("a", stacked));
    EXPECT_TRUE(selects("a", stacked + "|a"));
    // The match is a search, not a whole-string test: the Z inside xZZZ is enough.
    EXPECT_TRUE(selects("xZZZ", stacked));
    // More than 100000 characters against nested alternations that could match many ways. The
    // result is false because no c is present, and the call must return in bounded time.
    EXPECT_FALSE(selects(std::string(100000, 'a') + "b", "(a|aa)*(a|aa)*(a|aa)*c"));
    // Nested counts expand to 100^3 = 1,000,000 and 9^7 = 4,782,969 repetitions of the atom. Both
    // must be refused with a regex Error instead of being compiled.
    for (const char* pattern : {"((a{100}){100}){100}", "(((((((a{9}){9}){9}){9}){9}){9}){9})"})
        EXPECT_ERROR(selects("a", pattern), unknown_error, "Regex error: ");
}

TEST_F(CeParse, WordNamingAVariableIsTheVariable) {
    Str abc("abc");
    abc.set_value("xyz");
    // Adding a variable named abc turns the word abc from a string constant into that variable.
    // The clause then compares s with abc's value, and abc is marked as in the selection.
    dds.add_var(&abc);
    Parse("&s=abc");
    dynamic_cast<Str*>(Var("s"))->set_value("xyz");
    EXPECT_TRUE(Selected());
    EXPECT_TRUE(Var("abc")->is_in_selection());
}

TEST_F(CeParse, BracedListIsOneClause) {
    // One clause that holds when i equals any listed value: 2 is in the list, 4 is not.
    Parse("&i={1,2,3}");
    EXPECT_EQ(1, Clauses());
    SetI(2);
    EXPECT_TRUE(Selected());
    SetI(4);
    EXPECT_FALSE(Selected());
}

TEST_F(CeParse, FunctionCalls) {
    // Each function is registered under the name the expression uses; registration is per
    // evaluator, which is why the later evaluators register again.
    ce.add_function("seven", make_seven);
    ce.add_function("record", record_projection);
    ce.add_function("always", always);

    // A variable-returning function in the projection becomes a clause.
    Parse("seven()");
    EXPECT_EQ(1, Clauses());
    EXPECT_TRUE(ce.functional_expression());
    // eval_function returns a new variable owned by the caller.
    std::unique_ptr<BaseType> v(ce.eval_function(dds, "test"));
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(7, dynamic_cast<Int32*>(v.get())->value());

    // A projection function runs at once.
    proj_calls = 0;
    // A separate evaluator: a projection function runs during the parse itself and stores no
    // clause.
    ConstraintEvaluator p;
    p.add_function("record", record_projection);
    p.add_function("seven", make_seven);
    // Four arguments: a variable, two constants and a nested call, recorded as in
    // record_projection. f after the call is still projected.
    p.parse_constraint("record(i,3,\"x\",seven()),f", dds);
    EXPECT_EQ(1, proj_calls);
    EXPECT_EQ(4, proj_argc);
    EXPECT_EQ("i;dummy;dummy;seven;", proj_args);
    EXPECT_EQ(0, static_cast<int>(p.clause_end() - p.clause_begin()));
    EXPECT_TRUE(Var("f")->send_p());

    // With no arguments argc is 0, and argv[0] must be null or proj_args would not stay empty.
    p.parse_constraint("record()", dds);
    EXPECT_EQ(2, proj_calls);
    EXPECT_EQ(0, proj_argc);
    EXPECT_EQ("", proj_args);

    // Boolean functions and function values in selections.
    ConstraintEvaluator b;
    b.add_function("always", always);
    b.add_function("seven", make_seven);
    // i is projected; always(i,f) and seven()>i become two clauses. 7 > 3 holds, and always
    // returns true.
    b.parse_constraint("i&always(i,f)&seven()>i", dds);
    EXPECT_EQ(2, static_cast<int>(b.clause_end() - b.clause_begin()));
    EXPECT_TRUE(b.boolean_expression());
    EXPECT_TRUE(b.eval_selection(dds, "test"));
}

TEST(CeScan, IllegalCharactersAreReportedAndIgnored) {
    BaseTypeFactory factory;
    DDS dds(&factory, "t");
    Int32 i("i"), j("j");
    dds.add_var(&i);
    dds.add_var(&j);

    ConstraintEvaluator ce;
    // Disallowed characters are reported on stderr and dropped, so i,;$j scans as i,j and both
    // variables are projected.
    std::string err = CaptureStderr([&] { ce.parse_constraint("i,;$j", dds); });
    EXPECT_EQ("Character `;' is not allowed and has been ignored\n"
              "Character `$' is not allowed and has been ignored\n",
              err);
    EXPECT_TRUE(dds.var("i")->send_p());
    EXPECT_TRUE(dds.var("j")->send_p());

    // i!3 is i 3 once the mark is dropped: a syntax error.
    ConstraintEvaluator bang;
    err = CaptureStderr([&] {
        EXPECT_ERROR(bang.parse_constraint("&i!3", dds), malformed_expression, "parse error");
    });
    EXPECT_EQ("Character `!' is not allowed and has been ignored\n", err);

    // A byte that does not print is shown by its code: no NUL, control
    // byte or stray byte of the client's goes into the server's log.
    ConstraintEvaluator odd;
    // The length 7 is given so the embedded NUL does not end the string. Each unprintable byte is
    // reported as \x followed by two uppercase hex digits.
    err = CaptureStderr([&] { odd.parse_constraint(std::string("i\0,\x1b\x7f\xffj", 7), dds); });
    EXPECT_EQ("Character `\\x00' is not allowed and has been ignored\n"
              "Character `\\x1B' is not allowed and has been ignored\n"
              "Character `\\x7F' is not allowed and has been ignored\n"
              "Character `\\xFF' is not allowed and has been ignored\n",
              err);

    // # and ~ outside words are dropped silently; inside a word # is kept.
    ConstraintEvaluator quiet;
    // stdout is captured too, to show the silent drops print nothing anywhere.
    testing::internal::CaptureStdout();
    err = CaptureStderr([&] {
        quiet.parse_constraint("#~i", dds);
        // Inside a word # is kept, so the name looked up is i#x, which does not exist.
        EXPECT_ERROR(quiet.parse_constraint("i#x", dds), malformed_expression, "No such identifier in dataset: i#x");
    });
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", err);
}

TEST(CeScan, LongWordsAreCut) {
    BaseTypeFactory factory;
    DDS dds(&factory, "t");
    const std::string name(255, 'n');
    Int32 v(name);
    dds.add_var(&v);
    ConstraintEvaluator ce;
    // A 300-character word names a 255-character variable. The test passes only if the scanner
    // cuts the word to its first 255 characters.
    ce.parse_constraint(name + std::string(45, 'x'), dds);
    EXPECT_TRUE(dds.var(name)->send_p());
}

TEST(CeScan, UnterminatedStringThenAGoodExpression) {
    BaseTypeFactory factory;
    DDS dds(&factory, "t");
    Str s("s");
    s.set_value("a");
    dds.add_var(&s);
    ConstraintEvaluator ce;
    // The second expression ends in a backslash inside the quote, which must still be reported as
    // unterminated rather than read past the end.
    EXPECT_ERROR(ce.parse_constraint("&s=\"abc", dds), unknown_error,
                 "Error scanning constraint expression text: Unterminated quote\n");
    EXPECT_ERROR(ce.parse_constraint("&s=\"abc\\", dds), unknown_error, "Unterminated quote");
    // A new evaluator parses a well-formed string after the failures, and its selection holds
    // because s is "a".
    ConstraintEvaluator next;
    next.parse_constraint("&s=\"a\"", dds);
    EXPECT_TRUE(next.eval_selection(dds, "t"));
}

TEST(CeScan, HostileInputNeitherCrashesNorHangs) {
    BaseTypeFactory factory;
    DDS dds(&factory, "t");
    Int32 i("i");
    i.set_value(1);
    dds.add_var(&i);

    std::string binary;
    for (int c = 0; c < 256; ++c) binary += static_cast<char>(c);
    std::string nested;
    for (int k = 0; k < 20000; ++k) nested += "f(";
    std::string brackets = "i";
    for (int k = 0; k < 20000; ++k) brackets += "[1]";
    std::string longlist = "&i={";
    for (int k = 0; k < 20000; ++k) longlist += "1,";
    longlist += "1}";

    // Cases include megabyte words and numbers, 20000 unclosed nested calls, 20000 bracket pairs,
    // every byte value, an embedded NUL, unterminated and backslash-ended strings, runs of quotes
    // and braces, and a list of 20001 values.
    const std::string kInputs[] = {
        std::string(1 << 20, 'w'),
        "&i=" + std::string(1 << 20, '7'),
        nested,
        "&i=" + nested,
        brackets,
        binary,
        std::string("i\0,j", 4),
        "&i=\"" + std::string(100000, 'q'),
        "&i=\"\\",
        std::string(50000, '"'),
        std::string(100000, '{'),
        longlist,
    };
    // Each input gets a new evaluator, and Errors are swallowed, so the test fails only on a
    // crash, a hang or another exception type.
    std::string err = CaptureStderr([&] {
        for (const std::string& expr : kInputs) {
            ConstraintEvaluator ce;
            try {
                ce.parse_constraint(expr, dds);
            }
            catch (const Error&) {
            }
        }
    });
    // The first ignored characters of a parse are reported one by one, the
    // rest counted.
    EXPECT_NE(std::string::npos, err.find("Character `\\x01' is not allowed"));
    EXPECT_NE(std::string::npos, err.find("more characters that are not allowed have been ignored.\n"));

    ConstraintEvaluator deep;
    // Unclosed nesting 20000 deep exceeds the parser stack. The parse must report this as a
    // malformed expression instead of failing some other way.
    EXPECT_ERROR(deep.parse_constraint(nested, dds), malformed_expression,
                 "Constraint expression parse error: parser stack overflow");
}

TEST(CeScan, DeepRegisteredCallsParseAndEvaluate) {
    BaseTypeFactory factory;
    DDS dds(&factory, "t");
    Int32 i("i");
    i.set_value(7);
    dds.add_var(&i);

    // 3000 properly closed nested calls of a registered function: each call returns 7, so the
    // clause i=7 holds when evaluated.
    std::string expr = "&i=";
    const int depth = 3000;
    for (int k = 0; k < depth; ++k) expr += "seven(";
    expr += std::string(depth, ')');
    ConstraintEvaluator ce;
    ce.add_function("seven", make_seven);
    ce.parse_constraint(expr, dds);
    EXPECT_TRUE(ce.eval_selection(dds, "t"));
}

// Lists as long as a URL can carry parse without running out of parser
// stack, and every name is still marked.
TEST(CeParseLongLists, ManyNamesAndClausesParse) {
    BaseTypeFactory factory;
    DDS dds(&factory, "many");
    // Beyond the 5,000 names that used to overflow the parser stack.
    const int n = 6000;
    std::string projection, selection;
    for (int i = 0; i < n; ++i) {
        const std::string name = "v" + std::to_string(i);
        Int32 v(name);
        dds.add_var(&v);
        projection += (i ? "," : "") + name;
        selection += "&" + name + ">=" + std::to_string(i);
    }
    ConstraintEvaluator ce;
    ce.parse_constraint(projection + selection, dds);
    int sent = 0;
    // send_p is a bool, so adding it counts the sent top-level variables.
    for (auto i = dds.var_begin(); i != dds.var_end(); ++i) sent += (*i)->send_p();
    EXPECT_EQ(n, sent);
    EXPECT_EQ(n, static_cast<int>(ce.clause_end() - ce.clause_begin()));
}

TEST(CeParseThreads, ParsesRunInParallel) {
    const int kThreads = 4;
    const int kRounds = 200;
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread builds its own factory, dataset and evaluators and writes only good[t], so
        // threads share no objects.
        threads.emplace_back([t, &good] {
            BaseTypeFactory factory;
            DDS dds(&factory, "t" + std::to_string(t));
            Int32 proto("a");
            std::unique_ptr<Array> a(new Array("a", &proto));
            a->append_dim(1000);
            dds.add_var(a.get());
            Int32 v("v");
            v.set_value(t);
            dds.add_var(&v);
            for (int r = 0; r < kRounds; ++r) {
                ConstraintEvaluator ce;
                // start = (t*7 + r) % 500 and stop = start + t, e.g. t=3, r=10 gives 31:34. stop
                // stays below 503, inside the 1000 elements, and for t=0 the range is one element.
                const int start = (t * 7 + r) % 500;
                ce.parse_constraint("a[" + std::to_string(start) + ":" + std::to_string(start + t) + "]&v=" +
                                        std::to_string(t) + "&v=\"" + std::string(t * 50, 'q') + "\"",
                                    dds);
                Array* arr = dynamic_cast<Array*>(dds.var("a"));
                // A round counts as good only if both ends of the range read back and exactly two
                // clauses, the numeric and the string comparison, were stored.
                const bool ok = arr->dimension_start(arr->dim_begin()) == start &&
                                arr->dimension_stop(arr->dim_begin()) == start + t &&
                                ce.clause_end() - ce.clause_begin() == 2;
                if (ok) ++good[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kRounds, good[t]) << "thread " << t;
}

// One constraint touching every kind of variable of a dataset read from its
// DDS text.
TEST(CeParseDdsText, SelectsPartsOfEveryKind) {
    const char* const kText =
        "Dataset {\n"
        "    Int32 i;\n"
        "    Structure {\n"
        "        Int32 x;\n"
        "        Float64 y;\n"
        "    } st;\n"
        "    Float32 cube[t = 3][lat = 4][lon = 5];\n"
        "    Grid {\n"
        "      Array:\n"
        "        Float32 sst[lat = 5][lon = 6];\n"
        "      Maps:\n"
        "        Float64 lat[lat = 5];\n"
        "        Float64 lon[lon = 6];\n"
        "    } sst;\n"
        "    Sequence {\n"
        "        Int32 depth;\n"
        "        String name;\n"
        "    } casts;\n"
        "} test;\n";
    BaseTypeFactory factory;
    DDS dds(&factory, "");
    // The DDS text is handed to dds.parse through a TextFile holding it.
    zezavu_test::TextFile text(kText);
    dds.parse(text.get());

    ConstraintEvaluator ce;
    // cube's second dimension [1:2:3] keeps indices 1 and 3, so its length is 2 * 2 * 1 = 4. The
    // sequence's row range and its selection clause are set by the same expression.
    ce.parse_constraint("st.x,cube[0:1][1:2:3][4],sst[1:3][2:2:4],casts[2:5]&casts.depth>100", dds);

    EXPECT_FALSE(dds.var("i")->send_p());
    EXPECT_TRUE(dds.var("st")->send_p());
    EXPECT_TRUE(dds.var("st.x")->send_p());
    EXPECT_FALSE(dds.var("st.y")->send_p());

    Array* cube = dynamic_cast<Array*>(dds.var("cube"));
    EXPECT_TRUE(cube->send_p());
    ExpectRanges(cube, {{0, 1, 1}, {1, 2, 3}, {4, 1, 4}});
    EXPECT_EQ(4, cube->length());

    Grid* sst = dynamic_cast<Grid*>(dds.var("sst"));
    EXPECT_TRUE(sst->send_p());
    ExpectRanges(sst->get_array(), {{1, 1, 3}, {2, 2, 4}});
    Array* lat = dynamic_cast<Array*>(*sst->get_map_iter(0));
    Array* lon = dynamic_cast<Array*>(*sst->get_map_iter(1));
    ExpectRanges(lat, {{1, 1, 3}});
    ExpectRanges(lon, {{2, 2, 4}});
    EXPECT_TRUE(lat->send_p());
    EXPECT_TRUE(lon->send_p());
    EXPECT_TRUE(sst->projection_yields_grid());

    Sequence* casts = dynamic_cast<Sequence*>(dds.var("casts"));
    EXPECT_TRUE(casts->send_p());
    // casts.name is sent because projecting casts marks all its fields, but only casts.depth is
    // marked as in the selection.
    EXPECT_TRUE(dds.var("casts.name")->send_p());
    EXPECT_EQ(2, casts->get_starting_row_number());
    EXPECT_EQ(1, casts->get_row_stride());
    EXPECT_EQ(5, casts->get_ending_row_number());
    EXPECT_TRUE(dds.var("casts.depth")->is_in_selection());
    EXPECT_FALSE(dds.var("casts.name")->is_in_selection());
    EXPECT_EQ(1, static_cast<int>(ce.clause_end() - ce.clause_begin()));
    EXPECT_TRUE(ce.boolean_expression());

    // The depth is set after parsing: 150 passes depth>100 and 50 fails, so evaluation reads the
    // current field value.
    dynamic_cast<Int32*>(dds.var("casts.depth"))->set_value(150);
    EXPECT_TRUE(ce.eval_selection(dds, "test"));
    dynamic_cast<Int32*>(dds.var("casts.depth"))->set_value(50);
    EXPECT_FALSE(ce.eval_selection(dds, "test"));
}
