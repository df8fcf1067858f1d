// Attribute tables.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

// Formats a pointer with the stream's own pointer output, so expected dump text can embed table
// addresses in the same form that dump writes them.
std::string Addr(const void* p) {
    std::ostringstream oss;
    oss << p;
    return oss.str();
}

// Passes both the FILE* and the std::ostream overloads of print to PrintBoth and returns its
// string. The default pad of four spaces is why most expected DAS text below starts with four
// spaces. With dereference set, aliases print as the content they refer to instead of as "Alias"
// lines.
std::string Das(AttrTable& t, const std::string& pad = "    ", bool dereference = false) {
    return PrintBoth([&](FILE* f) { t.print(f, pad, dereference); },
                     [&](std::ostream& o) { t.print(o, pad, dereference); });
}

// Same as Das for print_xml. The constrained flag is passed through unchanged; XmlGolden expects
// it to change nothing.
std::string Xml(AttrTable& t, const std::string& pad = "    ", bool constrained = false) {
    return PrintBoth([&](FILE* f) { t.print_xml(f, pad, constrained); },
                     [&](std::ostream& o) { t.print_xml(o, pad, constrained); });
}

// Resets the shared NevIndent margin before dumping so the text starts at column zero. Afterwards
// it checks that dump put the margin back, since a leftover indent would shift every later dump in
// the run.
std::string Dump(const AttrTable& t) {
    NevIndent::Reset();
    std::ostringstream oss;
    t.dump(oss);
    EXPECT_EQ("", NevIndent::GetIndent()) << "dump left the margin changed";
    return oss.str();
}

// The table of the golden files:
//   title, count, container "lat lon" { "valid range", alias t of title,
//   inner { href, b }, "a<b&c" }, container alias g2 of "lat lon", empty {}.
void FillSample(AttrTable& root) {
    // The value keeps its backslashes and quotes verbatim; tables store values as given.
    root.append_attr("title", "String", "\"My \\\"data\\\"\"");
    root.append_attr("count", "Int32", "1");
    std::vector<std::string> more = {"2", "3"};
    // The lower-case type name matches the existing Int32 entry, so "count" ends up with three
    // values: 1, 2, 3. DeepCopy relies on that count of 3.
    root.append_attr("count", "int32", &more);
    // Stored under the decoded name "lat lon"; the golden files show how it is printed back.
    AttrTable* ll = root.append_container("lat%20lon");
    ll->append_attr("valid%20range", "Float64", "-90");
    // Lands in the same entry as the line before, because the escaped name above decodes to this
    // one and the types match, so "valid range" holds -90 and 90.
    ll->append_attr("valid range", "Float64", "90");
    // Bare name, so the target is found by the depth-first search from root: root's own "title".
    ll->add_value_alias(&root, "t", "title");
    AttrTable* inner = ll->append_container("inner");
    // The ampersand and angle brackets exercise escaping in the XML golden file.
    inner->append_attr("href", "Url", "\"http://x/y?a=1&b=<2>\"");
    inner->append_attr("b", "Byte", "255");
    // Decodes to "a<b&c", a name that needs escaping in XML output.
    ll->append_attr("a%3cb%26c", "String", "\"x\"");
    // A top-level container alias, so the golden files cover alias printing both with and without
    // dereferencing.
    root.add_container_alias("g2", ll);
    // An empty container, printed as an open and a close brace with nothing between.
    root.append_container("empty");
}

}  // namespace

// ---------------------------------------------------------------- types

TEST(AttrTypeNames, ToString) {
    EXPECT_EQ("", AttrType_to_String(Attr_unknown));
    EXPECT_EQ("Container", AttrType_to_String(Attr_container));
    EXPECT_EQ("Byte", AttrType_to_String(Attr_byte));
    EXPECT_EQ("Int16", AttrType_to_String(Attr_int16));
    EXPECT_EQ("UInt16", AttrType_to_String(Attr_uint16));
    EXPECT_EQ("Int32", AttrType_to_String(Attr_int32));
    EXPECT_EQ("UInt32", AttrType_to_String(Attr_uint32));
    EXPECT_EQ("Float32", AttrType_to_String(Attr_float32));
    EXPECT_EQ("Float64", AttrType_to_String(Attr_float64));
    EXPECT_EQ("String", AttrType_to_String(Attr_string));
    EXPECT_EQ("Url", AttrType_to_String(Attr_url));
    EXPECT_EQ("", AttrType_to_String(static_cast<AttrType>(11)));
    EXPECT_EQ("", AttrType_to_String(static_cast<AttrType>(-1)));
}

TEST(AttrTypeNames, Values) {
    // Pins the integer values. The round-trip loop in the next test relies on Attr_container
    // through Attr_url being contiguous.
    EXPECT_EQ(0, Attr_unknown);
    EXPECT_EQ(1, Attr_container);
    EXPECT_EQ(2, Attr_byte);
    EXPECT_EQ(5, Attr_int32);
    EXPECT_EQ(9, Attr_string);
    EXPECT_EQ(10, Attr_url);
}

// Matching ignores case but not spaces. Any unrecognised name, including a plausible one such as
// "Int64", gives Attr_unknown rather than an error.
TEST(AttrTypeNames, FromStringIsCaseInsensitive) {
    EXPECT_EQ(Attr_container, String_to_AttrType("container"));
    EXPECT_EQ(Attr_container, String_to_AttrType("CONTAINER"));
    EXPECT_EQ(Attr_byte, String_to_AttrType("Byte"));
    EXPECT_EQ(Attr_int16, String_to_AttrType("int16"));
    EXPECT_EQ(Attr_uint16, String_to_AttrType("UINT16"));
    EXPECT_EQ(Attr_int32, String_to_AttrType("Int32"));
    EXPECT_EQ(Attr_uint32, String_to_AttrType("uInt32"));
    EXPECT_EQ(Attr_float32, String_to_AttrType("Float32"));
    EXPECT_EQ(Attr_float64, String_to_AttrType("float64"));
    EXPECT_EQ(Attr_string, String_to_AttrType("STRING"));
    EXPECT_EQ(Attr_url, String_to_AttrType("url"));
    EXPECT_EQ(Attr_unknown, String_to_AttrType(""));
    EXPECT_EQ(Attr_unknown, String_to_AttrType("Int 32"));
    EXPECT_EQ(Attr_unknown, String_to_AttrType("Int64"));
    EXPECT_EQ(Attr_unknown, String_to_AttrType(" String"));
    // Each named type survives a round trip through its canonical spelling.
    for (int t = Attr_container; t <= Attr_url; ++t)
        EXPECT_EQ(t, String_to_AttrType(AttrType_to_String(static_cast<AttrType>(t))));
}

// ---------------------------------------------------------------- basics

TEST(AttrTable, Construction) {
    // A default table has no name and no parent, and prints nothing at all in either format.
    AttrTable t;
    EXPECT_EQ("", t.get_name());
    EXPECT_EQ(nullptr, t.get_parent());
    EXPECT_EQ(0u, t.get_size());
    EXPECT_TRUE(t.attr_begin() == t.attr_end());
    EXPECT_EQ("", Das(t));
    EXPECT_EQ("", Xml(t));
}

TEST(AttrTable, SetNameDecodes) {
    AttrTable t;
    // set_name decodes %-escapes, so "%20" becomes a space.
    t.set_name("a%20b");
    EXPECT_EQ("a b", t.get_name());
    t.set_name("plain");
    EXPECT_EQ("plain", t.get_name());
}

