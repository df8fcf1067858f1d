#include "Structure.h"

#include <memory>
#include <ostream>

#include "InternalErr.h"
#include "NevIndent.h"
#include "Sequence.h"
#include "escaping.h"
#include "internal/members.h"
#include "internal/print.h"
#include "internal/transfer.h"

namespace zezavu {

Structure::Structure(const std::string& n) : Constructor(n, vorn_structure_c) {}

Structure::Structure(const Structure& rhs) : Constructor(rhs) { _duplicate(rhs); }

Structure& Structure::operator=(const Structure& rhs) {
    if (this == &rhs) return *this;
    Constructor::operator=(rhs);
    _duplicate(rhs);
    return *this;
}

Structure::~Structure() { internal::delete_all(_vars); }

void Structure::_duplicate(const Structure& s) {
    // Copy first: rhs may live inside this structure, and a failing copy must
    // leave the current members in place.
    internal::OwnedVars copies = internal::duplicate_all(s._vars, this);
    internal::delete_all(_vars);
    internal::release_into(copies, _vars);
}

void Structure::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "Structure::dump - (" << static_cast<const void*>(this) << ")\n";
    NevIndent::Indent();
    Constructor::dump(strm);
    NevIndent::UnIndent();
}

BaseType* Structure::ptr_duplicate() { return new Structure(*this); }

void Structure::add_var(BaseType* bt, Part) {
    if (!bt) throw InternalErr(__FILE__, __LINE__, "The BaseType parameter cannot be null.");
    internal::append_owned(_vars, internal::duplicate_into(bt, this));
}

bool Structure::read(const std::string& dataset) {
    if (read_p()) return false;
    // A sequence member's read gives it its first row; one that found none
    // must not count as holding a row once the structure is marked read.
    std::vector<BaseType*> no_row;
    for (BaseType* v : _vars) {
        const bool unread_sequence = v->type() == vorn_sequence_c && !v->read_p();
        if (!v->read(dataset) && unread_sequence) no_row.push_back(v);
    }
    set_read_p(true);
    for (BaseType* v : no_row) v->set_read_p(false);
    return false;
}

bool Structure::check_semantics(std::string& msg, bool all) {
    if (!BaseType::check_semantics(msg)) return false;
    if (!unique_names(_vars, name(), type_name(), msg)) return false;
    if (all) {
        for (BaseType* v : _vars)
            if (!v->check_semantics(msg, true)) return false;
    }
    return true;
}

unsigned int Structure::width() {
    unsigned int sz = 0;
    for (BaseType* v : _vars) sz += v->width();
    return sz;
}

unsigned int Structure::buf2val(void**) { return sizeof(Structure); }

unsigned int Structure::val2buf(void*, bool) { return sizeof(Structure); }

void Structure::intern_data(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds) {
    if (!read_p()) read(dataset);
    for (BaseType* v : _vars)
        if (v->send_p()) v->intern_data(dataset, eval, dds);
}

namespace {

// v is a sequence, or a structure that sends one: the selection is tested
// at that sequence's rows.
bool sends_rows(BaseType* v) {
    if (v->type() == vorn_sequence_c) return true;
    if (v->type() != vorn_structure_c) return false;
    Structure* st = dynamic_cast<Structure*>(v);
    if (!st) return false;
    for (Vars_iter i = st->var_begin(); i != st->var_end(); ++i)
        if ((*i)->send_p() && sends_rows(*i)) return true;
    return false;
}

}  // namespace

// The structure itself puts nothing on the wire: its projected members follow
// one another in declaration order. A selection picks the rows of the
// sequences it holds, as it does at the top level; the structure itself
// goes out whatever the selection says of those rows.
bool Structure::serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                          bool ce_eval) {
    if (!internal::load_for_send(*this, dataset, eval, dds, ce_eval && !sends_rows(this))) return true;
    for (BaseType* v : _vars)
        if (v->send_p()) v->serialize(dataset, eval, dds, m, sends_rows(v));
    return true;
}

// The reader's declaration lists only the members that were sent, so every
// member it holds is read.
bool Structure::deserialize(UnMarshaller& um, DDS* dds, bool reuse) {
    for (BaseType* v : _vars) v->deserialize(um, dds, reuse);
    return false;
}

void Structure::print_val(std::ostream& out, std::string space, bool print_decl_p) {
    if (print_decl_p) {
        print_decl(out, space, false, false, false);
        out << " = ";
    }
    out << "{ ";
    for (Vars_iter i = _vars.begin(); i != _vars.end(); ++i) {
        if (i != _vars.begin()) out << ", ";
        (*i)->print_val(out, "", false);
    }
    out << " }";
    if (print_decl_p) out << ";\n";
}

void Structure::print_val(FILE* out, std::string space, bool print_decl_p) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_val(os, space, print_decl_p); });
}

bool Structure::is_linear() {
    for (BaseType* v : _vars) {
        if (v->is_simple_type()) continue;
        Structure* s = dynamic_cast<Structure*>(v);
        if (!s || !s->is_linear()) return false;
    }
    return true;
}

void Structure::set_leaf_sequence(int level) {
    for (BaseType* v : _vars) {
        if (v->type() == vorn_sequence_c) {
            if (Sequence* seq = dynamic_cast<Sequence*>(v)) seq->set_leaf_sequence(++level);
        }
        else if (v->type() == vorn_structure_c) {
            if (Structure* st = dynamic_cast<Structure*>(v)) st->set_leaf_sequence(level);
        }
    }
}

}  // namespace zezavu
