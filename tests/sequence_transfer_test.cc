#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

// A server's data: the rows of a table, each holding the values of the
// non-sequence members in member order and one table per child sequence.
struct Table;
struct Row {
    std::vector<std::string> values;
    std::vector<Table> children;
};
struct Table {
    std::vector<Row> rows;
};

void Load(BaseType& v, const std::string& text) {
    if (Int32* i = dynamic_cast<Int32*>(&v))
        i->set_value(std::stoi(text));
    else if (Float64* f = dynamic_cast<Float64*>(&v))
        f->set_value(std::stod(text));
    else if (Str* s = dynamic_cast<Str*>(&v))
        s->set_value(text);
    else
        FAIL() << "no test value for " << v.type_name();
}

// The ways a server may feed rows; every one must give the same response.
struct Feeding {
    const char* name;
    // The parent's read() loads each child's first row and marks the child
    // read; otherwise the child's read() reads all of them.
    bool first_child_row;
    // The read() marks its own sequence read, and so its members too.
    bool mark_read;
    // The read() flags its row as not yet sent.
    bool mark_unsent;
    // The server tags the nesting itself.
    bool tag;
};

const Feeding kFeedings[] = {
    {"the child reads its rows", false, false, true, true},
    {"the parent hands the child its first row", true, false, true, true},
    {"every read marks its sequence read", false, true, true, true},
    {"first child row, and reads mark their sequence", true, true, true, true},
    {"rows not flagged unsent", false, false, false, true},
    {"nesting not tagged", false, false, true, false},
    {"first child row, not flagged, not tagged", true, false, false, false},
};

// Each read() loads the next row of its table into the members, hands each
// child sequence its rows for that row (and, as the feeding says, the first
// of them) and flags the row as not yet sent. A sequence or structure that
// is not in a sequence finds its table by name.
class TableSequence : public Sequence {
public:
    TableSequence(const std::string& n, const std::map<std::string, Table>* tables, const Feeding* feeding)
        : Sequence(n), d_tables(tables), d_feeding(feeding) {}
    BaseType* ptr_duplicate() override { return new TableSequence(*this); }

    void load(const Table* t) {
        d_table = t;
        d_next = 0;
    }

    bool read(const std::string& dataset) override {
        if (!d_table && d_tables) {
            auto t = d_tables->find(name());
            if (t != d_tables->end()) d_table = &t->second;
        }
        if (!d_table || d_next >= d_table->rows.size()) return false;
        const Row& row = d_table->rows[d_next++];
        size_t value = 0;
        size_t child = 0;
        for (Vars_iter v = var_begin(); v != var_end(); ++v) {
            if (TableSequence* c = dynamic_cast<TableSequence*>(*v)) {
                c->load(&row.children.at(child++));
                if (d_feeding->first_child_row) {
                    c->reset_row_number();
                    if (c->read(dataset)) c->set_read_p(true);
                }
            }
            else {
                Load(**v, row.values.at(value++));
            }
        }
        if (d_feeding->mark_read) set_read_p(true);
        if (d_feeding->mark_unsent) set_unsent_data(true);
        return true;
    }

private:
    const std::map<std::string, Table>* d_tables;
    const Feeding* d_feeding;
    const Table* d_table = nullptr;
    size_t d_next = 0;
};

// Loads the values of its first table row into its members other than
// sequences, which read their own rows.
class TableStructure : public Structure {
public:
    TableStructure(const std::string& n, const std::map<std::string, Table>* tables)
        : Structure(n), d_tables(tables) {}
    BaseType* ptr_duplicate() override { return new TableStructure(*this); }

    bool read(const std::string&) override {
        const Row& row = d_tables->at(name()).rows.at(0);
        size_t value = 0;
        for (Vars_iter v = var_begin(); v != var_end(); ++v)
            if ((*v)->type() != vorn_sequence_c) Load(**v, row.values.at(value++));
        return true;
    }

private:
    const std::map<std::string, Table>* d_tables;
};

