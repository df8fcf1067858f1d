#include "Sequence.h"

#include <memory>
#include <ostream>
#include <set>
#include <sstream>

#include "ConstraintEvaluator.h"
#include "DDS.h"
#include "Error.h"
#include "InternalErr.h"
#include "NevIndent.h"
#include "Structure.h"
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

}  // namespace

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
}

// A row or variable handed over twice through set_value is destroyed once.
void Sequence::clear_values() {
    std::set<BaseTypeRow*> rows;
    std::set<BaseType*> vars;
    for (BaseTypeRow* row : d_values) {
        if (!row || !rows.insert(row).second) continue;
        for (BaseType* v : *row)
            if (v && vars.insert(v).second) delete v;
        delete row;
    }
    d_values.clear();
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

int Sequence::element_count(bool leaves) {
    if (!leaves) return static_cast<int>(_vars.size());
    int count = 0;
    for (BaseType* v : _vars) count += v->element_count(true);
    return count;
}

void Sequence::set_read_p(bool state) {
    for (BaseType* v : _vars) v->set_read_p(state);
    BaseType::set_read_p(state);
}

void Sequence::set_send_p(bool state) {
    for (BaseType* v : _vars) v->set_send_p(state);
    BaseType::set_send_p(state);
}

void Sequence::set_in_selection(bool state) {
    for (BaseType* v : _vars) v->set_in_selection(state);
    BaseType::set_in_selection(state);
}

BaseType* Sequence::var(const std::string& name, bool exact_match, std::stack<BaseType*>* s) {
    const std::string n = www2id(name, "%", "");
    return exact_match ? m_exact_match(n, s) : m_leaf_match(n, s);
}

BaseType* Sequence::var(const std::string& name, std::stack<BaseType*>& s) {
    const std::string n = www2id(name, "%", "");
    if (BaseType* found = m_exact_match(n, &s)) return found;
    return m_leaf_match(n, &s);
}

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

void Sequence::intern_data(const std::string&, ConstraintEvaluator&, DDS&) {
    throw InternalErr(__FILE__, __LINE__, "Sequence::intern_data not implemented yet.");
}

bool Sequence::serialize(const std::string&, ConstraintEvaluator&, DDS&, Marshaller&, bool) {
    throw InternalErr(__FILE__, __LINE__, "Sequence::serialize not implemented yet.");
}

bool Sequence::deserialize(UnMarshaller&, DDS*, bool) {
    throw InternalErr(__FILE__, __LINE__, "Sequence::deserialize not implemented yet.");
}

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
    while (!eof && d_row_number < row) {
        // A sequence already read holds the next row in its members.
        if (!read_p()) eof = !read(dataset);
        if (!eof && (!ce_eval || eval.eval_selection(dds, dataset))) ++d_row_number;
        set_read_p(false);
    }
    set_read_p(true);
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
