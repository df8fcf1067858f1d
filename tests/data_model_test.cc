/*
 * Builds one in-memory variable tree that holds every type and tests it as a whole: nine scalars,
 * a plain array, an array of structures, nested structures, a grid, and a sequence whose rows hold
 * sequences. Each Make helper returns one container by value, and MakeDataset adds them all to a
 * single Structure, the way a DDS holds its top-level variables. ExpectParentsWithin walks that
 * tree recursively, checks every parent link and collects the type codes it meets. The tests
 * compare printed declarations, values and XML with golden files. They also require copies to
 * print the same after the original is destroyed, and they exercise lookup, marking and element
 * counting.
 */
#include <memory>
#include <set>
#include <vector>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

// Appends v's copy to row; the row owns it.
void Push(BaseTypeRow& row, BaseType& v) {
    // The copy stays in a unique_ptr until push_back returns, so it is freed if push_back throws;
    // only after that is ownership released to the row.
    std::unique_ptr<BaseType> copy(v.ptr_duplicate());
    row.push_back(copy.get());
    copy.release();
}

// Hands rows over to q.
void Adopt(Sequence& q, std::vector<std::unique_ptr<BaseTypeRow>>& rows) {
    // set_value takes raw row pointers, and the unique_ptrs let go of the rows only after it
    // returns. A throw therefore still frees the rows, and success leaves the sequence as their
    // sole owner.
    SequenceValues values;
    for (auto& r : rows) values.push_back(r.get());
    q.set_value(values);
    for (auto& r : rows) r.release();
}

// Builds a named scalar of type T holding v and returns it by value, so a declaration and its
// value fit on one line.
template <class T, class V>
T Scalar(const std::string& n, V v) {
    T t(n);
    t.set_value(v);
    return t;
}

// stations[2] of Structure { String name; Float32 lat; }.
Array MakeStations() {
    // The unnamed structure serves only as the array's element template; each element below is a
    // copy of it with its own values.
    Structure station("");
    Str name("name");
    Float32 lat("lat");
    station.add_var(&name);
    station.add_var(&lat);
    Array stations("stations", &station);
    stations.append_dim(2);
    const char* names[] = {"A", "B"};
    const vorn_float32 lats[] = {1.5f, -2.25f};
    for (unsigned i = 0; i < 2; ++i) {
        // Element i is a copy of the template whose members are set through the copy: element 0
        // gets name "A" and lat 1.5, and element 1 gets "B" and -2.25.
        Structure s(station);
        dynamic_cast<Str*>(s.get_var_index(0))->set_value(names[i]);
        dynamic_cast<Float32*>(s.get_var_index(1))->set_value(lats[i]);
        stations.set_vec(i, &s);
    }
    return stations;
}

Structure MakeNested() {
    Structure inner("inner");
    // outer holds inner (x = 1, y = 2) and then z = 3, which gives the dotted path outer.inner.y
    // that the lookup test resolves.
    Int16 x = Scalar<Int16>("x", 1);
    UInt16 y = Scalar<UInt16>("y", 2);
    inner.add_var(&x);
    inner.add_var(&y);
    Structure outer("outer");
    outer.add_var(&inner);
    UInt32 z = Scalar<UInt32>("z", 3);
    outer.add_var(&z);
    return outer;
}

Grid MakeGrid() {
    Float32 t("");
    // sst is 2 by 3 with dimensions named lat and lon, and the values 1 to 6 fill its six cells;
    // the map arrays below have the same names and sizes, 2 and 3.
    Array sst("sst", &t);
    sst.append_dim(2, "lat");
    sst.append_dim(3, "lon");
    std::vector<vorn_float32> v{1, 2, 3, 4, 5, 6};
    sst.set_value(v, 6);

    Float64 mt("");
    Array lat("lat", &mt), lon("lon", &mt);
    lat.append_dim(2);
    lon.append_dim(3);
    std::vector<vorn_float64> lats{10, 20}, lons{100, 110, 120};
    lat.set_value(lats, 2);
    lon.set_value(lons, 3);

    // The data array is added first, then the maps in the order of its dimensions, lat then lon.
    Grid g("sst");
    g.add_var(&sst);
    g.add_var(&lat);
    g.add_var(&lon);
    return g;
}