TEST(AttrTable, AppendAttrCaseInsensitiveType) {
    AttrTable t;
    // append_attr returns the number of values the entry holds after the append. The type is
    // compared without regard to case, so "int32" joins the "Int32" entry and get_size, which
    // counts entries rather than values, stays at 1.
    EXPECT_EQ(1u, t.append_attr("x", "Int32", "1"));
    EXPECT_EQ(2u, t.append_attr("x", "int32", "2"));
    EXPECT_EQ(1u, t.get_size());
    EXPECT_EQ(2u, t.get_attr_num("x"));
    EXPECT_EQ("1", t.get_attr("x"));
    // get_attr without an index reads value 0.
    EXPECT_EQ("1", t.get_attr("x", 0));
    EXPECT_EQ("2", t.get_attr("x", 1));
    // The type keeps the canonical spelling, whatever case the later append used.
    EXPECT_EQ("Int32", t.get_type("x"));
    EXPECT_EQ(Attr_int32, t.get_attr_type("x"));
}

TEST(AttrTable, AppendAttrOfDifferentTypeThrows) {
    AttrTable t;
    t.append_attr("x", "Int32", "1");
    try {
        // Same name and a different type: the append throws instead of adding values.
        t.append_attr("x", "Float64", "1.5");
        ADD_FAILURE() << "no Error";
    }
    catch (const Error& e) {
        // Conflicts are reported with the general unknown_error code; only the message tells the
        // cases apart.
        EXPECT_EQ(unknown_error, e.get_error_code());
        EXPECT_EQ("An attribute called `x' already exists but is of a different type", e.get_error_message());
    }
    // The table is unchanged.
    EXPECT_EQ(1u, t.get_attr_num("x"));
    EXPECT_EQ(1u, t.get_size());
    // The message quotes the name as given, not decoded.
    t.append_attr("a b", "Byte", "1");
    // The lookup found the decoded entry "a b", yet the message quotes the raw argument.
    EXPECT_ERROR(t.append_attr("a%20b", "String", "s"), unknown_error,
                 "An attribute called `a%20b' already exists but is of a different type");
    // An unknown type name against a typed entry is a different type too.
    EXPECT_ERROR(t.append_attr("x", "Bogus", "1"), unknown_error, "of a different type");
}

TEST(AttrTable, AppendValueOverContainerThrowsDifferentType) {
    AttrTable t;
    t.append_container("c");
    // Appending a value over a container reports a type conflict, with either the single-value or
    // the vector overload.
    EXPECT_ERROR(t.append_attr("c", "String", "v"), unknown_error,
                 "An attribute called `c' already exists but is of a different type");
    std::vector<std::string> vals = {"a"};
    EXPECT_ERROR(t.append_attr("c", "String", &vals), unknown_error, "of a different type");
    // Naming the container type too gives the container message.
    try {
        // When the type given is "Container", the container message is chosen instead.
        t.append_attr("c", "Container", "v");
        ADD_FAILURE() << "no Error";
    }
    catch (const Error& e) {
        EXPECT_EQ("An attribute called `c' already exists but is a container.", e.get_error_message());
    }
    EXPECT_EQ(1u, t.get_size());
    // For a container entry, get_attr_num counts the nested table's entries, and c has none.
    EXPECT_EQ(0u, t.get_attr_num("c"));
}

TEST(AttrTable, AppendContainerOverValueThrows) {
    AttrTable t;
    t.append_attr("v", "String", "s");
    try {
        t.append_container("v");
        ADD_FAILURE() << "no Error";
    }
    catch (const Error& e) {
        EXPECT_EQ(unknown_error, e.get_error_code());
        EXPECT_EQ("There already exists a container called `v' in this attribute table.", e.get_error_message());
    }
    t.append_container("c");
    EXPECT_ERROR(t.append_container("c"), unknown_error,
                 "There already exists a container called `c' in this attribute table.");
    // With a caller's table, which the caller keeps on failure.
    std::unique_ptr<AttrTable> mine(new AttrTable);
    // On failure the passed table is not adopted: its parent stays null and the unique_ptr still
    // frees it.
    EXPECT_ERROR(t.append_container(mine.get(), "c"), unknown_error, "There already exists a container called `c'");
    EXPECT_EQ(nullptr, mine->get_parent());
    EXPECT_EQ(2u, t.get_size());
}

TEST(AttrTable, AppendAttrVectorCopiesTheValues) {
    AttrTable t;
    std::vector<std::string> vals = {"a", "b", "c"};
    // The values are copied at call time, so the edits to vals on the next two lines do not reach
    // the table.
    EXPECT_EQ(3u, t.append_attr("s", "String", &vals));
    vals.push_back("d");
    vals[0] = "changed";
    EXPECT_EQ(3u, t.get_attr_num("s"));
    EXPECT_EQ("a", t.get_attr("s", 0));
    std::vector<std::string> more = {"x", "y"};
    // Appending a vector to an existing entry adds its values to the end, in order.
    EXPECT_EQ(5u, t.append_attr("s", "string", &more));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "x", "y"}), *t.get_attr_vector("s"));
    // A single value can follow a vector append; the count goes on from 5 to 6.
    EXPECT_EQ(6u, t.append_attr("s", "STRING", "z"));
}

TEST(AttrTable, UnknownTypeIsNoError) {
    AttrTable t;
    // Unknown type names are accepted without error and stored as Attr_unknown, so get_type gives
    // the empty string.
    EXPECT_EQ(1u, t.append_attr("u", "Int64", "5"));
    EXPECT_EQ(Attr_unknown, t.get_attr_type("u"));
    EXPECT_EQ("", t.get_type("u"));
    EXPECT_EQ("5", t.get_attr("u"));
    // "Whatever" also maps to Attr_unknown, which matches the entry's type, so the value is
    // appended.
    EXPECT_EQ(2u, t.append_attr("u", "Whatever", "6"));
}

TEST(AttrTable, EscapedNamesStoredDecodedPrintedEncoded) {
    AttrTable t;
    t.append_attr("a%20b", "Int16", "7");
    // Names are stored decoded.
    EXPECT_EQ("a b", t.get_name(t.attr_begin()));
    // Reading by name uses the name exactly as given.
    EXPECT_EQ("7", t.get_attr("a b"));
    EXPECT_EQ("", t.get_attr("a%20b"));
    EXPECT_EQ(0u, t.get_attr_num("a%20b"));
    // On output the space is written back as %20.
    EXPECT_EQ("    Int16 a%20b 7;\n", Das(t));
    AttrTable* c = t.append_container("c%2Ed");
    EXPECT_EQ("c.d", c->get_name());
    // The dot decoded from %2E prints as a plain dot, whereas the space goes back to %20.
    EXPECT_EQ("    Int16 a%20b 7;\n    c.d {\n    }\n", Das(t));
}

// Values are plain strings: there is no numeric reformatting and no quote stripping, on input or
// on print.
TEST(AttrTable, ValuesAreKeptAsGiven) {
    AttrTable t;
    t.append_attr("f", "Float64", "1.50000");
    t.append_attr("s", "String", "\"quoted\"");
    t.append_attr("s2", "String", "unquoted text");
    EXPECT_EQ("1.50000", t.get_attr("f"));
    EXPECT_EQ("\"quoted\"", t.get_attr("s"));
    EXPECT_EQ("    Float64 f 1.50000;\n    String s \"quoted\";\n    String s2 unquoted text;\n", Das(t));
}

// ---------------------------------------------------------------- containers

TEST(AttrTable, AppendContainerOwnsTheNewTable) {
    AttrTable t;
    t.set_name("root");
    // append_container builds the table, owns it, names it, points its parent at t, and registers
    // the entry as type Container.
    AttrTable* c = t.append_container("c");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ("c", c->get_name());
    EXPECT_EQ(&t, c->get_parent());
    EXPECT_EQ(c, t.get_attr_table("c"));
    EXPECT_TRUE(t.is_container(t.attr_begin()));
    EXPECT_EQ(Attr_container, t.get_attr_type("c"));
    EXPECT_EQ("Container", t.get_type("c"));
}

