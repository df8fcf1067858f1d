// Dump support: NevObj and the NevIndent margin.

#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

// The margin is process-wide: every test starts and ends with it empty.
class NevIndentTest : public testing::Test {
protected:
    // Resetting in TearDown as well as SetUp matters when an assertion fails between an Indent and
    // its UnIndent: the leftover margin is cleared before the next test, including the unfixtured
    // NevObjTest below.
    void SetUp() override { NevIndent::Reset(); }
    void TearDown() override { NevIndent::Reset(); }
};

// Formats the pointer with the same operator<< for const void* that the dump methods use, so the
// expected text holds the exact address the dump wrote.
std::string Addr(const void* p) {
    std::ostringstream oss;
    oss << p;
    return oss.str();
}

// A dump-able leaf following the library's pattern.
class Leaf : public NevObj {
public:
    explicit Leaf(int v) : d_value(v) {}
    // Writes the header at the caller's margin, indents one level for the fields, then unindents
    // before returning, so the caller's margin is unchanged afterwards; dropping the UnIndent
    // would shift every later line by four spaces.
    void dump(std::ostream& strm) const override {
        strm << NevIndent::LMarg << "Leaf::dump - (" << static_cast<const void*>(this) << ")\n";
        NevIndent::Indent();
        strm << NevIndent::LMarg << "value: " << d_value << "\n";
        NevIndent::UnIndent();
    }
    int d_value;
};

// A node holding a leaf, dumping it nested.
class Node : public NevObj {
public:
    explicit Node(int v) : d_leaf(v) {}
    // Adds two levels before the leaf's dump, and the leaf adds a third for its field. With an
    // empty starting margin, "value" lands at 12 spaces, as NestedDumpsComeOutIndentedByDepth
    // expects. Both levels are undone before returning.
    void dump(std::ostream& strm) const override {
        strm << NevIndent::LMarg << "Node::dump - (" << static_cast<const void*>(this) << ")\n";
        NevIndent::Indent();
        strm << NevIndent::LMarg << "leaf:\n";
        NevIndent::Indent();
        d_leaf.dump(strm);
        NevIndent::UnIndent();
        strm << NevIndent::LMarg << "done: yes\n";
        NevIndent::UnIndent();
    }
    Leaf d_leaf;
};

}  // namespace

TEST_F(NevIndentTest, StartsEmpty) { EXPECT_EQ("", NevIndent::GetIndent()); }

TEST_F(NevIndentTest, IndentAppendsFourSpaces) {
    NevIndent::Indent();
    EXPECT_EQ("    ", NevIndent::GetIndent());
    NevIndent::Indent();
    EXPECT_EQ("        ", NevIndent::GetIndent());
}

TEST_F(NevIndentTest, UnIndentOnEmptyStaysEmpty) {
    NevIndent::UnIndent();
    EXPECT_EQ("", NevIndent::GetIndent());
    NevIndent::UnIndent();
    EXPECT_EQ("", NevIndent::GetIndent());
}

TEST_F(NevIndentTest, TwiceIndentOnceUnIndentLeavesFourSpaces) {
    NevIndent::Indent();
    NevIndent::Indent();
    NevIndent::UnIndent();
    EXPECT_EQ("    ", NevIndent::GetIndent());
    NevIndent::UnIndent();
    EXPECT_EQ("", NevIndent::GetIndent());
}

TEST_F(NevIndentTest, ShortMarginIsLeftUnchanged) {
    // Each of these margins is shorter than four characters, so UnIndent leaves it exactly as set
    // rather than clearing or truncating it.
    for (const std::string m : {"a", "ab", "abc"}) {
        NevIndent::SetIndent(m);
        NevIndent::UnIndent();
        EXPECT_EQ(m, NevIndent::GetIndent());
    }
}

TEST_F(NevIndentTest, UnIndentRemovesTheLastFourCharacters) {
    NevIndent::SetIndent("abcd");
    NevIndent::UnIndent();
    EXPECT_EQ("", NevIndent::GetIndent());
    // UnIndent removes four characters by count, not by matching spaces: "abcdefg" (seven
    // characters) minus the last four leaves "abc".
    NevIndent::SetIndent("abcdefg");
    NevIndent::UnIndent();
    EXPECT_EQ("abc", NevIndent::GetIndent());
    NevIndent::SetIndent("--");
    NevIndent::Indent();
    EXPECT_EQ("--    ", NevIndent::GetIndent());
    NevIndent::UnIndent();
    EXPECT_EQ("--", NevIndent::GetIndent());
}

