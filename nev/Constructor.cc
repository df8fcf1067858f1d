#include "Constructor.h"

#include "internal/attr_transfer.h"

#include <algorithm>
#include <ostream>

#include "InternalErr.h"
#include "NevIndent.h"
#include "escaping.h"
#include "internal/members.h"
#include "internal/name_index.h"
#include "internal/print.h"

namespace zezavu {

namespace {

// Drops whatever a failed lookup pushed, so that the stack still records
// only the containers of a variable actually found.
void unwind_to(std::stack<BaseType*>* s, size_t depth) {
    if (!s) return;
    while (s->size() > depth) s->pop();
}

size_t depth_of(const std::stack<BaseType*>* s) { return s ? s->size() : 0; }

}  // namespace

Constructor::Constructor(const std::string& n, const Type& t) : BaseType(n, t) {}

Constructor::Constructor(const Constructor& copy_from) : BaseType(copy_from) {}

Constructor& Constructor::operator=(const Constructor& rhs) {
    if (this != &rhs) {
        BaseType::operator=(rhs);
        // The subclass replaces the members next.
        if (d_member_index) d_member_index->set_stale();
    }
    return *this;
}

Constructor::~Constructor() = default;

internal::NameIndex& Constructor::member_index() {
    if (!d_member_index) d_member_index = std::make_unique<internal::NameIndex>();
    return *d_member_index;
}

Vars_iter Constructor::var_begin() { return _vars.begin(); }

Vars_iter Constructor::var_end() { return _vars.end(); }

Vars_riter Constructor::var_rbegin() { return _vars.rbegin(); }

Vars_riter Constructor::var_rend() { return _vars.rend(); }

Vars_iter Constructor::get_vars_iter(int i) { return _vars.begin() + i; }

BaseType* Constructor::get_var_index(int i) { return *(_vars.begin() + i); }

void Constructor::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "Constructor::dump - (" << static_cast<const void*>(this) << ")\n";
    NevIndent::Indent();
    BaseType::dump(strm);
    strm << NevIndent::LMarg << "vars: \n";
    NevIndent::Indent();
    for (BaseType* v : _vars)
        if (v) v->dump(strm);
    NevIndent::UnIndent();
    NevIndent::UnIndent();
}

void Constructor::print_decl(std::ostream& out, std::string space, bool print_semi, bool constraint_info,
                             bool constrained) {
    if (constrained && !send_p()) return;
    out << space << type_name() << " {\n";
    for (BaseType* v : _vars) v->print_decl(out, space + "    ", true, constraint_info, constrained);
    out << space << "} " << id2www(name());
    if (constraint_info) out << (send_p() ? ": Send True" : ": Send False");
    if (print_semi) out << ";\n";
}

void Constructor::print_decl(FILE* out, std::string space, bool print_semi, bool constraint_info,
                             bool constrained) {
    internal::print_via_stream(
        out, [&](std::ostream& os) { print_decl(os, space, print_semi, constraint_info, constrained); });
}

void Constructor::print_xml(std::ostream& out, std::string space, bool constrained) {
    if (constrained && !send_p()) return;
    out << space << "<" << type_name();
    if (!name().empty()) out << " name=\"" << name2xml(name()) << "\"";
    // An empty constructor is written as an empty element, without its attributes.
    if (_vars.empty()) {
        out << "/>\n";
        return;
    }
    out << ">\n";
    get_attr_table().print_xml(out, space + "    ", constrained);
    for (BaseType* v : _vars) v->print_xml(out, space + "    ", constrained);
    out << space << "</" << type_name() << ">\n";
}

void Constructor::print_xml(FILE* out, std::string space, bool constrained) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_xml(os, space, constrained); });
}

AttrTable* Constructor::find_matching_container(AttrTable::entry* source, BaseType** dest_variable) {
    if (source->type != Attr_container)
        throw InternalErr(__FILE__, __LINE__, "Constructor::find_matching_container");

    if (BaseType* btp = var(source->name, true, nullptr)) {
        *dest_variable = btp;
        return &btp->get_attr_table();
    }
    BaseType* v = internal::dimension_attribute_home(
        source->name, [this](const std::string& n) { return var(n, true, nullptr); });
    if (v) {
        *dest_variable = v;
        return internal::dimension_attribute_table(v, source->name);
    }
    // Attributes that match no member belong to the constructor itself.
    AttrTable* at = get_attr_table().find_container(source->name);
    if (!at) at = get_attr_table().append_container(source->name);
    *dest_variable = nullptr;
    return at;
}

