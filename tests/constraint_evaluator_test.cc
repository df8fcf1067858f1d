/*
 * Exercises the constraint evaluator from parsing to evaluation: selection clauses run row by row
 * over a DDS, server functions get null-terminated argument arrays, and what they make is freed or
 * handed back. It also covers the function registry, Clause and rvalue on their own, and
 * Sequence::read_row filtering rows through a selection. The test functions report through
 * file-scope counters that the Evaluator fixture resets. CountedInt keeps a live count, so a test
 * can tell whether the evaluator deleted what a function returned. In the fixture,
 * parse_constraint runs first, then Row before each Select, since Row marks x and y unread and
 * sets what their next read() loads.
 */
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"
#include "zezavu.h"

using namespace zezavu;

namespace {

// Server-side functions that count what happens to them.
int calls = 0;
// Argument count seen by the last call of two or counting_true; the fixture does not reset it, so
// a test reads it only after a call it made.
int last_argc = -1;
// True when the argument array ends with a null entry at index argc.
bool last_terminated = false;
// Live CountedInt objects: both constructors add one and the destructor takes one off, so zero
// after an evaluation means every variable a function made was deleted.
int counted_alive = 0;

// An Int32 whose instances are counted, to show who frees them.
class CountedInt : public Int32 {
public:
    explicit CountedInt(int v) : Int32("counted") {
        set_value(v);
        ++counted_alive;
    }
    // The copy constructor counts too, so a copy made by ptr_duplicate balances its own
    // destruction.
    CountedInt(const CountedInt& rhs) : Int32(rhs) { ++counted_alive; }
    ~CountedInt() override { --counted_alive; }
    // Overridden so a duplicate is still a CountedInt and keeps counting.
    BaseType* ptr_duplicate() override { return new CountedInt(*this); }
};

// Value function: records the call and returns a new CountedInt holding 2, leaving its deletion to
// whoever receives it.
BaseType* two(int argc, BaseType* argv[], DDS&, const std::string&) {
    ++calls;
    last_argc = argc;
    last_terminated = argv[argc] == nullptr;
    return new CountedInt(2);
}

// Gives eval_function no variable to return.
BaseType* nothing(int, BaseType*[], DDS&, const std::string&) { return nullptr; }

// Returns its first argument: a variable a nested call made then passes on.
BaseType* first(int argc, BaseType* argv[], DDS&, const std::string&) { return argc > 0 ? argv[0] : nullptr; }

// Adds its Int32 arguments into a new variable.
BaseType* sum(int argc, BaseType* argv[], DDS&, const std::string&) {
    int total = 0;
    // Every argument is read as an Int32; sum(x,two(),7) with x at 5 gives 5 + 2 + 7 = 14.
    for (int k = 0; k < argc; ++k) total += dynamic_cast<Int32*>(argv[k])->value();
    return new CountedInt(total);
}

// Boolean function that records its call the way two does and accepts every row.
bool counting_true(int argc, BaseType* argv[], DDS&) {
    ++calls;
    last_argc = argc;
    last_terminated = argv[argc] == nullptr;
    return true;
}

bool never(int, BaseType*[], DDS&) { return false; }

// Only counts; the proj test shows it runs while the constraint is parsed.
void projection(int, BaseType*[], DDS&, ConstraintEvaluator&) { ++calls; }

// An Int32 that counts its reads; the server's read supplies the row value.
class ReadCounted : public Int32 {
public:
    explicit ReadCounted(const std::string& n) : Int32(n) {}
    BaseType* ptr_duplicate() override { return new ReadCounted(*this); }
    // Row marks the variable unread before each Select, so each row's evaluation reads it once and
    // loads next.
    bool read(const std::string&) override {
        ++reads;
        set_value(next);
        return true;
    }
    int reads = 0;
    int next = 0;
};

}  // namespace

class Evaluator : public ::testing::Test {
protected:
    Evaluator() : dds(&factory, "test") {
        // add_var is given locals that die when the constructor ends, yet X() and Y() later find
        // ReadCounted objects, so the DDS holds its own copies.
        ReadCounted x("x"), y("y");
        dds.add_var(&x);
        dds.add_var(&y);
        // The counters are globals shared by every test, so each test starts from zero here.
        calls = 0;
        counted_alive = 0;
        // add_function takes boolean, value and projection functions alike; the kind follows from
        // the pointer's type.
        ce.add_function("two", two);
        ce.add_function("nothing", nothing);
        ce.add_function("first", first);
        ce.add_function("sum", sum);
        ce.add_function("yes", counting_true);
        ce.add_function("never", never);
        ce.add_function("proj", projection);
    }