TEST(AttrTable, AppendCallersContainer) {
    AttrTable t;
    AttrTable* mine = new AttrTable;
    mine->set_name("old name");
    mine->append_attr("v", "Byte", "1");
    // Given a table, append_container returns that same pointer, renames it from the decoded name
    // and sets its parent. From then on t owns it, so the test never deletes it.
    EXPECT_EQ(mine, t.append_container(mine, "new%20name"));
    EXPECT_EQ("new name", mine->get_name());
    EXPECT_EQ(&t, mine->get_parent());
    EXPECT_EQ(mine, t.find_container("new name"));
    EXPECT_EQ("1", t.find_container("new name")->get_attr("v"));
}

TEST(AttrTable, ContainerQueries) {
    AttrTable t;
    AttrTable* c = t.append_container("c");
    c->append_attr("a", "Byte", "1");
    c->append_attr("b", "Byte", "2");
    EXPECT_EQ(2u, t.get_attr_num("c"));
    // For a container entry get_attr gives the literal "None" at any index, even past the end, and
    // get_attr_vector gives null.
    EXPECT_EQ("None", t.get_attr("c"));
    EXPECT_EQ("None", t.get_attr("c", 5));
    EXPECT_EQ(nullptr, t.get_attr_vector("c"));
    auto it = t.attr_begin();
    EXPECT_EQ(c, t.get_attr_table(it));
    EXPECT_EQ(2u, t.get_attr_num(it));
    EXPECT_EQ("None", t.get_attr(it, 0));
    EXPECT_EQ(nullptr, t.get_attr_vector(it));
}

TEST(AttrTable, NotFoundQueries) {
    AttrTable t;
    t.append_attr("x", "Int32", "1");
    // Lookups of a missing name return empty, unknown, zero or null; none of them throws.
    EXPECT_EQ("", t.get_type("nope"));
    EXPECT_EQ(Attr_unknown, t.get_attr_type("nope"));
    EXPECT_EQ(0u, t.get_attr_num("nope"));
    EXPECT_EQ("", t.get_attr("nope"));
    EXPECT_EQ(nullptr, t.get_attr_vector("nope"));
    EXPECT_TRUE(t.simple_find("nope") == t.attr_end());
    // simple_find_container returns only containers, so a value entry with the name still gives
    // null.
    EXPECT_EQ(nullptr, t.simple_find_container("x"));  // a value is not a container
    EXPECT_EQ(nullptr, t.find_container("nope"));
    EXPECT_EQ(nullptr, t.get_attr_table("nope"));
    // Names are case-sensitive.
    EXPECT_TRUE(t.simple_find("X") == t.attr_end());
}

TEST(AttrTable, IteratorAccess) {
    AttrTable t;
    t.append_attr("a", "Int16", "1");
    t.append_container("b");
    t.append_attr("c", "Url", "http://x");
    ASSERT_EQ(3u, t.get_size());
    // get_attr_iter(i) indexes entries in insertion order. The iterators support arithmetic, as i2
    // + 1 shows.
    auto i0 = t.get_attr_iter(0), i1 = t.get_attr_iter(1), i2 = t.get_attr_iter(2);
    EXPECT_TRUE(i0 == t.attr_begin());
    EXPECT_TRUE(i2 + 1 == t.attr_end());
    EXPECT_EQ("a", t.get_name(i0));
    EXPECT_EQ("b", t.get_name(i1));
    EXPECT_EQ("c", t.get_name(i2));
    EXPECT_FALSE(t.is_container(i0));
    EXPECT_TRUE(t.is_container(i1));
    EXPECT_EQ(nullptr, t.get_attr_table(i0));
    EXPECT_NE(nullptr, t.get_attr_table(i1));
    EXPECT_EQ("Int16", t.get_type(i0));
    EXPECT_EQ("Container", t.get_type(i1));
    EXPECT_EQ(Attr_url, t.get_attr_type(i2));
    EXPECT_EQ(1u, t.get_attr_num(i0));
    // Through an iterator, a container's count is its own entry count; b is empty.
    EXPECT_EQ(0u, t.get_attr_num(i1));
    EXPECT_EQ("http://x", t.get_attr(i2, 0));
    // The vector is shared, not a copy.
    t.get_attr_vector(i0)->push_back("9");
    EXPECT_EQ(2u, t.get_attr_num("a"));
    EXPECT_TRUE(t.simple_find("c") == i2);
}

// ---------------------------------------------------------------- finding

class AttrFind : public testing::Test {
protected:
    // root { x { y { c } d } c2 { c } }
    void SetUp() override {
        root.set_name("root");
        x = root.append_container("x");
        y = x->append_container("y");
        y->append_attr("c", "Int32", "deep");
        x->append_attr("d", "Int32", "1");
        c2 = root.append_container("c2");
        c2->append_attr("c", "Int32", "later");
    }
    // root owns x, y and c2 through append_container. The raw pointers are kept only to compare
    // identities and are never freed here.
    AttrTable root;
    AttrTable* x = nullptr;
    AttrTable* y = nullptr;
    AttrTable* c2 = nullptr;
};

TEST_F(AttrFind, BareNameSearchesTheWholeTreeDepthFirst) {
    AttrTable* at = nullptr;
    AttrTable::Attr_iter it;
    // With no dot, find searches the whole tree depth-first. It writes the table that holds the
    // match into at and the entry's position in that table into it.
    root.find("c", &at, &it);
    // Found two containers deep; the earlier container wins.
    ASSERT_EQ(y, at);
    EXPECT_EQ("deep", at->get_attr(it, 0));
    root.find("d", &at, &it);
    EXPECT_EQ(x, at);
    // A container entry can be the match; it is reported as an entry of its parent x.
    root.find("y", &at, &it);
    EXPECT_EQ(x, at);
    EXPECT_TRUE(at->is_container(it));
}

TEST_F(AttrFind, DottedPathLooksDirectlyInsideTheContainer) {
    AttrTable* at = nullptr;
    AttrTable::Attr_iter it;
    // With dots, the prefix names the container and the last part is looked up only among that
    // container's direct entries.
    root.find("c2.c", &at, &it);
    ASSERT_EQ(c2, at);
    EXPECT_EQ("later", at->get_attr(it, 0));
    root.find("x.y.c", &at, &it);
    ASSERT_EQ(y, at);
    EXPECT_EQ("deep", at->get_attr(it, 0));
    // x.c: c is not directly inside x.
    root.find("x.c", &at, &it);
    // at is set to x even though nothing was found, so a caller has to compare it against x's end
    // and not only test at for null.
    EXPECT_EQ(x, at);
    EXPECT_TRUE(it == x->attr_end());
    // A path may begin with the name of the table it is applied to.
    root.find("root.x.d", &at, &it);
    EXPECT_EQ(x, at);
    EXPECT_FALSE(it == x->attr_end());
}

TEST_F(AttrFind, MissingContainerInAPathGivesNull) {
    AttrTable* at = &root;
    AttrTable::Attr_iter it;
    // When a container in the path is missing, at becomes null and it becomes root's end.
    root.find("nope.c", &at, &it);
    EXPECT_EQ(nullptr, at);
    EXPECT_TRUE(it == root.attr_end());
    root.find("x.nope.c", &at, &it);
    EXPECT_EQ(nullptr, at);
    // A value in the middle of a path is not a container.
    root.find("x.d.e", &at, &it);
    EXPECT_EQ(nullptr, at);
}

TEST_F(AttrFind, MissingBareNameGivesNullAndEnd) {
    AttrTable* at = &root;
    AttrTable::Attr_iter it = root.attr_begin();
    root.find("nope", &at, &it);
    EXPECT_EQ(nullptr, at);
    EXPECT_TRUE(it == root.attr_end());
    AttrTable::Attr_iter loc = root.attr_begin();
    // recurrsive_find returns the table holding the match and sets loc. On a miss it returns null
    // and sets loc to the end of the table it was called on.
    EXPECT_EQ(nullptr, root.recurrsive_find("nope", &loc));
    EXPECT_TRUE(loc == root.attr_end());
}

