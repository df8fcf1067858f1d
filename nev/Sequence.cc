#include "Sequence.h"

#include <algorithm>

#include <climits>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>

#include "ConstraintEvaluator.h"
#include "DDS.h"
#include "DataDDS.h"
#include "Error.h"
#include "InternalErr.h"
#include "Marshaller.h"
#include "NevIndent.h"
#include "Structure.h"
#include "UnMarshaller.h"
#include "escaping.h"
#include "internal/handles.h"
#include "internal/members.h"
#include "internal/print.h"

namespace zezavu {

namespace {

struct RowDeleter {
    void operator()(BaseTypeRow* row) const { delete_rows(row); }
};

typedef std::unique_ptr<BaseTypeRow, RowDeleter> OwnedRow;

// A deep copy of row. Variables that named the source sequence as their
// parent name the copy instead, so no copy points into the source.
OwnedRow copy_row(const BaseTypeRow* row, const BaseType* source, BaseType* owner) {
    if (!row) return OwnedRow();
    OwnedRow copy(new BaseTypeRow);
    copy->reserve(row->size());
    for (BaseType* v : *row) {
        if (!v) {
            copy->push_back(nullptr);
            continue;
        }
        std::unique_ptr<BaseType> d(v->ptr_duplicate());
        if (d->get_parent() == source) d->set_parent(owner);
        copy->push_back(d.get());
        d.release();
    }
    return copy;
}

// The row after i, stride further on; false when its number would not fit.
bool next_row(int& i, int stride) {
    if (i > INT_MAX - stride) return false;
    i += stride;
    return true;
}

Sequence* as_sequence(BaseType* v) { return v ? dynamic_cast<Sequence*>(v) : nullptr; }

void put_marker(Marshaller& m, unsigned char marker) {
    char byte = static_cast<char>(marker);
    m.put_opaque(&byte, 1);
}

SequenceValues* top_of(sequence_values_stack_t& stack, const std::string& name) {
    if (stack.empty())
        throw InternalErr(__FILE__, __LINE__, "There is no row list to store the rows of `" + name + "' in.");
    return stack.top();
}

}  // namespace

void write_start_of_instance(Marshaller& m) { put_marker(m, start_of_instance); }

void write_end_of_sequence(Marshaller& m) { put_marker(m, end_of_sequence); }

void delete_rows(BaseTypeRow* bt_row) {
    if (!bt_row) return;
    for (BaseType* v : *bt_row) delete v;
    delete bt_row;
}

Sequence::Sequence(const std::string& n) : Constructor(n, vorn_sequence_c) {}

Sequence::Sequence(const Sequence& rhs) : Constructor(rhs) { _duplicate(rhs); }

Sequence& Sequence::operator=(const Sequence& rhs) {
    if (this == &rhs) return *this;
    Constructor::operator=(rhs);
    _duplicate(rhs);
    return *this;
}

Sequence::~Sequence() {
    clear_values();
    internal::delete_all(_vars);
}

void Sequence::_duplicate(const Sequence& s) {
    // Everything is copied before anything of this sequence is destroyed:
    // s may live inside it, and a failing copy leaves this one as it was.
    internal::OwnedVars members = internal::duplicate_all(s._vars, this);
    std::vector<OwnedRow> rows;
    rows.reserve(s.d_values.size());
    for (const BaseTypeRow* row : s.d_values) rows.push_back(copy_row(row, &s, this));
    const int row_number = s.d_row_number;
    const int starting_row_number = s.d_starting_row_number;
    const int row_stride = s.d_row_stride;
    const int ending_row_number = s.d_ending_row_number;
    const bool unsent_data = s.d_unsent_data;
    const bool wrote_soi = s.d_wrote_soi;
    const bool leaf_sequence = s.d_leaf_sequence;
    const bool top_most = s.d_top_most;
    const bool marked_read = s.d_marked_read;

    clear_values();
    internal::delete_all(_vars);
    internal::release_into(members, _vars);
    d_values.reserve(rows.size());
    for (OwnedRow& row : rows) d_values.push_back(row.release());

    d_row_number = row_number;
    d_starting_row_number = starting_row_number;
    d_row_stride = row_stride;
    d_ending_row_number = ending_row_number;
    d_unsent_data = unsent_data;
    d_wrote_soi = wrote_soi;
    d_leaf_sequence = leaf_sequence;
    d_top_most = top_most;
    d_marked_read = marked_read;
}

// A row or variable handed over twice through set_value is destroyed once.
// Sorting the pointers finds those without allocating a node for each of
// the millions of variables a large response holds; rows this sequence made
// itself (read back or copied) are each destroyed as they come.
void Sequence::clear_values() {
    if (!d_values_from_caller) {
        for (BaseTypeRow* row : d_values) delete_rows(row);
        d_values.clear();
        return;
    }
    std::vector<BaseTypeRow*> rows;
    rows.reserve(d_values.size());
    size_t nvars = 0;
    for (BaseTypeRow* row : d_values) {
        if (!row) continue;
        rows.push_back(row);
        nvars += row->size();
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

    std::vector<BaseType*> vars;
    vars.reserve(nvars);
    for (BaseTypeRow* row : rows)
        for (BaseType* v : *row)
            if (v) vars.push_back(v);
    std::sort(vars.begin(), vars.end());
    vars.erase(std::unique(vars.begin(), vars.end()), vars.end());
    d_values.clear();
    d_values_from_caller = false;
    for (BaseType* v : vars) delete v;
    for (BaseTypeRow* row : rows) delete row;
}

void Sequence::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "Sequence::dump - (" << static_cast<const void*>(this) << ")\n";
    NevIndent::Indent();
    Constructor::dump(strm);
    strm << NevIndent::LMarg << "# rows deserialized: " << d_row_number << "\n";
    strm << NevIndent::LMarg << "bracket notation information:\n";
    NevIndent::Indent();
    strm << NevIndent::LMarg << "starting row #: " << d_starting_row_number << "\n";
    strm << NevIndent::LMarg << "row stride: " << d_row_stride << "\n";
    strm << NevIndent::LMarg << "ending row #: " << d_ending_row_number << "\n";
    NevIndent::UnIndent();
    strm << NevIndent::LMarg << "data been sent? " << d_unsent_data << "\n";
    strm << NevIndent::LMarg << "start of instance? " << d_wrote_soi << "\n";
    strm << NevIndent::LMarg << "is leaf sequence? " << d_leaf_sequence << "\n";
    strm << NevIndent::LMarg << "top most in hierarchy? " << d_top_most << "\n";
    NevIndent::UnIndent();
}

std::string Sequence::toString() {
    std::ostringstream oss;
    oss << BaseType::toString();
    for (BaseType* v : _vars) oss << v->toString();
    oss << "\n";
    return oss.str();
}

BaseType* Sequence::ptr_duplicate() { return new Sequence(*this); }

void Sequence::add_var(BaseType* bt, Part) {
    if (!bt) throw InternalErr(__FILE__, __LINE__, "Cannot add variable: NULL pointer");
    internal::append_owned(_vars, internal::duplicate_into(bt, this));
}

bool Sequence::check_semantics(std::string& msg, bool all) {
    if (!BaseType::check_semantics(msg)) return false;
    if (!unique_names(_vars, name(), type_name(), msg)) return false;
    if (all) {
        for (BaseType* v : _vars)
            if (!v->check_semantics(msg, true)) return false;
    }
    return true;
}

unsigned int Sequence::width() {
    unsigned int sz = 0;
    for (BaseType* v : _vars) sz += v->width();
    return sz;
}

unsigned int Sequence::buf2val(void**) {
    throw InternalErr(__FILE__, __LINE__,
                      "Use Sequence::var_value() or Sequence::row_value() in place of Sequence::buf2val()");
}

unsigned int Sequence::val2buf(void*, bool) {
    throw InternalErr(__FILE__, __LINE__, "Never use this method; see the programmer's guide documentation.");
}

// A sequence whose parent is no sequence is the top of its hierarchy: its
// rows are framed on their own, whatever encloses it.
void Sequence::tag_if_top() {
    if (!as_sequence(get_parent())) set_leaf_sequence(1);
}

void Sequence::intern_data(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds) {
    tag_if_top();
    sequence_values_stack_t stack;
    stack.push(&d_values);
    intern_data_private(dataset, eval, dds, stack);
}

bool Sequence::serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                         bool ce_eval) {
    tag_if_top();
    if (is_leaf_sequence())
        serialize_leaf(dataset, dds, eval, m, ce_eval);
    else
        serialize_parent_part_one(dataset, dds, eval, m);
    return true;
}

