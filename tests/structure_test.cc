/*
 * Tests Structure, a container that keeps its own copies of the member variables it is given. The
 * tests cover adding members, finding them by dotted path or by leaf name (optionally filling a
 * stack of enclosing containers), counting, width, flag propagation, reading, duplicate-name
 * checks, the declaration, value and XML printers, linearity, sequence levels, copying and dump.
 * Members are built as stack locals and passed by pointer; the tests rely on add_var storing a
 * copy, so the locals may go out of scope. Decl, Val and Xml hand both the FILE* and std::ostream
 * forms of a printer to PrintBoth and return its string.
 */
#include <memory>
#include <stack>
#include <vector>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

// Defaults give a four-space indent and a trailing semicolon; every argument goes unchanged to
// both print_decl overloads.
std::string Decl(BaseType& v, const std::string& space = "    ", bool semi = true, bool info = false,
                 bool constrained = false) {
    return PrintBoth([&](FILE* f) { v.print_decl(f, space, semi, info, constrained); },
                     [&](std::ostream& o) { v.print_decl(o, space, semi, info, constrained); });
}

// With decl true the value is preceded by the declaration and " = ", as StructurePrintVal shows.
std::string Val(BaseType& v, bool decl = false, const std::string& space = "") {
    return PrintBoth([&](FILE* f) { v.print_val(f, space, decl); },
                     [&](std::ostream& o) { v.print_val(o, space, decl); });
}

std::string Xml(BaseType& v, bool constrained = false) {
    return PrintBoth([&](FILE* f) { v.print_xml(f, "    ", constrained); },
                     [&](std::ostream& o) { v.print_xml(o, "    ", constrained); });
}

// The local Int32 is destroyed on return, which is fine only because add_var keeps a copy.
void AddInt32(Constructor& c, const std::string& n, vorn_int32 value) {
    Int32 i(n);
    i.set_value(value);
    c.add_var(&i);
}

void AddFloat64(Constructor& c, const std::string& n, vorn_float64 value) {
    Float64 f(n);
    f.set_value(value);
    c.add_var(&f);
}

// s { Int32 i = 1; Float64 f = 2.5; }
Structure MakeRecord(const std::string& n = "s") {
    // Returned by value, so each caller gets its own structure with members i = 1 and f = 2.5.
    Structure s(n);
    AddInt32(s, "i", 1);
    AddFloat64(s, "f", 2.5);
    return s;
}

// An Int32 whose server read counts the calls.
class CountingInt32 : public Int32 {
public:
    // Every duplicate made through ptr_duplicate shares the same counter pointer, so the copies
    // the structure stores still count reads.
    CountingInt32(const std::string& n, int* reads) : Int32(n), d_reads(reads) {}
    BaseType* ptr_duplicate() override { return new CountingInt32(*this); }
    // Ignores the dataset, sets 7 and returns true. This override is what lets StructureRead
    // succeed where a plain Int32 throws.
    bool read(const std::string&) override {
        ++*d_reads;
        set_value(7);
        return true;
    }

private:
    int* d_reads;
};

// Returns null when the variable is not a Structure.
Structure* AsStructure(BaseType* bt) { return dynamic_cast<Structure*>(bt); }

}  // namespace

// Changing the argument's value and name after add_var leaves the stored copy at 3 and "i". Only
// the copy gets the structure as its parent.
TEST(StructureAddVar, StoresCopyAndCallerKeepsArgument) {
    Structure s("s");
    Int32 i("i");
    i.set_value(3);
    s.add_var(&i);
    i.set_value(4);
    i.set_name("renamed");

    ASSERT_EQ(1, s.element_count());
    Int32* stored = dynamic_cast<Int32*>(s.get_var_index(0));
    ASSERT_NE(nullptr, stored);
    EXPECT_NE(&i, stored);
    EXPECT_EQ(3, stored->value());
    EXPECT_EQ("i", stored->name());
    EXPECT_EQ(&s, stored->get_parent());
    EXPECT_EQ(nullptr, i.get_parent());
}