TEST_F(NevIndentTest, SetIndentAndReset) {
    NevIndent::SetIndent("\t> ");
    EXPECT_EQ("\t> ", NevIndent::GetIndent());
    NevIndent::Reset();
    EXPECT_EQ("", NevIndent::GetIndent());
}

TEST_F(NevIndentTest, GetIndentIsAReferenceToTheMargin) {
    // GetIndent returns a reference to the stored margin itself, so a reference taken earlier sees
    // later Indent calls.
    const std::string& ref = NevIndent::GetIndent();
    EXPECT_EQ(&ref, &NevIndent::GetIndent());
    NevIndent::Indent();
    EXPECT_EQ("    ", ref);
}

TEST_F(NevIndentTest, LMargWritesTheMarginAsAManipulator) {
    std::ostringstream oss;
    oss << NevIndent::LMarg << "a\n";
    NevIndent::Indent();
    oss << NevIndent::LMarg << "b\n";
    NevIndent::SetIndent("> ");
    oss << NevIndent::LMarg << "c" << NevIndent::LMarg << "d\n";
    EXPECT_EQ("a\n    b\n> c> d\n", oss.str());
    std::ostringstream direct;
    // Called as a plain function, LMarg writes the margin and returns the same stream object. That
    // return value is what lets it sit inside a << chain.
    EXPECT_EQ(&direct, &NevIndent::LMarg(direct));
    EXPECT_EQ("> ", direct.str());
}

TEST_F(NevIndentTest, NestedDumpsComeOutIndentedByDepth) {
    Node n(7);
    std::ostringstream oss;
    n.dump(oss);
    const std::string expected = "Node::dump - (" + Addr(&n) + ")\n" +
                                 "    leaf:\n"
                                 "        Leaf::dump - (" +
                                 Addr(&n.d_leaf) + ")\n" +
                                 "            value: 7\n"
                                 "    done: yes\n";
    EXPECT_EQ(expected, oss.str());
    // A dump leaves the margin as it found it.
    EXPECT_EQ("", NevIndent::GetIndent());

    // Dumped from inside an outer margin.
    NevIndent::Indent();
    // With the margin already at four spaces, the leaf's header starts at four and its value at
    // eight. The outer margin is still four afterwards.
    std::ostringstream inner;
    n.d_leaf.dump(inner);
    EXPECT_EQ("    Leaf::dump - (" + Addr(&n.d_leaf) + ")\n        value: 7\n", inner.str());
    EXPECT_EQ("    ", NevIndent::GetIndent());
}

TEST(NevObjTest, AbstractCopyableRoot) {
    EXPECT_TRUE(std::is_abstract<NevObj>::value);
    EXPECT_TRUE(std::has_virtual_destructor<NevObj>::value);
    EXPECT_TRUE(std::is_polymorphic<NevObj>::value);
    EXPECT_TRUE(std::is_copy_constructible<Leaf>::value);
    EXPECT_TRUE(std::is_copy_assignable<Leaf>::value);
    EXPECT_EQ(sizeof(void*), sizeof(NevObj));  // no fields besides the vtable

    // Copies keep their own state; deleting through the root is fine.
    Leaf a(1);
    Leaf b(a);
    b.d_value = 2;
    a = b;
    EXPECT_EQ(2, a.d_value);
    // The Leaf is deleted through a NevObj pointer, which relies on the virtual destructor
    // asserted above.
    std::unique_ptr<NevObj> p(new Leaf(3));
    std::ostringstream oss;
    // NevObjTest has no fixture, so the margin is emptied here to keep the expected text
    // independent of whatever ran before.
    NevIndent::Reset();
    p->dump(oss);
    EXPECT_EQ("Leaf::dump - (" + Addr(p.get()) + ")\n    value: 3\n", oss.str());
}
