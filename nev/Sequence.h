#ifndef ZEZAVU_SEQUENCE_H
#define ZEZAVU_SEQUENCE_H

#include <cstddef>
#include <cstdio>
#include <iosfwd>
#include <stack>
#include <string>
#include <vector>

#include "Constructor.h"

namespace zezavu {

class ConstraintEvaluator;
class DDS;
class Marshaller;
class UnMarshaller;

// One stored row: one variable per member, in member order.
typedef std::vector<BaseType*> BaseTypeRow;
// The stored rows, in order.
typedef std::vector<BaseTypeRow*> SequenceValues;

// Destroys every variable of bt_row, then the row.
void delete_rows(BaseTypeRow* bt_row);

// The row lists that interning nested sequences fills; the top is where the
// current sequence's rows go. The lists belong to their sequences.
typedef std::stack<SequenceValues*> sequence_values_stack_t;

// The markers that frame sequence rows on the wire, each sent as a one-byte
// XDR opaque (the byte and three zero bytes).
const unsigned char start_of_instance = 0x5A;
const unsigned char end_of_sequence = 0xA5;

void write_start_of_instance(Marshaller& m);
void write_end_of_sequence(Marshaller& m);

// A table: the members are the columns, and each row is one instance of
// them. A server fills the members one row at a time; a client keeps the
// rows it receives. The sequence owns its members and its stored rows.
//
// Serving rows. The server's read() fills the members with the next row and
// returns false after the last. A sequence marked read holds its next row,
// so read_row makes no read() for it. Per request the server copies its
// pristine DDS, calls ConstraintEvaluator::parse_constraint, then serialize
// (with ce_eval true) on each sent top-level sequence; the library tags the
// nesting (DDS::tag_nested_sequences) and marks each new row of a parent
// sequence unsent (set_unsent_data) itself, and a server that does so too
// changes nothing. Nested rows come one of two ways:
//  - the child's read() reads the rows of its parent's current row: the
//    library starts the child afresh (unread, row -1) for each parent row;
//  - the parent's read() also loads the child's first row into the child's
//    members and marks the child itself read (marking the parent read marks
//    the child too, but that gives the child no row):
//
//        bool Station::read(const std::string&) {
//            if (!next_station()) return false;
//            load_station_members();
//            obs->reset_row_number();
//            if (load_first_observation(obs)) obs->set_read_p(true);
//            return true;
//        }
//
//    then that row is the child's row 0 and its read() gives the rest.
class Sequence : public Constructor {
public:
    explicit Sequence(const std::string& n);
    Sequence(const Sequence& rhs);
    Sequence& operator=(const Sequence& rhs);
    ~Sequence() override;

    void dump(std::ostream& strm) const override;
    std::string toString() override;
    // Returns a new copy; the caller owns it.
    BaseType* ptr_duplicate() override;

    // Stores a copy of bt; the caller keeps bt.
    void add_var(BaseType* bt, Part part = nil) override;

    bool check_semantics(std::string& msg, bool all = false) override;

    // The width of one row.
    unsigned int width() override;
    // Rows have no raw value form: both throw.
    unsigned int buf2val(void** val) override;
    unsigned int val2buf(void* val, bool reuse = false) override;

    void intern_data(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds) override;
    bool serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                   bool ce_eval = true) override;
    bool deserialize(UnMarshaller& um, DDS* dds, bool reuse = false) override;

    void print_val(FILE* out, std::string space = "", bool print_decl_p = true) override;
    void print_val(std::ostream& out, std::string space = "", bool print_decl_p = true) override;

    bool is_linear() override;

    // Passes state to every member. A child sequence marked read this way,
    // with its parent, is not taken to hold a row it was given.
    void set_read_p(bool state) override;

