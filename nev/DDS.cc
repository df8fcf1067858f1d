/*
 * Holds one dataset's variable tree and the operations that find, mark, print and fill it.
 * Top-level variables live in vars as owned copies and are found by name through a lazily built
 * NameIndex, which each removal marks stale. Lookups go through var(), which decodes %XX escapes,
 * tries the name as an exact, possibly dotted path, then falls back to a search by leaf name.
 * transfer_attributes merges a parsed DAS into the tables of the variables and the dataset, while
 * parsing, printing and the time-out hand their work to the internal parser, the printers and the
 * process alarm.
 */
#include "DDS.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>

#include "BaseType.h"
#include "Constructor.h"
#include "DAS.h"
#include "Grid.h"
#include "InternalErr.h"
#include "NevIndent.h"
#include "Sequence.h"
#include "Structure.h"
#include "escaping.h"
#include "internal/attr_transfer.h"
#include "internal/dds_parse.h"
#include "internal/handles.h"
#include "internal/name_index.h"
#include "internal/print.h"

namespace zezavu {

const std::string vorn_namespace = "http://xml.zezavu.org/ns/nev/2.0#";
const std::string default_schema_location = "http://xml.zezavu.org/nev/2.0/ddx.xsd";

DDS::DDS(BaseTypeFactory* factory, const std::string& n) : d_factory(factory), name(n) {}

// The base part is copied first; duplicate then stores a fresh copy of each variable through
// add_var.
DDS::DDS(const DDS& dds) : NevObj(dds), d_factory(dds.d_factory) { duplicate(dds); }

DDS& DDS::operator=(const DDS& rhs) {
    // Self-assignment would make duplicate push onto the very vector it is iterating.
    if (this != &rhs) duplicate(rhs);
    return *this;
}

DDS::~DDS() {
    // Each variable was stored as a copy and is owned here; the attribute table and the index are
    // members and go with the object.
    for (BaseType* bt : vars) delete bt;
}

void DDS::duplicate(const DDS& dds) {
    name = dds.name;
    d_factory = dds.d_factory;
    for (BaseType* bt : dds.vars) add_var(bt);
}

std::string DDS::get_dataset_name() const { return name; }

void DDS::set_dataset_name(const std::string& n) { name = n; }

std::string DDS::filename() const { return _filename; }

void DDS::filename(const std::string& fn) { _filename = fn; }

BaseTypeFactory* DDS::set_factory(BaseTypeFactory* factory) {
    BaseTypeFactory* previous = d_factory;
    d_factory = factory;
    return previous;
}

AttrTable* DDS::get_attr_table() { return &d_attr; }

internal::NameIndex& DDS::var_index() {
    if (!d_var_index) d_var_index = std::make_unique<internal::NameIndex>();
    return *d_var_index;
}

void DDS::add_var(BaseType* bt) {
    if (!bt) throw InternalErr(__FILE__, __LINE__, "Trying to add a BaseType object with a NULL pointer.");
    // The unique_ptr frees the copy if push_back throws; ownership passes to the vector only once
    // it holds the pointer.
    std::unique_ptr<BaseType> copy(bt->ptr_duplicate());
    vars.push_back(copy.get());
    copy.release();
}

void DDS::del_var(const std::string& n) {
    // Nothing happens when the index finds no variable named n; otherwise the iterator overload
    // removes it.
    if (BaseType* v = var_index().find(vars, n)) del_var(std::find(vars.begin(), vars.end(), v));
}

void DDS::del_var(Vars_iter i) {
    if (i == vars.end()) return;
    BaseType* bt = *i;
    // Erasing shifts the later positions, so the index is marked stale before the variable is
    // deleted.
    vars.erase(i);
    if (d_var_index) d_var_index->set_stale();
    delete bt;
}

void DDS::del_var(Vars_iter first, Vars_iter last) {
    // Each variable is deleted before the range is erased, because erase only drops the pointers.
    for (Vars_iter i = first; i != last; ++i) delete *i;
    vars.erase(first, last);
    if (d_var_index) d_var_index->set_stale();
}

BaseType* DDS::var(const std::string& n, std::stack<BaseType*>& s) { return var(n, &s); }

BaseType* DDS::var(const std::string& n, std::stack<BaseType*>* s) {
    // Escapes are decoded first, so an escaped and a plain spelling find the same variable; an
    // exact path always wins over a leaf match.
    const std::string name = www2id(n, "%", "");
    BaseType* v = exact_match(name, s);
    return v ? v : leaf_match(name, s);
}

BaseType* DDS::exact_match(const std::string& name, std::stack<BaseType*>* s) {
    // A top-level name matches as it stands; otherwise the text before the first dot is resolved
    // through var() and that aggregate is asked exactly for the rest, so for "s.t.x" s is found
    // first and then asked for "t.x".
    if (BaseType* bt = var_index().find(vars, name)) return bt;

    const std::string::size_type dot = name.find('.');
    if (dot == std::string::npos) return nullptr;
    BaseType* agg = var(name.substr(0, dot), s);
    return agg ? agg->var(name.substr(dot + 1), true, s) : nullptr;
}

// The first variable in declaration order that is named name or holds a
// member so named. A top-level variable so named stops the search, so only
// the constructors before it need to be searched.
BaseType* DDS::leaf_match(const std::string& name, std::stack<BaseType*>* s) {
    // direct is the top-level position of name, or npos when there is none, and then no
    // constructor is skipped. With vars [A, x] where structure A holds a member x, a search for x
    // returns A's member, since A comes before the top-level x.
    const size_t direct = var_index().position(vars, name);
    for (size_t i : var_index().constructors(vars)) {
        if (i >= direct) break;
        if (BaseType* found = vars[i]->var(name, false, s)) return found;
    }
    return direct == internal::NameIndex::npos ? nullptr : vars[direct];
}

int DDS::num_var() { return static_cast<int>(vars.size()); }

DDS::Vars_iter DDS::var_begin() { return vars.begin(); }

DDS::Vars_iter DDS::var_end() { return vars.end(); }

DDS::Vars_riter DDS::var_rbegin() { return vars.rbegin(); }

DDS::Vars_riter DDS::var_rend() { return vars.rend(); }

// i must lie from 0 to num_var(); num_var() itself gives the end iterator.
DDS::Vars_iter DDS::get_vars_iter(int i) { return vars.begin() + i; }

BaseType* DDS::get_var_index(int i) { return vars[i]; }

bool DDS::mark(const std::string& n, bool state) {
    std::stack<BaseType*> s;
    // s collects the enclosing containers, innermost on top, so the loop below walks outward from
    // the variable.
    BaseType* v = var(n, s);
    if (!v) return false;
    // The variable itself goes through the virtual call, unlike its containers below.
    v->set_send_p(state);
    // Only the enclosing containers' own flags: their other members stay as
    // they are.
    while (!s.empty()) {
        s.top()->BaseType::set_send_p(state);
        s.pop();
    }
    return true;
}

void DDS::mark_all(bool state) {
    for (BaseType* bt : vars) bt->set_send_p(state);
}

void DDS::tag_nested_sequences() {
    // Only top-level sequences and structures are tagged, with 1; every other variable is left as
    // it is.
    for (BaseType* bt : vars) {
        if (bt->type() == vorn_sequence_c)
            static_cast<Sequence*>(bt)->set_leaf_sequence(1);
        else if (bt->type() == vorn_structure_c)
            static_cast<Structure*>(bt)->set_leaf_sequence(1);
    }
}

void DDS::set_timeout(int t) { d_timeout = t; }

int DDS::get_timeout() { return d_timeout; }

void DDS::timeout_on() {
    // A time-out of zero or less means none; the armed flag lets timeout_off tell this DDS's alarm
    // from one set elsewhere.
    if (d_timeout <= 0) return;
    alarm(static_cast<unsigned int>(d_timeout));
    d_alarm_armed = true;
}

void DDS::timeout_off() {
    if (!d_alarm_armed) {
        d_timeout = 0;
        return;
    }
    // alarm(0) cancels and returns the seconds left: armed with 30 and stopped after 12, d_timeout
    // becomes 18, so the next timeout_on arms only the remainder.
    d_timeout = static_cast<int32_t>(alarm(0));
    d_alarm_armed = false;
}

void DDS::transfer_attributes(DAS* das) {
    for (AttrTable::Attr_iter i = das->var_begin(); i != das->var_end(); ++i) {
        // A value outside every container belongs to the dataset itself.
        if (!das->is_container(i)) {
            d_attr.append_attr(das->get_name(i), das->get_type(i), das->get_attr_vector(i));
            continue;
        }
        BaseType* btp = nullptr;
        // The target table is chosen here, with btp set to the variable that owns it, or null for
        // the dataset's own table.
        AttrTable* at = find_matching_container(*i, &btp);
        internal::merge_container(*i, at, btp);
    }
}

AttrTable* DDS::find_matching_container(AttrTable::entry* source, BaseType** dest_variable) {
    // Only a container can be matched to a variable or to a global table.
    if (source->type != Attr_container) throw InternalErr(__FILE__, __LINE__, "DDS::find_matching_container");

    // The order is a variable of the container's name, then a variable the dimension-attribute
    // helper picks, then a global container of that name, made when absent.
    if (BaseType* btp = var(source->name)) {
        *dest_variable = btp;
        return &btp->get_attr_table();
    }
    if (BaseType* v = find_hdf4_dimension_attribute_home(source)) {
        *dest_variable = v;
        return internal::dimension_attribute_table(v, source->name);
    }
    AttrTable* at = d_attr.find_container(source->name);
    // A second DAS container of the same name lands in the global container the first one made.
    if (!at) at = d_attr.append_container(source->name);
    *dest_variable = nullptr;
    return at;
}

BaseType* DDS::find_hdf4_dimension_attribute_home(AttrTable::entry* source) {
    // The helper looks names up through var(), with its escape decoding and leaf search.
    return internal::dimension_attribute_home(source->name, [this](const std::string& n) { return var(n); });
}

void DDS::parse(FILE* in) {
    if (!in) throw InternalErr(__FILE__, __LINE__, "Null input stream.");
    internal::parse_dds(in, this);
}

void DDS::parse(int fd) {
    // dup keeps the caller's descriptor open when the FILE is closed; a failed dup gives -1, which
    // fdopen rejects, so that case reaches the same error.
    internal::unique_file in(fdopen(dup(fd), "r"));
    if (!in) throw InternalErr(__FILE__, __LINE__, "Could not access file.");
    parse(in.get());
}

void DDS::parse(std::string fname) {
    internal::unique_file in(fopen(fname.c_str(), "r"));
    // A named file that cannot be opened is reported as an Error with cannot_read_file, not as an
    // InternalErr.
    if (!in) throw Error(cannot_read_file, "Could not open: " + fname);
    parse(in.get());
}

void DDS::print_decls(std::ostream& out, bool constrained) {
    out << "Dataset {\n";
    // Each variable is printed four spaces in; constrained passes through to print_decl unchanged.
    for (BaseType* bt : vars) bt->print_decl(out, "    ", true, false, constrained);
    // The dataset name is written after the closing brace, escaped with id2www.
    out << "} " << id2www(name) << ";\n";
}

void DDS::print(std::ostream& out) { print_decls(out, false); }

void DDS::print(FILE* out) {
    internal::print_via_stream(out, [&](std::ostream& os) { print(os); });
}

void DDS::print_constrained(std::ostream& out) { print_decls(out, true); }

void DDS::print_constrained(FILE* out) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_constrained(os); });
}