TEST_F(AttrFind, RecursiveFindIsPreOrder) {
    // A name at the current level after a container loses to a match
    // inside that container.
    root.append_attr("c", "Int32", "top");
    AttrTable::Attr_iter loc;
    EXPECT_EQ(y, root.recurrsive_find("c", &loc));
    EXPECT_EQ("deep", y->get_attr(loc, 0));
    // Entries are checked before their contents: a container named like the
    // target is found itself.
    EXPECT_EQ(&root, root.recurrsive_find("x", &loc));
    EXPECT_TRUE(loc == root.attr_begin());
}

TEST_F(AttrFind, FindContainer) {
    EXPECT_EQ(x, root.find_container("x"));
    EXPECT_EQ(y, root.find_container("x.y"));
    // A path may start with the table's own name; without it, the first part is taken as a child.
    EXPECT_EQ(y, root.find_container("root.x.y"));
    EXPECT_EQ(&root, root.find_container("root"));
    EXPECT_EQ(y, x->find_container("y"));
    // The leading "x" is x's own name and is skipped, so the path is resolved from x.
    EXPECT_EQ(y, x->find_container("x.y"));
    EXPECT_EQ(nullptr, root.find_container("y"));  // not searched for
    EXPECT_EQ(nullptr, root.find_container("x.d"));
    EXPECT_EQ(nullptr, root.find_container("x.y.z"));
    // get_attr_table by name accepts the same paths as find_container.
    EXPECT_EQ(y, root.get_attr_table("x.y"));
}

TEST_F(AttrFind, SimpleFindContainer) {
    EXPECT_EQ(&root, root.simple_find_container("root"));
    EXPECT_EQ(x, root.simple_find_container("x"));
    EXPECT_EQ(nullptr, root.simple_find_container("y"));
    EXPECT_EQ(nullptr, root.simple_find_container("x.y"));
}

TEST_F(AttrFind, FindReachesThroughContainerAliases) {
    root.add_container_alias("ax", x);
    // Path parts may pass through container aliases, which lead to the aliased table.
    EXPECT_EQ(y, root.find_container("ax.y"));
    AttrTable* at = nullptr;
    AttrTable::Attr_iter it;
    root.find("ax.d", &at, &it);
    EXPECT_EQ(x, at);
    EXPECT_EQ("1", at->get_attr(it, 0));
}

// ---------------------------------------------------------------- deleting

TEST(AttrTableDelete, DelAttrWholeAndOneValue) {
    AttrTable t;
    t.append_attr("a", "Int32", "1");
    t.append_attr("a", "Int32", "2");
    t.append_attr("a", "Int32", "3");
    t.append_attr("b", "Int32", "4");
    // A non-negative index removes just that value. Here 1 goes, leaving 2, 3.
    t.del_attr("a", 0);
    EXPECT_EQ(2u, t.get_attr_num("a"));
    EXPECT_EQ("2", t.get_attr("a", 0));
    // Index 1 of {2, 3} removes 3.
    t.del_attr("a", 1);
    EXPECT_EQ(1u, t.get_attr_num("a"));
    EXPECT_EQ("2", t.get_attr("a", 0));
    // Index -1 removes the whole entry.
    t.del_attr("a", -1);
    EXPECT_EQ(1u, t.get_size());
    EXPECT_TRUE(t.simple_find("a") == t.attr_end());
    t.del_attr("b");  // -1 by default
    EXPECT_EQ(0u, t.get_size());
    // Nothing happens for a missing name.
    t.del_attr("nope", -1);
    t.del_attr("nope", 0);
}

// Unlike get_attr, del_attr decodes its name argument, so "a%20b" reaches "a b".
TEST(AttrTableDelete, DelAttrDecodesTheName) {
    AttrTable t;
    t.append_attr("a b", "Int32", "1");
    t.del_attr("a%20b", -1);
    EXPECT_EQ(0u, t.get_size());
}

TEST(AttrTableDelete, DelAttrOnContainer) {
    AttrTable t;
    AttrTable* c = t.append_container("c");
    c->append_attr("v", "Byte", "1");
    // Index 0 on a container removes nothing; both tables keep their sizes.
    t.del_attr("c", 0);
    EXPECT_EQ(1u, t.get_size());
    EXPECT_EQ(1u, c->get_size());
    // c is deleted along with its entry and must not be used after this.
    t.del_attr("c", -1);  // destroys the table with it
    EXPECT_EQ(0u, t.get_size());
}

TEST(AttrTableDelete, DelAttrTableHandsTheTableBack) {
    AttrTable t;
    t.append_attr("v", "Byte", "1");
    AttrTable* c = t.append_container("c");
    c->append_attr("x", "Byte", "2");
    t.append_attr("w", "Byte", "3");
    // Not a container: nothing removed, the next iterator returned.
    auto next = t.del_attr_table(t.attr_begin());
    EXPECT_EQ(3u, t.get_size());
    EXPECT_EQ("c", t.get_name(next));
    // This time c's entry is unlinked but c itself is not destroyed; the returned iterator now
    // sits on "w".
    next = t.del_attr_table(next);
    EXPECT_EQ(2u, t.get_size());
    EXPECT_EQ("w", t.get_name(next));
    // The caller owns the table now.
    std::unique_ptr<AttrTable> owned(c);
    EXPECT_EQ("2", owned->get_attr("x"));
    EXPECT_EQ(nullptr, t.find_container("c"));
}

// Lookups by name stay right while entries come and go around them: every
// remaining name is found at its own entry, deleted ones are not found, and
// of two entries sharing a stored name the first one wins until it goes.
TEST(AttrTableDelete, LookupsFollowDeletesAndDuplicates) {
    AttrTable t;
    // Forty entries v0 to v39. The next three deletes remove the first, a middle and the last one.
    for (int i = 0; i < 40; ++i) t.append_attr("v" + std::to_string(i), "Int32", std::to_string(i));
    t.del_attr("v0");
    t.del_attr("v17");
    t.del_attr("v39");
    for (int i = 0; i < 40; ++i) {
        const std::string n = "v" + std::to_string(i);
        SCOPED_TRACE(n);
        auto it = t.simple_find(n);
        if (i == 0 || i == 17 || i == 39) {
            EXPECT_TRUE(it == t.attr_end());
            continue;
        }
        ASSERT_FALSE(it == t.attr_end());
        EXPECT_EQ(n, t.get_name(it));
        EXPECT_EQ(std::to_string(i), t.get_attr(n));
    }
    // The check of append_container looks for the name as written, so the
    // escaped form adds a second container stored as "a b".
    AttrTable* first = t.append_container("a b");
    // Both containers are stored as "a b".
    AttrTable* second = t.append_container("a%20b");
    first->append_attr("which", "String", "first");
    second->append_attr("which", "String", "second");
    // With two entries of the same stored name, name lookups return the earlier one.
    EXPECT_EQ(first, t.simple_find_container("a b"));
    EXPECT_EQ(first, t.get_attr_table(t.simple_find("a b")));
    // del_attr_table on the next line hands first back without freeing it, so ownership moves here
    // first.
    std::unique_ptr<AttrTable> owned(first);
    t.del_attr_table(t.simple_find("a b"));
    // Once first is gone, the second entry with that name is found.
    EXPECT_EQ(second, t.simple_find_container("a b"));
    EXPECT_EQ("second", t.find_container("a b")->get_attr("which"));
    // A copy and an assigned table answer the same.
    AttrTable copy(t);
    AttrTable assigned;
    assigned.append_attr("v5", "Int32", "overwritten");
    assigned = t;
    for (AttrTable* u : {&copy, &assigned}) {
        EXPECT_EQ(t.get_size(), u->get_size());
        EXPECT_EQ("5", u->get_attr("v5"));
        EXPECT_EQ("second", u->find_container("a b")->get_attr("which"));
        EXPECT_TRUE(u->simple_find("v17") == u->attr_end());
    }
}