// Every marker is read in full or the unmarshaller throws, so a cut-short
// stream ends the loop with an Error instead of repeating the last marker.
bool Sequence::deserialize(UnMarshaller& um, DDS* dds, bool reuse) {
    DataDDS* dd = dynamic_cast<DataDDS*>(dds);
    if (!dd) throw InternalErr("Expected argument 'dds' to be a DataDDS!");
    if (dd->get_protocol_major() < 2)
        throw Error("The protocl version (" + dd->get_protocol() +
                    ") indicates that this\nis an old server which may not correctly transmit Sequence "
                    "variables.\nContact the server administrator.");
    for (;;) {
        char byte = 0;
        um.get_opaque(&byte, 1);
        const unsigned char marker = static_cast<unsigned char>(byte);
        if (marker == end_of_sequence) return false;
        if (marker != start_of_instance) throw Error("I could not read the expected Sequence data stream marker!");
        // A server sends a row's other members first and the rows of its
        // child sequence after them, whatever the member order; the row
        // keeps the member order.
        OwnedRow row(new BaseTypeRow(_vars.size(), nullptr));
        for (bool sequences : {false, true}) {
            for (std::size_t j = 0; j < _vars.size(); ++j) {
                if ((_vars[j]->type() == vorn_sequence_c) != sequences) continue;
                std::unique_ptr<BaseType> copy(_vars[j]->ptr_duplicate());
                copy->deserialize(um, dds, reuse);
                (*row)[j] = copy.release();
            }
        }
        d_values.push_back(row.get());
        row.release();
        ++d_row_number;
    }
}

