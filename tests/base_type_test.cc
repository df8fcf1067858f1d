/*
 * Exercises BaseType's shared behaviour through Int32 and the other concrete types: type codes and
 * names, construction and name decoding, the read, send, selection and synthesized flags, parent
 * links, copying, attribute tables, declaration and XML printing, the semantics check, member
 * lookup, read, toString and dump. Decl and Xml send each print call through both the FILE* and
 * the ostream overloads by way of PrintBoth, so every expected string covers both paths.
 */
#include <memory>
#include <sstream>
#include <stack>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

// Defaults give a four-space indent, a trailing semicolon, no send information and no constraint.
std::string Decl(BaseType& v, const std::string& space = "    ", bool semi = true, bool info = false,
                 bool constrained = false) {
    return PrintBoth([&](FILE* f) { v.print_decl(f, space, semi, info, constrained); },
                     [&](std::ostream& o) { v.print_decl(o, space, semi, info, constrained); });
}

std::string Xml(BaseType& v, bool constrained = false) {
    return PrintBoth([&](FILE* f) { v.print_xml(f, "    ", constrained); },
                     [&](std::ostream& o) { v.print_xml(o, "    ", constrained); });
}

// The add_var error message is framed by newlines, so the expected text is wrapped to match.
std::string Located(const std::string& msg) { return "\n" + msg + "\n"; }

}  // namespace

TEST(BaseTypeTypeName, EveryCode) {
    struct Case {
        Type type;
        const char* name;
        bool simple, vector, constructor;
    };
    // Each of the fourteen codes has an expected name and exactly one true category among simple,
    // vector and constructor.
    const Case kCases[] = {
        {vorn_null_c, "Null", true, false, false},         {vorn_byte_c, "Byte", true, false, false},
        {vorn_int16_c, "Int16", true, false, false},       {vorn_uint16_c, "UInt16", true, false, false},
        {vorn_int32_c, "Int32", true, false, false},       {vorn_uint32_c, "UInt32", true, false, false},
        {vorn_float32_c, "Float32", true, false, false},   {vorn_float64_c, "Float64", true, false, false},
        {vorn_str_c, "String", true, false, false},        {vorn_url_c, "Url", true, false, false},
        {vorn_array_c, "Array", false, true, false},       {vorn_structure_c, "Structure", false, false, true},
        {vorn_sequence_c, "Sequence", false, false, true}, {vorn_grid_c, "Grid", false, false, true},
    };
    // One Int32 is reused for every case: set_type changes only the stored code, and each query
    // follows that code, not the C++ class.
    Int32 v("v");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        v.set_type(c.type);
        EXPECT_EQ(c.type, v.type());
        EXPECT_EQ(c.name, v.type_name());
        EXPECT_EQ(c.simple, v.is_simple_type());
        EXPECT_EQ(c.vector, v.is_vector_type());
        EXPECT_EQ(c.constructor, v.is_constructor_type());
    }
}

TEST(BaseTypeTypeName, UndefinedCodeWarnsAndGivesEmptyName) {
    Int32 v("v");
    v.set_type(static_cast<Type>(14));
    // The name starts as "unset", so an empty result proves type_name returned an empty string
    // rather than leaving it untouched.
    std::string name = "unset";
    const std::string err = CaptureStderr([&] { name = v.type_name(); });
    EXPECT_EQ("", name);
    EXPECT_EQ("BaseType::type_name: Undefined type\n", err);
}

TEST(BaseTypeConstruct, FreshVariable) {
    Int32 v("x%2Ey");
    // set_name decodes escapes but the constructor keeps them literally; compare the cases at 82.
    EXPECT_EQ("x%2Ey", v.name());  // the constructor does not decode
    EXPECT_FALSE(v.read_p());
    EXPECT_FALSE(v.send_p());
    EXPECT_FALSE(v.is_in_selection());
    EXPECT_FALSE(v.synthesized_p());
    EXPECT_EQ(nullptr, v.get_parent());
    EXPECT_EQ(0u, v.get_attr_table().get_size());
    EXPECT_EQ(1, v.element_count());
    EXPECT_EQ(1, v.element_count(true));
}

TEST(BaseTypeSetName, DecodesEveryEscape) {
    struct Case {
        const char* in;
        const char* stored;
    };
    // Each percent escape becomes its character, e.g. %5B and %5D give the brackets of "[i]", and
    // text without escapes is stored unchanged.
    const Case kCases[] = {{"x%2Ey", "x.y"}, {"x%20y", "x y"}, {"%5Bi%5D", "[i]"}, {"plain", "plain"}};
    Int32 v("v");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.in);
        v.set_name(c.in);
        EXPECT_EQ(c.stored, v.name());
    }
}