TEST(AttrTableDelete, EraseEmptiesTheTable) {
    AttrTable t;
    t.set_name("n");
    t.append_attr("a", "Int32", "1");
    t.append_container("c")->append_attr("x", "Byte", "1");
    // erase drops every entry, destroys the owned nested table and clears the name.
    t.erase();
    EXPECT_EQ(0u, t.get_size());
    EXPECT_EQ("", t.get_name());
    // After erase, a name can be reused with a different type.
    t.append_attr("a", "Float32", "1.5");  // usable again
    EXPECT_EQ(1u, t.get_size());
}

// ---------------------------------------------------------------- aliases

TEST(AttrTableAlias, ContainerAlias) {
    AttrTable t;
    AttrTable* src = t.append_container("src%20c");
    src->append_attr("v", "Byte", "1");
    // A container alias is an entry of container type that refers to src rather than copying it;
    // its name is decoded like any other.
    t.add_container_alias("al%20ias", src);
    ASSERT_EQ(2u, t.get_size());
    auto it = t.get_attr_iter(1);
    EXPECT_EQ("al ias", t.get_name(it));
    EXPECT_TRUE(t.is_container(it));
    EXPECT_EQ(src, t.get_attr_table(it));
    EXPECT_EQ(src, t.find_container("al ias"));
    // The alias prints as "Alias", its encoded name and the encoded name of its target.
    EXPECT_EQ("    src%20c {\n        Byte v 1;\n    }\n    Alias al%20ias src%20c;\n", Das(t));
    // Sees later additions to the source.
    src->append_attr("w", "Byte", "2");
    // The alias reaches src itself, so it counts src's two entries, including the one added after
    // the alias.
    EXPECT_EQ(2u, t.get_attr_num("al ias"));
    // Its name must be new.
    EXPECT_ERROR(t.add_container_alias("al%20ias", src), unknown_error,
                 "There already exists a container called `al%20ias' in this attribute table.");
    // The alias name must be new even when the entry holding it is an ordinary container.
    EXPECT_ERROR(t.add_container_alias("src c", src), unknown_error, "There already exists a container called");
    // Removing the alias destroys nothing else.
    t.del_attr("al ias", -1);
    EXPECT_EQ(1u, t.get_size());
    EXPECT_EQ(2u, src->get_size());
}

TEST(AttrTableAlias, ValueAliasSharesTheValues) {
    AttrTable das;
    AttrTable* c = das.append_container("c");
    c->append_attr("units", "String", "\"m\"");
    AttrTable* d = das.append_container("d");
    // The target path is resolved from das. The alias entry in d takes the name "u 2" and the
    // target's type.
    d->add_value_alias(&das, "u%202", "c.units");
    ASSERT_EQ(1u, d->get_size());
    EXPECT_EQ("u 2", d->get_name(d->attr_begin()));
    EXPECT_EQ(Attr_string, d->get_attr_type("u 2"));
    EXPECT_EQ("\"m\"", d->get_attr("u 2"));
    // Values appended to the source later are seen through the alias.
    c->append_attr("units", "String", "\"km\"");
    EXPECT_EQ(2u, d->get_attr_num("u 2"));
    EXPECT_EQ("\"km\"", d->get_attr("u 2", 1));
    // The alias and the source share one value vector.
    EXPECT_EQ(c->get_attr_vector("units"), d->get_attr_vector("u 2"));
    // Appending through the alias appends to the source.
    EXPECT_EQ(3u, d->append_attr("u 2", "String", "\"cm\""));
    EXPECT_EQ(3u, c->get_attr_num("units"));
    // The alias prints with its encoded name and the target path as it was given.
    EXPECT_EQ("    Alias u%202 c.units;\n", Das(*d));
    // Removing the alias leaves the source.
    d->del_attr("u 2", -1);
    EXPECT_EQ(3u, c->get_attr_num("units"));
}

TEST(AttrTableAlias, ValueAliasByBareNameAndInCurrentContainer) {
    AttrTable das;
    AttrTable* c = das.append_container("c");
    c->append_attr("deep", "Int32", "1");
    // Found from the top by depth-first search.
    c->add_value_alias(&das, "a1", "deep");
    EXPECT_EQ("1", c->get_attr("a1"));
    // Found only through this table's own find: a path relative to it.
    AttrTable* inner = c->append_container("inner");
    inner->append_attr("v", "Int32", "5");
    AttrTable* other = das.append_container("other");
    other->append_container("inner")->append_attr("w", "Int32", "6");
    // "inner.v" from the top finds no container "inner" at the top level,
    // so c's own find is used.
    c->add_value_alias(&das, "a2", "inner.v");
    // The value 5 shows that c's inner was used, not other's.
    EXPECT_EQ("5", c->get_attr("a2"));
}

TEST(AttrTableAlias, ValueAliasErrors) {
    AttrTable das;
    AttrTable* c = das.append_container("c");
    c->append_attr("v", "Int32", "1");
    // The error quotes the path exactly as given.
    EXPECT_ERROR(c->add_value_alias(&das, "a", "nope"), unknown_error,
                 "Could not find the attribute `nope' in the attribute object.");
    EXPECT_ERROR(c->add_value_alias(&das, "a", "c.nope"), unknown_error, "Could not find the attribute `c.nope'");
    EXPECT_ERROR(c->add_value_alias(&das, "a", "x.v"), unknown_error, "Could not find the attribute `x.v'");
    // A value aliased at the top level.
    try {
        // Aliasing a value into the top-level table is refused.
        das.add_value_alias(&das, "a", "c.v");
        ADD_FAILURE() << "no Error";
    }
    catch (const Error& e) {
        EXPECT_EQ(unknown_error, e.get_error_code());
        EXPECT_EQ(
            "A value cannot be aliased to the top level of the DAS;\n"
            "Only containers may be present at that level of the DAS.",
            e.get_error_message());
    }
    // The two-argument attr_alias gives the same refusal when called on das.
    EXPECT_ERROR(das.attr_alias("a", "c.v"), unknown_error, "A value cannot be aliased to the top level");
    // An existing name.
    EXPECT_ERROR(c->add_value_alias(&das, "v", "c.v"), unknown_error,
                 "There already exists a container called `v' in this attribute table.");
    // None of the failures changed either table.
    EXPECT_EQ(1u, das.get_size());
    EXPECT_EQ(1u, c->get_size());
}

TEST(AttrTableAlias, ContainerAliasAtTheTopLevel) {
    AttrTable das;
    AttrTable* c = das.append_container("c");
    c->append_attr("v", "Int32", "1");
    // At the top level, a target that is a container produces a container alias instead of being
    // refused.
    das.add_value_alias(&das, "c2", "c");
    EXPECT_EQ(c, das.find_container("c2"));
    // attr_alias returns true once the alias has been added.
    EXPECT_TRUE(das.attr_alias("c3", "c"));
    EXPECT_EQ(c, das.find_container("c3"));
    AttrTable other;
    other.append_attr("x", "Byte", "1");
    // The three-argument form resolves the target in the table passed, here a table unrelated to
    // das.
    EXPECT_TRUE(c->attr_alias("vx", &other, "x"));
    EXPECT_EQ("1", c->get_attr("vx"));
    // Entries print in insertion order. The alias line shows the target as it was written, not as
    // a path.
    EXPECT_EQ("    c {\n        Int32 v 1;\n        Alias vx x;\n    }\n    Alias c2 c;\n    Alias c3 c;\n", Das(das));
}

// ---------------------------------------------------------------- printing