bool Sequence::is_end_of_rows(int i) const { return d_ending_row_number != -1 && i > d_ending_row_number; }

// The child starts this row's rows from its first. The child's row count
// from the previous row would make it refuse to start again at row 0. The
// parent's read_row marked the child read along with the parent's other
// members, which would make the child count whatever its members hold as a
// first row; unless the server's read of this row gave the child its first
// row and marked the child itself read.
void Sequence::start_child_rows(BaseType* child) {
    Sequence* seq = as_sequence(child);
    if (!seq) {
        child->set_read_p(false);
        return;
    }
    if (!seq->d_marked_read) seq->set_read_p(false);
    seq->reset_row_number();
}

bool Sequence::serialize_leaf(const std::string& dataset, DDS& dds, ConstraintEvaluator& eval, Marshaller& m,
                              bool ce_eval) {
    int i = d_starting_row_number == -1 ? 0 : d_starting_row_number;
    bool status = read_row(i, dataset, dds, eval, ce_eval);
    if (status && !is_end_of_rows(i)) {
        // The enclosing rows go out first, and only now that a row of the
        // leaf is known to pass the selection.
        if (Sequence* parent = as_sequence(get_parent())) parent->serialize_parent_part_two(dataset, dds, eval, m);
    }
    d_wrote_soi = false;
    while (status && !is_end_of_rows(i)) {
        const bool more = next_row(i, d_row_stride);
        d_wrote_soi = true;
        write_start_of_instance(m);
        for (BaseType* v : _vars)
            if (v->send_p()) v->serialize(dataset, eval, dds, m, false);
        // Without this the members' values would count as the next row.
        set_read_p(false);
        status = more && read_row(i, dataset, dds, eval, ce_eval);
    }
    // A nested leaf with no row for this parent row writes nothing at all.
    if (d_wrote_soi || d_top_most) write_end_of_sequence(m);
    return true;
}

