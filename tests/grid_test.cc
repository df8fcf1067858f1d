/*
 * Exercises Grid, which holds one array part and a list of map parts. add_var places a variable by
 * the part it is given, or by what the grid already has, and the grid keeps its own copy. The
 * helpers build the standard grid g: an Int32 array a[lat = 2][lon = 2] holding 1 to 4, with
 * Float64 maps lat {10, 20} and lon {5, 6}. Tests reach its parts through get_array, array_var and
 * MapAt, change send flags or constraints, then check semantics, lookup, counts, printing, copying
 * and dumping. Decl and Val compare the FILE* and ostream printers through PrintBoth.
 */
#include <functional>
#include <memory>
#include <stack>
#include <vector>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

// Passes both a FILE* printer and an ostream printer to PrintBoth and returns its string. The
// defaults are a four-space indent, a trailing semicolon, no send info and the unconstrained form,
// which matches the grid's plain declaration.
std::string Decl(BaseType& v, const std::string& space = "    ", bool semi = true, bool info = false,
                 bool constrained = false) {
    return PrintBoth([&](FILE* f) { v.print_decl(f, space, semi, info, constrained); },
                     [&](std::ostream& o) { v.print_decl(o, space, semi, info, constrained); });
}

// With decl false only the values print, such as {{1, 2},{3, 4}} for the standard array.
std::string Val(BaseType& v, bool decl = false, const std::string& space = "") {
    return PrintBoth([&](FILE* f) { v.print_val(f, space, decl); },
                     [&](std::ostream& o) { v.print_val(o, space, decl); });
}

// Float64 n[size] holding values (unnamed dimension).
Array MakeMap(const std::string& n, std::vector<vorn_float64> values) {
    Float64 t(n);
    Array m(n, &t);
    // A dimension added without a name prints as a bare size, as in "Float64 lon[2]".
    m.append_dim(static_cast<int>(values.size()));
    m.set_value(values, static_cast<int>(values.size()));
    return m;
}

// Int32 a[lat = 2][lon = 2] holding 1 to 4.
Array MakeArray(const std::string& n = "a") {
    Int32 t(n);
    Array a(n, &t);
    // Named dimensions print as [lat = 2][lon = 2]. The four values fill rows first, so the second
    // row is {3, 4}.
    a.append_dim(2, "lat");
    a.append_dim(2, "lon");
    std::vector<vorn_int32> v{1, 2, 3, 4};
    a.set_value(v, 4);
    return a;
}

// g with the array a and the maps lat {10, 20} and lon {5, 6}.
Grid MakeGrid() {
    Grid g("g");
    Array a = MakeArray();
    Array lat = MakeMap("lat", {10, 20});
    Array lon = MakeMap("lon", {5, 6});
    // The locals a, lat and lon die when this returns. The test at NilFillsTheArrayThenTheMaps
    // shows that add_var stores its own copy with g as the parent, so the returned grid does not
    // point at them.
    g.add_var(&a, array);
    g.add_var(&lat, maps);
    g.add_var(&lon, maps);
    return g;
}

// The cast gives null when the i-th map is not an Array, as with the Float64 f that some tests add
// as a map.
Array* MapAt(Grid& g, int i) { return dynamic_cast<Array*>(*g.get_map_iter(i)); }

// An Array that counts its living instances.
class TrackedArray : public Array {
public:
    // live rises with every construction, including copies, and falls with every destruction.
    // Because ptr_duplicate is overridden, any copy the grid makes through duplication is counted
    // as well.
    TrackedArray(const std::string& n, BaseType* v) : Array(n, v) { ++live; }
    TrackedArray(const TrackedArray& rhs) : Array(rhs) { ++live; }
    ~TrackedArray() override { --live; }
    BaseType* ptr_duplicate() override { return new TrackedArray(*this); }
    static int live;
};

int TrackedArray::live = 0;

}  // namespace