// A null argument throws internal_error and the member count stays at 2.
TEST(StructureAddVar, NullIsRefused) {
    Structure s = MakeRecord();
    EXPECT_ERROR(s.add_var(nullptr), internal_error, "The BaseType parameter cannot be null.");
    EXPECT_EQ(2, s.element_count());
}

// Members keep the order they were added (i, f, z). get_vars_iter(1) refers to the same object as
// get_var_index(1).
TEST(StructureAddVar, KeepsDeclarationOrder) {
    Structure s = MakeRecord();
    AddInt32(s, "z", 0);
    std::vector<std::string> names;
    for (Vars_iter i = s.var_begin(); i != s.var_end(); ++i) names.push_back((*i)->name());
    EXPECT_EQ((std::vector<std::string>{"i", "f", "z"}), names);
    EXPECT_EQ("z", (*s.var_rbegin())->name());
    EXPECT_EQ(s.get_var_index(1), *s.get_vars_iter(1));
}

// top { Int32 i; Structure a { Float64 b; Structure c { Int32 t; } }; Structure e { Int32 t; }; Int32 x.y; }
class StructureLookup : public testing::Test {
protected:
    // c is added to a before a is added to top, so top's copy of a holds its own copy of c. The
    // pointers are read back by index after all adds: a is 1 (after i), c is 1 inside a (after b),
    // and e is 2.
    StructureLookup() : top("top") {
        Structure c("c");
        AddInt32(c, "t", 1);
        Structure a("a");
        AddFloat64(a, "b", 0);
        a.add_var(&c);
        Structure e("e");
        AddInt32(e, "t", 2);
        AddInt32(top, "i", 0);
        top.add_var(&a);
        top.add_var(&e);
        AddInt32(top, "x.y", 0);

        a_ = AsStructure(top.get_var_index(1));
        c_ = AsStructure(a_->get_var_index(1));
        e_ = AsStructure(top.get_var_index(2));
    }

    Structure top;
    Structure* a_;
    Structure* c_;
    Structure* e_;
};

// An exact lookup walks a dotted path from top, so plain "b" fails and "a.c.t" succeeds. A member
// whose name really contains a dot ("x.y") is still found whole. The escaped form "a%2Eb" reaches
// the same member as "a.b".
TEST_F(StructureLookup, ExactAndLeafMatches) {
    struct Case {
        const char* name;
        bool exact;
        BaseType* expected;
    };
    const Case cases[] = {
        {"i", true, top.get_var_index(0)},
        {"a.b", true, a_->get_var_index(0)},
        {"b", true, nullptr},
        {"b", false, a_->get_var_index(0)},
        {"a.c.t", true, c_->get_var_index(0)},
        // The first hit in declaration order wins: a comes before e.
        {"t", false, c_->get_var_index(0)},
        {"e.t", true, e_->get_var_index(0)},
        {"x.y", true, top.get_var_index(3)},
        {"a%2Eb", true, a_->get_var_index(0)},
        {"a.zz", true, nullptr},
        {"zz.b", true, nullptr},
        {"nothing", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.exact ? " exact" : " leaf"));
        EXPECT_EQ(c.expected, top.var(c.name, c.exact));
    }
}

// A leaf search pushes containers innermost first, so they pop as top, a, c. A path search pushes
// outermost first, so they pop as c, a, top. A miss leaves the stack empty.
TEST_F(StructureLookup, StackRecordsEnclosingContainers) {
    std::stack<BaseType*> leaf;
    EXPECT_EQ(c_->get_var_index(0), top.var("t", false, &leaf));
    std::vector<BaseType*> popped;
    for (; !leaf.empty(); leaf.pop()) popped.push_back(leaf.top());
    EXPECT_EQ((std::vector<BaseType*>{&top, a_, c_}), popped);

    std::stack<BaseType*> path;
    EXPECT_EQ(c_->get_var_index(0), top.var("a.c.t", path));
    popped.clear();
    for (; !path.empty(); path.pop()) popped.push_back(path.top());
    EXPECT_EQ((std::vector<BaseType*>{c_, a_, &top}), popped);

    std::stack<BaseType*> none;
    EXPECT_EQ(nullptr, top.var("nothing", none));
    EXPECT_TRUE(none.empty());
}

