/*
 * Exercises Sequence as an in-memory table: construction defaults, members declared with add_var,
 * rows built from copied variables, lookup by row and column, the row-number constraint, leaf
 * tagging in nested hierarchies, flag propagation, semantic checks, printing, copying and dumping.
 * The helpers render a variable through both the FILE and the stream overload of each printer, so
 * every expectation covers both. Rows are assembled from duplicates of local variables and handed
 * to the sequence with set_value, after which the sequence owns them. Members must be declared
 * before rows are appended, because printing walks rows against the declared members.
 */
#include <memory>
#include <stack>
#include <utility>
#include <vector>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

// Passes one lambda per overload of print_decl to PrintBoth with identical arguments, so the FILE
// and stream forms are exercised together.
std::string Decl(BaseType& v, const std::string& space = "    ", bool semi = true, bool info = false,
                 bool constrained = false) {
    return PrintBoth([&](FILE* f) { v.print_decl(f, space, semi, info, constrained); },
                     [&](std::ostream& o) { v.print_decl(o, space, semi, info, constrained); });
}

// With decl true the declaration is printed before the value, ending in " = { ... };" as the
// RowsAsBraceLists test shows.
std::string Val(BaseType& v, bool decl = false, const std::string& space = "") {
    return PrintBoth([&](FILE* f) { v.print_val(f, space, decl); },
                     [&](std::ostream& o) { v.print_val(o, space, decl); });
}

// With numbers true each row is prefixed by its index, for example "0: { 1, \"a\" }".
std::string ByRows(Sequence& q, const std::string& space, bool decl, bool numbers) {
    return PrintBoth([&](FILE* f) { q.print_val_by_rows(f, space, decl, numbers); },
                     [&](std::ostream& o) { q.print_val_by_rows(o, space, decl, numbers); });
}

// dump is called only with a stream here, so its output is captured in a string rather than going
// through PrintBoth.
std::string Dump(BaseType& v) {
    std::ostringstream oss;
    v.dump(oss);
    return oss.str();
}

// Appends v's copy to row; the row owns it.
void Push(BaseTypeRow& row, BaseType& v) {
    // Holding the duplicate in a unique_ptr until push_back returns means a throwing push_back
    // frees it; release comes only after the row holds the pointer.
    std::unique_ptr<BaseType> copy(v.ptr_duplicate());
    row.push_back(copy.get());
    copy.release();
}

// Hands rows over to q, after the rows it already holds.
void Append(Sequence& q, std::vector<std::unique_ptr<BaseTypeRow>>& rows) {
    // Starts from the sequence's current row pointers because set_value replaces the whole list;
    // rows listed again are kept, as the SetValue tests check.
    SequenceValues values = q.value();
    for (auto& r : rows) values.push_back(r.get());
    q.set_value(values);
    // Released only after set_value returns, so if it throws the unique_ptrs still free the rows.
    for (auto& r : rows) r.release();
    rows.clear();
}

// Member i of a sequence is an Int32 and member s a String; rows (i, s).
void AddRows(Sequence& q, const std::vector<std::pair<int, std::string>>& data) {
    std::vector<std::unique_ptr<BaseTypeRow>> rows;
    for (const auto& d : data) {
        rows.emplace_back(new BaseTypeRow);
        // Fresh locals on every pass; Push stores duplicates, so these can go out of scope at the
        // end of the iteration.
        Int32 i("i");
        i.set_value(d.first);
        Str s("s");
        s.set_value(d.second);
        Push(*rows.back(), i);
        Push(*rows.back(), s);
    }
    // With empty data this appends nothing and leaves the sequence's rows as they were.
    Append(q, rows);
}

// q { Int32 i; String s; } holding (1, "a") and (2, "b").
Sequence MakeTable(const std::string& n = "q") {
    Sequence q(n);
    Int32 i("i");
    Str s("s");
    // add_var stores a copy, so the locals i and s may die when MakeTable returns.
    q.add_var(&i);
    q.add_var(&s);
    AddRows(q, {{1, "a"}, {2, "b"}});
    return q;
}

// Yields nullptr when bt is not a Sequence, which the copy tests assert against.
Sequence* AsSequence(BaseType* bt) { return dynamic_cast<Sequence*>(bt); }

}  // namespace