TEST(AttrTablePrint, SpecExample) {
    AttrTable t;
    AttrTable* g = t.append_container("g");
    g->append_attr("title", "String", "\"T\"");
    g->add_value_alias(&t, "t", "title");
    EXPECT_EQ("    g {\n        String title \"T\";\n        Alias t title;\n    }\n", Das(t));
    // With dereferencing, the alias line is replaced by the source's type and value under the
    // alias name.
    EXPECT_EQ("    g {\n        String title \"T\";\n        String t \"T\";\n    }\n", Das(t, "    ", true));
}

TEST(AttrTablePrint, DasTextGolden) {
    AttrTable t;
    FillSample(t);
    // Compares both print overloads with the stored golden file, using the default pad.
    ExpectPrintsGolden([&](FILE* f) { t.print(f); }, [&](std::ostream& o) { t.print(o); }, "attr_table/sample.das");
}

TEST(AttrTablePrint, DereferencedGolden) {
    AttrTable t;
    FillSample(t);
    // Two-space pad with dereferencing, against its own golden file.
    ExpectPrintsGolden([&](FILE* f) { t.print(f, "  ", true); }, [&](std::ostream& o) { t.print(o, "  ", true); },
                       "attr_table/sample_deref.das");
}

TEST(AttrTablePrint, XmlGolden) {
    AttrTable t;
    FillSample(t);
    ExpectPrintsGolden([&](FILE* f) { t.print_xml(f); }, [&](std::ostream& o) { t.print_xml(o); },
                       "attr_table/sample.xml");
    // constrained has no effect of its own.
    EXPECT_EQ(Xml(t), Xml(t, "    ", true));
}

TEST(AttrTablePrint, PadPrefixesEveryLine) {
    AttrTable t;
    t.append_attr("a", "Byte", "1");
    t.append_container("c")->append_attr("b", "Byte", "2");
    // The pad starts every line. Each nesting level adds four spaces after the pad, whatever the
    // pad is.
    EXPECT_EQ("Byte a 1;\nc {\n    Byte b 2;\n}\n", Das(t, ""));
    EXPECT_EQ(">Byte a 1;\n>c {\n>    Byte b 2;\n>}\n", Das(t, ">"));
    // In XML, each value sits one level deeper than its Attribute element.
    EXPECT_EQ("<Attribute name=\"a\" type=\"Byte\">\n    <value>1</value>\n</Attribute>\n"
              "<Attribute name=\"c\" type=\"Container\">\n"
              "    <Attribute name=\"b\" type=\"Byte\">\n        <value>2</value>\n    </Attribute>\n"
              "</Attribute>\n",
              Xml(t, ""));
}

TEST(AttrTablePrint, XmlAliasTargetIsEscaped) {
    AttrTable das;
    AttrTable* c = das.append_container("c<1>");
    c->append_attr("v", "Byte", "1");
    das.add_container_alias("a&b", c);
    // Both the alias name and its target are XML-escaped in the Alias element.
    EXPECT_EQ("    <Attribute name=\"c&lt;1&gt;\" type=\"Container\">\n"
              "        <Attribute name=\"v\" type=\"Byte\">\n"
              "            <value>1</value>\n"
              "        </Attribute>\n"
              "    </Attribute>\n"
              "    <Alias name=\"a&amp;b\" Attribute=\"c&lt;1&gt;\"/>\n",
              Xml(das));
}

TEST(AttrTablePrint, UnknownTypePrintsWithEmptyTypeText) {
    AttrTable t;
    t.append_attr("u", "Int64", "5");
    // The empty type text still leaves its separating space, so the line carries one extra space
    // after the pad.
    EXPECT_EQ("     u 5;\n", Das(t));
    EXPECT_EQ("    <Attribute name=\"u\" type=\"\">\n        <value>5</value>\n    </Attribute>\n", Xml(t));
}

TEST(AttrTablePrint, EmptyValueVectorDoesNotCrash) {
    AttrTable t;
    std::vector<std::string> none;
    // An empty vector creates an entry that has no values.
    EXPECT_EQ(0u, t.append_attr("e", "String", &none));
    EXPECT_EQ(0u, t.get_attr_num("e"));
    const std::string das = Das(t);
    // Only the start of the line is checked; the rest of the DAS line for an entry with no values
    // is not fixed here.
    EXPECT_EQ(0u, das.find("    String e")) << das;
    // The XML has the Attribute element with no value element inside.
    EXPECT_EQ("    <Attribute name=\"e\" type=\"String\">\n    </Attribute>\n", Xml(t));
}

// ---------------------------------------------------------------- dump

TEST(AttrTableDump, EmptyRoot) {
    AttrTable t;
    t.set_name("root");
    // Addr(&t) gives the address the same way dump writes it.
    EXPECT_EQ("AttrTable::dump - (" + Addr(&t) + ")\n"
              "    table name: root\n"
              "    attributes: empty\n"
              "    parent table: none\n",
              Dump(t));
}

TEST(AttrTableDump, EntriesAliasesAndNestedTables) {
    AttrTable t;
    t.set_name("root");
    t.append_attr("count", "Int32", "1");
    t.append_attr("count", "Int32", "2");
    AttrTable* c = t.append_container("c");
    c->append_attr("s", "String", "\"x\"");
    t.add_container_alias("ac", c);
    // Values are joined by ", ". Each nested dump is indented four more spaces. The parent line
    // has the parent's name and address with no space after the colon, and the alias line names
    // its target.
    const std::string expected = "AttrTable::dump - (" + Addr(&t) + ")\n" +
                                 "    table name: root\n"
                                 "    attributes: \n"
                                 "        attr: count of type Int32\n"
                                 "            1, 2\n"
                                 "        attr: c of type Container\n"
                                 "            AttrTable::dump - (" +
                                 Addr(c) + ")\n" +
                                 "                table name: c\n"
                                 "                attributes: \n"
                                 "                    attr: s of type String\n"
                                 "                        \"x\"\n"
                                 "                parent table:root:" +
                                 Addr(&t) + "\n" +
                                 "        alias: ac aliased to: c\n"
                                 "    parent table: none\n";
    EXPECT_EQ(expected, Dump(t));
}

TEST(AttrTableDump, IsANevObj) {
    AttrTable t;
    const NevObj& obj = t;
    NevIndent::Reset();
    std::ostringstream oss;
    // dump works through a NevObj reference, so it is reached by virtual dispatch.
    obj.dump(oss);
    EXPECT_EQ(0u, oss.str().find("AttrTable::dump - ("));
}

// ---------------------------------------------------------------- copying

TEST(AttrTableCopy, DeepCopy) {
    AttrTable t;
    FillSample(t);
    AttrTable copy(t);
    // The copy prints the same in all three outputs.
    EXPECT_EQ(Das(t), Das(copy));
    EXPECT_EQ(Das(t, "  ", true), Das(copy, "  ", true));
    EXPECT_EQ(Xml(t), Xml(copy));
    // Nested tables are new objects.
    EXPECT_NE(t.find_container("lat lon"), copy.find_container("lat lon"));
    EXPECT_NE(t.find_container("lat lon.inner"), copy.find_container("lat lon.inner"));
    // Nested tables and value vectors are new objects, not shared.
    EXPECT_NE(t.get_attr_vector("count"), copy.get_attr_vector("count"));
    // Changing the copy leaves the original alone.
    copy.append_attr("count", "Int32", "4");
    copy.find_container("lat lon.inner")->append_attr("b", "Byte", "0");
    copy.find_container("lat lon")->del_attr("valid range", -1);
    copy.append_container("new");
    // The original still matches the golden file after all of the copy's changes.
    EXPECT_EQ(ReadGolden("attr_table/sample.das"), Das(t));
    EXPECT_EQ(4u, copy.get_attr_num("count"));
    EXPECT_EQ(3u, t.get_attr_num("count"));
}