TEST(StructureVar, FailedPathLeavesNoStrayContainers) {
    // The exact match walks into a and fails; the leaf match then finds the
    // member literally named a.zz inside other. Only other and top enclose it.
    Structure top("top");
    Structure a("a");
    AddInt32(a, "q", 0);
    Structure other("other");
    AddInt32(other, "a.zz", 0);
    top.add_var(&a);
    top.add_var(&other);
    Structure* other_ = AsStructure(top.get_var_index(1));

    // Only two entries remain, other under top, so the containers pushed during the failed walk
    // into a were removed.
    std::stack<BaseType*> s;
    EXPECT_EQ(other_->get_var_index(0), top.var("a.zz", s));
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ(&top, s.top());
    s.pop();
    EXPECT_EQ(other_, s.top());
}

// Without leaves the count is direct members, i and inner, giving 2; with leaves it is i, x and y,
// giving 3. An empty structure gives 0.
TEST(StructureElementCount, CountsMembersOrLeaves) {
    Structure inner("inner");
    AddFloat64(inner, "x", 0);
    AddFloat64(inner, "y", 0);
    Structure s("s");
    AddInt32(s, "i", 0);
    s.add_var(&inner);
    EXPECT_EQ(2, s.element_count(false));
    EXPECT_EQ(3, s.element_count(true));
    EXPECT_EQ(0, Structure("empty").element_count(true));
}

// Width 12 is 4 bytes of Int32 plus 8 of Float64. buf2val and val2buf copy no values here: both
// report sizeof(Structure), and buf stays null.
TEST(StructureWidth, SumsMembers) {
    Structure s = MakeRecord();
    EXPECT_EQ(12u, s.width());
    void* buf = nullptr;
    EXPECT_EQ(sizeof(Structure), s.buf2val(&buf));
    EXPECT_EQ(nullptr, buf);
    EXPECT_EQ(sizeof(Structure), s.val2buf(nullptr));
}

// Setting a child's send flag does not mark its parents, while setting it on s reaches every
// descendant. set_read_p(true) skips the synthesized member x, whose read_p stays false.
TEST(StructureFlags, PropagateDownwardOnly) {
    // Members without values, so that nothing has been read yet.
    Int32 x("x"), i("i");
    Structure inner("inner");
    inner.add_var(&x);
    Structure s("s");
    s.add_var(&i);
    s.add_var(&inner);
    Structure* in = AsStructure(s.get_var_index(1));

    in->get_var_index(0)->set_send_p(true);
    EXPECT_FALSE(in->send_p());
    EXPECT_FALSE(s.send_p());

    s.set_send_p(true);
    EXPECT_TRUE(s.send_p());
    EXPECT_TRUE(s.get_var_index(0)->send_p());
    EXPECT_TRUE(in->send_p());
    EXPECT_TRUE(in->get_var_index(0)->send_p());

    s.set_in_selection(true);
    EXPECT_TRUE(in->get_var_index(0)->is_in_selection());
    EXPECT_TRUE(s.is_in_selection());

    in->get_var_index(0)->set_synthesized_p(true);
    s.set_read_p(true);
    EXPECT_TRUE(s.read_p());
    EXPECT_TRUE(s.get_var_index(0)->read_p());
    EXPECT_FALSE(in->get_var_index(0)->read_p());
}