TEST(SequenceConstruction, NewSequenceHasNoRowsAndNoConstraint) {
    Sequence q("q");
    EXPECT_EQ(vorn_sequence_c, q.type());
    // A length of -1, a stride of 1 and start and end row numbers of -1 are the state before any
    // constraint or data.
    EXPECT_EQ(-1, q.length());
    EXPECT_EQ(0, q.number_of_rows());
    EXPECT_EQ(1, q.get_row_stride());
    EXPECT_EQ(-1, q.get_starting_row_number());
    EXPECT_EQ(-1, q.get_ending_row_number());
    EXPECT_FALSE(q.is_leaf_sequence());
    // Row lookup on an empty sequence yields nullptr instead of throwing.
    EXPECT_EQ(nullptr, q.row_value(0));
}

TEST(SequenceAddVar, StoresCopyAndRefusesNull) {
    Sequence q("q");
    Int32 i("i");
    q.add_var(&i);
    // Renaming the local after add_var shows the sequence kept its own copy, which still reads
    // "i".
    i.set_name("other");
    ASSERT_EQ(1, q.element_count());
    EXPECT_NE(&i, q.get_var_index(0));
    EXPECT_EQ("i", q.get_var_index(0)->name());
    EXPECT_EQ(&q, q.get_var_index(0)->get_parent());

    // A null member is refused with internal_error and leaves the member count at 1.
    EXPECT_ERROR(q.add_var(nullptr), internal_error, "Cannot add variable: NULL pointer");
    EXPECT_EQ(1, q.element_count());
}

TEST(SequenceRows, AccessByRowAndColumn) {
    Sequence q = MakeTable();
    ASSERT_EQ(2, q.number_of_rows());
    EXPECT_EQ(2u, q.row_value(1)->size());
    EXPECT_EQ("a", dynamic_cast<Str*>(q.var_value(0, 1))->value());
    EXPECT_EQ(2, dynamic_cast<Int32*>(q.var_value(1, "i"))->value());
    // var_value returns the pointer stored in the row, not a copy.
    EXPECT_EQ(q.row_value(1)->at(0), q.var_value(1, 0));

    // Out-of-range rows, out-of-range columns and unknown member names all give nullptr.
    EXPECT_EQ(nullptr, q.row_value(2));
    EXPECT_EQ(nullptr, q.var_value(0, 7));
    EXPECT_EQ(nullptr, q.var_value(5, 0));
    EXPECT_EQ(nullptr, q.var_value(0, "zz"));
    EXPECT_EQ(nullptr, q.var_value(5, "i"));
    // length stays -1 even when rows are present.
    EXPECT_EQ(-1, q.length());
}

TEST(SequenceSetValue, DestroysOnlyTheRowsItDrops) {
    Sequence q = MakeTable();
    SequenceValues values = q.value();
    ASSERT_EQ(2u, values.size());
    BaseTypeRow* kept = values[1];

    // Keep the second row, drop the first, add a new one.
    SequenceValues next{kept};
    std::unique_ptr<BaseTypeRow> fresh(new BaseTypeRow);
    Int32 i("i");
    i.set_value(3);
    Str s("s");
    s.set_value("c");
    Push(*fresh, i);
    Push(*fresh, s);
    next.push_back(fresh.get());
    q.set_value(next);
    // Released only after set_value has taken the row, so a throw would still free it.
    fresh.release();

    ASSERT_EQ(2, q.number_of_rows());
    // The kept row is the same object, not a copy; only the dropped first row is destroyed.
    EXPECT_EQ(kept, q.row_value(0));
    EXPECT_EQ("{ { 2, \"b\" }, { 3, \"c\" } }", Val(q, false));

    // Handing the same rows over again changes nothing.
    SequenceValues same = q.value();
    // Handing back the exact current list must neither destroy nor duplicate rows.
    q.set_value(same);
    EXPECT_EQ(2, q.number_of_rows());

    SequenceValues none;
    q.set_value(none);
    EXPECT_EQ(0, q.number_of_rows());
}

TEST(SequenceSetValue, RowListedTwiceIsDestroyedOnce) {
    Sequence q = MakeTable();
    SequenceValues values = q.value();
    // The same row pointer appears at indices 0 and 2, so the sequence holds three entries but
    // only two distinct rows.
    values.push_back(values[0]);
    q.set_value(values);
    EXPECT_EQ(3, q.number_of_rows());
    EXPECT_EQ("{ { 1, \"a\" }, { 2, \"b\" }, { 1, \"a\" } }", Val(q, false));
}