// cast { Int32 id; Sequence obs { Float64 depth; Float64 temp; } }: the first
// cast row holds two observations, the second none.
Sequence MakeCasts() {
    Sequence obs("obs");
    Float64 depth("depth"), temp("temp");
    obs.add_var(&depth);
    obs.add_var(&temp);
    Sequence cast("cast");
    Int32 id("id");
    cast.add_var(&id);
    cast.add_var(&obs);

    // Row cells are built from copies of the obs member that cast now holds, not from the local
    // obs.
    Sequence& obs_member = *dynamic_cast<Sequence*>(cast.get_var_index(1));
    std::vector<std::unique_ptr<BaseTypeRow>> rows;
    for (int r = 0; r < 2; ++r) {
        Sequence child(obs_member);
        std::vector<std::unique_ptr<BaseTypeRow>> child_rows;
        // The condition ends the loop at once when r is 1, so only the first cast row gets
        // observations: k = 0 gives depth 5 and temp 10.5, and k = 1 gives depth 6 and temp 11.0.
        // The second child adopts an empty set of rows.
        for (int k = 0; r == 0 && k < 2; ++k) {
            child_rows.emplace_back(new BaseTypeRow);
            Float64* d = dynamic_cast<Float64*>(child.get_var_index(0));
            Float64* t = dynamic_cast<Float64*>(child.get_var_index(1));
            // Values go into the child's own members and Push stores duplicates, so the same two
            // members serve every row.
            d->set_value(5 + k);
            t->set_value(10.5 + k * 0.5);
            Push(*child_rows.back(), *d);
            Push(*child_rows.back(), *t);
        }
        Adopt(child, child_rows);

        rows.emplace_back(new BaseTypeRow);
        Int32* member_id = dynamic_cast<Int32*>(cast.get_var_index(0));
        // The id is set on cast's member and duplicated into the row, giving ids 1 and 2.
        member_id->set_value(r + 1);
        Push(*rows.back(), *member_id);
        // The whole child sequence, with the rows it adopted, is duplicated as the row's second
        // cell.
        Push(*rows.back(), child);
    }
    Adopt(cast, rows);
    return cast;
}

// A dataset with a variable of every type, held as a DDS holds its
// top-level variables.
std::unique_ptr<Structure> MakeDataset() {
    std::unique_ptr<Structure> ds(new Structure("dataset"));
    // Values reach past the range of narrower types (40000 for UInt16, -70000 and 4000000000 for
    // the 32-bit types), and the string holds quotes, so the printed forms must render and escape
    // them.
    Byte b = Scalar<Byte>("b", 65);
    Int16 i16 = Scalar<Int16>("i16", -3);
    UInt16 u16 = Scalar<UInt16>("u16", 40000);
    Int32 i32 = Scalar<Int32>("i32", -70000);
    UInt32 u32 = Scalar<UInt32>("u32", 4000000000u);
    Float32 f32 = Scalar<Float32>("f32", 1.5f);
    Float64 f64 = Scalar<Float64>("f64", 0.1);
    Str s = Scalar<Str>("s", std::string("say \"hi\""));
    Url u = Scalar<Url>("u", std::string("http://x/y"));
    std::vector<BaseType*> scalars{&b, &i16, &u16, &i32, &u32, &f32, &f64, &s, &u};
    for (BaseType* v : scalars) ds->add_var(v);

    Float64 dt("");
    Array depth("depth", &dt);
    depth.append_dim(3, "depth");
    std::vector<vorn_float64> dv{5, 10, 15.5};
    depth.set_value(dv, 3);
    ds->add_var(&depth);

    Array stations = MakeStations();
    Structure nested = MakeNested();
    Grid grid = MakeGrid();
    Sequence casts = MakeCasts();
    ds->add_var(&stations);
    ds->add_var(&nested);
    ds->add_var(&grid);
    ds->add_var(&casts);
    return ds;
}

// Every variable below v (members, grid parts, array templates and
// elements, stored sequence rows) names its container as its parent.
void ExpectParentsWithin(BaseType* v, std::set<Type>& types) {
    // Each visited variable's type code goes into types, so the caller can tell which kinds the
    // walk reached.
    types.insert(v->type());
    // Null children are skipped; every other child must name v as its parent and is then walked in
    // turn.
    auto child = [&](BaseType* c) {
        if (!c) return;
        EXPECT_EQ(v, c->get_parent()) << c->name() << " in " << v->name();
        ExpectParentsWithin(c, types);
    };
    // Because of the else, a grid is walked only through its array and its maps, never through the
    // member-list branch.
    if (Grid* g = dynamic_cast<Grid*>(v)) {
        child(g->array_var());
        for (Map_iter m = g->map_begin(); m != g->map_end(); ++m) child(*m);
    }
    else if (Constructor* c = dynamic_cast<Constructor*>(v)) {
        for (Vars_iter m = c->var_begin(); m != c->var_end(); ++m) child(*m);
    }
    // A separate if rather than an else: for a sequence, the cells of every stored row are checked
    // as well, including the nested obs sequences inside the cast rows.
    if (Sequence* q = dynamic_cast<Sequence*>(v)) {
        for (int r = 0; r < q->number_of_rows(); ++r)
            for (BaseType* cell : *q->row_value(r)) child(cell);
    }
    // The template is always checked; elements are walked only when the template is not simple, as
    // for stations, whose two structures are both visited.
    if (Array* a = dynamic_cast<Array*>(v)) {
        child(a->var("", true, nullptr));
        if (!a->var("", true, nullptr)->is_simple_type())
            for (int i = 0; i < a->length(); ++i) child(a->var(static_cast<unsigned>(i)));
    }
}