// The first variable added with no part, or with nil, becomes the array and later ones go to the
// maps. The grid holds a copy parented to g, while the local a stays unparented.
TEST(GridAddVar, NilFillsTheArrayThenTheMaps) {
    Grid g("g");
    Array a = MakeArray();
    Array m1 = MakeMap("lat", {10, 20});
    Array m2 = MakeMap("lon", {5, 6});
    g.add_var(&a);
    g.add_var(&m1);
    g.add_var(&m2, nil);

    ASSERT_NE(nullptr, g.get_array());
    EXPECT_NE(&a, g.array_var());
    EXPECT_EQ("a", g.array_var()->name());
    EXPECT_EQ(&g, g.array_var()->get_parent());
    ASSERT_EQ(2, g.map_end() - g.map_begin());
    EXPECT_EQ("lat", (*g.map_begin())->name());
    EXPECT_EQ("lon", (*g.map_rbegin())->name());
    EXPECT_EQ(&g, MapAt(g, 1)->get_parent());
    EXPECT_EQ(nullptr, a.get_parent());
}

// Adding a map first leaves the array empty; a later array part fills it without touching the one
// map.
TEST(GridAddVar, PartChoosesThePlace) {
    Grid g("g");
    Array m = MakeMap("lat", {10, 20});
    g.add_var(&m, maps);
    EXPECT_EQ(nullptr, g.array_var());
    EXPECT_EQ(1, g.map_end() - g.map_begin());

    Array a = MakeArray();
    g.add_var(&a, array);
    EXPECT_EQ("a", g.array_var()->name());
    EXPECT_EQ(1, g.map_end() - g.map_begin());

    // With nothing to say, an existing array sends the variable to the maps.
    Int32 i("i");
    // A scalar Int32 is accepted as a map here: add_var does not check that a map is an array.
    g.add_var(&i);
    EXPECT_EQ("a", g.array_var()->name());
    EXPECT_EQ("i", (*g.get_map_iter(1))->name());
}

TEST(GridAddVar, ReplacedArrayIsDestroyed) {
    Int32 t("");
    {
        TrackedArray first("first", &t), second("second", &t);
        Grid g("g");
        g.add_var(&first, array);
        // first and second, plus the grid's copy of first, make 3.
        EXPECT_EQ(3, TrackedArray::live);
        g.add_var(&second, array);
        // The copy of second is added and the copy of first is destroyed, so the count stays at 3.
        EXPECT_EQ(3, TrackedArray::live);
        EXPECT_EQ("second", g.array_var()->name());

        // Replacing the array with a copy of itself is safe.
        g.add_var(g.array_var(), array);
        // Still 3, so exactly one copy replaced the old array even though the argument was the
        // grid's own array.
        EXPECT_EQ(3, TrackedArray::live);
        EXPECT_EQ("second", g.array_var()->name());
    }
    // Leaving the scope destroys first, second and the grid, and the grid's array copy goes with
    // it.
    EXPECT_EQ(0, TrackedArray::live);
}

TEST(GridAddVar, NullIsRefused) {
    Grid g = MakeGrid();
    // The throw leaves the grid as it was: array a and both maps.
    EXPECT_ERROR(g.add_var(nullptr, maps), internal_error, "Passing NULL pointer as variable to be added.");
    EXPECT_EQ(2, g.map_end() - g.map_begin());
    EXPECT_EQ("a", g.array_var()->name());
}