bool Sequence::serialize_parent_part_one(const std::string& dataset, DDS& dds, ConstraintEvaluator& eval,
                                         Marshaller& m) {
    int i = d_starting_row_number == -1 ? 0 : d_starting_row_number;
    // The selection is evaluated by the leaf, where every level holds a value.
    bool status = read_row(i, dataset, dds, eval, false);
    while (status && !is_end_of_rows(i)) {
        const bool more = next_row(i, d_row_stride);
        for (BaseType* v : _vars) {
            if (!v->send_p() || v->type() != vorn_sequence_c) continue;
            start_child_rows(v);
            v->serialize(dataset, eval, dds, m, true);
        }
        set_read_p(false);
        status = more && read_row(i, dataset, dds, eval, false);
    }
    d_row_number = -1;
    if (d_top_most || d_wrote_soi) {
        write_end_of_sequence(m);
        d_wrote_soi = false;
    }
    return true;
}

void Sequence::serialize_parent_part_two(const std::string& dataset, DDS& dds, ConstraintEvaluator& eval,
                                         Marshaller& m) {
    if (Sequence* parent = as_sequence(get_parent())) parent->serialize_parent_part_two(dataset, dds, eval, m);
    if (!d_unsent_data) return;
    d_wrote_soi = true;
    write_start_of_instance(m);
    for (BaseType* v : _vars)
        if (v->send_p() && v->type() != vorn_sequence_c) v->serialize(dataset, eval, dds, m, false);
    d_unsent_data = false;
}

void Sequence::intern_data_private(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds,
                                   sequence_values_stack_t& stack) {
    if (is_leaf_sequence())
        intern_data_for_leaf(dataset, dds, eval, stack);
    else
        intern_data_parent_part_one(dataset, dds, eval, stack);
}

void Sequence::intern_data_for_leaf(const std::string& dataset, DDS& dds, ConstraintEvaluator& eval,
                                    sequence_values_stack_t& stack) {
    int i = d_starting_row_number == -1 ? 0 : d_starting_row_number;
    bool status = read_row(i, dataset, dds, eval, true);
    if (!status || is_end_of_rows(i)) return;

    const std::size_t depth = stack.size();
    if (Sequence* parent = as_sequence(get_parent())) parent->intern_data_parent_part_two(dataset, dds, eval, stack);
    SequenceValues* values = top_of(stack, name());
    while (status && !is_end_of_rows(i)) {
        const bool more = next_row(i, get_row_stride());
        OwnedRow row(new BaseTypeRow);
        for (BaseType* v : _vars) {
            if (!v->send_p()) continue;
            std::unique_ptr<BaseType> copy(v->ptr_duplicate());
            row->push_back(copy.get());
            copy.release();
        }
        values->push_back(row.get());
        row.release();
        set_read_p(false);
        status = more && read_row(i, dataset, dds, eval, true);
    }
    // Only the list the parent pushed for this leaf's rows goes; the lists of
    // enclosing rows stay until their own sequences are done.
    if (stack.size() > depth) stack.pop();
}

void Sequence::intern_data_parent_part_one(const std::string& dataset, DDS& dds, ConstraintEvaluator& eval,
                                           sequence_values_stack_t& stack) {
    const std::size_t depth = stack.size();
    int i = d_starting_row_number == -1 ? 0 : d_starting_row_number;
    bool status = read_row(i, dataset, dds, eval, false);
    while (status && !is_end_of_rows(i)) {
        const bool more = next_row(i, get_row_stride());
        for (BaseType* v : _vars) {
            if (!v->send_p()) continue;
            Sequence* child = v->type() == vorn_sequence_c ? as_sequence(v) : nullptr;
            if (child) {
                start_child_rows(child);
                child->intern_data_private(dataset, eval, dds, stack);
            }
            else {
                v->intern_data(dataset, eval, dds);
            }
        }
        set_read_p(false);
        status = more && read_row(i, dataset, dds, eval, false);
    }
    reset_row_number();
    // The enclosing sequence pushed the list for this sequence's rows only if
    // one of them was interned: pop that one, never a list of an enclosing
    // row that is still being filled.
    while (stack.size() > depth) stack.pop();
}