    ReadCounted* X() { return dynamic_cast<ReadCounted*>(dds.var("x")); }
    ReadCounted* Y() { return dynamic_cast<ReadCounted*>(dds.var("y")); }
    // A new row: the next read of x and y gives these values.
    void Row(int x, int y) {
        // Without clearing read_p the previous row's value would stay and next would never be
        // loaded.
        X()->set_read_p(false);
        Y()->set_read_p(false);
        X()->next = x;
        Y()->next = y;
    }
    bool Select() { return ce.eval_selection(dds, "test"); }

    BaseTypeFactory factory;
    DDS dds;
    ConstraintEvaluator ce;
};

// With no clauses the row is selected without reading any variable, and clause_value on the empty
// list throws.
TEST_F(Evaluator, NoClausesSelectEverythingUntouched) {
    Row(1, 1);
    EXPECT_TRUE(Select());
    EXPECT_EQ(0, X()->reads);
    EXPECT_FALSE(ce.functional_expression());
    EXPECT_FALSE(ce.boolean_expression());
    ConstraintEvaluator::Clause_iter i = ce.clause_begin();
    EXPECT_ERROR(ce.clause_value(i, dds, "test"), internal_error, "There are no CE clauses for *this* DDS object.");
}

TEST_F(Evaluator, ClausesAreAndedAndStopAtTheFirstFalse) {
    // The leading & starts selection clauses; the two relational clauses are joined by and.
    ce.parse_constraint("&x>3&y<2", dds);
    EXPECT_TRUE(ce.boolean_expression());

    // Row 5,7: x>3 holds but y<2 fails, after both were read.
    Row(5, 7);
    EXPECT_FALSE(Select());
    EXPECT_EQ(1, X()->reads);
    EXPECT_EQ(1, Y()->reads);

    // Row 1,0: x>3 fails first, so only x is read again.
    Row(1, 0);
    EXPECT_FALSE(Select());
    EXPECT_EQ(2, X()->reads);
    EXPECT_EQ(1, Y()->reads);  // the second clause was not evaluated

    Row(5, 1);
    EXPECT_TRUE(Select());

    ConstraintEvaluator::Clause_iter i = ce.clause_begin();
    EXPECT_TRUE(ce.clause_value(i, dds, "test"));
    ++i;
    EXPECT_TRUE(ce.clause_value(i, dds, "test"));
}

TEST_F(Evaluator, BooleanFunctionsAfterAFalseClauseAreNotCalled) {
    ce.parse_constraint("&never()&yes(x)", dds);
    Row(1, 1);
    EXPECT_FALSE(Select());
    EXPECT_EQ(0, calls);
}

TEST_F(Evaluator, BracedListIsADisjunction) {
    // x={1,2,3} holds when x equals any listed value: 2 matches, 4 matches none.
    ce.parse_constraint("&x={1,2,3}", dds);
    Row(2, 0);
    EXPECT_TRUE(Select());
    Row(4, 0);
    EXPECT_FALSE(Select());

    // Values after the first match are not evaluated.
    ConstraintEvaluator lazy;
    lazy.add_function("two", two);
    lazy.parse_constraint("&x={1,two(),3}", dds);
    calls = 0;
    Row(1, 0);
    EXPECT_TRUE(lazy.eval_selection(dds, "test"));
    EXPECT_EQ(0, calls);
    // x=3: 1 fails, two() runs and gives 2, then 3 matches, so calls is 1.
    Row(3, 0);
    EXPECT_TRUE(lazy.eval_selection(dds, "test"));
    EXPECT_EQ(1, calls);
    // x=2: 1 fails, then two() matches, so calls reaches 2 and 3 is not looked at.
    Row(2, 0);
    EXPECT_TRUE(lazy.eval_selection(dds, "test"));
    EXPECT_EQ(2, calls);
}