// read returns false yet reads each member once, giving 2 reads. A second call reads nothing more
// because read_p is already set.
TEST(StructureRead, ReadsEachMemberOnce) {
    int reads = 0;
    Structure s("s");
    CountingInt32 a("a", &reads), b("b", &reads);
    s.add_var(&a);
    s.add_var(&b);

    EXPECT_FALSE(s.read("dataset"));
    EXPECT_EQ(2, reads);
    EXPECT_TRUE(s.read_p());
    EXPECT_TRUE(s.get_var_index(1)->read_p());
    EXPECT_FALSE(s.read("dataset"));
    EXPECT_EQ(2, reads);
}

// A member with the base read throws internal_error through the structure's read.
TEST(StructureRead, MemberWithoutReadFails) {
    Structure s("s");
    Int32 i("i");
    s.add_var(&i);
    EXPECT_ERROR(s.read("dataset"), internal_error, "Unimplemented BaseType::read() method called.");
}

// The duplicate reported is the first in sorted order: {"c","a","c","a"} reports "a" although "c"
// repeats first. On success msg is left untouched. The unique_ptrs own the Int32s while vars holds
// raw pointers to them.
TEST(UniqueNames, ReportsFirstDuplicateInSortedOrder) {
    struct Case {
        std::vector<std::string> names;
        const char* duplicate;
    };
    const Case cases[] = {
        {{}, nullptr},
        {{"a"}, nullptr},
        {{"a", "b"}, nullptr},
        {{"b", "a", "b"}, "b"},
        {{"c", "a", "c", "a"}, "a"},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<BaseType>> owned;
        std::vector<BaseType*> vars;
        for (const std::string& n : c.names) {
            owned.emplace_back(new Int32(n));
            vars.push_back(owned.back().get());
        }
        std::string msg = "untouched";
        SCOPED_TRACE(c.names.size());
        if (c.duplicate) {
            EXPECT_FALSE(unique_names(vars, "v", "Sequence", msg));
            EXPECT_EQ(std::string("The variable `") + c.duplicate + "' is used more than once in Sequence `v'", msg);
        }
        else {
            EXPECT_TRUE(unique_names(vars, "v", "Sequence", msg));
            EXPECT_EQ("untouched", msg);
        }
    }
}

// MakeRecord already has i, so a second i fails, and the message names both the variable and the
// structure.
TEST(StructureCheckSemantics, DuplicateMembersFail) {
    Structure s = MakeRecord();
    AddInt32(s, "i", 0);
    std::string msg;
    EXPECT_FALSE(s.check_semantics(msg));
    EXPECT_EQ("The variable `i' is used more than once in Structure `s'", msg);
}

// With all false only the direct member names are checked, and "inner" is unique. With all true
// the check goes down into inner. An unnamed structure fails with the name-and-type message.
TEST(StructureCheckSemantics, AllDescendsIntoMembers) {
    Structure inner("inner");
    AddInt32(inner, "x", 0);
    AddInt32(inner, "x", 0);
    Structure s("s");
    s.add_var(&inner);

    std::string msg;
    EXPECT_TRUE(s.check_semantics(msg, false));
    EXPECT_FALSE(s.check_semantics(msg, true));
    EXPECT_EQ("The variable `x' is used more than once in Structure `inner'", msg);

    Structure unnamed("");
    EXPECT_FALSE(unnamed.check_semantics(msg));
    EXPECT_EQ("Every variable must have both a name and a type\n", msg);
}

// Members are indented four spaces beyond the given indent. With semi false the declaration ends
// without ";" and without the newline.
TEST(StructurePrintDecl, MembersIndentedFourFurther) {
    Structure s = MakeRecord();
    EXPECT_EQ(
        "    Structure {\n"
        "        Int32 i;\n"
        "        Float64 f;\n"
        "    } s;\n",
        Decl(s));
    EXPECT_EQ("Structure {\n    Int32 i;\n    Float64 f;\n} s", Decl(s, "", false));
}