void Sequence::intern_data_parent_part_two(const std::string& dataset, DDS& dds, ConstraintEvaluator& eval,
                                           sequence_values_stack_t& stack) {
    if (Sequence* parent = as_sequence(get_parent())) parent->intern_data_parent_part_two(dataset, dds, eval, stack);
    SequenceValues* values = top_of(stack, name());
    if (!d_unsent_data) return;
    OwnedRow row(new BaseTypeRow);
    // The child's rows for this row go into the copy the row holds.
    std::vector<SequenceValues*> child_rows;
    for (BaseType* v : _vars) {
        if (!v->send_p()) continue;
        std::unique_ptr<BaseType> copy(v->ptr_duplicate());
        if (v->type() == vorn_sequence_c)
            if (Sequence* seq = as_sequence(copy.get())) child_rows.push_back(&seq->d_values);
        row->push_back(copy.get());
        copy.release();
    }
    values->push_back(row.get());
    row.release();
    for (SequenceValues* rows : child_rows) stack.push(rows);
    d_unsent_data = false;
}

void Sequence::collect_marked_read(std::vector<Sequence*>& marked) const {
    for (BaseType* v : _vars) {
        Sequence* child = v->type() == vorn_sequence_c ? as_sequence(v) : nullptr;
        if (!child) continue;
        if (child->d_marked_read) marked.push_back(child);
        child->collect_marked_read(marked);
    }
}

void Sequence::set_read_p(bool state) {
    for (BaseType* v : _vars) {
        Sequence* child = v->type() == vorn_sequence_c ? as_sequence(v) : nullptr;
        if (!child) {
            v->set_read_p(state);
            continue;
        }
        // Marked along with this one, a child sequence is not given a row.
        const bool marked = child->d_marked_read;
        child->set_read_p(state);
        child->d_marked_read = state && marked;
    }
    BaseType::set_read_p(state);
    d_marked_read = state;
}

void Sequence::set_unsent_data(bool state) { d_unsent_data = state; }

bool Sequence::get_unsent_data() const { return d_unsent_data; }

void Sequence::print_val(std::ostream& out, std::string space, bool print_decl_p) {
    print_val_by_rows(out, space, print_decl_p, false);
}

void Sequence::print_val(FILE* out, std::string space, bool print_decl_p) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_val(os, space, print_decl_p); });
}

bool Sequence::is_linear() {
    int sequences = 0;
    for (BaseType* v : _vars) {
        if (v->is_simple_type()) continue;
        if (v->type() == vorn_structure_c) {
            Structure* st = dynamic_cast<Structure*>(v);
            if (!st || !st->is_linear()) return false;
        }
        else if (v->type() == vorn_sequence_c) {
            Sequence* seq = dynamic_cast<Sequence*>(v);
            if (!seq || ++sequences > 1 || !seq->is_linear()) return false;
        }
        else {
            return false;
        }
    }
    return true;
}

int Sequence::length() { return -1; }

int Sequence::number_of_rows() { return static_cast<int>(d_values.size()); }

bool Sequence::read_row(int row, const std::string& dataset, DDS& dds, ConstraintEvaluator& eval, bool ce_eval) {
    if (row < d_row_number) throw InternalErr("Trying to back up inside a sequence!");
    if (row == d_row_number) return true;

    dds.timeout_on();
    // An alarm left armed after the server's read threw would end a server
    // that caught the error.
    internal::scope_exit alarm_off([&dds] { dds.timeout_off(); });
    bool eof = false;
    // The nested sequences that the server's read of the current row marked
    // read themselves: they hold their first row for this one. Clearing
    // the flags between rows must not lose that.
    std::vector<Sequence*> loaded;
    while (!eof && d_row_number < row) {
        // A sequence already read holds the next row in its members.
        if (!read_p()) eof = !read(dataset);
        loaded.clear();
        if (!eof) {
            collect_marked_read(loaded);
            if (!ce_eval || eval.eval_selection(dds, dataset)) {
                ++d_row_number;
                // A new row: the first of its nested rows to pass sends it.
                d_unsent_data = true;
            }
        }
        set_read_p(false);
    }
    set_read_p(true);
    for (Sequence* child : loaded) child->d_marked_read = true;
    return !eof;
}

void Sequence::reset_row_number() { d_row_number = -1; }

int Sequence::get_starting_row_number() { return d_starting_row_number; }

int Sequence::get_row_stride() { return d_row_stride; }

int Sequence::get_ending_row_number() { return d_ending_row_number; }