// Decl, Val and Xml render v through both the FILE and the stream printer with the same arguments
// and return PrintBoth's text, so whole trees can be compared as strings.
std::string Decl(BaseType& v) {
    return PrintBoth([&](FILE* f) { v.print_decl(f, "", true, false, false); },
                     [&](std::ostream& o) { v.print_decl(o, "", true, false, false); });
}

std::string Val(BaseType& v) {
    return PrintBoth([&](FILE* f) { v.print_val(f, "", true); }, [&](std::ostream& o) { v.print_val(o, "", true); });
}

std::string Xml(BaseType& v) {
    return PrintBoth([&](FILE* f) { v.print_xml(f, "    ", false); },
                     [&](std::ostream& o) { v.print_xml(o, "    ", false); });
}

}  // namespace

TEST(DataModelTree, BuildPrintAndCheck) {
    std::unique_ptr<Structure> ds = MakeDataset();
    std::set<Type> types;
    ExpectParentsWithin(ds.get(), types);
    // 13 is one per type present: nine scalar types plus Array, Structure, Grid and Sequence.
    EXPECT_EQ(13u, types.size());
    EXPECT_EQ(0u, types.count(vorn_null_c));

    std::string msg;
    // msg receives the reason if the check fails and is streamed into the failure.
    EXPECT_TRUE(ds->check_semantics(msg, true)) << msg;

    auto decl = [&](FILE* f) { ds->print_decl(f, "", true, false, false); };
    auto decl_s = [&](std::ostream& o) { ds->print_decl(o, "", true, false, false); };
    ExpectPrintsGolden(decl, decl_s, "data_model/decl.txt");
    ExpectPrintsGolden([&](FILE* f) { ds->print_val(f, "", true); },
                       [&](std::ostream& o) { ds->print_val(o, "", true); }, "data_model/val.txt");
    ExpectPrintsGolden([&](FILE* f) { ds->print_xml(f, "    ", false); },
                       [&](std::ostream& o) { ds->print_xml(o, "    ", false); }, "data_model/ddx.txt");
}

TEST(DataModelTree, CopyOutlivesOriginal) {
    std::unique_ptr<Structure> ds = MakeDataset();
    // The outputs are recorded before any copy is made, so each copy is measured against the
    // original's own printing.
    const std::string decl = Decl(*ds), val = Val(*ds), xml = Xml(*ds);

    std::unique_ptr<BaseType> dup(ds->ptr_duplicate());
    Structure copy(*ds);
    Structure assigned("other");
    // assigned starts with another name, so matching declarations show that assignment replaces
    // the name as well as the members.
    assigned = *ds;
    // The original is destroyed before the copies are examined, so each copy must print the same
    // and keep parent links within its own tree without ds.
    ds.reset();

    for (BaseType* c : {dup.get(), static_cast<BaseType*>(&copy), static_cast<BaseType*>(&assigned)}) {
        std::set<Type> types;
        ExpectParentsWithin(c, types);
        EXPECT_EQ(decl, Decl(*c));
        EXPECT_EQ(val, Val(*c));
        EXPECT_EQ(xml, Xml(*c));
    }
}

TEST(DataModelTree, MarkingAndLookupAcrossTypes) {
    std::unique_ptr<Structure> ds = MakeDataset();
    std::stack<BaseType*> s;
    // temp is found by its leaf name inside cast.obs; the stack then holds its three enclosing
    // containers, with the dataset on top.
    BaseType* temp = ds->var("temp", s);
    ASSERT_NE(nullptr, temp);
    EXPECT_EQ(vorn_float64_c, temp->type());
    ASSERT_EQ(3u, s.size());
    EXPECT_EQ(ds.get(), s.top());

    // A grid's map resolves by the dotted path through the grid, as an Array.
    EXPECT_EQ(vorn_array_c, ds->var("sst.lon")->type());
    EXPECT_EQ(vorn_uint16_c, ds->var("outer.inner.y")->type());
    // The one-argument form does not find y by its bare name, although outer.inner.y exists.
    EXPECT_EQ(nullptr, ds->var("y"));

    // With everything marked, the print whose last argument is true must equal the plain
    // declaration.
    ds->set_send_p(true);
    EXPECT_EQ(Decl(*ds), PrintBoth([&](FILE* f) { ds->print_decl(f, "", true, false, true); },
                                   [&](std::ostream& o) { ds->print_decl(o, "", true, false, true); }));
    // 6 agrees with counting leaves: id, depth and temp under cast, and x, y and z under outer.
    EXPECT_EQ(6, ds->var("cast")->element_count(true) + ds->var("outer")->element_count(true));
}