// While synthesized_p is true, set_read_p does nothing in either direction: read_p stays false at
// 95 and stays true at 101.
TEST(BaseTypeFlags, SynthesizedVariableIgnoresSetReadP) {
    Int32 v("v");
    v.set_synthesized_p(true);
    v.set_read_p(true);
    EXPECT_FALSE(v.read_p());
    v.set_synthesized_p(false);
    v.set_read_p(true);
    EXPECT_TRUE(v.read_p());
    v.set_synthesized_p(true);
    v.set_read_p(false);
    EXPECT_TRUE(v.read_p());
}

TEST(BaseTypeFlags, SendAndSelectionAreIndependent) {
    Int32 v("v");
    v.set_send_p(true);
    EXPECT_TRUE(v.send_p());
    EXPECT_FALSE(v.is_in_selection());
    v.set_in_selection(true);
    v.set_send_p(false);
    EXPECT_FALSE(v.send_p());
    EXPECT_TRUE(v.is_in_selection());
}

// Structure and Array parents are accepted, while a scalar or a null parent throws internal_error
// and keeps the previous parent, as checked at 127.
TEST(BaseTypeSetParent, AcceptsContainersOnly) {
    Structure s("s");
    Array a("a");
    Int32 v("v");
    v.set_parent(&s);
    EXPECT_EQ(&s, v.get_parent());
    v.set_parent(&a);
    EXPECT_EQ(&a, v.get_parent());

    Int32 scalar("w");
    EXPECT_ERROR(v.set_parent(&scalar), internal_error, "Call to set_parent with incorrect variable type.");
    EXPECT_ERROR(v.set_parent(nullptr), internal_error, "Call to set_parent with incorrect variable type.");
    EXPECT_EQ(&a, v.get_parent());
}

TEST(BaseTypeCopy, KeepsParentFlagsAndAttributes) {
    Structure parent("p");
    Int32 v("v");
    v.set_parent(&parent);
    v.set_send_p(true);
    v.set_read_p(true);
    v.set_in_selection(true);
    v.set_synthesized_p(true);
    v.get_attr_table().append_attr("units", "String", "\"m\"");
    v.set_value(9);

    // ptr_duplicate, the copy constructor and assignment must each carry the name, the same parent
    // pointer, all four flags, the attributes and the value; "other" is overwritten by the
    // assignment.
    std::unique_ptr<BaseType> dup(v.ptr_duplicate());
    Int32 copied(v);
    Int32 assigned("other");
    assigned = v;
    for (BaseType* c : {dup.get(), static_cast<BaseType*>(&copied), static_cast<BaseType*>(&assigned)}) {
        EXPECT_EQ("v", c->name());
        EXPECT_EQ(&parent, c->get_parent());
        EXPECT_TRUE(c->send_p());
        EXPECT_TRUE(c->read_p());
        EXPECT_TRUE(c->is_in_selection());
        EXPECT_TRUE(c->synthesized_p());
        EXPECT_EQ("\"m\"", c->get_attr_table().get_attr("units"));
        EXPECT_EQ(9, dynamic_cast<Int32*>(c)->value());
    }
    // The attribute table is a deep copy.
    copied.get_attr_table().append_attr("extra", "Int32", "1");
    // Appending to the copy's table leaves the original at one attribute, so the table is not
    // shared.
    EXPECT_EQ(1u, v.get_attr_table().get_size());

    // Self-assignment through a reference must keep the name and value intact.
    Int32& self = assigned;
    assigned = self;
    EXPECT_EQ("v", assigned.name());
    EXPECT_EQ(9, assigned.value());
}

TEST(BaseTypeSetAttrTable, StoresACopy) {
    AttrTable at;
    at.append_attr("a", "Int32", "1");
    Float64 v("v");
    // A later append to at does not reach v, so set_attr_table stores a copy.
    v.set_attr_table(at);
    at.append_attr("b", "Int32", "2");
    EXPECT_EQ(1u, v.get_attr_table().get_size());
}

TEST(BaseTypePrintDecl, Forms) {
    Int32 u("u");
    // An empty indent with no semicolon also drops the newline; the info flag appends ": Send
    // False" or ": Send True" before the semicolon.
    EXPECT_EQ("    Int32 u;\n", Decl(u));
    EXPECT_EQ("Int32 u", Decl(u, "", false));
    EXPECT_EQ("  Int32 u: Send False;\n", Decl(u, "  ", true, true));
    // Not sent and constrained: not even the semicolon.
    EXPECT_EQ("", Decl(u, "    ", true, true, true));
    u.set_send_p(true);
    EXPECT_EQ("Int32 u: Send True;\n", Decl(u, "", true, true, true));

    Str s("s");
    s.set_name("a b");
    // Names are printed escaped: a space becomes %20, and in the next case only '#' among the
    // listed punctuation is escaped.
    EXPECT_EQ("String a%20b;\n", Decl(s, ""));
    s.set_name("a-b+c_d/e.f\\g*h#");
    EXPECT_EQ("String a-b+c_d/e.f\\g*h%23;\n", Decl(s, ""));
}

