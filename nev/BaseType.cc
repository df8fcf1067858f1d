/*
 * Implements the shared behaviour of every variable: type-code names, copying of flags and the
 * attribute table, the flag accessors, declaration and XML printing, and default members that
 * return null, return false or throw InternalErr for work subclasses must supply. It also
 * implements internal::NameIndex, which maps names in a variable list to their first position and
 * records which positions hold constructors and whether any name contains a dot. Each variable
 * scanned by update points back at that index. set_name and set_type then mark it stale, so the
 * next query rebuilds it from scratch.
 */
#include "BaseType.h"

#include <iostream>
#include <sstream>

#include "InternalErr.h"
#include "NevIndent.h"
#include "escaping.h"
#include "internal/name_index.h"
#include "internal/print.h"
#include "internal/transfer.h"

namespace zezavu {

namespace {

// Indexed by Type value, so the order must match the enum exactly, e.g. vorn_str_c (8) gives
// "String".
const char* const kTypeNames[] = {"Null",    "Byte",   "Int16", "UInt16", "Int32",     "UInt32",   "Float32",
                                  "Float64", "String", "Url",   "Array",  "Structure", "Sequence", "Grid"};

}  // namespace

std::string type_name(Type t) {
    // Guards the array index: a value outside 0..13 writes a message to cerr and yields "".
    if (t < vorn_null_c || t > vorn_grid_c) {
        std::cerr << "BaseType::type_name: Undefined type\n";
        return "";
    }
    return kTypeNames[t];
}

BaseType::BaseType(const std::string& n, const Type& t) : _name(n), _type(t) {}

// d_name_index is not set here and starts null, so the copy belongs to no list's index until one
// scans it.
BaseType::BaseType(const BaseType& copy_from) : NevObj(copy_from), _type(copy_from._type) { _duplicate(copy_from); }

BaseType& BaseType::operator=(const BaseType& rhs) {
    // Skips self-assignment; d_name_index is left untouched, so the target stays in whatever index
    // already holds it.
    if (this != &rhs) _duplicate(rhs);
    return *this;
}

BaseType::~BaseType() = default;

void BaseType::_duplicate(const BaseType& bt) {
    _name = bt._name;
    // Tells the target's index, if any, that its name may have changed.
    names_changed();
    _type = bt._type;
    _read_p = bt._read_p;
    _send_p = bt._send_p;
    d_in_selection = bt.d_in_selection;
    _synthesized_p = bt._synthesized_p;
    // Both the copy and the source then point at the same parent, which neither owns.
    d_parent = bt.d_parent;
    d_attr = bt.d_attr;
}

std::string BaseType::toString() {
    std::ostringstream oss;
    // d_attr is shown by the address of the table, not its contents; dump prints the contents.
    oss << "BaseType (" << static_cast<const void*>(this) << "):\n"
        << "          _name: " << _name << "\n"
        << "          _type: " << type_name() << "\n"
        << "          _read_p: " << _read_p << "\n"
        << "          _send_p: " << _send_p << "\n"
        << "          _synthesized_p: " << _synthesized_p << "\n"
        << "          d_parent: " << static_cast<const void*>(d_parent) << "\n"
        << "          d_attr: " << std::hex << static_cast<const void*>(&d_attr) << std::dec << "\n";
    return oss.str();
}

void BaseType::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "BaseType::dump - (" << static_cast<const void*>(this) << ")\n";
    // Two Indent calls are each matched by an UnIndent below, so the attribute dump sits two
    // levels deeper and the margin is restored afterwards.
    NevIndent::Indent();
    strm << NevIndent::LMarg << "name: " << _name << "\n";
    strm << NevIndent::LMarg << "type: " << type_name() << "\n";
    strm << NevIndent::LMarg << "read_p: " << _read_p << "\n";
    strm << NevIndent::LMarg << "send_p: " << _send_p << "\n";
    strm << NevIndent::LMarg << "synthesized_p: " << _synthesized_p << "\n";
    strm << NevIndent::LMarg << "parent: " << static_cast<const void*>(d_parent) << "\n";
    strm << NevIndent::LMarg << "attributes: \n";
    NevIndent::Indent();
    d_attr.dump(strm);
    NevIndent::UnIndent();
    NevIndent::UnIndent();
}

const std::string& BaseType::name() const { return _name; }

void BaseType::set_name(const std::string& n) {
    // After decoding, the name index must rescan before its next lookup, or it would still find
    // this variable under its old name.
    _name = www2id(n, "%", "");
    names_changed();
}

void BaseType::names_changed() {
    if (d_name_index) d_name_index->set_stale();
}

Type BaseType::type() const { return _type; }

void BaseType::set_type(const Type& t) {
    _type = t;
    // A type change can alter constructor status, which the index's constructor list depends on.
    names_changed();
}

std::string BaseType::type_name() const { return zezavu::type_name(_type); }

// Relies on the enum order: codes 0 to 9 are simple, 10 is the only vector and 11 to 13 are
// constructors.
bool BaseType::is_simple_type() { return _type >= vorn_null_c && _type <= vorn_url_c; }

bool BaseType::is_vector_type() { return _type == vorn_array_c; }

bool BaseType::is_constructor_type() {
    return _type == vorn_structure_c || _type == vorn_sequence_c || _type == vorn_grid_c;
}

bool BaseType::synthesized_p() { return _synthesized_p; }

void BaseType::set_synthesized_p(bool state) { _synthesized_p = state; }

int BaseType::element_count(bool) { return 1; }