TEST_F(Evaluator, FunctionOperandsRunEachTimeAndTheirVariablesAreFreed) {
    // A row that passes calls two() three times: in the first clause, left of < and inside sum,
    // where 2 < sum(1,2) = 3 holds.
    ce.parse_constraint("&x=two()&two()<sum(1,two())", dds);
    for (int round = 1; round <= 3; ++round) {
        Row(2, 0);
        EXPECT_TRUE(Select());
        // After round r the count is 3r, and no CountedInt survives, including the one sum
        // received as an argument.
        EXPECT_EQ(3 * round, calls);
        EXPECT_EQ(0, counted_alive);
    }
    // x=3 fails x=two(), so one more call is made: 9 + 1 = 10.
    Row(3, 0);
    EXPECT_FALSE(Select());
    EXPECT_EQ(10, calls);
    EXPECT_EQ(0, counted_alive);
}

TEST_F(Evaluator, FunctionWithNoArgumentsGetsOnlyTheNull) {
    ce.parse_constraint("&yes()", dds);
    EXPECT_TRUE(Select());
    EXPECT_EQ(0, last_argc);
    EXPECT_TRUE(last_terminated);

    // Without the leading & the clause is a function clause, and eval_function gives its result to
    // the caller.
    ConstraintEvaluator v;
    v.add_function("two", two);
    v.parse_constraint("two()", dds);
    std::unique_ptr<BaseType> made(v.eval_function(dds, "test"));
    EXPECT_EQ(0, last_argc);
    EXPECT_TRUE(last_terminated);
}

TEST_F(Evaluator, EvalFunctionHandsTheVariableToTheCaller) {
    ce.parse_constraint("sum(x,two(),7)", dds);
    EXPECT_TRUE(ce.functional_expression());
    EXPECT_FALSE(ce.boolean_expression());
    // The expected 14 needs x to keep this 5, not the 0 its read() would load.
    X()->set_value(5);
    std::unique_ptr<BaseType> v(ce.eval_function(dds, "test"));
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(14, dynamic_cast<Int32*>(v.get())->value());
    EXPECT_TRUE(v->send_p());
    EXPECT_TRUE(v->read_p());
    EXPECT_EQ(1, counted_alive);  // the nested two() is gone, the result is ours
    v.reset();
    EXPECT_EQ(0, counted_alive);

    // A function may pass on the variable a nested call made.
    ConstraintEvaluator pass;
    pass.add_function("first", first);
    pass.add_function("two", two);
    pass.parse_constraint("first(two())", dds);
    std::unique_ptr<BaseType> passed(pass.eval_function(dds, "test"));
    ASSERT_NE(nullptr, passed);
    EXPECT_EQ(2, dynamic_cast<Int32*>(passed.get())->value());

    ConstraintEvaluator none;
    none.add_function("nothing", nothing);
    none.parse_constraint("nothing()", dds);
    EXPECT_EQ(nullptr, none.eval_function(dds, "test"));
}

TEST_F(Evaluator, EvalFunctionNeedsExactlyOneClause) {
    // eval_function throws with no clauses and with two; two function clauses still make a
    // functional expression.
    EXPECT_ERROR(ce.eval_function(dds, "test"), internal_error, "The length of the list of CE clauses is not 1.");
    ce.parse_constraint("two(),two()", dds);
    EXPECT_ERROR(ce.eval_function(dds, "test"), internal_error, "The length of the list of CE clauses is not 1.");
    EXPECT_TRUE(ce.functional_expression());
}

TEST_F(Evaluator, SelectionRefusesValueClauses) {
    // A function clause beside a relational one makes the expression not boolean, so both
    // selection entry points refuse it.
    ce.parse_constraint("two()&x>1", dds);
    EXPECT_TRUE(ce.functional_expression());
    EXPECT_FALSE(ce.boolean_expression());
    Row(5, 0);
    EXPECT_ERROR(Select(), internal_error, "A selection expression must contain only boolean clauses.");
    ConstraintEvaluator::Clause_iter i = ce.clause_begin();
    EXPECT_ERROR(ce.clause_value(i, dds, "test"), internal_error,
                 "A selection expression must contain only boolean clauses.");
}

TEST_F(Evaluator, NestedCallsInAProjectionFunctionAreFreed) {
    // proj runs during parse_constraint, every variable its nested calls made is deleted, and no
    // clause is left to evaluate.
    ce.parse_constraint("proj(two(),sum(two(),x))", dds);
    EXPECT_EQ(3, calls);  // proj once, two() twice
    EXPECT_EQ(0, counted_alive);
    EXPECT_EQ(0, static_cast<int>(ce.clause_end() - ce.clause_begin()));
}