void Sequence::set_row_number_constraint(int start, int stop, int stride) {
    if (stop < start) throw Error(malformed_expression, "Starting row number must precede the ending row number.");
    // Sending steps through the rows by the stride: a stride below one would
    // never reach the end.
    if (stride < 1) throw Error(malformed_expression, "The row stride must be greater than zero.");
    d_starting_row_number = start;
    d_row_stride = stride;
    d_ending_row_number = stop;
}

void Sequence::set_value(SequenceValues& values) {
    if (&values == &d_values) return;
    const std::set<BaseTypeRow*> kept(values.begin(), values.end());
    std::set<BaseTypeRow*> dropped;
    for (BaseTypeRow* row : d_values)
        if (!kept.count(row)) dropped.insert(row);
    d_values = values;
    d_values_from_caller = true;
    for (BaseTypeRow* row : dropped) delete_rows(row);
}

SequenceValues Sequence::value() { return d_values; }

BaseTypeRow* Sequence::row_value(size_t row) { return row < d_values.size() ? d_values[row] : nullptr; }

BaseType* Sequence::var_value(size_t row, size_t i) {
    BaseTypeRow* r = row_value(row);
    if (!r || i >= r->size()) return nullptr;
    return (*r)[i];
}

BaseType* Sequence::var_value(size_t row, const std::string& name) {
    BaseTypeRow* r = row_value(row);
    if (!r) return nullptr;
    for (BaseType* v : *r)
        if (v && v->name() == name) return v;
    return nullptr;
}

void Sequence::print_one_row(std::ostream& out, int row, std::string space, bool print_row_num) {
    if (print_row_num) out << "\n" << space << row << ": ";
    out << "{ ";
    const size_t n = _vars.size();
    for (size_t j = 0; j < n; ++j) {
        BaseType* bt = var_value(static_cast<size_t>(row), j);
        if (!bt) continue;
        if (Sequence* seq = dynamic_cast<Sequence*>(bt))
            seq->print_val_by_rows(out, space + "    ", false, print_row_num);
        else
            bt->print_val(out, space, false);
        if (j + 1 < n) out << ", ";
    }
    out << " }";
}

void Sequence::print_one_row(FILE* out, int row, std::string space, bool print_row_num) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_one_row(os, row, space, print_row_num); });
}

void Sequence::print_val_by_rows(std::ostream& out, std::string space, bool print_decl_p, bool print_row_numbers) {
    if (print_decl_p) {
        print_decl(out, space, false, false, false);
        out << " = ";
    }
    out << "{ ";
    const int rows = number_of_rows();
    for (int i = 0; i < rows - 1; ++i) {
        print_one_row(out, i, space, print_row_numbers);
        out << ", ";
    }
    // With no rows this prints row 0, an empty row.
    print_one_row(out, rows > 0 ? rows - 1 : 0, space, print_row_numbers);
    out << " }";
    if (print_decl_p) out << ";\n";
}

void Sequence::print_val_by_rows(FILE* out, std::string space, bool print_decl_p, bool print_row_numbers) {
    internal::print_via_stream(
        out, [&](std::ostream& os) { print_val_by_rows(os, space, print_decl_p, print_row_numbers); });
}

void Sequence::set_leaf_p(bool state) { d_leaf_sequence = state; }

bool Sequence::is_leaf_sequence() { return d_leaf_sequence; }

void Sequence::set_leaf_sequence(int level) {
    if (level == 1) d_top_most = true;
    bool has_child_sequence = false;
    for (BaseType* v : _vars) {
        if (v->type() == vorn_sequence_c && v->send_p()) {
            if (has_child_sequence)
                throw Error(
                    "This implementation does not support more than one nested sequence at a level. Contact the "
                    "server administrator.");
            has_child_sequence = true;
            if (Sequence* seq = dynamic_cast<Sequence*>(v)) seq->set_leaf_sequence(++level);
        }
        else if (v->type() == vorn_structure_c) {
            if (Structure* st = dynamic_cast<Structure*>(v)) st->set_leaf_sequence(level);
        }
    }
    set_leaf_p(!has_child_sequence);
}

}  // namespace zezavu
