/*
 * Tests the DDX side of DDS: writing a dataset as XML with print_xml and reading it back with
 * DDXParser. The helpers build a DDS that holds every variable and attribute kind, plus a
 * constrained copy of it. They also wrap a body in a Dataset document, parse text through a
 * TextFile, and turn a DDXParseFailed into its message. Print tests compare against golden files
 * and expect both the FILE* and the ostream writers to give the same text. Parse tests round-trip
 * that output and check the exact message for each rejected document: bad structure, oversized
 * dimensions, deep nesting, entities, bad encodings and random bytes. They also check that
 * separate parsers give the same results when run side by side on threads.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

// Stateless, so every parser and thread may share it.
BaseTypeFactory* Factory() {
    // A function-local static is built once, on first call, even when threads call it at the same
    // time, so every helper and thread gets the same instance.
    static BaseTypeFactory factory;
    return &factory;
}

std::string Xml(DDS& dds, bool constrained, const std::string& blob = "") {
    // Hands PrintBoth the same print_xml call twice, once for a FILE* and once for an ostream, so
    // every XML string in these tests comes through both writers.
    return PrintBoth([&](FILE* f) { dds.print_xml(f, constrained, blob); },
                     [&](std::ostream& o) { dds.print_xml(o, constrained, blob); });
}

std::string Text(DDS& dds, bool constrained = false) {
    // Chooses the constrained printer when asked, so a constrained DDS can be compared with a DDS
    // parsed from its constrained XML.
    if (constrained)
        return PrintBoth([&](FILE* f) { dds.print_constrained(f); },
                         [&](std::ostream& o) { dds.print_constrained(o); });
    return PrintBoth([&](FILE* f) { dds.print(f); }, [&](std::ostream& o) { dds.print(o); });
}

// A document holding body inside a Dataset named d, body starting on line 3.
std::string Doc(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Dataset name=\"d\">\n" + body + "</Dataset>\n";
}

// Each call makes a fresh parser over the shared factory; any DDXParseFailed or other error goes
// to the caller.
void Parse(const std::string& doc, DDS* dds, std::string* blob = nullptr) {
    TextFile in(doc);
    DDXParser parser(Factory());
    parser.intern_stream(in.get(), dds, blob);
}

// The message of the failed parse of doc; empty when the parse succeeded.
std::string ParseFailure(const std::string& doc) {
    DDS dds(Factory(), "");
    try {
        Parse(doc, &dds);
    }
    catch (const DDXParseFailed& e) {
        return e.get_error_message();
    }
    return "";
}

// Returns an empty string when n is zero or negative; it is used to build deep nesting and long
// entity chains.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A file in the test's temporary folder, removed with the object.
class TempFile {
public:
    // mkstemp needs a writable, NUL-terminated template ending in XXXXXX and replaces those
    // characters in place, so the name is copied into a vector and read back from it afterwards.
    explicit TempFile(const std::string& content) {
        std::string templ = testing::TempDir() + "ddx_test_XXXXXX";
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        d_path = name.data();
        FILE* fp = fdopen(fd, "w");
        fwrite(content.data(), 1, content.size(), fp);
        fclose(fp);
    }
    // The file is removed by path when the object goes away; copying is deleted so two objects
    // never remove the same file.
    ~TempFile() { remove(d_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return d_path; }

private:
    std::string d_path;
};

// Adds the attribute to v before handing v to the container, so the attribute is in place when the
// variable is added.
template <class T>
void AddWithAttr(Constructor& c, T&& v, const std::string& attr, const std::string& type, const std::string& value) {
    v.get_attr_table().append_attr(attr, type, value);
    c.add_var(&v);
}

// A dataset holding every kind of variable and attribute.
std::unique_ptr<DDS> MakeEveryType() {
    // The dataset name holds a quote, an ampersand and a '<' so that the writer has to escape them
    // and the parser has to decode them.
    std::unique_ptr<DDS> dds(new DDS(Factory(), "every \"type\" & <more>"));

    AttrTable* global = dds->get_attr_table();
    // NC_GLOBAL mixes a quoted string with markup characters, a two-value Float64, an alias, a
    // nested container and, at the end, a global alias to the container itself.
    AttrTable* nc = global->append_container("NC_GLOBAL");
    nc->append_attr("title", "String", "\"Sea <surface> & 'air'\"");
    nc->append_attr("range", "Float64", "-1.5");
    nc->append_attr("range", "Float64", "2e+10");
    nc->append_attr("valid_range", "Float64", "-2");
    nc->attr_alias("label", global, "title");
    nc->append_container("history")->append_attr("step", "Int32", "1");
    global->attr_alias("globals", "NC_GLOBAL");

    Byte b("b");
    dds->add_var(&b);
    Int16 i16("i16");
    i16.get_attr_table().append_attr("units", "String", "\"m\"");
    dds->add_var(&i16);
    UInt16 u16("u16");
    dds->add_var(&u16);
    Int32 i32("i32");
    i32.get_attr_table().append_attr("valid_range", "Int32", "0");
    i32.get_attr_table().append_attr("valid_range", "Int32", "10");
    i32.get_attr_table().append_container("extra")->append_attr("link", "Url", "http://x.org/?a=1&b=2");
    AttrTable no_root;
    // The alias is given an empty table as its lookup root. ReadsBackWhatTheWriterWrites appends
    // to valid_range after a parse and expects range to show three values, which shows the alias
    // still shares the values of its source.
    i32.get_attr_table().attr_alias("range", &no_root, "valid_range");
    dds->add_var(&i32);
    UInt32 u32("u32");
    dds->add_var(&u32);
    Float32 f32("f32");
    dds->add_var(&f32);
    Float64 f64("f64");
    f64.get_attr_table().append_attr("scale", "Float64", "0.5");
    dds->add_var(&f64);
    Str s("name with <space> & more");
    // The leading, inner and trailing spaces must survive a round trip exactly.
    s.get_attr_table().append_attr("comment", "String", "  two  words ");
    dds->add_var(&s);
    Url u("u");
    dds->add_var(&u);

    // Array templates get empty names; the Array gives the variable its name.
    Int32 a_t("");
    Array a("a", &a_t);
    a.append_dim(3, "lat");
    a.append_dim(4, "lon");
    a.get_attr_table().append_attr("long_name", "String", "\"an array\"");
    dds->add_var(&a);
    Float64 b_t("");
    Array unnamed("unnamed", &b_t);
    // A dimension without a name, so the writer and parser must also handle a nameless dimension
    // element.
    unnamed.append_dim(5);
    dds->add_var(&unnamed);

    Structure st("st");
    st.get_attr_table().append_attr("kind", "String", "record");
    Int32 x("x");
    st.add_var(&x);
    Structure inner("inner");
    Float64 y("y");
    inner.add_var(&y);
    Str z("z");
    AddWithAttr(inner, z, "note", "String", "deep");
    st.add_var(&inner);
    dds->add_var(&st);

    Sequence outer("outer");
    Int32 id("id");
    outer.add_var(&id);
    Sequence nested("nested");
    Float32 v("v");
    nested.add_var(&v);
    Str w("w");
    nested.add_var(&w);
    outer.add_var(&nested);
    dds->add_var(&outer);

    // The grid's array and its two maps share the dimension names lat and lon, and the lat map
    // carries its own attribute.
    Grid g("g");
    g.get_attr_table().append_attr("title", "String", "sst");
    Float32 g_t("");
    Array g_a("g", &g_t);
    g_a.append_dim(2, "lat");
    g_a.append_dim(3, "lon");
    g.add_var(&g_a, array);
    Float64 lat_t("");
    Array lat("lat", &lat_t);
    lat.append_dim(2, "lat");
    lat.get_attr_table().append_attr("units", "String", "degrees_north");
    g.add_var(&lat, maps);
    Float64 lon_t("");
    Array lon("lon", &lon_t);
    lon.append_dim(3, "lon");
    g.add_var(&lon, maps);
    dds->add_var(&g);

    // An array whose element is an unnamed Structure with two fields covers a Structure template
    // inside an Array.
    Structure elem("");
    Int16 p("p");
    elem.add_var(&p);
    Byte q("q");
    elem.add_var(&q);
    Array aos("aos", &elem);
    aos.append_dim(2, "n");
    dds->add_var(&aos);
    return dds;
}

// MakeEveryType with part of it selected: the array a with every other
// latitude, the field x of st without st itself, the grid, and v of the
// nested sequence.
std::unique_ptr<DDS> MakeConstrained() {
    std::unique_ptr<DDS> dds = MakeEveryType();
    // Everything is cleared first so that only the marks below decide what the constrained printer
    // writes.
    dds->mark_all(false);
    EXPECT_TRUE(dds->mark("a", true));
    Array* a = dynamic_cast<Array*>(dds->var("a"));
    // Both readings of the 0, 2, 2 arguments select indices 0 and 2 of the three latitudes, which
    // is the every-other pick the golden file expects.
    a->add_constraint(a->dim_begin(), 0, 2, 2);
    // Only the field's own send flag is set, without mark, so st stays unsent;
    // ConstrainedWritesOnlyWhatIsSent expects neither name to appear.
    dds->var("st.x")->set_send_p(true);
    EXPECT_TRUE(dds->mark("g", true));
    EXPECT_TRUE(dds->mark("outer.nested.v", true));
    return dds;
}

}  // namespace

// Any change in how the writer escapes, indents or orders its output must be matched by updating
// the golden file.
TEST(DdxPrint, EveryTypeMatchesGolden) {
    std::unique_ptr<DDS> dds = MakeEveryType();
    ExpectPrintsGolden([&](FILE* f) { dds->print_xml(f, false, "blob"); },
                       [&](std::ostream& o) { dds->print_xml(o, false, "blob"); }, "ddx/every_type.txt");
}

TEST(DdxPrint, ConstrainedWritesOnlyWhatIsSent) {
    std::unique_ptr<DDS> dds = MakeConstrained();
    ExpectPrintsGolden([&](FILE* f) { dds->print_xml(f, true, ""); },
                       [&](std::ostream& o) { dds->print_xml(o, true, ""); }, "ddx/constrained.txt");
    // st is not sent, so neither is its member x, whose own flag is set.
    const std::string xml = Xml(*dds, true);
    // Both checks look for the quoted name attribute, so a different variable whose name merely
    // contains st or x does not count.
    EXPECT_EQ(std::string::npos, xml.find("name=\"st\""));
    EXPECT_EQ(std::string::npos, xml.find("name=\"x\""));
}

TEST(DdxPrint, EmptyStructureIsOneElementWithoutAttributes) {
    DDS dds(Factory(), "d");
    Structure empty("empty");
    empty.get_attr_table().append_attr("lost", "String", "x");
    dds.add_var(&empty);
    // The test expects a self-closing Structure element with its attribute dropped, and a dataBLOB
    // whose href is empty even though a blob string was passed in.
    const std::string xml = Xml(dds, false, "http://where/the/blob/is");
    EXPECT_NE(std::string::npos, xml.find("\n    <Structure name=\"empty\"/>\n\n    <dataBLOB href=\"\"/>\n"));
    EXPECT_EQ(std::string::npos, xml.find("lost"));
}

TEST(DdxParse, ReadsBackWhatTheWriterWrites) {
    std::unique_ptr<DDS> dds = MakeEveryType();
    const std::string xml = Xml(*dds, false);
    DDS back(Factory(), "");
    Parse(xml, &back);
    // The round trip is checked three ways: the text declaration, the XML written again byte for
    // byte, and the dataset name.
    EXPECT_EQ(Text(*dds), Text(back));
    EXPECT_EQ(xml, Xml(back, false));
    EXPECT_EQ(dds->get_dataset_name(), back.get_dataset_name());
    // Index 1 is the second value of range, so a multi-value attribute keeps both its values and
    // their order.
    EXPECT_EQ("2e+10", back.get_attr_table()->find_container("NC_GLOBAL")->get_attr("range", 1));
    // Value aliases share the values of their source again, found in the
    // alias's own table before the global attributes.
    AttrTable& i32 = back.var("i32")->get_attr_table();
    i32.append_attr("valid_range", "Int32", "20");
    EXPECT_EQ(3u, i32.get_attr_num("range"));
    // The lookup uses the raw variable name with spaces and markup, so the name must have been
    // decoded back exactly.
    EXPECT_EQ("  two  words ", back.var("name with <space> & more")->get_attr_table().get_attr("comment"));
}

TEST(DdxParse, ReadsBackTheConstrainedForm) {
    std::unique_ptr<DDS> dds = MakeConstrained();
    const std::string xml = Xml(*dds, true);
    DDS back(Factory(), "");
    Parse(xml, &back);
    // The parsed document holds only the sent parts, so its plain text must match the constrained
    // text of the source, and writing it out unconstrained must reproduce the constrained XML.
    EXPECT_EQ(Text(*dds, true), Text(back));
    EXPECT_EQ(xml, Xml(back, false));
}

TEST(DdxParse, ReadsFromAFile) {
    std::unique_ptr<DDS> dds = MakeEveryType();
    const std::string xml = Xml(*dds, false);
    TempFile file(xml);
    DDS back(Factory(), "");
    std::string blob = "old";
    DDXParser parser(Factory());
    // intern reads by path rather than from a stream; the blob starts as "old" so the test can see
    // that it is overwritten with the empty href the writer put in the document.
    parser.intern(file.path(), &back, &blob);
    EXPECT_EQ(xml, Xml(back, false));
    EXPECT_EQ("", blob);
}

TEST(DdxParse, FileErrors) {
    DDXParser parser(Factory());
    DDS dds(Factory(), "");
    // A missing file gives unknown_error, and the message quotes the path inside single quotes.
    EXPECT_ERROR(parser.intern("/nonexistent/x.ddx", &dds, nullptr), unknown_error,
                 "The DDX response document parse failed: Could not initialize the parser with the file: "
                 "'/nonexistent/x.ddx'.");
    TempFile empty("");
    // An empty file counts as a malformed document here, unlike the empty stream in
    // EmptyStreamChangesNothing, and the DDS must stay empty.
    EXPECT_ERROR(parser.intern(empty.path(), &dds, nullptr), unknown_error, "not a well formed");
    EXPECT_EQ(0, dds.num_var());
}

TEST(DdxParse, StreamErrors) {
    DDXParser parser(Factory());
    DDS dds(Factory(), "");
    // A null stream and a stream already at its end both give internal_error rather than a parse
    // failure.
    EXPECT_ERROR(parser.intern_stream(nullptr, &dds, nullptr), internal_error, "Input stream not open or read error");
    TextFile at_end("<");
    // Reads the single byte so that the stream is at EOF before it is handed over.
    while (fgetc(at_end.get()) != EOF) {
    }
    EXPECT_ERROR(parser.intern_stream(at_end.get(), &dds, nullptr), internal_error,
                 "Input stream not open or read error");
}

TEST(DdxParse, EmptyStreamChangesNothing) {
    DDS dds(Factory(), "keep");
    Int32 old("old");
    dds.add_var(&old);
    dds.get_attr_table()->append_attr("a", "String", "x");
    const std::string before = Xml(dds, false);
    std::string blob = "unchanged";
    TextFile empty("");
    DDXParser parser(Factory());
    // An empty stream throws nothing and changes neither the DDS, its attributes nor the blob.
    parser.intern_stream(empty.get(), &dds, &blob);
    EXPECT_EQ(before, Xml(dds, false));
    EXPECT_EQ("unchanged", blob);
}

TEST(DdxParse, AppendsToTheDds) {
    DDS dds(Factory(), "old name");
    Int32 old("old");
    dds.add_var(&old);
    dds.get_attr_table()->append_container("first")->append_attr("a", "Int32", "1");
    std::string blob;
    // The DDS already holds a variable, a container and a name. The parse appends a container and
    // a variable, sets the blob from href, and replaces the name with the document's d.
    Parse(Doc("<Attribute name=\"second\" type=\"Container\">\n"
              "<Attribute name=\"b\" type=\"Int32\"><value>2</value></Attribute>\n"
              "</Attribute>\n<Float64 name=\"new\"/>\n<dataBLOB href=\"cid:blob\"/>\n"),
          &dds, &blob);
    EXPECT_EQ("d", dds.get_dataset_name());
    ASSERT_EQ(2, dds.num_var());
    EXPECT_EQ("old", dds.get_var_index(0)->name());
    EXPECT_EQ("new", dds.get_var_index(1)->name());
    EXPECT_EQ("1", dds.get_attr_table()->find_container("first")->get_attr("a"));
    EXPECT_EQ("2", dds.get_attr_table()->find_container("second")->get_attr("b"));
    EXPECT_EQ("cid:blob", blob);
}

TEST(DdxParse, AttributeNamesIgnoreCaseElementNamesDoNot) {
    DDS dds(Factory(), "");
    // The XML attribute names NAME, Name, nAmE and TYPE are matched without regard to case, and so
    // is the type value string, which becomes Attr_string.
    Parse("<Dataset NAME=\"d\"><Int32 Name=\"x\"><Attribute nAmE=\"a\" TYPE=\"string\"><value>v</value></Attribute>"
          "</Int32></Dataset>",
          &dds);
    ASSERT_EQ(1, dds.num_var());
    EXPECT_EQ("x", dds.get_var_index(0)->name());
    EXPECT_EQ(Attr_string, dds.get_var_index(0)->get_attr_table().get_attr_type("a"));
    // Element names are matched exactly, so a lowercase int32 is rejected as an unknown element.
    EXPECT_NE(std::string::npos, ParseFailure(Doc("<int32 name=\"x\"/>\n"))
                                     .find("Expected an Attribute, Alias or variable element; found 'int32' instead."));
}

TEST(DdxParse, ContainerTypeIgnoresCase) {
    DDS dds(Factory(), "");
    Parse(Doc("<Attribute name=\"c\" type=\"container\">"
              "<Attribute name=\"a\" type=\"Int32\"><value>1</value></Attribute></Attribute>\n"),
          &dds);
    AttrTable* c = dds.get_attr_table()->find_container("c");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ("1", c->get_attr("a"));
}

TEST(DdxParse, UnnamedDatasetKeepsTheName) {
    DDS unnamed(Factory(), "");
    Int32 i("i");
    unnamed.add_var(&i);
    DDS dds(Factory(), "keep");
    // The unnamed dataset is written with an empty name, and the parser keeps the name the DDS
    // already had instead of clearing it.
    Parse(Xml(unnamed, false), &dds);
    EXPECT_EQ("keep", dds.get_dataset_name());
    EXPECT_EQ(1, dds.num_var());
}

TEST(DdxParse, EscapedTextIsDecoded) {
    DDS dds(Factory(), "");
    // Entities and character references are decoded once only: &amp;#38; becomes the literal text
    // &#38; and &amp;amp; becomes &amp;, while &#65;&#x42; become AB.
    Parse("<Dataset name=\"a&amp;b &#38;c &amp;#38;\"><String name=\"&lt;s&gt; &amp; &quot;t&apos;\">"
          "<Attribute name=\"v\" type=\"String\"><value>a&amp;b &lt;c&gt; &#65;&#x42; &amp;amp;</value></Attribute>"
          "</String></Dataset>",
          &dds);
    EXPECT_EQ("a&b &c &#38;", dds.get_dataset_name());
    ASSERT_EQ(1, dds.num_var());
    EXPECT_EQ("<s> & \"t'", dds.get_var_index(0)->name());
    EXPECT_EQ("a&b <c> AB &amp;", dds.get_var_index(0)->get_attr_table().get_attr("v"));
}

// Names are byte strings; the bytes an XML document cannot carry, and '%',
// travel as %XX escapes and read back as they were.
TEST(DdxParse, NamesOfAnyBytesReadBack) {
    // The names are raw byte strings that XML cannot all carry as written; only the two finds
    // below state how two of them are encoded.
    const std::string odd[] = {"\x90" "a", "tab\there", "50%zz", "caf\xC3\xA9", "\xED\xA0\x80", "\x01"};
    DDS dds(Factory(), "set\xFF");
    for (const std::string& n : odd) {
        Int32 v(n);
        dds.add_var(&v);
    }
    const std::string xml = Xml(dds, false);
    // One name must go out as a %XX escape and another byte for byte; then all six names and the
    // dataset name must read back unchanged.
    EXPECT_NE(std::string::npos, xml.find("name=\"%90a\""));
    EXPECT_NE(std::string::npos, xml.find("name=\"caf\xC3\xA9\""));
    DDS back(Factory(), "");
    Parse(xml, &back);
    EXPECT_EQ("set\xFF", back.get_dataset_name());
    ASSERT_EQ(6, back.num_var());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(odd[i], back.get_var_index(i)->name());
}

TEST(DdxParse, ArrayChildrenInAnyOrder) {
    DDS dds(Factory(), "");
    // Dimensions, attributes and the template may come in any order: here a dimension comes before
    // the template and another after it, and the Map holds a Structure template.
    Parse(Doc("<Array name=\"a\"><dimension size=\"2\"/>"
              "<Attribute name=\"u\" type=\"String\"><value>m</value></Attribute>"
              "<Int16/><dimension name=\"y\" size=\"3\"/></Array>\n"
              "<Grid name=\"g\"><Array name=\"g\"><dimension size=\"2\"/><Byte/></Array>"
              "<Map name=\"m\"><dimension size=\"2\"/><Structure><Int32 name=\"i\"/></Structure></Map></Grid>\n"),
          &dds);
    // The expected text shows the second dimension named y and the first unnamed, and the
    // Structure map written inline with its m[2] suffix.
    EXPECT_EQ("Dataset {\n    Int16 a[2][y = 3];\n"
              "    Grid {\n      Array:\n        Byte g[2];\n      Maps:\n"
              "        Structure {\n            Int32 i;\n        } m[2];\n    } g;\n} d;\n",
              Text(dds));
    EXPECT_EQ("m", dds.var("a")->get_attr_table().get_attr("u"));
}

TEST(DdxParse, DimensionSizes) {
    struct Case {
        const char* dims;
        bool ok;
    };
    // The limit is 2147483647 elements in total: 46340 squared is 2147395600 and passes, 46341
    // squared is 2147488281 and fails, and 65536 times 65536 is 4294967296. Signs, spaces and
    // trailing text decide between integer and non-integer.
    const Case kCases[] = {
        {"<dimension size=\"3\"/>", true},
        {"<dimension size=\" +3 \"/>", true},
        {"<dimension size=\"0\"/>", true},
        {"<dimension size=\"2147483647\"/>", true},
        {"<dimension size=\"46340\"/><dimension size=\"46340\"/>", true},
        {"<dimension size=\"-1\"/>", false},
        {"<dimension size=\"abc\"/>", false},
        {"<dimension size=\"3x\"/>", false},
        {"<dimension size=\"\"/>", false},
        {"<dimension size=\"2147483648\"/>", false},
        {"<dimension size=\"99999999999999999999\"/>", false},
        {"<dimension size=\"46341\"/><dimension size=\"46341\"/>", false},
        {"<dimension size=\"65536\"/><dimension size=\"65536\"/><dimension size=\"1\"/>", false},
        // A size of 0 counts as 1 in the array's length.
        {"<dimension size=\"0\"/><dimension size=\"2147483647\"/><dimension size=\"2\"/>", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.dims);
        const std::string msg = ParseFailure(Doc(std::string("<Array name=\"a\"><Byte/>") + c.dims + "</Array>\n"));
        EXPECT_EQ(c.ok, msg.empty()) << msg;
        if (!c.ok) {
            // A size may fail either as a non-integer or through the product check, so either
            // message is accepted.
            EXPECT_TRUE(msg.find("is not an integer from 0 to 2147483647.") != std::string::npos ||
                        msg.find("The dimensions of the Array 'a' hold more than 2147483647 elements.") !=
                            std::string::npos)
                << msg;
        }
    }
}

TEST(DdxParse, StateMachineMessages) {
    // A body goes inside a Dataset element, from line 3 on; a text that
    // starts with "<?xml" is a whole document.
    struct Case {
        const char* doc;
        const char* message;
    };
    // Each case pairs a document with a piece of its expected message; cases with a line number
    // also pin that line.
    const Case kCases[] = {
        {"<Int32 name=\"i\"><Int32 name=\"j\"/></Int32>\n",
         "At line 3: Expected an 'Attribute' or 'Alias' element; found 'Int32' instead."},
        {"<?xml version=\"1.0\"?>\n<Foo name=\"d\"/>",
         "Expected response to start with a Dataset element; found 'Foo' instead."},
        {"<Array name=\"a\"><Int16/></Array>\n", "At line 3: No dimension element included in the Array 'a'."},
        {"<Array name=\"a\"><dimension size=\"2\"/></Array>\n", "No variable element included in the Array 'a'."},
        {"<Grid name=\"g\"><Attribute name=\"a\" type=\"Byte\"><value>1</value></Attribute></Grid>\n",
         "No Array element included in the Grid 'g'."},
        {"<Array name=\"a\"><Array name=\"b\"/></Array>\n",
         "Expected an 'Attribute' or 'Alias' element; found 'Array' instead."},
        {"<Int32 name=\"i\"><value>1</value></Int32>\n",
         "Expected an 'Attribute' or 'Alias' element; found 'value' instead."},
        {"<Structure name=\"s\"><dimension size=\"2\"/></Structure>\n",
         "Expected an Attribute, Alias or variable element; found 'dimension' instead."},
        {"<Grid name=\"g\"><Int32 name=\"i\"/></Grid>\n",
         "Expected an Attribute, Alias or variable element; found 'Int32' instead."},
        {"<Grid name=\"g\"><Map name=\"m\"><Sequence/></Map></Grid>\n",
         "Expected an 'Attribute', 'Alias', variable or 'dimension' element; found 'Sequence' instead."},
        {"<Attribute name=\"c\" type=\"Container\"><value>1</value></Attribute>\n",
         "Expected an Attribute or Alias element; found 'value' instead."},
        {"<Attribute name=\"a\" type=\"Int32\"><foo/></Attribute>\n",
         "Expected an 'Attribute', 'Alias' or 'value' element; found 'foo' instead."},
        {"<Attribute name=\"a\" type=\"Int32\"><value><b/></value></Attribute>\n",
         "Internal parser error; unexpected state, inside value while processing element 'b'."},
        {"<Attribute name=\"c\" type=\"Container\"><Attribute name=\"a\" type=\"Int32\"><value>1</value>"
         "</Attribute><Alias name=\"b\" attribute=\"a\"><x/></Alias></Attribute>\n",
         "Internal parser error; unexpected state, inside alias while processing element 'x'."},
        {"<Array name=\"a\"><Byte/><dimension size=\"2\"><x/></dimension></Array>\n",
         "Internal parser error; unexpected state, inside dimension while processing element 'x'."},
        {"<dataBLOB href=\"\"><x/></dataBLOB>\n",
         "Internal parser error; unexpected state, inside blob href while processing element 'x'."},
        // Values of an unknown type would be lost on transfer and written
        // back in a form that does not read again.
        {"<Int32 name=\"i\"><Attribute name=\"a\" type=\"Text\"><value>x</value></Attribute></Int32>\n",
         "At line 3: Unknown type 'Text' of the attribute 'a'."},
        {"<Attribute name=\"a\"/>\n", "Required attribute 'type' not found."},
        {"<Attribute type=\"Int32\"/>\n", "Required attribute 'name' not found."},
        {"<Alias name=\"a\"/>\n", "Required attribute 'attribute' not found."},
        {"<Array name=\"a\"><Byte/><dimension name=\"x\"/></Array>\n", "Required attribute 'size' not found."},
        {"<dataBLOB/>\n", "Required attribute 'href' not found."},
        {"<Attribute name=\"a\" type=\"Int32\"><value>1</value></Attribute>\n"
         "<Attribute name=\"a\" type=\"Float64\"><value>1</value></Attribute>\n",
         "At line 4: An attribute called `a' already exists but is of a different type"},
        {"<Attribute name=\"c\" type=\"Container\"><Alias name=\"b\" attribute=\"nothing\"/></Attribute>\n",
         "Could not find the attribute `nothing' in the attribute object."},
        {"<Attribute name=\"c\" type=\"Container\"><Attribute name=\"a\" type=\"Int32\"><value>1</value>"
         "</Attribute></Attribute>\n<Alias name=\"b\" attribute=\"c.a\"/>\n",
         "A value cannot be aliased to the top level of the DAS"},
        {"<Attribute name=\"c\" type=\"Container\"/>\n<Attribute name=\"c\" type=\"Container\"/>\n",
         "There already exists a container called `c' in this attribute table."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.doc);
        // A body is wrapped by Doc unless it starts with an XML declaration, in which case it is
        // parsed as a whole document.
        const std::string doc = std::string(c.doc).compare(0, 5, "<?xml") == 0 ? c.doc : Doc(c.doc);
        const std::string msg = ParseFailure(doc);
        EXPECT_NE(std::string::npos, msg.find(c.message)) << msg;
        // The heading is followed straight by a newline, so the state-machine errors have the same
        // first line as every other failure.
        EXPECT_EQ(0u, msg.find("The DDX response document parse failed: \n")) << msg;
    }
}

TEST(DdxParse, FailureReportsEachProblemWithItsLine) {
    const std::string msg = ParseFailure(Doc("<Int32 name=\"i\"/>\n<Array name=\"a\">\n<Int16/>\n</Array>\n"));
    EXPECT_EQ(0u, msg.find("The DDX response document parse failed: \nError parsing DDX response.\n"
                           "At line 6: No dimension element included in the Array 'a'.\n"))
        << msg;
}

TEST(DdxParse, FailureKinds) {
    struct Case {
        const char* doc;
        const char* heading;
        const char* message;
    };
    // Each case checks the heading that comes right after the common prefix: not well formed, a
    // parse error, or not valid.
    const Case kCases[] = {
        {"<Dataset name=\"d\"><Int32 name=\"i\"/>", "\nThe DDX is not a well formed XML document.\n", ""},
        {"<Dataset name=\"d\"></Datasat>", "\nThe DDX is not a well formed XML document.\n", "Datasat"},
        // libxml2's warnings alone fail the parse, before the root element
        // and inside the document.
        {"<?xml version=\"1.1\"?>\n<Dataset name=\"d\"><Int32 name=\"i\"/></Dataset>",
         "\nError parsing DDX response.\n", "At line 1: Unsupported version '1.1'"},
        {"<Dataset name=\"d\" xml:space=\"sideways\"><Int32 name=\"i\"/></Dataset>", "\nError parsing DDX response.\n",
         "xml:space"},
        // With an external subset that is never read, an unknown entity makes
        // the document invalid rather than malformed.
        {"<!DOCTYPE Dataset SYSTEM \"http://localhost:1/none.dtd\">\n<Dataset name=\"d&unknown;\"/>",
         "\nThe DDX is not a valid document.\n", "Entity 'unknown' not defined"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.doc);
        const std::string msg = ParseFailure(c.doc);
        EXPECT_EQ(0u, msg.find(std::string("The DDX response document parse failed: ") + c.heading)) << msg;
        EXPECT_NE(std::string::npos, msg.find(c.message)) << msg;
    }
}

TEST(DdxParse, UsesTheFactory) {
    // A server's own variable class.
    class ServerInt32 : public Int32 {
    public:
        explicit ServerInt32(const std::string& n) : Int32(n) {}
        BaseType* ptr_duplicate() override { return new ServerInt32(*this); }
    };
    class ServerFactory : public BaseTypeFactory {
    public:
        // Int32 goes to the server's own class, while Float64 returns null so that the parser's
        // handling of a failed construction can be tested.
        Int32* NewInt32(const std::string& n) const override { return new ServerInt32(n); }
        Float64* NewFloat64(const std::string&) const override { return nullptr; }
    };
    ServerFactory factory;
    DDXParser parser(&factory);
    DDS dds(&factory, "");
    TextFile good(Doc("<Structure name=\"s\"><Int32 name=\"i\"/></Structure>\n"));
    parser.intern_stream(good.get(), &dds, nullptr);
    ASSERT_EQ(1, dds.num_var());
    // The Int32 nested in s must be a ServerInt32, so variables are made through the parser's
    // factory at any depth.
    EXPECT_NE(nullptr, dynamic_cast<ServerInt32*>(dds.var("s.i")));

    TextFile bad(Doc("<Float64 name=\"f\"/>\n"));
    EXPECT_ERROR(parser.intern_stream(bad.get(), &dds, nullptr), unknown_error,
                 "Internal parser error; could not instantiate the variable 'f'.");
    // The failed document adds nothing, so the variable from the earlier good parse is still the
    // only one.
    EXPECT_EQ(1, dds.num_var());
}

TEST(DdxParse, ParserIsReusableAfterAFailure) {
    DDXParser parser(Factory());
    DDS dds(Factory(), "");
    // The second variable follows the error and must not be added, since a failed parse leaves the
    // DDS untouched.
    TextFile bad(Doc("<Array name=\"a\"><Int16/></Array>\n<Int32 name=\"lost\"/>\n"));
    EXPECT_ERROR(parser.intern_stream(bad.get(), &dds, nullptr), unknown_error, "No dimension element");
    EXPECT_EQ(0, dds.num_var());
    TextFile good(Doc("<Int32 name=\"i\"/>\n"));
    parser.intern_stream(good.get(), &dds, nullptr);
    ASSERT_EQ(1, dds.num_var());
    EXPECT_EQ("i", dds.get_var_index(0)->name());
}

TEST(DdxParse, NeverLoadsWhatADocumentNames) {
    const std::string secret = "TOP-SECRET-CONTENT";
    TempFile secret_file(secret);
    // If this subset were read, its syntax error would fail the parse.
    TempFile dtd_file("<!ENTITY x \"" + secret + "\">\n<!ELEMENT " + secret + " oops");
    const std::string url = "file://" + secret_file.path();
    // The four documents reach the file through an external entity in a value, an external entity
    // in a name, a parameter entity, and an external subset.
    const std::string docs[] = {
        "<!DOCTYPE Dataset [<!ENTITY xxe SYSTEM \"" + url + "\">]>\n<Dataset name=\"d\">"
        "<Attribute name=\"a\" type=\"String\"><value>&xxe;</value></Attribute></Dataset>",
        "<!DOCTYPE Dataset [<!ENTITY xxe SYSTEM \"" + url + "\">]>\n<Dataset name=\"&xxe;\"/>",
        "<!DOCTYPE Dataset [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]>\n<Dataset name=\"d\"/>",
        "<!DOCTYPE Dataset SYSTEM \"file://" + dtd_file.path() + "\">\n<Dataset name=\"d\"><Int32 name=\"&x;\"/></Dataset>",
    };
    for (const std::string& doc : docs) {
        SCOPED_TRACE(doc);
        DDS dds(Factory(), "");
        std::string msg;
        const std::string err = CaptureStderr([&] {
            try {
                Parse(doc, &dds);
            }
            catch (const DDXParseFailed& e) {
                msg = e.get_error_message();
            }
        });
        // Each document must fail, with the marker found neither in the message nor in the DDS,
        // and nothing written to stderr.
        EXPECT_FALSE(msg.empty());
        EXPECT_EQ(std::string::npos, msg.find(secret)) << msg;
        EXPECT_EQ(std::string::npos, Xml(dds, false).find(secret));
        EXPECT_EQ("", err);
    }
    // Naming an external subset is no fault in itself: validation needs no
    // DTD, and this one is never read.
    DDS dds(Factory(), "");
    // The same subset named alone, with no entity use, parses and gives one variable.
    Parse("<!DOCTYPE Dataset SYSTEM \"file://" + dtd_file.path() + "\">\n<Dataset name=\"d\"><Int32 name=\"i\"/></Dataset>",
          &dds);
    EXPECT_EQ(1, dds.num_var());
}

TEST(DdxParse, EntityExpansionCannotGrow) {
    // Nine levels with ten references each would expand lol9 into ten to the ninth copies of lol;
    // the parse must instead fail, report the entity as not defined, and keep the message under
    // 4096 bytes.
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE Dataset [\n<!ENTITY lol \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        const std::string prev = i == 1 ? "lol" : "lol" + std::to_string(i - 1);
        doc += "<!ENTITY lol" + std::to_string(i) + " \"" + Repeat("&" + prev + ";", 10) + "\">\n";
    }
    doc += "]>\n<Dataset name=\"&lol9;\"><Attribute name=\"a\" type=\"String\"><value>&lol9;</value></Attribute>"
           "</Dataset>\n";
    const std::string msg = ParseFailure(doc);
    EXPECT_NE(std::string::npos, msg.find("not defined")) << msg;
    EXPECT_LT(msg.size(), 4096u);
}

TEST(DdxParse, HostileInputFailsCleanly) {
    std::vector<std::string> docs;
    // The cases are deep nesting, a long element name, control bytes in a value, an unclosed
    // comment, unknown and unconvertible encodings, odd leading bytes, an embedded NUL, and a
    // reference repeated 200000 times.
    docs.push_back(Doc(Repeat("<Structure name=\"s\">", 100000) + Repeat("</Structure>", 100000)));
    docs.push_back(Doc("<" + std::string(200000, 'X') + "/>\n"));
    docs.push_back(Doc("<Attribute name=\"a\" type=\"String\"><value>\x01\xff\xfe</value></Attribute>\n"));
    docs.push_back(Doc("<!-- " + std::string(100000, '-')));
    docs.push_back("<?xml version=\"1.0\" encoding=\"no-such-encoding\"?>\n<Dataset name=\"d\"/>");
    // Bytes that do not convert from the declared encoding.
    docs.push_back("<?xml version=\"1.0\" encoding=\"UTF-7\"?>\n<Dataset name=\"d\">\n<Attribute name=\"a\xbd\" type=\"Byte\"/>");
    // The explicit lengths keep the NUL bytes inside each literal, which a plain const char*
    // constructor would stop at.
    docs.push_back(std::string("\xff\xfe<\0D\0a\0\xd8\0", 10));
    docs.push_back(std::string("<Dataset name=\"d\">\0</Dataset>", 30));
    docs.push_back("<!DOCTYPE Dataset SYSTEM \"x.dtd\">\n<Dataset name=\"d\">" + Repeat("&u;", 200000) + "</Dataset>");
    uint32_t seed = 12345;
    for (int i = 0; i < 20; ++i) {
        std::string bytes;
        for (int j = 0; j < 3000; ++j) {
            // A linear congruential step modulo 2 to the 32; the top eight bits give each byte,
            // and the fixed seed makes every run produce the same 20 inputs.
            seed = seed * 1103515245u + 12345u;
            bytes += static_cast<char>(seed >> 24);
        }
        // Odd rounds parse the raw bytes and even rounds wrap them in a Dataset, so both the start
        // of the document and its body see noise.
        docs.push_back(i % 2 ? bytes : Doc(bytes));
    }
    for (const std::string& doc : docs) {
        SCOPED_TRACE(doc.substr(0, 60));
        std::string msg;
        testing::internal::CaptureStdout();
        const std::string err = CaptureStderr([&] { msg = ParseFailure(doc); });
        // Neither stdout nor stderr may get any output, and every document must fail.
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_EQ("", err);
        EXPECT_FALSE(msg.empty());
        // Each message is cut short and the whole report is bounded.
        EXPECT_LT(msg.size(), 80u * 1024u);
    }
}

// Text that does not convert from the declared encoding stops libxml2
// without a word to any handler; the parse must fail, not hand back the
// declarations read so far, and nothing goes to stderr.
TEST(DdxParse, TextThatDoesNotConvertIsAFailure) {
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-7\"?>\n<Dataset name=\"d\">\n<Int32 name=\"i\"/>\n"
        "<Int32 name=\"j\xbd\"/>\n</Dataset>\n";
    std::string msg;
    const std::string err = CaptureStderr([&] { msg = ParseFailure(doc); });
    EXPECT_EQ("", err);
    EXPECT_NE(std::string::npos, msg.find("At line 4: the text does not convert from the document's encoding.")) << msg;
}

TEST(DdxParse, NestingIsLimited) {
    const auto nest = [](int n) {
        return Doc(Repeat("<Structure name=\"s\">", n) + "<Int32 name=\"leaf\"/>" + Repeat("</Structure>", n) + "\n");
    };
    DDS dds(Factory(), "");
    // The Dataset counts as one level, so 254 Structures put the leaf at depth 256, the limit; 255
    // put it at 257 and fail.
    Parse(nest(254), &dds);
    EXPECT_NE(nullptr, dds.var("leaf"));
    EXPECT_NE(std::string::npos,
              ParseFailure(nest(255)).find("The element 'Int32' is nested more than 256 elements deep."));
}

TEST(DdxParse, DeepAndLongButValidInputIsRead) {
    // Many variables deep down: each is built once, not once per level.
    DDS dds(Factory(), "");
    // 20000 same-named Bytes 200 levels down must each be built once; building them once per level
    // would make this test far slower.
    Parse(Doc(Repeat("<Structure name=\"s\">", 200) + Repeat("<Byte name=\"b\"/>", 20000) +
              "<Int32 name=\"leaf\"/>" + Repeat("</Structure>", 200)),
          &dds);
    EXPECT_NE(nullptr, dds.var("leaf"));
    // A name of 1048576 bytes must come back whole, so long text is not cut short when the input
    // is valid.
    const std::string long_name(1 << 20, 'n');
    DDS wide(Factory(), "");
    Parse(Doc("<Int32 name=\"" + long_name + "\"/>\n"), &wide);
    ASSERT_EQ(1, wide.num_var());
    EXPECT_EQ(long_name, wide.get_var_index(0)->name());
}

TEST(DdxParse, TruncatedDocumentsFail) {
    std::unique_ptr<DDS> dds = MakeEveryType();
    const std::string xml = Xml(*dds, false);
    // The cut point is just past the closing Dataset tag: shorter prefixes must fail, and longer
    // ones lose only trailing whitespace and must parse.
    const size_t end = xml.find("</Dataset>") + std::string("</Dataset>").size();
    // The step of 7 samples cuts all through the document; n stays below the full size, so the
    // full text is not parsed here.
    for (size_t n = 1; n < xml.size(); n += 7) {
        SCOPED_TRACE(n);
        const std::string msg = ParseFailure(xml.substr(0, n));
        EXPECT_EQ(n < end, !msg.empty()) << msg;
    }
}

TEST(DdxParse, SeparateParsersRunInParallel) {
    std::unique_ptr<DDS> dds = MakeEveryType();
    const std::string xml = Xml(*dds, false);
    const std::string bad = Doc("<Int32 name=\"i\"/>\n<Array name=\"a\"><Byte/></Array>\n");
    const int kThreads = 6;
    std::vector<int> good_parses(kThreads, 0), failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread has its own parser and DDS and shares only the factory and the input
        // strings; each writes only its own slot of the counters.
        threads.emplace_back([&, t] {
            DDXParser parser(Factory());
            for (int i = 0; i < 15; ++i) {
                DDS back(Factory(), "");
                std::ostringstream oss;
                // i % 3 == 2 holds for i = 2, 5, 8, 11 and 14, so each thread runs 5 failing
                // parses and 10 good ones out of 15.
                TextFile in(i % 3 == 2 ? bad : xml);
                try {
                    parser.intern_stream(in.get(), &back, nullptr);
                    back.print_xml(oss, false, "");
                    if (oss.str() == xml) ++good_parses[t];
                }
                catch (const DDXParseFailed& e) {
                    if (e.get_error_message().find("At line 4: No dimension element included in the Array 'a'.") !=
                        std::string::npos)
                        ++failures[t];
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(10, good_parses[t]);
        EXPECT_EQ(5, failures[t]);
    }
}