bool BaseType::read_p() { return _read_p; }

void BaseType::set_read_p(bool state) {
    // A synthesized variable keeps its read flag whatever is passed.
    if (!_synthesized_p) _read_p = state;
}

bool BaseType::send_p() { return _send_p; }

void BaseType::set_send_p(bool state) { _send_p = state; }

AttrTable& BaseType::get_attr_table() { return d_attr; }

void BaseType::set_attr_table(const AttrTable& at) { d_attr = at; }

bool BaseType::is_in_selection() { return d_in_selection; }

void BaseType::set_in_selection(bool state) { d_in_selection = state; }

// Only containers (constructors and vectors) can enclose a variable.
void BaseType::set_parent(BaseType* parent) {
    // The test goes through the parent's virtual classifiers, so a null or simple-typed parent
    // throws and d_parent keeps its old value.
    if (!parent || !(parent->is_constructor_type() || parent->is_vector_type()))
        throw InternalErr("Call to set_parent with incorrect variable type.");
    d_parent = parent;
}

BaseType* BaseType::get_parent() { return d_parent; }

BaseType* BaseType::var(const std::string&, bool, std::stack<BaseType*>*) { return nullptr; }

BaseType* BaseType::var(const std::string&, std::stack<BaseType*>&) { return nullptr; }

void BaseType::add_var(BaseType*, Part) { throw InternalErr(__FILE__, __LINE__, "BaseType::add_var unimplemented"); }

bool BaseType::read(const std::string&) {
    // Returns false when the value is already read; otherwise the base has no data source and
    // throws.
    if (_read_p) return false;
    throw InternalErr("Unimplemented BaseType::read() method called.");
}

bool BaseType::check_semantics(std::string& msg, bool) {
    // Example: name "x" with type vorn_null_c fails, as does any type with an empty name.
    const bool sem = _type != vorn_null_c && !_name.empty();
    if (!sem) msg = "Every variable must have both a name and a type\n";
    return sem;
}

bool BaseType::ops(BaseType*, int, const std::string&) {
    throw InternalErr(__FILE__, __LINE__, "Unimplemented operator.");
}

void BaseType::print_decl(std::ostream& out, std::string space, bool print_semi, bool constraint_info,
                          bool constrained) {
    // A constrained print of an unsent variable writes nothing, not even the semicolon.
    if (constrained && !send_p()) return;
    out << space << type_name() << " " << id2www(_name);
    if (constraint_info) out << (send_p() ? ": Send True" : ": Send False");
    if (print_semi) out << ";\n";
}

void BaseType::print_decl(FILE* out, std::string space, bool print_semi, bool constraint_info, bool constrained) {
    // The FILE* form formats through the stream form, so both outputs stay identical.
    internal::print_via_stream(
        out, [&](std::ostream& os) { print_decl(os, space, print_semi, constraint_info, constrained); });
}

void BaseType::print_xml(std::ostream& out, std::string space, bool constrained) {
    if (constrained && !send_p()) return;
    out << space << "<" << type_name();
    if (!_name.empty()) out << " name=\"" << name2xml(_name) << "\"";
    // An empty table gives a self-closing element such as <Int32 name="x"/>.
    if (d_attr.get_size() == 0) {
        out << "/>\n";
        return;
    }
    out << ">\n";
    d_attr.print_xml(out, space + "    ", constrained);
    out << space << "</" << type_name() << ">\n";
}

void BaseType::print_xml(FILE* out, std::string space, bool constrained) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_xml(os, space, constrained); });
}

void BaseType::intern_data(const std::string& dataset, ConstraintEvaluator&, DDS& dds) {
    internal::load_with_alarm(*this, dataset, dds);
}

namespace internal {

void NameIndex::update(const std::vector<BaseType*>& vars) {
    // Starts over when marked stale or when the list is shorter than what was already indexed;
    // otherwise only positions from d_indexed onward are scanned.
    if (d_stale || d_indexed > vars.size()) {
        d_first.clear();
        d_constructors.clear();
        d_indexed = 0;
        d_dotted = false;
        d_stale = false;
    }
    for (; d_indexed < vars.size(); ++d_indexed) {
        BaseType* v = vars[d_indexed];
        // A null slot is skipped but still uses up its position.
        if (!v) continue;
        v->d_name_index = this;
        // emplace keeps the first position for a repeated name: for a, b, a, "a" maps to 0.
        d_first.emplace(v->_name, d_indexed);
        if (v->is_constructor_type()) d_constructors.push_back(d_indexed);
        if (v->_name.find('.') != std::string::npos) d_dotted = true;
    }
}

size_t NameIndex::position(const std::vector<BaseType*>& vars, const std::string& name) {
    update(vars);
    auto found = d_first.find(name);
    if (found == d_first.end()) return npos;
    // A name can map to a slot whose variable was replaced without set_stale; checking the stored
    // name catches this.
    const BaseType* v = vars[found->second];
    if (v && v->_name == name) return found->second;
    // The list was edited in place behind the index's back: index it again.
    set_stale();
    update(vars);
    found = d_first.find(name);
    return found == d_first.end() ? npos : found->second;
}

const std::vector<size_t>& NameIndex::constructors(const std::vector<BaseType*>& vars) {
    update(vars);
    // The reference points into the index and is cleared and refilled by the next rebuild.
    return d_constructors;
}

bool NameIndex::has_dotted_name(const std::vector<BaseType*>& vars) {
    update(vars);
    return d_dotted;
}

}  // namespace internal
}  // namespace zezavu