    // Server side: send the rows depth-first. A parent row goes out only
    // when a row of its leaf sequence passes the selection; the leaf's rows
    // follow all of the parent row's other members. For each parent row a
    // child sequence starts afresh at row -1: unread, so that its read() is
    // asked for the child rows of that parent row from the first on, unless
    // the server's read of the parent row gave it its first row.
    virtual bool serialize_parent_part_one(const std::string& dataset, DDS& dds, ConstraintEvaluator& eval,
                                           Marshaller& m);
    // Writes the current row of this sequence and of every enclosing one
    // that has not been written yet.
    virtual void serialize_parent_part_two(const std::string& dataset, DDS& dds, ConstraintEvaluator& eval,
                                           Marshaller& m);
    virtual bool serialize_leaf(const std::string& dataset, DDS& dds, ConstraintEvaluator& eval, Marshaller& m,
                                bool ce_eval);
    // As the serialize_ forms, storing the rows in memory: the stack's top is
    // the row list the current sequence's rows go into.
    virtual void intern_data_private(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds,
                                     sequence_values_stack_t& stack);
    virtual void intern_data_for_leaf(const std::string& dataset, DDS& dds, ConstraintEvaluator& eval,
                                      sequence_values_stack_t& stack);
    virtual void intern_data_parent_part_one(const std::string& dataset, DDS& dds, ConstraintEvaluator& eval,
                                             sequence_values_stack_t& stack);
    virtual void intern_data_parent_part_two(const std::string& dataset, DDS& dds, ConstraintEvaluator& eval,
                                             sequence_values_stack_t& stack);

    // Always -1: a sequence has no fixed length.
    virtual int length();
    virtual int number_of_rows();
    // Server side: advances to row number row among the rows that pass the
    // selection (ce_eval true), reading rows with read(). False at the end
    // of the data. Each new row is marked unsent. The DDS alarm runs
    // meanwhile and is off again however this returns.
    virtual bool read_row(int row, const std::string& dataset, DDS& dds, ConstraintEvaluator& eval,
                          bool ce_eval = true);

    void reset_row_number();
    int get_starting_row_number();
    virtual int get_row_stride();
    virtual int get_ending_row_number();
    // Selects rows start, start + stride, ... up to stop inclusive.
    virtual void set_row_number_constraint(int start, int stop, int stride = 1);

    // The sequence takes over the rows of values; rows it held before and
    // that values does not list are destroyed.
    virtual void set_value(SequenceValues& values);
    // The stored row list; the rows still belong to the sequence.
    virtual SequenceValues value();
    // Stored variables; they belong to the sequence. Null when missing.
    virtual BaseType* var_value(size_t row, const std::string& name);
    virtual BaseType* var_value(size_t row, size_t i);
    virtual BaseTypeRow* row_value(size_t row);

    virtual void print_one_row(FILE* out, int row, std::string space, bool print_row_num = false);
    virtual void print_one_row(std::ostream& out, int row, std::string space, bool print_row_num = false);
    virtual void print_val_by_rows(FILE* out, std::string space = "", bool print_decl_p = true,
                                   bool print_row_numbers = true);
    virtual void print_val_by_rows(std::ostream& out, std::string space = "", bool print_decl_p = true,
                                   bool print_row_numbers = true);

    // Raised for each new row (by read_row, and by a server's read of a
    // parent sequence that wishes); cleared once the row has been sent or
    // interned.
    void set_unsent_data(bool state);
    bool get_unsent_data() const;

    virtual void set_leaf_p(bool state);
    virtual bool is_leaf_sequence();
    // Marks the top-most sequence (level 1) and each sequence with no
    // projected child sequence as a leaf.
    virtual void set_leaf_sequence(int level = 1);

protected:
    // Replaces members, rows and row state with copies of those of s.
    void _duplicate(const Sequence& s);

private:
    void clear_values();
    // Row i lies beyond the row-number constraint.
    bool is_end_of_rows(int i) const;
    // A child sequence starts each row of this one afresh.
    static void start_child_rows(BaseType* child);
    // Tags the nesting below a sequence that no sequence encloses.
    void tag_if_top();
    // Appends the nested sequences, at any depth, marked read themselves.
    void collect_marked_read(std::vector<Sequence*>& marked) const;

    // Owned, rows and every variable in them.
    SequenceValues d_values;
    int d_row_number = -1;
    int d_starting_row_number = -1;
    int d_row_stride = 1;
    int d_ending_row_number = -1;
    bool d_unsent_data = false;
    bool d_wrote_soi = false;
    bool d_leaf_sequence = false;
    bool d_top_most = false;
    // Marked read by a call of its own, not only along with its parent
    // sequence: the members hold a row given to it.
    bool d_marked_read = false;
    // Set when a caller handed rows over through set_value: only then may
    // one row or variable be held twice.
    bool d_values_from_caller = false;
};

}  // namespace zezavu

#endif  // ZEZAVU_SEQUENCE_H