class TableFactory : public BaseTypeFactory {
public:
    explicit TableFactory(const Feeding& f = kFeedings[0]) : feeding(f) {}
    Sequence* NewSequence(const std::string& n) const override { return new TableSequence(n, &tables, &feeding); }
    Structure* NewStructure(const std::string& n) const override { return new TableStructure(n, &tables); }
    std::map<std::string, Table> tables;
    const Feeding feeding;
};

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

std::string Hex(const std::string& s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i && i % 4 == 0) out += ' ';
        out += digits[(static_cast<unsigned char>(s[i]) >> 4) & 0xF];
        out += digits[static_cast<unsigned char>(s[i]) & 0xF];
    }
    return out;
}

const std::string kSoi = Bytes({0x5A, 0, 0, 0});
const std::string kEos = Bytes({0xA5, 0, 0, 0});

std::string Int(uint32_t v) {
    return Bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)});
}

std::string Double(double d) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    return Int(static_cast<uint32_t>(bits >> 32)) + Int(static_cast<uint32_t>(bits));
}

std::string Text(const std::string& s) {
    std::string out = Int(static_cast<uint32_t>(s.size())) + s;
    while (out.size() % 4) out.push_back('\0');
    return out;
}

std::string Val(BaseType& v, bool decl) {
    return PrintBoth([&](FILE* f) { v.print_val(f, "", decl); }, [&](std::ostream& o) { v.print_val(o, "", decl); });
}

// A server's dataset: the declarations parsed through the factory, the
// constraint applied and the nesting tagged.
struct Server {
    Server(TableFactory& factory, const std::string& decl, const std::string& constraint) : dds(&factory) {
        TextFile text(decl);
        dds.parse(text.get());
        eval.parse_constraint(constraint, dds);
        if (factory.feeding.tag) dds.tag_nested_sequences();
    }

    void SendValues(Marshaller& m) {
        for (DDS::Vars_iter v = dds.var_begin(); v != dds.var_end(); ++v)
            if ((*v)->send_p()) {
                EXPECT_TRUE((*v)->serialize(dds.get_dataset_name(), eval, dds, m, true));
            }
    }

    DDS dds;
    ConstraintEvaluator eval;
};

// The values a server sends, through the FILE encoder; the stream encoder
// must agree byte for byte.
std::string Values(TableFactory& factory, const std::string& decl, const std::string& constraint) {
    const std::string file = CaptureFile([&](FILE* out) {
        Server server(factory, decl, constraint);
        XDRFileMarshaller m(out);
        server.SendValues(m);
    });
    std::ostringstream oss;
    {
        Server server(factory, decl, constraint);
        XDRStreamMarshaller m(oss);
        server.SendValues(m);
    }
    EXPECT_EQ(Hex(file), Hex(oss.str())) << "the two encoders differ";
    return file;
}

// The whole response: constrained declarations, "Data:" and the values.
std::string Response(TableFactory& factory, const std::string& decl, const std::string& constraint) {
    return CaptureFile([&](FILE* out) {
        Server server(factory, decl, constraint);
        server.dds.print_constrained(out);
        fputs("Data:\n", out);
        XDRFileMarshaller m(out);
        server.SendValues(m);
    });
}

// What a client prints of a response, each variable with its declaration.
// values receives the values alone.
std::string Receive(const std::string& response, std::string* values = nullptr) {
    BaseTypeFactory factory;
    DataDDS dds(&factory);
    TextFile in(response);
    dds.parse(in.get());
    XDRFileUnMarshaller um(in.get());
    std::string printed;
    for (DDS::Vars_iter v = dds.var_begin(); v != dds.var_end(); ++v) {
        EXPECT_FALSE((*v)->deserialize(um, &dds, false));
        printed += Val(**v, true);
        if (values) *values += Val(**v, false);
    }
    EXPECT_EQ(EOF, fgetc(in.get())) << "values left over";
    return printed;
}