TEST(AttrTableCopy, NestedParentsPointIntoTheCopy) {
    AttrTable outer;
    outer.set_name("outer");
    AttrTable* t = outer.append_container("t");
    AttrTable* c = t->append_container("c");
    AttrTable* d = c->append_container("d");
    // Copying the nested table t.
    AttrTable copy(*t);
    // The copy's own parent is that of the table it was copied from.
    EXPECT_EQ(&outer, copy.get_parent());
    EXPECT_EQ("t", copy.get_name());
    AttrTable* cc = copy.find_container("c");
    AttrTable* cd = copy.find_container("c.d");
    ASSERT_NE(nullptr, cc);
    ASSERT_NE(nullptr, cd);
    EXPECT_NE(c, cc);
    EXPECT_NE(d, cd);
    // Nested copies are parented inside the copy, one level at a time.
    EXPECT_EQ(&copy, cc->get_parent());
    EXPECT_EQ(cc, cd->get_parent());
    EXPECT_EQ("d", cd->get_name());
}

TEST(AttrTableCopy, ValueAliasInACopySeesTheCopiedSource) {
    AttrTable das;
    AttrTable* c = das.append_container("c");
    c->append_attr("units", "String", "\"m\"");
    AttrTable* d = das.append_container("d");
    d->add_value_alias(&das, "u", "c.units");
    AttrTable copy(das);
    AttrTable* cc = copy.find_container("c");
    AttrTable* cd = copy.find_container("d");
    ASSERT_NE(nullptr, cc);
    ASSERT_NE(nullptr, cd);
    // The copied alias still prints with its original target path.
    EXPECT_EQ("    Alias u c.units;\n", Das(*cd));
    // Appended to the copied source: seen through the copied alias.
    cc->append_attr("units", "String", "\"km\"");
    EXPECT_EQ(2u, cd->get_attr_num("u"));
    EXPECT_EQ("\"km\"", cd->get_attr("u", 1));
    // The copied alias shares the vector of the copied source, not the original's.
    EXPECT_EQ(cc->get_attr_vector("units"), cd->get_attr_vector("u"));
    // The original is independent of the copy.
    EXPECT_EQ(1u, d->get_attr_num("u"));
    EXPECT_EQ(1u, c->get_attr_num("units"));
    c->append_attr("units", "String", "\"mm\"");
    // Appending to the original source grows the original alias and leaves the copy at two values.
    EXPECT_EQ(2u, d->get_attr_num("u"));
    EXPECT_EQ(2u, cd->get_attr_num("u"));
    EXPECT_EQ("\"km\"", cd->get_attr("u", 1));
}

TEST(AttrTableCopy, ContainerAliasInACopyRefersToTheCopiedTable) {
    AttrTable das;
    AttrTable* c = das.append_container("c");
    c->append_attr("v", "Byte", "1");
    das.add_container_alias("ac", c);
    AttrTable copy(das);
    AttrTable* cc = copy.find_container("c");
    ASSERT_NE(nullptr, cc);
    EXPECT_NE(c, cc);
    // The copied container alias leads to the copied c, not to das's c.
    EXPECT_EQ(cc, copy.find_container("ac"));
    cc->append_attr("w", "Byte", "2");
    EXPECT_EQ(2u, copy.get_attr_num("ac"));
    EXPECT_EQ(1u, das.get_attr_num("ac"));
}

TEST(AttrTableCopy, AliasOfAnOutsideTargetOwnsItsCopy) {
    // The sanitizer run checks that these copies leak nothing.
    AttrTable das;
    AttrTable* outside = das.append_container("outside");
    outside->append_attr("v", "Int32", "1");
    AttrTable* sub = outside->append_container("sub");
    sub->append_attr("w", "Int32", "2");
    AttrTable* inside = das.append_container("inside");
    inside->add_value_alias(&das, "av", "outside.v");
    // as and ao point at tables outside inside, so a copy of inside cannot retarget them within
    // itself.
    inside->add_container_alias("as", sub);
    inside->add_container_alias("ao", outside);
    {
        AttrTable copy(*inside);
        EXPECT_EQ("1", copy.get_attr("av"));
        EXPECT_EQ(Das(*inside), Das(copy));
        EXPECT_EQ(Das(*inside, "    ", true), Das(copy, "    ", true));
        // The copy does not share the outside attribute.
        EXPECT_NE(outside->get_attr_vector("v"), copy.get_attr_vector("av"));
        EXPECT_NE(sub, copy.find_container("as"));
        EXPECT_NE(outside, copy.find_container("ao"));
        outside->append_attr("v", "Int32", "3");
        EXPECT_EQ(1u, copy.get_attr_num("av"));
        copy.append_attr("av", "Int32", "9");
        EXPECT_EQ(2u, outside->get_attr_num("v"));
        EXPECT_EQ(2u, copy.get_attr_num("av"));
        // Deleting the aliases of the copy frees what they own.
        copy.del_attr("av", -1);
        copy.del_attr("ao", -1);
    }
    {
        AttrTable copy(*inside);
        AttrTable assigned;
        assigned.append_attr("old", "Byte", "1");
        // Assigning from a copy that holds such duplicates replaces assigned's old "old" entry.
        assigned = copy;
        EXPECT_EQ(Das(copy), Das(assigned));
    }
    // The original is untouched.
    EXPECT_EQ(2u, inside->get_attr_num("av"));
    // The original alias still refers to the original sub.
    EXPECT_EQ(sub, inside->find_container("as"));
}

TEST(AttrTableCopy, UnknownTypedEntriesAreCopiedWithoutValues) {
    AttrTable das;
    AttrTable& t = *das.append_container("t");
    t.append_attr("u", "Bogus", "5");
    t.append_attr("k", "Int32", "1");
    // The alias inherits the unknown type and shares the "5".
    t.add_value_alias(&das, "au", "u");
    EXPECT_EQ("5", t.get_attr("au"));
    AttrTable copy(t);
    ASSERT_EQ(3u, copy.get_size());
    EXPECT_EQ(Attr_unknown, copy.get_attr_type("u"));
    // The entry survives the copy, but without any values or value vector.
    EXPECT_EQ(0u, copy.get_attr_num("u"));
    EXPECT_EQ("", copy.get_attr("u"));
    EXPECT_EQ(nullptr, copy.get_attr_vector("u"));
    // An alias of such an entry is copied the same way.
    EXPECT_EQ(0u, copy.get_attr_num("au"));
    EXPECT_EQ("1", copy.get_attr("k"));
    // Printing and appending to such entries are safe.
    Das(copy);
    Das(copy, "    ", true);
    Xml(copy);
    Dump(copy);
    // Appending to a value-less unknown entry starts a new vector, so the count is 1.
    EXPECT_EQ(1u, copy.append_attr("u", "Bogus", "6"));
    EXPECT_EQ("6", copy.get_attr("u"));
    // "Other" also maps to Attr_unknown, so it matches the copied alias entry and appends.
    EXPECT_EQ(1u, copy.append_attr("au", "Other", "7"));
    // The original unknown entry keeps its value.
    EXPECT_EQ("5", t.get_attr("u"));
    AttrTable copy2(das);
    // Copying the whole tree also copies the alias of the unknown entry with no values.
    EXPECT_EQ(0u, copy2.find_container("t")->get_attr_num("au"));
}

TEST(AttrTableCopy, Assignment) {
    AttrTable a;
    FillSample(a);
    AttrTable b;
    b.set_name("b");
    b.append_attr("gone", "Byte", "1");
    // Assignment replaces b's entries and its name with a's.
    b = a;
    EXPECT_EQ(Das(a), Das(b));
    EXPECT_EQ(a.get_name(), b.get_name());
    EXPECT_TRUE(b.simple_find("gone") == b.attr_end());
    // Nested tables in b are parented to b, not to a.
    EXPECT_EQ(&b, b.find_container("lat lon")->get_parent());
    // Self-assignment does nothing.
    AttrTable& self = b;
    b = self;
    // The output still matches the golden file.
    EXPECT_EQ(ReadGolden("attr_table/sample.das"), Das(b));
}