// One name holds one function whatever its kind: a later add_function replaces it, find_function
// answers only for the kind of pointer given, and names are case-sensitive.
TEST(EvaluatorRegistry, NamesAreReplacedWhateverTheirKind) {
    ConstraintEvaluator ce;
    bool_func b = nullptr;
    btp_func v = nullptr;
    proj_func p = nullptr;
    EXPECT_FALSE(ce.find_function("f", &b));

    ce.add_function("f", counting_true);
    EXPECT_TRUE(ce.find_function("f", &b));
    EXPECT_EQ(&counting_true, b);
    EXPECT_FALSE(ce.find_function("f", &v));
    EXPECT_EQ(nullptr, v);  // untouched

    ce.add_function("f", two);
    EXPECT_FALSE(ce.find_function("f", &b));
    EXPECT_TRUE(ce.find_function("f", &v));
    EXPECT_EQ(&two, v);

    ce.add_function("f", projection);
    EXPECT_FALSE(ce.find_function("f", &v));
    EXPECT_TRUE(ce.find_function("f", &p));
    EXPECT_FALSE(ce.find_function("F", &p));
}

TEST(EvaluatorClause, KindsAndInvariant) {
    // Built from an operator code and operands, a clause is boolean; from a boolean function it is
    // boolean, from a value function it is a value clause.
    Clause relational(259, new rvalue(), make_rvalue_list(new rvalue()));
    EXPECT_TRUE(relational.OK());
    EXPECT_TRUE(relational.boolean_clause());
    EXPECT_FALSE(relational.value_clause());

    Clause boolean(counting_true, nullptr);
    EXPECT_TRUE(boolean.OK());
    EXPECT_TRUE(boolean.boolean_clause());

    Clause value(two, nullptr);
    EXPECT_TRUE(value.OK());
    EXPECT_FALSE(value.boolean_clause());
    EXPECT_TRUE(value.value_clause());

    Clause empty;
    EXPECT_FALSE(empty.OK());
    EXPECT_FALSE(empty.boolean_clause());
    EXPECT_FALSE(empty.value_clause());
}

TEST(EvaluatorRvalue, OperandsAndArguments) {
    BaseTypeFactory factory;
    DDS dds(&factory, "t");
    Int32 i("i");
    // An rvalue for a variable gives back that very variable; an empty one gives null.
    rvalue var(&i);
    EXPECT_EQ(&i, var.bvalue("t", dds));
    EXPECT_EQ("i", var.value_name());
    EXPECT_FALSE(var.is_function_call());

    rvalue empty;
    EXPECT_EQ(nullptr, empty.bvalue("t", dds));

    counted_alive = 0;
    rvalue_list* args = make_rvalue_list(new rvalue(&i));
    append_rvalue_list(args, new rvalue(two, nullptr));
    EXPECT_EQ(2u, args->size());
    // One entry per argument plus a closing null, three here; the array and any variable a call
    // made go to the caller.
    std::unique_ptr<BaseType*[]> argv(build_btp_args(args, dds, "t"));
    EXPECT_EQ(&i, argv[0]);
    ASSERT_NE(nullptr, argv[1]);
    EXPECT_EQ(nullptr, argv[2]);
    // The variable the call made belongs to the caller of build_btp_args.
    EXPECT_EQ(1, counted_alive);
    delete argv[1];

    rvalue call(sum, args);
    EXPECT_TRUE(call.is_function_call());
    i.set_value(40);
    // sum gets i at 40 and two()'s 2, giving 42; the one live CountedInt is the result, so the
    // nested call's variable was freed.
    std::unique_ptr<BaseType> result(call.bvalue("t", dds));
    EXPECT_EQ(42, dynamic_cast<Int32*>(result.get())->value());
    EXPECT_EQ(1, counted_alive);
}