void DDS::print_xml(std::ostream& out, bool constrained, const std::string&) {
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<Dataset";
    // An empty name is left out, and the DDX reader then keeps the name the DDS already has.
    if (!name.empty()) out << " name=\"" << name2xml(name) << "\"";
    out << "\nxmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n";
    out << "xmlns=\"" << vorn_namespace << "\"\n";
    out << "xsi:schemaLocation=\"" << vorn_namespace << "  " << default_schema_location << "\">\n\n";
    // Global attributes come before the variables, each block four spaces in.
    d_attr.print_xml(out, "    ", constrained);
    out << "\n";
    for (BaseType* bt : vars) bt->print_xml(out, "    ", constrained);
    out << "\n";
    // The data travel in the response itself, never behind a link.
    out << "    <dataBLOB href=\"\"/>\n";
    out << "</Dataset>\n";
}

void DDS::print_xml(FILE* out, bool constrained, const std::string& blob) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_xml(os, constrained, blob); });
}

bool DDS::check_semantics(bool all) {
    // A nameless dataset fails at once, before any variable is checked.
    if (name.empty()) {
        std::cerr << "A dataset must have a name\n";
        return false;
    }
    std::string msg;
    // Top-level names must all differ; each variable's own deep check runs only when all is set.
    if (!unique_names(vars, name, "Dataset", msg)) return false;
    if (all) {
        for (BaseType* bt : vars)
            if (!bt->check_semantics(msg, true)) return false;
    }
    return true;
}

void DDS::dump(std::ostream& strm) const {
    // Each nested block is indented one level and the level restored after, so the dumps of the
    // attributes and variables nest under this header.
    strm << NevIndent::LMarg << "DDS::dump - (" << static_cast<const void*>(this) << ")\n";
    NevIndent::Indent();
    strm << NevIndent::LMarg << "name: " << name << "\n";
    strm << NevIndent::LMarg << "filename: " << _filename << "\n";
    strm << NevIndent::LMarg << "protocol major: " << d_protocol_major << "\n";
    strm << NevIndent::LMarg << "protocol minor: " << d_protocol_minor << "\n";
    strm << NevIndent::LMarg << "factory: " << static_cast<const void*>(d_factory) << "\n";
    strm << NevIndent::LMarg << "global attributes:\n";
    NevIndent::Indent();
    d_attr.dump(strm);
    NevIndent::UnIndent();
    if (!vars.empty()) {
        strm << NevIndent::LMarg << "vars:\n";
        NevIndent::Indent();
        for (const BaseType* bt : vars) bt->dump(strm);
        NevIndent::UnIndent();
    }
    else {
        strm << NevIndent::LMarg << "vars: none\n";
    }
    NevIndent::UnIndent();
}

}  // namespace zezavu