TEST(AttrTableCopy, AssignmentFromANestedTable) {
    AttrTable t;
    AttrTable* c = t.append_container("c");
    c->append_attr("v", "Byte", "1");
    c->append_container("d")->append_attr("w", "Byte", "2");
    t.append_attr("gone", "Byte", "0");
    t = *c;  // c is destroyed by the assignment, after being copied
    EXPECT_EQ("c", t.get_name());
    EXPECT_EQ("    Byte v 1;\n    d {\n        Byte w 2;\n    }\n", Das(t));
    EXPECT_EQ(&t, t.find_container("d")->get_parent());
    // The parent pointer comes from c, so t now names itself as its own parent.
    EXPECT_EQ(&t, t.get_parent());  // the parent of c, copied
}

// ---------------------------------------------------------------- alias cycles

class AttrCycle : public testing::Test {
protected:
    // root { a { v; b { back -> a (alias); up -> root (alias) } } }
    void SetUp() override {
        root.set_name("root");
        a = root.append_container("a");
        a->append_attr("v", "Int32", "1");
        b = a->append_container("b");
        // back refers to b's own parent and up to the root, which makes two cycles.
        b->add_container_alias("back", a);
        b->add_container_alias("up", &root);
    }
    AttrTable root;
    AttrTable* a = nullptr;
    AttrTable* b = nullptr;
};

TEST_F(AttrCycle, RecursiveFindEnds) {
    AttrTable::Attr_iter loc;
    // The search ends despite the cycles and reports a miss as null with root's end.
    EXPECT_EQ(nullptr, root.recurrsive_find("nope", &loc));
    EXPECT_TRUE(loc == root.attr_end());
    EXPECT_EQ(a, root.recurrsive_find("v", &loc));
    // "up" matches as an entry of b before any alias is followed.
    EXPECT_EQ(b, root.recurrsive_find("up", &loc));
    AttrTable* at = nullptr;
    AttrTable::Attr_iter it;
    root.find("nope", &at, &it);
    EXPECT_EQ(nullptr, at);
    b->find("nope", &at, &it);
    EXPECT_EQ(nullptr, at);
    // From inside the cycle, the tables behind the aliases are searched.
    EXPECT_EQ(a, b->recurrsive_find("v", &loc));
    // Paths may go round the cycle as often as they say.
    EXPECT_EQ(b, root.find_container("a.b.back.b.back.b"));
    EXPECT_EQ(a, root.find_container("a.b.up.a"));
}

TEST_F(AttrCycle, ValueAliasAddedFromInsideTheCycle) {
    b->add_value_alias(&root, "vv", "v");
    EXPECT_EQ("1", b->get_attr("vv"));
}

TEST_F(AttrCycle, PrintWithoutDereferenceWritesAliases) {
    // Without dereferencing, aliases print as lines, so nothing loops.
    EXPECT_EQ("    a {\n"
              "        Int32 v 1;\n"
              "        b {\n"
              "            Alias back a;\n"
              "            Alias up root;\n"
              "        }\n"
              "    }\n",
              Das(root));
}

TEST_F(AttrCycle, DereferencingPrintEnds) {
    // A container alias into an enclosing table is not followed round.
    const std::string text = Das(root, "    ", true);
    EXPECT_EQ("    a {\n"
              "        Int32 v 1;\n"
              "        b {\n"
              "            back {\n"
              "            }\n"
              "            up {\n"
              "            }\n"
              "        }\n"
              "    }\n",
              text);
    // Printed from b, a is not enclosing: it is written once, and its b
    // (now enclosing) is not entered again.
    const std::string from_b = Das(*b, "", true);
    // Printed from b, the "back" alias expands a, but a's own b is empty braces because it
    // encloses this print. "up" expands root down to that same b.
    EXPECT_EQ("back {\n"
              "    Int32 v 1;\n"
              "    b {\n"
              "    }\n"
              "}\n"
              "up {\n"
              "    a {\n"
              "        Int32 v 1;\n"
              "        b {\n"
              "        }\n"
              "    }\n"
              "}\n",
              from_b);
}

TEST_F(AttrCycle, XmlAndDumpEnd) {
    const std::string xml = Xml(root);
    // XML and dump write container aliases as alias lines and do not follow them.
    EXPECT_NE(std::string::npos, xml.find("<Alias name=\"back\" Attribute=\"a\"/>"));
    EXPECT_NE(std::string::npos, xml.find("<Alias name=\"up\" Attribute=\"root\"/>"));
    const std::string dump = Dump(root);
    EXPECT_NE(std::string::npos, dump.find("alias: back aliased to: a\n"));
}

TEST_F(AttrCycle, CopyEnds) {
    // Whole tree: the aliases refer to the copies.
    {
        // Copy of the whole tree: every alias target lies inside it.
        AttrTable copy(root);
        AttrTable* ca = copy.find_container("a");
        AttrTable* cb = copy.find_container("a.b");
        ASSERT_NE(nullptr, ca);
        ASSERT_NE(nullptr, cb);
        EXPECT_NE(a, ca);
        EXPECT_EQ(ca, cb->find_container("back"));
        // The alias that led to root now leads to the copy itself.
        EXPECT_EQ(&copy, cb->find_container("up"));
        EXPECT_EQ(Das(root), Das(copy));
        EXPECT_EQ(Das(root, "    ", true), Das(copy, "    ", true));
    }
    // Part of the tree: the alias to root (outside) owns a copy of root,
    // whose own aliases refer into that copy or back to this one.
    {
        // Copy of a: back lies inside the copy and up lies outside.
        AttrTable copy(*a);
        AttrTable* cb = copy.find_container("b");
        ASSERT_NE(nullptr, cb);
        EXPECT_EQ(&copy, cb->find_container("back"));
        AttrTable* cup = cb->find_container("up");
        ASSERT_NE(nullptr, cup);
        EXPECT_NE(&root, cup);
        // The duplicated root carries its own a with v.
        EXPECT_EQ("1", cup->find_container("a")->get_attr("v"));
        AttrTable::Attr_iter loc;
        // Searching still ends when the copy holds a duplicate of an enclosing table.
        EXPECT_EQ(nullptr, copy.recurrsive_find("nope", &loc));
        Das(copy, "    ", true);
        Dump(copy);
    }
    // Of b alone: both aliases point outside.
    {
        AttrTable copy(*b);
        // Both of b's aliases lead outside, so each leads to a duplicate that still holds v.
        EXPECT_EQ("1", copy.find_container("back")->get_attr("v"));
        // Copying that copy and assigning it works through the same owned duplicates.
        AttrTable again(copy);
        AttrTable assigned;
        assigned = again;
        EXPECT_EQ(Das(copy), Das(assigned));
    }
}

TEST_F(AttrCycle, SelfAliasOfTheRoot) {
    AttrTable t;
    t.set_name("t");
    t.append_attr("x", "Byte", "1");
    // A table aliased to itself.
    t.add_container_alias("self", &t);
    AttrTable::Attr_iter loc;
    EXPECT_EQ(nullptr, t.recurrsive_find("nope", &loc));
    // With dereferencing, the self alias prints as empty braces because the table encloses itself.
    EXPECT_EQ("    Byte x 1;\n    self {\n    }\n", Das(t, "    ", true));
    AttrTable copy(t);
    // In the copy, the self alias leads to the copy itself.
    EXPECT_EQ(&copy, copy.find_container("self"));
    EXPECT_EQ(Das(t), Das(copy));
}