// The values the server interns for the same request.
std::string Intern(TableFactory& factory, const std::string& decl, const std::string& constraint) {
    Server server(factory, decl, constraint);
    std::string printed;
    for (DDS::Vars_iter v = server.dds.var_begin(); v != server.dds.var_end(); ++v) {
        if (!(*v)->send_p()) continue;
        (*v)->intern_data(server.dds.get_dataset_name(), server.eval, server.dds);
        printed += Val(**v, false);
    }
    return printed;
}

Row R(std::vector<std::string> values, std::vector<Table> children = {}) { return Row{values, children}; }

const char kFlat[] =
    "Dataset {\n"
    "    Sequence {\n"
    "        Int32 x;\n"
    "        String name;\n"
    "    } s;\n"
    "} flat;\n";

void FlatRows(TableFactory& f) {
    f.tables["s"] = Table{{R({"1", "a"}), R({"3", "b"}), R({"5", "c"}), R({"2", "d"}), R({"7", "e"}),
                           R({"4", "f"}), R({"9", "g"}), R({"8", "h"}), R({"6", "i"}), R({"10", "j"})}};
}

// A station's observations; the member after the child sequence shows that
// the child's rows travel after all of the parent row's other members.
const char kNested[] =
    "Dataset {\n"
    "    Sequence {\n"
    "        String station;\n"
    "        Sequence {\n"
    "            Int32 depth;\n"
    "            Float64 temp;\n"
    "        } obs;\n"
    "        Int32 id;\n"
    "    } st;\n"
    "} cruise;\n";

void NestedRows(TableFactory& f) {
    f.tables["st"] = Table{{R({"A", "1"}, {Table{{R({"10", "1.5"}), R({"20", "2.5"})}}}),
                            R({"B", "2"}, {Table{}}),
                            R({"C", "3"}, {Table{{R({"5", "3"})}}}),
                            R({"D", "4"}, {Table{{R({"30", "0.5"}), R({"40", "0.25"})}}})}};
}

const char kThreeLevels[] =
    "Dataset {\n"
    "    Sequence {\n"
    "        Int32 g;\n"
    "        Sequence {\n"
    "            Int32 p;\n"
    "            Sequence {\n"
    "                Int32 l;\n"
    "            } leaf;\n"
    "        } mid;\n"
    "    } top;\n"
    "} three;\n";

// The first top row and the middle row p = 3 hold no leaf rows.
void ThreeLevelRows(TableFactory& f) {
    f.tables["top"] =
        Table{{R({"1"}, {Table{{R({"1"}, {Table{}})}}}),
               R({"2"}, {Table{{R({"2"}, {Table{{R({"5"})}}}), R({"3"}, {Table{}}),
                                R({"4"}, {Table{{R({"6"}), R({"7"})}}})}}})}};
}

// A cast's number and its samples.
const char kWrapped[] =
    "Dataset {\n"
    "    Structure {\n"
    "        Int32 id;\n"
    "        Sequence {\n"
    "            Int32 x;\n"
    "            String name;\n"
    "        } s;\n"
    "        String note;\n"
    "    } cast;\n"
    "} wrapped;\n";

void WrappedRows(TableFactory& f) {
    FlatRows(f);
    f.tables["cast"] = Table{{R({"7", "ok"})}};
}

struct Case {
    const char* constraint;
    std::string bytes;
    const char* golden;
};

// Runs each case for every way of feeding rows: the bytes on the wire, the
// client's listing of the whole response, and (when every member is
// projected) the rows the server interns for the same request.
void RunCases(const char* decl, void (*rows)(TableFactory&), const std::vector<Case>& cases,
              bool compare_intern) {
    for (const Feeding& feeding : kFeedings)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constraint);
        SCOPED_TRACE(feeding.name);
        try {
            TableFactory factory(feeding);
            rows(factory);
            EXPECT_EQ(Hex(c.bytes), Hex(Values(factory, decl, c.constraint)));
            std::string values;
            EXPECT_EQ(ReadGolden(c.golden), Receive(Response(factory, decl, c.constraint), &values));
            if (compare_intern) {
                EXPECT_EQ(values, Intern(factory, decl, c.constraint));
            }
        }
        catch (const Error& e) {
            ADD_FAILURE() << e.get_error_message();
        }
    }
}

}  // namespace

