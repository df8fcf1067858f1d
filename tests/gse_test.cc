// Grid selection expressions: the scanner and grammar, and GSEClause's index
// ranges on maps of every numeric type.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

using namespace zezavu;

namespace {

// A grid g with an Int32 array over one map `name` of element type T
// holding values.
template <class T, class V>
std::unique_ptr<Grid> MapGrid(const std::string& name, const std::vector<V>& values) {
    // The array's one dimension takes the map's name and length and holds only zeros. The map gets
    // its values through val2buf from the vector's storage, and each call picks V to match T's
    // values.
    const int n = static_cast<int>(values.size());
    Int32 cell("g");
    Array a("g", &cell);
    a.append_dim(n, name);
    std::vector<vorn_int32> zeros(values.size(), 0);
    a.set_value(zeros, n);
    T elem(name);
    Array map(name, &elem);
    map.append_dim(n, name);
    map.val2buf(const_cast<V*>(values.data()));
    map.set_read_p(true);
    // The grid is on the heap and returned as a unique_ptr. Clauses keep a pointer to its map, as
    // get_map shows, so each test keeps the grid alive longer than its clauses.
    std::unique_ptr<Grid> g(new Grid("g"));
    g->add_var(&a, array);
    g->add_var(&map, maps);
    return g;
}

std::unique_ptr<Grid> Lat(const std::vector<vorn_float64>& values) {
    return MapGrid<Float64>("lat", values);
}

// The text is wrapped in a Str because parse_gse_expression takes a variable. The clause built on
// arg is handed to a unique_ptr that the caller owns. Parse errors come out as exceptions, which
// is why EXPECT_ERROR wraps this call.
std::unique_ptr<GSEClause> Parse(Grid* g, const std::string& text) {
    Str s("expr");
    s.set_value(text);
    gse_arg arg(g);
    parse_gse_expression(&arg, &s);
    return std::unique_ptr<GSEClause>(arg.get_gsec());
}

// map_begin gives the map Array, and var("") gives its element, whose type name labels the trace.
std::string MapType(Grid& g) { return (*g.map_begin())->var("")->type_name(); }

struct Range {
    const char* expr;
    int start;
    int stop;
};

// start and stop are inclusive indices into the map. When nothing matches, start is the map's
// length and stop is -1: for example "lat<5" on five values gives 5 and -1.
void ExpectRanges(Grid* g, const std::vector<Range>& cases) {
    for (const Range& c : cases) {
        SCOPED_TRACE(c.expr);
        std::unique_ptr<GSEClause> clause = Parse(g, c.expr);
        ASSERT_TRUE(clause && clause->OK());
        EXPECT_EQ(c.start, clause->get_start());
        EXPECT_EQ(c.stop, clause->get_stop());
    }
}

TEST(GSEClauseIndices, IncreasingMap) {
    std::unique_ptr<Grid> g = Lat({10, 20, 30, 40, 50});
    // Worked example: on {10, 20, 30, 40, 50}, "lat>=20" first holds at index 1 and last at index
    // 4. NaN compares false everywhere, so "lat>=nan" matches nothing.
    ExpectRanges(g.get(), {{"lat>=20", 1, 4},
                           {"lat>20", 2, 4},
                           {"25<lat<45", 2, 3},
                           {"lat=30", 2, 2},
                           {"30=lat", 2, 2},
                           {"30<=lat", 2, 4},
                           {"10<=lat<=50", 0, 4},
                           {"lat<=10", 0, 0},
                           {"lat<5", 5, -1},
                           {"lat>50", 5, -1},
                           {"30<lat<30", 5, 1},
                           {"lat>=nan", 5, -1}});
}

TEST(GSEClauseIndices, DecreasingMap) {
    std::unique_ptr<Grid> g = Lat({50, 40, 30, 20, 10});
    // The values fall, so "lat>=20" covers indices 0 to 3, and "lat<15" only the last one, 4.
    ExpectRanges(g.get(), {{"lat>=20", 0, 3}, {"15<lat<35", 2, 3}, {"lat<15", 4, 4}, {"lat=50", 0, 0}});
}

// The span from the first to the last value that meets the condition.
TEST(GSEClauseIndices, NonMonotonicMapGivesOuterSpan) {
    // "lat>20" holds at 30 (1), 40 (3) and 35 (5). The range 1 to 5 also takes in 10 and 0 between
    // them.
    std::unique_ptr<Grid> g = Lat({5, 30, 10, 40, 0, 35, 1});
    ExpectRanges(g.get(), {{"lat>20", 1, 5}, {"lat<3", 4, 6}, {"20<lat<38", 1, 5}, {"lat=10", 2, 2}});
}

TEST(GSEClauseIndices, EveryNumericMapType) {
    std::vector<std::unique_ptr<Grid>> grids;
    // Each list fits its type, such as 250 in a Byte and 60000 in a UInt16. All seven maps must
    // give the same indices, and -1e301 lies below every value.
    grids.push_back(MapGrid<Byte>("m", std::vector<vorn_byte>{1, 2, 200, 250}));
    grids.push_back(MapGrid<Int16>("m", std::vector<vorn_int16>{-300, 2, 200, 250}));
    grids.push_back(MapGrid<UInt16>("m", std::vector<vorn_uint16>{1, 2, 200, 60000}));
    grids.push_back(MapGrid<Int32>("m", std::vector<vorn_int32>{-100000, 2, 200, 250}));
    grids.push_back(MapGrid<UInt32>("m", std::vector<vorn_uint32>{1, 2, 200, 4000000000u}));
    grids.push_back(MapGrid<Float32>("m", std::vector<vorn_float32>{0.5f, 2, 200, 250.25f}));
    grids.push_back(MapGrid<Float64>("m", std::vector<vorn_float64>{-1e300, 2, 200, 1e300}));
    for (auto& g : grids) {
        SCOPED_TRACE(MapType(*g));
        ExpectRanges(g.get(), {{"m>=2", 1, 3}, {"2<=m<=200", 1, 2}, {"m<-1e301", 4, -1}, {"m=200", 2, 2}});
    }
}

// The texts of the values at the range the clause started from, each in
// its type's default form; a Byte as its number.
TEST(GSEClauseIndices, MinAndMaxTexts) {
    struct Case {
        std::unique_ptr<Grid> g;
        const char* min;
        const char* max;
    };
    // The texts come from the first and last map values, so a falling map gives "50" and "10".
    // 1.23456789 shows as "1.23457", six significant digits, and a Byte 65 shows as "65".
    Case cases[] = {
        {Lat({50, 40, 30, 20, 10}), "50", "10"},
        {Lat({1.23456789, 1e300}), "1.23457", "1e+300"},
        {MapGrid<Float32>("lat", std::vector<vorn_float32>{0.5f, 250.25f}), "0.5", "250.25"},
        {MapGrid<Byte>("lat", std::vector<vorn_byte>{65, 250}), "65", "250"},
        {MapGrid<Int16>("lat", std::vector<vorn_int16>{-7, 3}), "-7", "3"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.min);
        std::unique_ptr<GSEClause> clause = Parse(c.g.get(), "lat>0");
        EXPECT_EQ(c.min, clause->get_map_min_value());
        EXPECT_EQ(c.max, clause->get_map_max_value());
        EXPECT_EQ("lat", clause->get_map_name());
        EXPECT_EQ(c.g->var("lat"), clause->get_map());
    }
}

TEST(GSEParse, LexicalForms) {
    std::unique_ptr<Grid> g = Lat({10, 20, 30, 40, 50});
    // "+2e1" is 20, so the start is index 1. ".25e2" is 25, so the start is index 2. "30." ends at
    // index 2. A quoted name, a trailing '&', tabs and newlines are accepted, and NaN and INF are
    // read in any case.
    ExpectRanges(g.get(), {{"lat>=-20.5", 0, 4},
                           {"lat>=-2.05e1", 0, 4},
                           {"lat>=+2e1", 1, 4},
                           {"lat > 2E+1", 2, 4},
                           {"\"lat\" >= 20 &", 1, 4},
                           {"lat>=.25e2", 2, 4},
                           {"lat<=30.", 0, 2},
                           {"lat\t<\n+30", 0, 1},
                           {"lat>=NaN", 5, -1},
                           {"lat<INF", 0, 4},
                           {"lat<iNf", 0, 4}});
    // A name that starts with a digit is still read as the map name.
    std::unique_ptr<Grid> odd = MapGrid<Float64>("3x", std::vector<vorn_float64>{1, 2, 3});
    ExpectRanges(odd.get(), {{"3x>=2", 1, 2}, {"1<3x<3", 1, 1}});
}

TEST(GSEParse, WordsAreNotNumbers) {
    std::unique_ptr<Grid> g = Lat({10, 20, 30});
    // Each of these, whether a bad number, a missing operand or one clause too many, gives the
    // same general message.
    for (const char* text : {"lat>=3x", "lat>=-Inf", "lat>=1e", "lat>=1.2.3", "lat>=nanx", "lat", "", "20",
                             "lat>=20 lat<30", "lat>=", ">=20", "lat>=20<30", "10<lat<20<30"}) {
        SCOPED_TRACE(text);
        EXPECT_ERROR(Parse(g.get(), text), unknown_error,
                     "An expression passed to the grid() function could not be parsed.\n"
                     "Examples of expressions that will work are: \"i>=10.0\" or \"23.6<i<56.0\"\n"
                     "where \"i\" is the name of one of the Grid's map vectors.");
    }
}

TEST(GSEParse, Errors) {
    std::unique_ptr<Grid> g = Lat({10, 20, 30});
    struct Case {
        const char* text;
        ErrorCode code;
        const char* message;
    };
    const Case cases[] = {
        {"10<lat>20", malformed_expression, "GSE Clause operands must define a monotonic interval."},
        {"10>lat<20", malformed_expression, "GSE Clause operands must define a monotonic interval."},
        {"10<=lat>=20", malformed_expression, "GSE Clause operands must define a monotonic interval."},
        {"lat!=3", malformed_expression, "Unrecognized relational operator"},
        {"3!=lat", malformed_expression, "Unrecognized relational operator"},
        {"1<lat!=3", malformed_expression, "Unrecognized relational operator"},
        {"depth>3", unknown_error, "The map variable 'depth' does not exist in the grid 'g'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_ERROR(Parse(g.get(), c.text), c.code, c.message);
    }
    // Equality goes with anything.
    ExpectRanges(g.get(), {{"20=lat<30", 1, 1}, {"20<lat=30", 2, 2}});

    std::unique_ptr<Grid> hash = MapGrid<Float64>("#m", std::vector<vorn_float64>{1, 2});
    // The error names 'm', so the '#' is not part of the word the scanner reads.
    EXPECT_ERROR(Parse(hash.get(), "#m>1"), unknown_error, "The map variable 'm' does not exist");

    // A word is cut to 255 characters.
    EXPECT_ERROR(Parse(g.get(), std::string(300, 'a') + ">1"), unknown_error,
                 "The map variable '" + std::string(255, 'a') + "' does not");

    std::unique_ptr<Grid> names = MapGrid<Str>("s", std::vector<std::string>{"a", "b"});
    // A Str map passes the name lookup but is refused as non-numeric.
    EXPECT_ERROR(Parse(names.get(), "s>1"), malformed_expression,
                 "Grid selection using non-numeric map vectors is not supported");

    // A clause built before the parse fails goes with the failure.
    {
        Str text("expr");
        text.set_value("lat>=20 lat<30");
        gse_arg arg(g.get());
        EXPECT_ERROR(parse_gse_expression(&arg, &text), unknown_error, "could not be parsed");
        // After the failed parse, arg holds no clause.
        EXPECT_EQ(nullptr, arg.get_gsec());
    }

    Int32 number("n");
    number.set_value(3);
    gse_arg arg(g.get());
    // The argument must be a string variable; an Int32 is refused.
    EXPECT_ERROR(parse_gse_expression(&arg, &number), malformed_expression,
                 "The function requires a NEV string argument.");
}

TEST(GSEClause, DirectConstructionAndMisuse) {
    std::unique_ptr<Grid> g = Lat({10, 20, 30, 40});
    // On {10, 20, 30, 40}, "lat>20" gives indices 2 to 3, and 15<lat<35 below gives 1 to 2.
    GSEClause one(g.get(), "lat", 20, vorn_greater_op);
    EXPECT_EQ(2, one.get_start());
    EXPECT_EQ(3, one.get_stop());
    GSEClause two(g.get(), "lat", 15, vorn_greater_op, 35, vorn_less_op);
    EXPECT_EQ(1, two.get_start());
    EXPECT_EQ(2, two.get_stop());
    EXPECT_ERROR(GSEClause(g.get(), "lat", 1, vorn_nop_op), malformed_expression, "NOP");

    // Construction with no grid, copying and assignment all throw internal_error.
    EXPECT_ERROR(GSEClause(), internal_error, "default ctor called for GSEClause");
    EXPECT_ERROR(GSEClause copy(one), internal_error, "copy ctor called for GSEClause");
    EXPECT_ERROR(two = one, internal_error, "assigment called for GSEClause");

    // A map already narrowed starts from its own range.
    Array* lat = dynamic_cast<Array*>(g->var("lat"));
    // The map is narrowed to indices 0 to 2 with stride 1. "lat>=0" matches every value, yet the
    // range stays 0 to 2.
    lat->add_constraint(lat->dim_begin(), 0, 1, 2);
    std::unique_ptr<GSEClause> narrowed = Parse(g.get(), "lat>=0");
    EXPECT_EQ(0, narrowed->get_start());
    EXPECT_EQ(2, narrowed->get_stop());
}

// Each parse has its own scanner state.
TEST(GSEParse, TwoThreadsAtOnce) {
    // Each thread parses 300 times against its own grid and stops at the first wrong range. "5 <
    // lat <= 20" on {0, 10, 20, 30} gives 1 to 2, and "lat>=130" on {100, 110, 120, 130} gives 3
    // to 3.
    auto work = [](double first, const char* text, int start, int stop, bool* ok) {
        std::unique_ptr<Grid> g = Lat({first, first + 10, first + 20, first + 30});
        *ok = true;
        for (int i = 0; i < 300 && *ok; ++i) {
            std::unique_ptr<GSEClause> c = Parse(g.get(), text);
            *ok = c && c->get_start() == start && c->get_stop() == stop;
        }
    };
    bool ok1 = false;
    bool ok2 = false;
    std::thread t1(work, 0.0, "5 < lat <= 20", 1, 2, &ok1);
    std::thread t2(work, 100.0, "lat>=130", 3, 3, &ok2);
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

}  // namespace