// Each case builds a fresh grid. check_semantics must return false exactly when msg is non-null.
// msg starts as "stale", so every case also proves the text is replaced rather than appended to:
// it is empty for the sound grid and holds only the first fault otherwise. The expected strings
// must match byte for byte, spacing included.
TEST(GridCheckSemantics, ReportsFirstFault) {
    struct Case {
        const char* what;
        std::function<void(Grid&)> build;
        const char* msg;  // null: the grid is sound
    };
    // Two maps of size 2 each, matching a's two dimensions of size 2.
    auto standard_maps = [](Grid& g) {
        Array lat = MakeMap("lat", {10, 20}), lon = MakeMap("lon", {5, 6});
        g.add_var(&lat, maps);
        g.add_var(&lon, maps);
    };
    auto standard = [&](Grid& g) {
        Array a = MakeArray();
        g.add_var(&a, array);
        standard_maps(g);
    };
    const Case cases[] = {
        {"sound", standard, nullptr},
        {"no array",
         [&](Grid& g) {
             // A map but no array part, so the message names the grid.
             Array lat = MakeMap("lat", {10, 20});
             g.add_var(&lat, maps);
         },
         "Null grid base array in `g'\n"},
        {"scalar array",
         [&](Grid& g) {
             Int32 x("x");
             g.add_var(&x, array);
             standard_maps(g);
         },
         "Grid `g's' member `x' must be an array\n"},
        {"array of structures",
         [&](Grid& g) {
             Structure s("s");
             Array a("a", &s);
             // Two dimensions, so the element type is the only fault.
             a.append_dim(2);
             a.append_dim(2);
             g.add_var(&a, array);
             standard_maps(g);
         },
         "The field variable `g' must be an array of simple type elements (e.g., int32, String)\n"},
        {"missing map",
         [&](Grid& g) {
             Array a = MakeArray();
             // One map against a's two dimensions.
             Array lat = MakeMap("lat", {10, 20});
             g.add_var(&a, array);
             g.add_var(&lat, maps);
         },
         "The number of map variables for grid `g' does not match the number of dimensions of `a'\n"},
        {"map named as array",
         [&](Grid& g) {
             Array a = MakeArray();
             Array lat = MakeMap("a", {10, 20}), lon = MakeMap("lon", {5, 6});
             g.add_var(&a, array);
             g.add_var(&lat, maps);
             g.add_var(&lon, maps);
         },
         "Grid map variable `a' conflicts with the grid array name in grid `g'\n"},
        {"scalar map",
         [&](Grid& g) {
             Array a = MakeArray();
             // A scalar Float64 is added as the first map, before lon.
             Float64 lat("lat");
             Array lon = MakeMap("lon", {5, 6});
             g.add_var(&a, array);
             g.add_var(&lat, maps);
             g.add_var(&lon, maps);
         },
         "Grid map variable  `lat' is not an array\n"},
        {"map of structures",
         [&](Grid& g) {
             Array a = MakeArray();
             Structure s("s");
             Array lat("lat", &s);
             lat.append_dim(2);
             Array lon = MakeMap("lon", {5, 6});
             g.add_var(&a, array);
             g.add_var(&lat, maps);
             g.add_var(&lon, maps);
         },
         "The field variable `g' must be an array of simple type elements (e.g., int32, String)\n"},
        {"two-dimensional map",
         [&](Grid& g) {
             Array a = MakeArray();
             Array lat = MakeMap("lat", {10, 20});
             // The second dimension of size 1 keeps lat at two values but gives it two dimensions.
             lat.append_dim(1);
             Array lon = MakeMap("lon", {5, 6});
             g.add_var(&a, array);
             g.add_var(&lat, maps);
             g.add_var(&lon, maps);
         },
         "Grid map variable  `lat' must be only one dimension\n"},
        {"map size",
         [&](Grid& g) {
             Array a = MakeArray();
             // lon has 3 values while a's lon dimension has 2.
             Array lat = MakeMap("lat", {10, 20}), lon = MakeMap("lon", {5, 6, 7});
             g.add_var(&a, array);
             g.add_var(&lat, maps);
             g.add_var(&lon, maps);
         },
         "Grid map variable  `lon's' size does not match the size of array variable 'a's' cooresponding "
         "dimension\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Grid g("g");
        c.build(g);
        std::string msg = "stale";
        EXPECT_EQ(c.msg == nullptr, g.check_semantics(msg));
        EXPECT_EQ(c.msg ? c.msg : "", msg);
    }
}

TEST(GridCheckSemantics, NameAndMemberChecks) {
    // An empty name fails before anything else is looked at.
    Grid unnamed("");
    std::string msg;
    EXPECT_FALSE(unnamed.check_semantics(msg));
    EXPECT_EQ("Every variable must have both a name and a type\n", msg);

    // Sizes are compared unconstrained.
    Grid g = MakeGrid();
    // a's lat dimension is narrowed to index 0 only, one element, while the lat map still has 2.
    // The check passes anyway.
    g.get_array()->add_constraint(g.get_array()->dim_begin(), 0, 1, 0);
    EXPECT_TRUE(g.check_semantics(msg, true));

    // A map without a name passes the grid's own tests; only all finds it.
    Grid h("h");
    Array a = MakeArray();
    Array lat = MakeMap("lat", {10, 20}), lon = MakeMap("lon", {5, 6});
    // lon loses its name. Only the check that descends into members, all = true, reports it, and
    // that message has no trailing newline.
    lon.set_name("");
    h.add_var(&a, array);
    h.add_var(&lat, maps);
    h.add_var(&lon, maps);
    EXPECT_TRUE(h.check_semantics(msg, false));
    EXPECT_FALSE(h.check_semantics(msg, true));
    EXPECT_EQ("An array variable must have dimensions", msg);
}

TEST(GridVar, FindsArrayAndMapsByName) {
    Grid g = MakeGrid();
    std::stack<BaseType*> s;
    // The stack receives the path to the match: g is its only entry.
    EXPECT_EQ(*g.map_begin(), g.var("lat", s));
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(&g, s.top());
    EXPECT_EQ(g.array_var(), g.var("a"));
    // The percent-escaped name still resolves to the second map, lon.
    EXPECT_EQ(*g.get_map_iter(1), g.var("l%6Fn", false));
    EXPECT_EQ(nullptr, g.var("g.lat"));
    std::stack<BaseType*> none;
    // A failed lookup leaves the stack untouched.
    EXPECT_EQ(nullptr, g.var("nothing", none));
    EXPECT_TRUE(none.empty());
}

TEST(GridFlags, ApplyToEveryPart) {
    Grid g = MakeGrid();
    // Setting these flags on g sets them on the array and on each map.
    g.set_send_p(true);
    g.set_in_selection(true);
    EXPECT_TRUE(g.send_p());
    EXPECT_TRUE(g.array_var()->send_p());
    EXPECT_TRUE(MapAt(g, 1)->send_p());
    EXPECT_TRUE(MapAt(g, 0)->is_in_selection());
    g.set_read_p(false);
    EXPECT_FALSE(g.read_p());
    EXPECT_FALSE(g.array_var()->read_p());
    EXPECT_FALSE(MapAt(g, 1)->read_p());

    // Clearing one map's flag does not clear the grid's own.
    MapAt(g, 0)->set_send_p(false);
    EXPECT_TRUE(g.send_p());
}

TEST(GridCounts, ElementsWidthAndComponents) {
    Grid g = MakeGrid();
    // Three elements, the array and two maps, whether or not leaves are counted.
    EXPECT_EQ(3, g.element_count(false));
    EXPECT_EQ(3, g.element_count(true));
    // 4 Int32 of 4 bytes, plus 2 + 2 Float64 of 8 bytes, gives 48.
    EXPECT_EQ(4u * 4u + 2u * 8u + 2u * 8u, g.width());
    EXPECT_EQ(3, g.components(false));
    // With true only parts whose send_p is set are counted: none yet, then the array, then one map
    // as well.
    EXPECT_EQ(0, g.components(true));
    g.array_var()->set_send_p(true);
    EXPECT_EQ(1, g.components(true));
    MapAt(g, 1)->set_send_p(true);
    EXPECT_EQ(2, g.components(true));

    void* buf = nullptr;
    // Both calls report the size of a Grid and move no data: buf stays null.
    EXPECT_EQ(sizeof(Grid), g.buf2val(&buf));
    EXPECT_EQ(sizeof(Grid), g.val2buf(nullptr));
    EXPECT_EQ(nullptr, buf);
}

TEST(GridProjectionYieldsGrid, SelectionsMustAgree) {
    Grid g = MakeGrid();
    // With nothing marked to send, the projection is not a grid.
    EXPECT_FALSE(g.projection_yields_grid());

    g.set_send_p(true);
    EXPECT_TRUE(g.projection_yields_grid());
    // A map projected away does not break the grid by itself.
    MapAt(g, 1)->set_send_p(false);
    EXPECT_TRUE(g.projection_yields_grid());

    Array* a = g.get_array();
    // Narrowing a's lat dimension to index 1 without narrowing the lat map makes them disagree.
    a->add_constraint(a->dim_begin(), 1, 1, 1);
    EXPECT_FALSE(g.projection_yields_grid());
    // The same start 1, stride 1, stop 1 on the lat map makes them agree again.
    MapAt(g, 0)->add_constraint(MapAt(g, 0)->dim_begin(), 1, 1, 1);
    EXPECT_TRUE(g.projection_yields_grid());
    // Only start, stop and stride count, not whether the map is sent.
    a->add_constraint(a->dim_begin() + 1, 0, 1, 0);
    // a's lon dimension is narrowed to index 0 while the lon map keeps both values, and the lon
    // map's send flag is already off.
    EXPECT_FALSE(g.projection_yields_grid());

    g.array_var()->set_send_p(false);
    // Without the array there is no grid, whatever the maps hold.
    EXPECT_FALSE(g.projection_yields_grid());
}

TEST(GridClearConstraint, RestoresArrayAndMaps) {
    Grid g = MakeGrid();
    Array* a = g.get_array();
    a->add_constraint(a->dim_begin(), 1, 1, 1);
    MapAt(g, 0)->add_constraint(MapAt(g, 0)->dim_begin(), 1, 1, 1);
    // Each dimension goes back to its full size: a to 2 by 2, length 4, and the lat map to 2.
    g.clear_constraint();
    EXPECT_EQ(4, a->length());
    EXPECT_EQ(2, a->dimension_size(a->dim_begin(), true));
    EXPECT_EQ(2, MapAt(g, 0)->dimension_size(MapAt(g, 0)->dim_begin(), true));
    EXPECT_EQ(2, MapAt(g, 0)->length());

    // A part that is not an array is reported before anything changes.
    a->add_constraint(a->dim_begin(), 1, 1, 1);
    Float64 f("f");
    g.add_var(&f, maps);
    EXPECT_ERROR(g.clear_constraint(), internal_error, "Expected an Array.");
    // a's lat dimension still reports the 1 element it was narrowed to.
    EXPECT_EQ(1, a->dimension_size(a->dim_begin(), true));
}

TEST(GridPrintDecl, UnconstrainedGridForm) {
    Grid g = MakeGrid();
    ExpectPrintsGolden([&](FILE* f) { g.print_decl(f, "    ", true, false, false); },
                       [&](std::ostream& o) { g.print_decl(o, "    ", true, false, false); }, "grid/decl.txt");
    // Nothing is marked to send, so the constrained form prints nothing.
    EXPECT_EQ("", Decl(g, "    ", true, false, true));
}

TEST(GridPrintDecl, SinglePartIsAPlainArray) {
    Grid g = MakeGrid();
    g.set_send_p(true);
    MapAt(g, 0)->set_send_p(false);
    MapAt(g, 1)->set_send_p(false);
    // Only the array is sent, so it prints as a plain array. With send info on, ": Send True"
    // comes between the name and the dimensions, and semi false drops the ";\n".
    EXPECT_EQ("    Int32 a[lat = 2][lon = 2];\n", Decl(g, "    ", true, false, true));
    EXPECT_EQ("  Int32 a: Send True[lat = 2][lon = 2]", Decl(g, "  ", false, true, true));

    g.array_var()->set_send_p(false);
    MapAt(g, 1)->set_send_p(true);
    // Only the lon map is sent, so it prints as a plain Float64 array.
    EXPECT_EQ("    Float64 lon[2];\n", Decl(g, "    ", true, false, true));
}

TEST(GridPrintDecl, ConstrainedForms) {
    Grid g = MakeGrid();
    g.set_send_p(true);
    MapAt(g, 1)->set_send_p(false);
    // The array and the lat map are sent and agree, so the grid form stays and lists only the sent
    // map.
    EXPECT_EQ(
        "Grid {\n"
        "  Array:\n"
        "    Int32 a: Send True[lat = 2][lon = 2];\n"
        "  Maps:\n"
        "    Float64 lat: Send True[2];\n"
        "} g: Send True;\n",
        Decl(g, "", true, true, true));

    // A map whose selection differs turns the grid into a structure.
    MapAt(g, 0)->add_constraint(MapAt(g, 0)->dim_begin(), 0, 1, 0);
    // Members indent four spaces past the given two. lat shows its narrowed size of 1, while a
    // keeps both lat values.
    EXPECT_EQ(
        "  Structure {\n"
        "      Int32 a[lat = 2][lon = 2];\n"
        "      Float64 lat[1];\n"
        "  } g;\n",
        Decl(g, "  ", true, false, true));
}

TEST(GridPrintVal, GridAndStructureForms) {
    Grid g = MakeGrid();
    // Even with nothing marked to send, the value form prints array then maps, with labels.
    EXPECT_EQ("{  Array: {{1, 2},{3, 4}}  Maps: {10, 20}, {5, 6} }", Val(g, false));
    ExpectPrintsGolden([&](FILE* f) { g.print_val(f, "", true); },
                       [&](std::ostream& o) { g.print_val(o, "", true); }, "grid/val.txt");

    g.set_send_p(true);
    EXPECT_EQ("{  Array: {{1, 2},{3, 4}}  Maps: {10, 20}, {5, 6} }", Val(g, false));
    MapAt(g, 0)->add_constraint(MapAt(g, 0)->dim_begin(), 0, 1, 0);
    // Once the lat map is narrowed to its first value, the labels go and lat prints as {10}.
    EXPECT_EQ("{{{1, 2},{3, 4}}{10}, {5, 6} }", Val(g, false));
}

TEST(GridPrintXml, ArrayThenMaps) {
    Grid g = MakeGrid();
    // The value contains an ampersand, so the golden file fixes how attribute text is written.
    g.get_attr_table().append_attr("title", "String", "sea & sky");
    ExpectPrintsGolden([&](FILE* f) { g.print_xml(f, "    ", false); },
                       [&](std::ostream& o) { g.print_xml(o, "    ", false); }, "grid/ddx.txt");
    EXPECT_EQ("", PrintBoth([&](FILE* f) { g.print_xml(f, "", true); },
                            [&](std::ostream& o) { g.print_xml(o, "", true); }));

    g.set_send_p(true);
    MapAt(g, 0)->set_send_p(false);
    // Only lon is sent among the maps, so only its Map element appears.
    const std::string constrained =
        PrintBoth([&](FILE* f) { g.print_xml(f, "", true); }, [&](std::ostream& o) { g.print_xml(o, "", true); });
    EXPECT_EQ(std::string::npos, constrained.find("<Map name=\"lat\""));
    EXPECT_NE(std::string::npos, constrained.find("<Map name=\"lon\""));
}

TEST(GridPrintXml, MapMustBeAnArray) {
    Grid g = MakeGrid();
    Float64 f("f");
    g.add_var(&f, maps);
    FILE* out = tmpfile();
    ASSERT_NE(nullptr, out);
    // The throw comes before any output: the file position stays 0 and the stream stays empty.
    EXPECT_ERROR(g.print_xml(out, "", false), internal_error, "Expected an Array.");
    EXPECT_EQ(0, ftell(out));
    fclose(out);
    std::ostringstream oss;
    EXPECT_ERROR(g.print_xml(oss, "", false), internal_error, "Expected an Array.");
    EXPECT_EQ("", oss.str());
}

TEST(GridCopy, DeepCopyOwnedByTheCopy) {
    Grid g = MakeGrid();
    g.set_send_p(true);
    // The copy has its own array and maps, each parented to the copy, with the same values and
    // declaration.
    Grid copy(g);
    EXPECT_NE(g.array_var(), copy.array_var());
    EXPECT_EQ(&copy, copy.array_var()->get_parent());
    EXPECT_EQ(&copy, MapAt(copy, 1)->get_parent());
    EXPECT_NE(MapAt(g, 1), MapAt(copy, 1));
    EXPECT_EQ(Val(g, true), Val(copy, true));
    EXPECT_EQ(Decl(g, "", true, true, true), Decl(copy, "", true, true, true));

    // ptr_duplicate yields a Grid with the same values.
    std::unique_ptr<BaseType> dup(g.ptr_duplicate());
    ASSERT_NE(nullptr, dynamic_cast<Grid*>(dup.get()));
    EXPECT_EQ(Val(g, true), Val(*dup, true));

    Grid target("t");
    Array m = MakeMap("old", {1});
    // The first add_var with no part makes "old" the array and the second makes it a map.
    // Assignment must replace both.
    target.add_var(&m);
    target.add_var(&m);
    target = g;
    EXPECT_EQ("g", target.name());
    EXPECT_EQ(2, target.map_end() - target.map_begin());
    EXPECT_EQ(&target, target.array_var()->get_parent());
    EXPECT_EQ(Val(g, true), Val(target, true));
    // Assigning the grid to itself leaves its values unchanged.
    target = target;
    EXPECT_EQ(Val(g, true), Val(target, true));

    Grid empty("e");
    // Assigning from an empty grid clears the array and every map.
    target = empty;
    EXPECT_EQ(nullptr, target.array_var());
    EXPECT_EQ(target.map_begin(), target.map_end());
}

TEST(GridDump, DescribesParts) {
    Grid g = MakeGrid();
    std::ostringstream oss;
    g.dump(oss);
    const std::string d = oss.str();
    // Each nested part indents four more spaces: the array and map dumps sit eight spaces in.
    EXPECT_EQ(0u, d.find("Grid::dump - ("));
    EXPECT_NE(std::string::npos, d.find("\n    Constructor::dump - ("));
    EXPECT_NE(std::string::npos, d.find("\n    array var: \n        Array::dump - ("));
    EXPECT_NE(std::string::npos, d.find("\n    map var: \n        Array::dump - ("));

    Grid empty("e");
    std::ostringstream eo;
    empty.dump(eo);
    EXPECT_NE(std::string::npos, eo.str().find("\n    array var: null\n    map var: \n"));
    // Dumping leaves the shared indent back at empty, so dump removes every indent it adds.
    EXPECT_EQ("", NevIndent::GetIndent());
}

TEST(GridIsLinear, NeverLinear) {
    Grid g = MakeGrid();
    // A grid is never linear. A structure containing a grid, or even one holding only a plain
    // array, is not linear either.
    EXPECT_FALSE(g.is_linear());
    Structure s("s");
    s.add_var(&g);
    EXPECT_FALSE(s.is_linear());
    Array a = MakeArray();
    Structure t("t");
    t.add_var(&a);
    EXPECT_FALSE(t.is_linear());
}