TEST(SequenceDeleteRows, DestroysRowAndVariables) {
    std::unique_ptr<BaseTypeRow> row(new BaseTypeRow);
    Int32 i("i");
    Push(*row, i);
    // A null entry inside a row, and a null row on the next line, must both be passed over by
    // delete_rows.
    row->push_back(nullptr);
    delete_rows(row.release());
    delete_rows(nullptr);
}

TEST(SequenceRowNumberConstraint, ChecksOrderAndStride) {
    struct Case {
        int start, stop, stride;
        const char* error;
    };
    const Case cases[] = {
        {3, 3, 1, nullptr},
        {0, 9, 2, nullptr},
        {4, 3, 1, "Starting row number must precede the ending row number."},
        // A stride that never advances would keep sending the same row.
        {0, 5, 0, "The row stride must be greater than zero."},
        {0, 5, -1, "The row stride must be greater than zero."},
    };
    for (const Case& c : cases) {
        // The trace label is written start:stride:stop, in the order of bracket notation.
        SCOPED_TRACE(std::to_string(c.start) + ":" + std::to_string(c.stride) + ":" + std::to_string(c.stop));
        Sequence q("q");
        // A prior constraint of 7, 8, 1 lets the error cases verify that a refused call leaves the
        // earlier values untouched.
        q.set_row_number_constraint(7, 8, 1);
        if (c.error) {
            EXPECT_ERROR(q.set_row_number_constraint(c.start, c.stop, c.stride), malformed_expression, c.error);
            // A refused call throws malformed_expression before storing anything.
            EXPECT_EQ(7, q.get_starting_row_number());
            EXPECT_EQ(8, q.get_ending_row_number());
            EXPECT_EQ(1, q.get_row_stride());
        }
        else {
            q.set_row_number_constraint(c.start, c.stop, c.stride);
            EXPECT_EQ(c.start, q.get_starting_row_number());
            EXPECT_EQ(c.stop, q.get_ending_row_number());
            EXPECT_EQ(c.stride, q.get_row_stride());
        }
    }
}

class SequenceNesting : public testing::Test {
protected:
    // outer { Int32 k; Sequence a { Int32 x; }; Structure st { Sequence b { Int32 y; } }; Sequence c { Int32 z; } }
    SequenceNesting() : outer("outer") {
        Int32 k("k"), x("x"), y("y"), z("z");
        Sequence a("a"), b("b"), c("c");
        a.add_var(&x);
        b.add_var(&y);
        c.add_var(&z);
        Structure st("st");
        st.add_var(&b);
        outer.add_var(&k);
        outer.add_var(&a);
        outer.add_var(&st);
        outer.add_var(&c);
        // The pointers are taken from the stored copies after add_var, because the locals a, b and
        // c are discarded when the constructor ends.
        a_ = AsSequence(outer.get_var_index(1));
        // b is reached through the Structure st at member index 2.
        b_ = AsSequence(dynamic_cast<Structure*>(outer.get_var_index(2))->get_var_index(0));
        c_ = AsSequence(outer.get_var_index(3));
    }

    // The top-most flag is read from the dump text, which prints it as "top most in hierarchy? 1".
    static bool TopMost(Sequence* q) { return Dump(*q).find("top most in hierarchy? 1") != std::string::npos; }

    Sequence outer;
    Sequence* a_;
    Sequence* b_;
    Sequence* c_;
};

TEST_F(SequenceNesting, UnsentChildrenLeaveTheParentALeaf) {
    // With no child marked for sending, outer itself becomes the leaf and top-most; b inside st is
    // also flagged as a leaf but not top-most, while a is not.
    outer.set_leaf_sequence(1);
    EXPECT_TRUE(outer.is_leaf_sequence());
    EXPECT_TRUE(TopMost(&outer));
    EXPECT_TRUE(b_->is_leaf_sequence());
    EXPECT_FALSE(TopMost(b_));
    EXPECT_FALSE(a_->is_leaf_sequence());
}