void Constructor::transfer_attributes(AttrTable::entry* entry) {
    if (entry->type != Attr_container) throw InternalErr(__FILE__, __LINE__, "Constructor::transfer_attributes");
    BaseType* btp = nullptr;
    AttrTable* at = find_matching_container(entry, &btp);
    internal::merge_container(entry, at, btp);
}

int Constructor::element_count(bool leaves) {
    if (!leaves) return static_cast<int>(_vars.size());
    int count = 0;
    for (BaseType* v : _vars) count += v->element_count(true);
    return count;
}

void Constructor::set_read_p(bool state) {
    for (BaseType* v : _vars) v->set_read_p(state);
    BaseType::set_read_p(state);
}

void Constructor::set_send_p(bool state) {
    for (BaseType* v : _vars) v->set_send_p(state);
    BaseType::set_send_p(state);
}

void Constructor::set_in_selection(bool state) {
    for (BaseType* v : _vars) v->set_in_selection(state);
    BaseType::set_in_selection(state);
}

BaseType* Constructor::var(const std::string& name, bool exact_match, std::stack<BaseType*>* s) {
    const std::string n = www2id(name, "%", "");
    return exact_match ? m_exact_match(n, s) : m_leaf_match(n, s);
}

BaseType* Constructor::var(const std::string& name, std::stack<BaseType*>& s) {
    const std::string n = www2id(name, "%", "");
    if (BaseType* found = m_exact_match(n, &s)) return found;
    return m_leaf_match(n, &s);
}

bool Constructor::is_linear() { return false; }

// A dotted name is walked one level at a time. Through the library's own
// Structure and Sequence the walk goes on here, along offsets into name,
// when decoding the rest again would change nothing (no escape character is
// left): the same steps as the calls of var() one level down, without
// copying and decoding the rest of a long path once per level.
BaseType* Constructor::m_exact_match(const std::string& name, std::stack<BaseType*>* s) {
    const size_t depth = depth_of(s);
    const bool plain = name.find('%') == std::string::npos;
    Constructor* c = this;
    std::string::size_type start = 0;
    while (true) {
        const std::string::size_type dot = name.find('.', start);
        // The whole rest may be one member's name; with a dot in it only if
        // some member's name holds one.
        if (start == 0 || dot == std::string::npos || c->member_index().has_dotted_name(c->_vars)) {
            BaseType* v = c->member_index().find(c->_vars, start == 0 ? name : name.substr(start));
            if (v) {
                if (s) s->push(c);
                return v;
            }
        }
        // A member whose own name holds a dot was found above; only now is
        // the name taken as a path.
        if (dot == std::string::npos) break;
        BaseType* aggregate = c->var(name.substr(start, dot - start), true, nullptr);
        if (!aggregate) break;
        if (s) s->push(c);
        if (plain && internal::MemberAccess::is_plain_constructor(aggregate)) {
            c = static_cast<Constructor*>(aggregate);
            start = dot + 1;
            continue;
        }
        BaseType* found = aggregate->var(name.substr(dot + 1), true, s);
        if (found) return found;
        break;
    }
    unwind_to(s, depth);
    return nullptr;
}

// The first member in declaration order that is named name or holds a
// variable so named; only the constructors before a member so named need to
// be searched.
BaseType* Constructor::m_leaf_match(const std::string& name, std::stack<BaseType*>* s) {
    const size_t direct = member_index().position(_vars, name);
    for (size_t i : member_index().constructors(_vars)) {
        if (i >= direct) break;
        const size_t depth = depth_of(s);
        BaseType* found = _vars[i]->var(name, false, s);
        if (found) {
            if (s) s->push(this);
            return found;
        }
        unwind_to(s, depth);
    }
    if (direct == internal::NameIndex::npos) return nullptr;
    if (s) s->push(this);
    return _vars[direct];
}

bool unique_names(std::vector<BaseType*> l, const std::string& var_name, const std::string& type_name,
                  std::string& msg) {
    std::vector<std::string> names;
    names.reserve(l.size());
    for (BaseType* v : l)
        if (v) names.push_back(v->name());
    std::sort(names.begin(), names.end());
    const auto dup = std::adjacent_find(names.begin(), names.end());
    if (dup == names.end()) return true;
    msg = "The variable `" + *dup + "' is used more than once in " + type_name + " `" + var_name + "'";
    return false;
}

}  // namespace zezavu