// A structure with nothing sent prints "" when constrained. The space in "a b" is written as %20,
// and info adds ": Send True" or ": Send False" to each line.
TEST(StructurePrintDecl, ConstrainedShowsOnlySentMembers) {
    Structure s = MakeRecord("a b");
    EXPECT_EQ("", Decl(s, "", true, false, true));

    s.set_send_p(true);
    s.get_var_index(1)->set_send_p(false);
    EXPECT_EQ("Structure {\n    Int32 i: Send True;\n} a%20b: Send True;\n", Decl(s, "", true, true, true));
    EXPECT_EQ(
        "Structure {\n    Int32 i: Send True;\n    Float64 f: Send False;\n} a%20b: Send True;\n",
        Decl(s, "", true, true, false));
}

// Values are comma-separated inside braces, and an empty structure prints "{  }" with two spaces.
// Nested structures print their own braces, and string values are quoted with inner quotes
// escaped.
TEST(StructurePrintVal, BraceListOfMembers) {
    Structure s = MakeRecord();
    EXPECT_EQ("{ 1, 2.5 }", Val(s));
    EXPECT_EQ("Structure {\n    Int32 i;\n    Float64 f;\n} s = { 1, 2.5 };\n", Val(s, true));
    Structure empty("e");
    EXPECT_EQ("{  }", Val(empty));

    Structure outer("o");
    outer.add_var(&s);
    Str str("t");
    str.set_value("say \"hi\"");
    outer.add_var(&str);
    EXPECT_EQ("{ { 1, 2.5 }, \"say \\\"hi\\\"\" }", Val(outer));
}

// The full output is compared with a golden file. An empty structure prints a self-closing element
// and drops its attributes, and an unnamed one has no name attribute.
TEST(StructurePrintXml, MembersAndAttributes) {
    Structure s = MakeRecord("s&t");
    s.get_attr_table().append_attr("units", "String", "m");
    ExpectPrintsGolden([&](FILE* f) { s.print_xml(f, "    ", false); },
                       [&](std::ostream& o) { s.print_xml(o, "    ", false); }, "structure/record_xml.txt");

    // An empty structure is an empty element; its attributes are not written.
    Structure empty("e");
    empty.get_attr_table().append_attr("units", "String", "m");
    EXPECT_EQ("    <Structure name=\"e\"/>\n", Xml(empty));
    Structure unnamed("");
    EXPECT_EQ("    <Structure/>\n", Xml(unnamed));
}

// A constrained print writes nothing while s is unsent; after that only the sent member f appears.
TEST(StructurePrintXml, ConstrainedSkipsUnsent) {
    Structure s = MakeRecord();
    EXPECT_EQ("", Xml(s, true));
    s.set_send_p(true);
    s.get_var_index(0)->set_send_p(false);
    EXPECT_EQ("    <Structure name=\"s\">\n        <Float64 name=\"f\"/>\n    </Structure>\n", Xml(s, true));
}

// Simple members and nested linear structures keep a structure linear. One Sequence member makes
// it non-linear, and so does any structure that contains it.
TEST(StructureIsLinear, OnlySimpleAndLinearStructures) {
    Structure empty("e");
    EXPECT_TRUE(empty.is_linear());

    Structure s = MakeRecord();
    Structure nested = MakeRecord("n");
    nested.add_var(&s);
    EXPECT_TRUE(nested.is_linear());

    Sequence seq("q");
    nested.add_var(&seq);
    EXPECT_FALSE(nested.is_linear());
    Structure holder("h");
    holder.add_var(&nested);
    EXPECT_FALSE(holder.is_linear());
}