TEST(BaseTypePrintXml, ElementWithAndWithoutAttributes) {
    Float32 f("t<1>");
    // Angle brackets in the name become XML entities, and an element with no attributes is
    // self-closing.
    EXPECT_EQ("    <Float32 name=\"t&lt;1&gt;\"/>\n", Xml(f));
    f.get_attr_table().append_attr("units", "String", "\"K\"");
    EXPECT_EQ(
        "    <Float32 name=\"t&lt;1&gt;\">\n"
        "        <Attribute name=\"units\" type=\"String\">\n"
        "            <value>&quot;K&quot;</value>\n"
        "        </Attribute>\n"
        "    </Float32>\n",
        Xml(f));
    // Constrained and not sent prints nothing, as with print_decl.
    EXPECT_EQ("", Xml(f, true));
    Byte nameless("");
    // An empty name omits the name attribute entirely.
    EXPECT_EQ("    <Byte/>\n", Xml(nameless));
}

TEST(BaseTypeCheckSemantics, NeedsNameAndType) {
    std::string msg = "previous";
    Int32 ok("v");
    EXPECT_TRUE(ok.check_semantics(msg));
    // On success the message is left unchanged.
    EXPECT_EQ("previous", msg);

    Int32 unnamed("");
    EXPECT_FALSE(unnamed.check_semantics(msg, true));
    // On failure the message is replaced rather than appended to, and a null type fails just like
    // an empty name.
    EXPECT_EQ("Every variable must have both a name and a type\n", msg);

    msg = "previous";
    ok.set_type(vorn_null_c);
    EXPECT_FALSE(ok.check_semantics(msg));
    EXPECT_EQ("Every variable must have both a name and a type\n", msg);
}

TEST(BaseTypeAddVar, ScalarHasNoMembers) {
    Int32 v("v");
    Int32 other("o");
    EXPECT_ERROR(v.add_var(&other), internal_error, Located("BaseType::add_var unimplemented"));
    std::stack<BaseType*> s;
    // A scalar has no members: both lookups return null and the stack stays empty.
    EXPECT_EQ(nullptr, v.var("o"));
    EXPECT_EQ(nullptr, v.var("o", s));
    EXPECT_TRUE(s.empty());
}

TEST(BaseTypeRead, UnreadVariableWithoutReaderThrows) {
    Int32 v("v");
    // Reading a variable that has not been read throws. After set_value, read returns false
    // without throwing, and the dump test shows set_value also sets read_p.
    EXPECT_ERROR(v.read("ds"), internal_error, "Unimplemented BaseType::read() method called.");
    v.set_value(1);
    EXPECT_FALSE(v.read("ds"));
}

TEST(BaseTypeToString, FieldLines) {
    Structure p("p");
    Int32 v("v");
    v.set_parent(&p);
    v.set_send_p(true);
    std::ostringstream parent;
    parent << static_cast<const void*>(&p);
    std::ostringstream self;
    self << static_cast<const void*>(&v);
    const std::string text = v.toString();
    // The text starts with a header holding the object's own address, followed by fields indented
    // ten spaces, with the parent printed as a pointer.
    EXPECT_EQ(0u, text.find("BaseType (" + self.str() + "):\n"));
    EXPECT_NE(std::string::npos,
              text.find("          _name: v\n"
                        "          _type: Int32\n"
                        "          _read_p: 0\n"
                        "          _send_p: 1\n"
                        "          _synthesized_p: 0\n"
                        "          d_parent: " +
                        parent.str() + "\n          d_attr: "));
}

TEST(BaseTypeDump, IndentsFieldsUnderTheClassLines) {
    // Reset ensures the indentation starts empty, so the expected prefixes are exact.
    NevIndent::Reset();
    Int32 v("v");
    v.set_value(5);
    std::ostringstream out;
    v.dump(out);
    const std::string text = out.str();
    EXPECT_EQ(0u, text.find("Int32::dump - ("));
    // The BaseType section is four spaces deeper than the Int32 line, its fields a further four,
    // and the value line returns to four.
    EXPECT_NE(std::string::npos, text.find("\n    BaseType::dump - ("));
    EXPECT_NE(std::string::npos,
              text.find("\n        name: v\n"
                        "        type: Int32\n"
                        "        read_p: 1\n"
                        "        send_p: 0\n"
                        "        synthesized_p: 0\n"
                        "        parent: "));
    EXPECT_NE(std::string::npos, text.find("\n        attributes: \n"));
    EXPECT_NE(std::string::npos, text.find("\n    value: 5\n"));
    // dump must undo every indent it added.
    EXPECT_EQ("", NevIndent::GetIndent());
}