TEST_F(SequenceNesting, OneSentChildIsTheLeaf) {
    // Once a is sent, the leaf flag moves from outer to a.
    a_->set_send_p(true);
    outer.set_leaf_sequence(1);
    EXPECT_FALSE(outer.is_leaf_sequence());
    EXPECT_TRUE(a_->is_leaf_sequence());
    EXPECT_FALSE(TopMost(a_));
}

TEST_F(SequenceNesting, TwoSentChildrenAreRefused) {
    // Two sent sequences side by side at one level make set_leaf_sequence throw unknown_error.
    a_->set_send_p(true);
    c_->set_send_p(true);
    EXPECT_ERROR(outer.set_leaf_sequence(1), unknown_error,
                 "This implementation does not support more than one nested sequence at a level. Contact the "
                 "server administrator.");
}

TEST_F(SequenceNesting, IsLinearAllowsOneFlatChild) {
    // outer holds three nested sequences (a, b inside st, and c), so it is not linear; a holds
    // only an Int32.
    EXPECT_FALSE(outer.is_linear());
    EXPECT_TRUE(a_->is_linear());

    Sequence one("one");
    Int32 k("k");
    one.add_var(&k);
    // add_var copies a_, so one gets its own flat child; adding an empty Structure keeps it
    // linear.
    one.add_var(a_);
    EXPECT_TRUE(one.is_linear());
    Structure st("st");
    one.add_var(&st);
    EXPECT_TRUE(one.is_linear());

    Sequence deep("deep");
    // deep holds outer, which is itself not linear, so deep is not either.
    deep.add_var(&outer);
    EXPECT_FALSE(deep.is_linear());
    EXPECT_TRUE(Sequence("empty").is_linear());
}

TEST_F(SequenceNesting, LookupFindsNestedMembers) {
    std::stack<BaseType*> s;
    // The stack receives the containers crossed on the way to y, three of them with outer on top.
    EXPECT_EQ(b_->get_var_index(0), outer.var("y", s));
    ASSERT_EQ(3u, s.size());
    EXPECT_EQ(&outer, s.top());
    EXPECT_EQ(a_->get_var_index(0), outer.var("a.x"));
    // A bare name is not found by default; with the second argument false it is matched inside a.
    EXPECT_EQ(nullptr, outer.var("x"));
    EXPECT_EQ(a_->get_var_index(0), outer.var("x", false));
    EXPECT_EQ(c_, outer.var("c"));
}

TEST_F(SequenceNesting, FlagsPropagateDownward) {
    // send and in-selection flags reach members nested inside structures and sequences.
    outer.set_send_p(true);
    outer.set_in_selection(true);
    EXPECT_TRUE(b_->get_var_index(0)->send_p());
    EXPECT_TRUE(c_->send_p());
    EXPECT_TRUE(b_->get_var_index(0)->is_in_selection());
    // set_read_p from the parent skips a member marked synthesized, as the false result for a.x
    // shows.
    a_->get_var_index(0)->set_synthesized_p(true);
    outer.set_read_p(true);
    EXPECT_TRUE(c_->get_var_index(0)->read_p());
    EXPECT_FALSE(a_->get_var_index(0)->read_p());

    EXPECT_EQ(4, outer.element_count());
    EXPECT_EQ(4, outer.element_count(true));
    // 16 matches four Int32 values of four bytes each: k and one each inside a, b and c.
    EXPECT_EQ(16u, outer.width());
}

TEST(SequenceCheckSemantics, MemberNamesUnique) {
    Sequence q = MakeTable();
    std::string msg;
    // The second argument true also checks nested members; q passes before the duplicate is added.
    EXPECT_TRUE(q.check_semantics(msg, true));
    Int32 dup("s");
    // An Int32 named "s" duplicates the String member s.
    q.add_var(&dup);
    EXPECT_FALSE(q.check_semantics(msg));
    EXPECT_EQ("The variable `s' is used more than once in Sequence `q'", msg);

    Sequence outer("outer");
    outer.add_var(&q);
    // The duplicate sits inside the nested q, so only the call with true reports it.
    EXPECT_TRUE(outer.check_semantics(msg, false));
    EXPECT_FALSE(outer.check_semantics(msg, true));
}