TEST(StructureSetLeafSequence, LevelRisesWithEachSequence) {
    Structure s("s");
    Sequence q1("q1"), q2("q2");
    s.add_var(&q1);
    Structure inner("inner");
    inner.add_var(&q2);
    s.add_var(&inner);
    s.add_var(&q2);

    // Starting at 0, the first sequence gets level 1 (the top), the nested
    // structure passes on level 1 (so its sequence gets 2), and the second
    // direct sequence gets 2.
    s.set_leaf_sequence(0);
    // The top-most flag is read from dump's text, with 1 meaning top-most.
    auto top_most = [](BaseType* v) {
        std::ostringstream oss;
        v->dump(oss);
        return oss.str().find("top most in hierarchy? 1") != std::string::npos;
    };
    EXPECT_TRUE(top_most(s.get_var_index(0)));
    EXPECT_FALSE(top_most(AsStructure(s.get_var_index(1))->get_var_index(0)));
    EXPECT_FALSE(top_most(s.get_var_index(2)));
    // The second direct sequence, at level 2, is the leaf sequence.
    EXPECT_TRUE(dynamic_cast<Sequence*>(s.get_var_index(2))->is_leaf_sequence());
}

// The copy holds new member objects whose parent is the copy itself. The send flag, attributes and
// printed value all match the original, and ptr_duplicate gives the same result on the heap.
TEST(StructureCopy, DeepCopyOwnedByTheCopy) {
    Structure s = MakeRecord();
    s.get_attr_table().append_attr("units", "String", "m");
    s.set_send_p(true);

    Structure copy(s);
    ASSERT_EQ(2, copy.element_count());
    EXPECT_NE(s.get_var_index(0), copy.get_var_index(0));
    EXPECT_EQ(&copy, copy.get_var_index(0)->get_parent());
    EXPECT_EQ(&s, s.get_var_index(0)->get_parent());
    EXPECT_TRUE(copy.get_var_index(1)->send_p());
    EXPECT_EQ(1u, copy.get_attr_table().get_size());
    EXPECT_EQ(Val(s, true), Val(copy, true));

    std::unique_ptr<BaseType> dup(s.ptr_duplicate());
    ASSERT_NE(nullptr, dynamic_cast<Structure*>(dup.get()));
    EXPECT_EQ(Decl(s), Decl(*dup));
    EXPECT_EQ(dup.get(), AsStructure(dup.get())->get_var_index(0)->get_parent());
}

// Assignment replaces the old member and the name with s's. Self-assignment must leave the content
// unchanged.
TEST(StructureCopy, AssignmentReplacesMembers) {
    Structure target("t");
    AddInt32(target, "old", 9);
    Structure s = MakeRecord();
    target = s;
    EXPECT_EQ("s", target.name());
    EXPECT_EQ(Val(s, true), Val(target, true));
    EXPECT_EQ(&target, target.get_var_index(1)->get_parent());

    target = target;
    EXPECT_EQ(Val(s, true), Val(target, true));
}

// The source is one of outer's own members, which the assignment replaces; the expected name and
// value show inner's content survives.
TEST(StructureCopy, AssignFromOwnMember) {
    Structure inner = MakeRecord("inner");
    Structure outer("outer");
    outer.add_var(&inner);
    outer = *AsStructure(outer.get_var_index(0));
    EXPECT_EQ("inner", outer.name());
    EXPECT_EQ("{ 1, 2.5 }", Val(outer));
}

// Each dump level is indented four spaces further, and the shared indent is back to "" afterwards.
TEST(StructureDump, DescribesMembers) {
    Structure s = MakeRecord();
    std::ostringstream oss;
    s.dump(oss);
    const std::string d = oss.str();
    EXPECT_EQ(0u, d.find("Structure::dump - ("));
    EXPECT_NE(std::string::npos, d.find("\n    Constructor::dump - ("));
    EXPECT_NE(std::string::npos, d.find("\n        vars: \n"));
    EXPECT_NE(std::string::npos, d.find("\n            Int32::dump - ("));
    EXPECT_EQ("", NevIndent::GetIndent());
}