namespace {

// A server's sequence: each read() loads the next row of a table into the
// member v, until the table runs out or a row is marked to fail.
class TableSequence : public Sequence {
public:
    // fail_at is stored as a size_t, so the default -1 becomes the largest size_t, which d_next
    // never reaches, and no row fails.
    TableSequence(const std::vector<int>& rows, int fail_at = -1)
        : Sequence("seq"), d_rows(rows), d_fail_at(fail_at) {
        // var("v") later finds an Int32 though this local dies, so the sequence keeps its own
        // copy.
        Int32 v("v");
        add_var(&v);
    }
    BaseType* ptr_duplicate() override { return new TableSequence(*this); }
    // Every call counts, including one that throws or finds the table ended; the failure check
    // comes before the end check.
    bool read(const std::string&) override {
        ++reads;
        if (d_next == d_fail_at) throw Error(unknown_error, "disk on fire");
        if (d_next >= d_rows.size()) return false;
        dynamic_cast<Int32*>(var("v"))->set_value(d_rows[d_next++]);
        return true;
    }
    int reads = 0;

private:
    std::vector<int> d_rows;
    size_t d_fail_at;
    size_t d_next = 0;
};

int Value(Sequence* s) { return dynamic_cast<Int32*>(s->var("v"))->value(); }

}  // namespace

class SequenceReadRow : public ::testing::Test {
protected:
    void Make(const std::vector<int>& rows, int fail_at = -1) {
        TableSequence seq(rows, fail_at);
        dds.add_var(&seq);
    }
    TableSequence* Seq() { return dynamic_cast<TableSequence*>(dds.var("seq")); }

    BaseTypeFactory factory;
    DDS dds{&factory, "test"};
    ConstraintEvaluator ce;
};

TEST_F(SequenceReadRow, SkipsRowsTheSelectionRejects) {
    // Rows 1,2,7,3,9 with v>5: row 0 reads 1 and 2, both rejected, and stops at 7, three reads.
    Make({1, 2, 7, 3, 9});
    ce.parse_constraint("&seq.v>5", dds);
    ASSERT_TRUE(Seq()->read_row(0, "test", dds, ce));
    EXPECT_EQ(3, Seq()->reads);
    EXPECT_EQ(7, Value(Seq()));
    // The row already there is not read again.
    EXPECT_TRUE(Seq()->read_row(0, "test", dds, ce));
    EXPECT_EQ(3, Seq()->reads);
    // As serialisation does, ask for a fresh row before the next one.
    Seq()->set_read_p(false);
    // Row 1 reads 3, rejected, then 9: five reads.
    ASSERT_TRUE(Seq()->read_row(1, "test", dds, ce));
    EXPECT_EQ(9, Value(Seq()));
    Seq()->set_read_p(false);
    // Row 2 reads once, finds the table ended and returns false: six reads.
    EXPECT_FALSE(Seq()->read_row(2, "test", dds, ce));
    EXPECT_EQ(6, Seq()->reads);
    EXPECT_ERROR(Seq()->read_row(0, "test", dds, ce), internal_error, "Trying to back up inside a sequence!");
}

TEST_F(SequenceReadRow, HeldValuesCountAsTheNextRow) {
    // With no clauses row 0 is 1, and as read_p is still set, row 1 takes the held value without a
    // read.
    Make({1, 2, 7});
    ASSERT_TRUE(Seq()->read_row(0, "test", dds, ce));
    ASSERT_TRUE(Seq()->read_row(1, "test", dds, ce));
    EXPECT_EQ(1, Seq()->reads);
    EXPECT_EQ(1, Value(Seq()));
}

TEST_F(SequenceReadRow, WithoutEvaluationEveryRowCounts) {
    Make({1, 2, 7});
    ce.parse_constraint("&seq.v>5", dds);
    // The last argument false skips the selection, so row 1 is 2 though it fails v>5.
    ASSERT_TRUE(Seq()->read_row(1, "test", dds, ce, false));
    EXPECT_EQ(2, Value(Seq()));
    EXPECT_EQ(2, Seq()->reads);
}

TEST_F(SequenceReadRow, AlarmIsOffAgainAfterAFailedRead) {
    Make({1, 2, 3}, 1);
    dds.set_timeout(1000);
    ASSERT_TRUE(Seq()->read_row(0, "test", dds, ce));
    // alarm(0) cancels a pending alarm and returns its seconds left, so 0 means read_row disarmed
    // the timeout.
    EXPECT_EQ(0, alarm(0)) << "the alarm was left armed";
    // Set again so the check also covers the read that throws.
    dds.set_timeout(1000);
    Seq()->set_read_p(false);
    EXPECT_ERROR(Seq()->read_row(1, "test", dds, ce), unknown_error, "disk on fire");
    EXPECT_EQ(0, alarm(0)) << "the alarm was left armed";
    // The DDS's timeout setting remains after the throw.
    EXPECT_GT(dds.get_timeout(), 990);
}