TEST(SequencePrintVal, RowsAsBraceLists) {
    Sequence q = MakeTable();
    EXPECT_EQ("{ { 1, \"a\" }, { 2, \"b\" } }", Val(q));
    EXPECT_EQ("Sequence {\n    Int32 i;\n    String s;\n} q = { { 1, \"a\" }, { 2, \"b\" } };\n", Val(q, true));
    EXPECT_EQ("{ \n0: { 1, \"a\" }, \n1: { 2, \"b\" } }", ByRows(q, "", false, true));

    Sequence empty("e");
    Int32 i("i");
    empty.add_var(&i);
    // A sequence with no rows, with or without members, prints a single pair of empty inner
    // braces.
    EXPECT_EQ("{ {  } }", Val(empty));
    EXPECT_EQ("{ {  } }", Val(*std::unique_ptr<Sequence>(new Sequence("nothing"))));
}

TEST(SequencePrintVal, MissingValuesPrintNothing) {
    Sequence q("q");
    Int32 i("i");
    Str s("s");
    q.add_var(&i);
    q.add_var(&s);
    std::vector<std::unique_ptr<BaseTypeRow>> rows;
    rows.emplace_back(new BaseTypeRow);
    i.set_value(5);
    Push(*rows.back(), i);
    rows.emplace_back(new BaseTypeRow);
    // The null entry prints nothing, so row 1 shows only "x", while row 0 keeps its trailing
    // separator after 5.
    rows.back()->push_back(nullptr);
    s.set_value("x");
    Push(*rows.back(), s);
    Append(q, rows);
    EXPECT_EQ("{ { 5,  }, { \"x\" } }", Val(q));
}

TEST(SequencePrintVal, NestedRowsWithNumbers) {
    Sequence inner("inner");
    Int32 v("v");
    inner.add_var(&v);
    Sequence outer("outer");
    Int32 k("k");
    outer.add_var(&k);
    outer.add_var(&inner);

    // Row 0 carries two inner rows, row 1 none.
    std::vector<std::unique_ptr<BaseTypeRow>> rows;
    for (int r = 0; r < 2; ++r) {
        rows.emplace_back(new BaseTypeRow);
        k.set_value(r + 1);
        Push(*rows.back(), k);
        // Each outer row gets its own copy of inner; row 1 gets no child rows and prints as "{ {
        // } }".
        Sequence child(inner);
        std::vector<std::unique_ptr<BaseTypeRow>> child_rows;
        for (int c = 0; r == 0 && c < 2; ++c) {
            child_rows.emplace_back(new BaseTypeRow);
            v.set_value(10 + c);
            Push(*child_rows.back(), v);
        }
        Append(child, child_rows);
        // Push duplicates child together with the rows just appended to it.
        Push(*rows.back(), child);
    }
    Append(outer, rows);

    EXPECT_EQ("{ { 1, { { 10 }, { 11 } } }, { 2, { {  } } } }", Val(outer));
    // Output from both overloads is compared against the stored golden file.
    ExpectPrintsGolden([&](FILE* f) { outer.print_val_by_rows(f, "  ", true, true); },
                       [&](std::ostream& o) { outer.print_val_by_rows(o, "  ", true, true); },
                       "sequence/nested_rows.txt");
}

TEST(SequenceRawTransfer, AlwaysRefused) {
    Sequence q = MakeTable();
    void* buf = nullptr;
    // Both raw-buffer conversions throw internal_error and leave buf null.
    EXPECT_ERROR(q.buf2val(&buf), internal_error,
                 "Use Sequence::var_value() or Sequence::row_value() in place of Sequence::buf2val()");
    EXPECT_ERROR(q.val2buf(&buf), internal_error, "Never use this method; see the programmer's guide documentation.");
    EXPECT_EQ(nullptr, buf);
}

TEST(SequenceCopy, CopiesMembersRowsAndState) {
    Sequence q = MakeTable();
    q.set_row_number_constraint(1, 5, 2);
    // set_leaf_p(true) is what makes is_leaf_sequence report true on the copy.
    q.set_leaf_p(true);
    q.set_send_p(true);

    Sequence copy(q);
    EXPECT_EQ(Val(q, true), Val(copy, true));
    EXPECT_EQ(1, copy.get_starting_row_number());
    EXPECT_EQ(2, copy.get_row_stride());
    EXPECT_EQ(5, copy.get_ending_row_number());
    EXPECT_TRUE(copy.is_leaf_sequence());
    EXPECT_TRUE(copy.get_var_index(1)->send_p());
    // The copy's members name the copy as parent, not q.
    EXPECT_EQ(&copy, copy.get_var_index(0)->get_parent());
    ASSERT_EQ(2, copy.number_of_rows());
    // Rows and their variables are duplicated, so no row pointer is shared between q and copy.
    EXPECT_NE(q.row_value(0), copy.row_value(0));
    EXPECT_NE(q.var_value(0, 0), copy.var_value(0, 0));

    std::unique_ptr<BaseType> dup(q.ptr_duplicate());
    ASSERT_NE(nullptr, AsSequence(dup.get()));
    EXPECT_EQ(Val(q, true), Val(*dup, true));
}