TEST(SequenceSerialize, FlatRowsSelectionsAndRowNumbers) {
    const std::vector<Case> kCases = {
        {"s&s.x>2", kSoi + Int(3) + Text("b") + kSoi + Int(5) + Text("c") + kSoi + Int(7) + Text("e") + kSoi +
                        Int(4) + Text("f") + kSoi + Int(9) + Text("g") + kSoi + Int(8) + Text("h") + kSoi + Int(6) +
                        Text("i") + kSoi + Int(10) + Text("j") + kEos,
         "serialize/flat_selected.txt"},
        // No row selected: a top-level sequence still ends with its marker.
        {"s&s.x>10", Bytes({0xA5, 0, 0, 0}), "serialize/flat_none.txt"},
        {"s[1:2:4]", kSoi + Int(3) + Text("b") + kSoi + Int(2) + Text("d") + kEos, "serialize/flat_rows.txt"},
        // Rows are numbered among those that pass the selection.
        {"s[2:2:6]&s.x>2", kSoi + Int(7) + Text("e") + kSoi + Int(9) + Text("g") + kSoi + Int(6) + Text("i") + kEos,
         "serialize/flat_rows_selected.txt"},
    };
    RunCases(kFlat, FlatRows, kCases, true);
}

TEST(SequenceSerialize, ProjectedMembersOnly) {
    const std::vector<Case> kCases = {
        {"s.x&s.name=\"b\"", Bytes({0x5A, 0, 0, 0, 0, 0, 0, 3, 0xA5, 0, 0, 0}), "serialize/flat_projected.txt"},
        {"s.name&s.x<3",
         Bytes({0x5A, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 0, 0x5A, 0, 0, 0, 0, 0, 0, 1, 'd', 0, 0, 0, 0xA5, 0, 0, 0}),
         "serialize/flat_projected_names.txt"},
    };
    RunCases(kFlat, FlatRows, kCases, false);
}

// A parent row goes out only when a row of its leaf passes the selection,
// which may test variables of both levels.
TEST(SequenceSerialize, NestedRows) {
    const std::string a = kSoi + Text("A") + Int(1);
    const std::string c = kSoi + Text("C") + Int(3);
    const std::string d = kSoi + Text("D") + Int(4);
    const std::vector<Case> kCases = {
        {"st",
         a + kSoi + Int(10) + Double(1.5) + kSoi + Int(20) + Double(2.5) + kEos + c + kSoi + Int(5) + Double(3) + kEos +
             d + kSoi + Int(30) + Double(0.5) + kSoi + Int(40) + Double(0.25) + kEos + kEos,
         "serialize/nested_all.txt"},
        {"st&st.obs.depth>15",
         a + kSoi + Int(20) + Double(2.5) + kEos + d + kSoi + Int(30) + Double(0.5) + kSoi + Int(40) + Double(0.25) +
             kEos + kEos,
         "serialize/nested_leaf_selected.txt"},
        {"st&st.id>2&st.obs.temp<1",
         d + kSoi + Int(30) + Double(0.5) + kSoi + Int(40) + Double(0.25) + kEos + kEos,
         "serialize/nested_both_levels.txt"},
        {"st&st.obs.depth>100", kEos, "serialize/nested_none.txt"},
        {"st[1:3]", c + kSoi + Int(5) + Double(3) + kEos + d + kSoi + Int(30) + Double(0.5) + kSoi + Int(40) +
                        Double(0.25) + kEos + kEos,
         "serialize/nested_parent_rows.txt"},
    };
    RunCases(kNested, NestedRows, kCases, true);
}

// The middle level's rows are framed per top row; a top row and a middle row
// without leaf rows leave no trace, and interning them leaves the row lists
// of the rows that follow in place.
TEST(SequenceSerialize, ThreeLevels) {
    const std::vector<Case> kCases = {
        {"top",
         kSoi + Int(2) + kSoi + Int(2) + kSoi + Int(5) + kEos + kSoi + Int(4) + kSoi + Int(6) + kSoi + Int(7) + kEos +
             kEos + kEos,
         "serialize/three_levels.txt"},
    };
    RunCases(kThreeLevels, ThreeLevelRows, kCases, true);
}

// A selection picks the rows of a sequence inside a structure as it does at
// the top level; the structure's other members go out whatever it says, and
// the sequence always ends with its marker.
TEST(SequenceSerialize, InsideAStructure) {
    const std::string id = Int(7);
    const std::string note = Text("ok");
    const std::vector<Case> kCases = {
        {"cast&cast.s.x>7", id + kSoi + Int(9) + Text("g") + kSoi + Int(8) + Text("h") + kSoi + Int(10) + Text("j") +
                                kEos + note,
         "serialize/wrapped_selected.txt"},
        {"cast&cast.s.x>100", id + kEos + note, "serialize/wrapped_none.txt"},
        {"cast&cast.s.x>2&cast.id=7&cast.s.name=~\"[a-f]\"",
         id + kSoi + Int(3) + Text("b") + kSoi + Int(5) + Text("c") + kSoi + Int(7) + Text("e") + kSoi + Int(4) +
             Text("f") + kEos + note,
         "serialize/wrapped_both_levels.txt"},
    };
    RunCases(kWrapped, WrappedRows, kCases, true);
    const std::vector<Case> kProjected = {
        {"cast.s.name&cast.s.x<3", kSoi + Text("a") + kSoi + Text("d") + kEos, "serialize/wrapped_projected.txt"},
    };
    RunCases(kWrapped, WrappedRows, kProjected, false);
}

// A structure's own read reads each member: a sequence's first row is
// kept, and a sequence without rows sends none, not its empty members.
TEST(SequenceSerialize, StructureReadGivesItsSequenceTheFirstRow) {
    const Feeding& feeding = kFeedings[0];
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "no rows" : "two rows");
        std::map<std::string, Table> tables;
        if (!empty) tables["s"] = Table{{R({"1"}), R({"2"})}};
        Structure cast("cast");
        TableSequence s("s", &tables, &feeding);
        Int32 x("x");
        s.add_var(&x);
        cast.add_var(&s);
        DDS dds(nullptr, "d");
        dds.add_var(&cast);
        ConstraintEvaluator eval;
        eval.parse_constraint("", dds);
        const std::string bytes = CaptureFile([&](FILE* out) {
            XDRFileMarshaller m(out);
            dds.var("cast")->serialize("d", eval, dds, m, false);
        });
        EXPECT_EQ(Hex(empty ? kEos : kSoi + Int(1) + kSoi + Int(2) + kEos), Hex(bytes));
    }
}

TEST(SequenceDeserialize, RowsAndRowNumber) {
    BaseTypeFactory factory;
    DataDDS dds(&factory);
    Sequence s("s");
    Int32 x("x");
    s.add_var(&x);
    std::istringstream in(Bytes({0x5A, 0, 0, 0, 0, 0, 0, 1, 0x5A, 0, 0, 0, 0, 0, 0, 2, 0xA5, 0, 0, 0}));
    XDRStreamUnMarshaller um(in);
    EXPECT_FALSE(s.deserialize(um, &dds, false));
    EXPECT_EQ(2, s.number_of_rows());
    std::ostringstream dump;
    s.dump(dump);
    EXPECT_NE(std::string::npos, dump.str().find("# rows deserialized: 1\n"));
    EXPECT_EQ("{ { 1 }, { 2 } }", Val(s, false));
}