TEST(SequenceCopy, RowVariablesNameTheCopyAsParent) {
    // Rows received from a server hold copies of the members, whose parent
    // is the sequence; a copied sequence must not point back at its source.
    Sequence q("q");
    Int32 i("i");
    q.add_var(&i);
    std::vector<std::unique_ptr<BaseTypeRow>> rows;
    rows.emplace_back(new BaseTypeRow);
    // Pushes a duplicate of q's own member, which carries q as its parent, as asserted below.
    Push(*rows.back(), *q.get_var_index(0));
    Append(q, rows);
    ASSERT_EQ(&q, q.var_value(0, 0)->get_parent());

    std::unique_ptr<BaseType> copy(q.ptr_duplicate());
    EXPECT_EQ(copy.get(), AsSequence(copy.get())->var_value(0, 0)->get_parent());
}

TEST(SequenceCopy, AssignmentReplacesEverything) {
    Sequence target("t");
    Int32 old("old");
    target.add_var(&old);
    AddRows(target, {});
    Sequence q = MakeTable();
    target = q;
    EXPECT_EQ(Val(q, true), Val(target, true));
    EXPECT_EQ(&target, target.get_var_index(0)->get_parent());

    // Self-assignment must leave members and rows intact.
    target = target;
    EXPECT_EQ(Val(q, true), Val(target, true));

    // From a member of its own: copied before anything is destroyed.
    Sequence outer("outer");
    outer.add_var(&q);
    outer = *AsSequence(outer.get_var_index(0));
    // The whole sequence, name included, is replaced by that of the nested q, with its two rows.
    EXPECT_EQ("q", outer.name());
    EXPECT_EQ(2, outer.number_of_rows());
}

TEST(SequenceDescribe, ToStringAndDump) {
    Sequence q = MakeTable();
    q.set_row_number_constraint(2, 6, 2);
    const std::string text = q.toString();
    // toString opens with "BaseType (", lists each member's name and ends with a blank line.
    EXPECT_EQ(0u, text.find("BaseType ("));
    EXPECT_NE(std::string::npos, text.find("          _name: q\n"));
    EXPECT_NE(std::string::npos, text.find("          _name: s\n"));
    EXPECT_EQ("\n\n", text.substr(text.size() - 2));

    const std::string d = Dump(q);
    EXPECT_EQ(0u, d.find("Sequence::dump - ("));
    // "# rows deserialized: -1" is the value before any deserialize; the bracket block reflects
    // the 2, 2, 6 constraint set above.
    for (const char* line : {"\n    Constructor::dump - (", "\n    # rows deserialized: -1\n",
                             "\n    bracket notation information:\n        starting row #: 2\n"
                             "        row stride: 2\n        ending row #: 6\n    data been sent? 0\n",
                             "\n    start of instance? 0\n    is leaf sequence? 0\n    top most in hierarchy? 0\n"}) {
        EXPECT_NE(std::string::npos, d.find(line)) << line;
    }
    // dump must restore the shared indent to empty when it finishes.
    EXPECT_EQ("", NevIndent::GetIndent());
}

TEST(SequencePrintDecl, ConstructorForm) {
    Sequence q = MakeTable("q 1");
    // The space in "q 1" is printed escaped as %20.
    EXPECT_EQ("    Sequence {\n        Int32 i;\n        String s;\n    } q%201;\n", Decl(q));
    // Constrained printing emits nothing while nothing is marked for sending.
    EXPECT_EQ("", Decl(q, "", true, false, true));
    q.set_send_p(true);
    q.get_var_index(0)->set_send_p(false);
    // With q sent and i unsent, only s appears in the constrained declaration.
    EXPECT_EQ("Sequence {\n    String s;\n} q%201;\n", Decl(q, "", true, false, true));
}