// A stream that stops short or holds a byte that is no marker is refused;
// the reader neither loops nor makes up rows.
TEST(SequenceDeserialize, BadStreamsThrow) {
    Int32 x("x");
    Sequence flat("s");
    flat.add_var(&x);
    Sequence parent("p");
    parent.add_var(&x);
    parent.add_var(&flat);

    struct Bad {
        const char* name;
        const Sequence& declared;
        std::string bytes;
        const char* message;
        int rows;
    };
    const Bad kBad[] = {
        {"empty", flat, "", "Could not read opaque data", 0},
        {"cut inside a marker", flat, Bytes({0x5A, 0}), "Could not read opaque data", 0},
        {"cut right after a row marker", flat, Bytes({0x5A, 0, 0, 0}), "Could not read int 32 data", 0},
        {"cut inside a value", flat, Bytes({0x5A, 0, 0, 0, 0, 0}), "Could not read int 32 data", 0},
        {"no end marker", flat, Bytes({0x5A, 0, 0, 0, 0, 0, 0, 1}), "Could not read opaque data", 1},
        {"unknown marker", flat, Bytes({0, 0, 0, 0}), "I could not read the expected Sequence data stream marker!",
         0},
        {"unknown marker after a row", flat, Bytes({0x5A, 0, 0, 0, 0, 0, 0, 1, 0x5B, 0, 0, 0}),
         "I could not read the expected Sequence data stream marker!", 1},
        {"cut right after a child's row marker", parent, Bytes({0x5A, 0, 0, 0, 0, 0, 0, 1, 0x5A, 0, 0, 0}),
         "Could not read int 32 data", 0},
        {"child without its end marker", parent,
         Bytes({0x5A, 0, 0, 0, 0, 0, 0, 1, 0x5A, 0, 0, 0, 0, 0, 0, 2}), "Could not read opaque data", 0},
    };
    for (const Bad& c : kBad) {
        SCOPED_TRACE(c.name);
        for (bool file : {true, false}) {
            SCOPED_TRACE(file ? "XDRFileUnMarshaller" : "XDRStreamUnMarshaller");
            BaseTypeFactory factory;
            DataDDS dds(&factory);
            Sequence s(c.declared);
            TextFile text(c.bytes);
            std::istringstream in(c.bytes);
            std::unique_ptr<UnMarshaller> um;
            if (file)
                um.reset(new XDRFileUnMarshaller(text.get()));
            else
                um.reset(new XDRStreamUnMarshaller(in));
            try {
                s.deserialize(*um, &dds, false);
                ADD_FAILURE() << "no Error";
            }
            catch (const Error& e) {
                EXPECT_NE(std::string::npos, e.get_error_message().find(c.message)) << e.get_error_message();
            }
            EXPECT_EQ(c.rows, s.number_of_rows());
        }
    }
}

TEST(SequenceDeserialize, OldServerOrPlainDdsIsRefusedBeforeReading) {
    BaseTypeFactory factory;
    Sequence s("s");
    Int32 x("x");
    s.add_var(&x);
    const std::string rows = Bytes({0x5A, 0, 0, 0, 0, 0, 0, 1, 0xA5, 0, 0, 0});

    std::istringstream in(rows);
    XDRStreamUnMarshaller um(in);
    DataDDS old(&factory, "", "", "1.1");
    EXPECT_ERROR(s.deserialize(um, &old, false), unknown_error,
                 "The protocl version (1.1) indicates that this\nis an old server which may not correctly transmit "
                 "Sequence variables.\nContact the server administrator.");
    DDS plain(&factory);
    EXPECT_ERROR(s.deserialize(um, &plain, false), internal_error, "Expected argument 'dds' to be a DataDDS!");
    EXPECT_ERROR(s.deserialize(um, nullptr, false), internal_error, "Expected argument 'dds' to be a DataDDS!");
    EXPECT_EQ(0, in.tellg());
    EXPECT_EQ(0, s.number_of_rows());
}

TEST(SequenceSerialize, MarkersAreOneByteOpaques) {
    const std::string bytes = CaptureFile([](FILE* out) {
        XDRFileMarshaller m(out);
        write_start_of_instance(m);
        write_end_of_sequence(m);
    });
    EXPECT_EQ("5A000000 A5000000", Hex(bytes));
}
