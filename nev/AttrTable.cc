/*
 * Attribute tables keep their entries in attr_map, a vector that fixes their order and owns each
 * entry, with d_index mapping each name to its first position for constant-time lookup; add_entry,
 * erase_entry and rebuild_index keep the two in step. An entry holds either a vector of string
 * values or, as a container, a nested AttrTable; an alias entry shares another entry's storage and
 * owns it only when d_owned is set. Copying goes through Copier so aliases inside the copied tree
 * point into the copy. Lookups work by name in one table, by dotted path through containers, or by
 * a depth-first search that a path of open tables keeps out of alias cycles, and the same path
 * guards text printing.
 */
#include "AttrTable.h"

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>

#include "Error.h"
#include "NevIndent.h"
#include "escaping.h"
#include "internal/print.h"
#include "util.h"

namespace zezavu {

namespace {

// Indexed by AttrType value; both functions below stay within Attr_container to Attr_url.
const char* const kTypeNames[] = {"",      "Container", "Byte",    "Int16",   "UInt16", "Int32",
                                  "UInt32", "Float32",   "Float64", "String", "Url"};

// A linear scan; path holds only the tables currently being walked, so it is as short as the
// nesting.
bool on_path(const std::vector<const AttrTable*>& path, const AttrTable* t) {
    return std::find(path.begin(), path.end(), t) != path.end();
}

}  // namespace

std::string AttrType_to_String(const AttrType at) {
    if (at < Attr_container || at > Attr_url) return "";
    return kTypeNames[at];
}

// Case is ignored on both sides, so "INT16" and "int16" both match "Int16"; no match gives
// Attr_unknown.
AttrType String_to_AttrType(const std::string& s) {
    std::string name = s;
    downcase(name);
    for (int t = Attr_container; t <= Attr_url; ++t) {
        std::string candidate = kTypeNames[t];
        downcase(candidate);
        if (name == candidate) return static_cast<AttrType>(t);
    }
    return Attr_unknown;
}

// A plain entry always owns its table and values; an alias owns them only when d_owned was set by
// a copy or by append_values giving it fresh storage.
AttrTable::entry::~entry() {
    if (!is_alias || d_owned) {
        delete attributes;
        delete attr;
    }
}

AttrTable::AttrTable() = default;

// If clone throws partway, the entries already made are freed before the exception leaves, since
// no destructor runs for a half-built object.
AttrTable::AttrTable(const AttrTable& rhs) : NevObj(rhs) {
    try {
        clone(rhs);
    }
    catch (...) {
        delete_entries();
        throw;
    }
}

AttrTable& AttrTable::operator=(const AttrTable& rhs) {
    if (this != &rhs) {
        // The old entries go only once the copy is made, so that rhs may be
        // a table nested inside this one.
        std::vector<entry*> old;
        old.swap(attr_map);
        d_index.clear();
        try {
            clone(rhs);
        }
        catch (...) {
            // On failure the half-made copy is freed, the old entries come back, and the index
            // cleared above is rebuilt for them.
            delete_entries();
            attr_map.swap(old);
            rebuild_index();
            throw;
        }
        for (entry* e : old) delete e;
    }
    return *this;
}

AttrTable::~AttrTable() { delete_entries(); }

void AttrTable::delete_entries() {
    for (entry* e : attr_map) delete e;
    attr_map.clear();
    d_index.clear();
}

// Takes e over. A name already present keeps pointing at its first entry.
void AttrTable::add_entry(entry* e) {
    std::unique_ptr<entry> owned(e);
    d_index.emplace(e->name, attr_map.size());
    attr_map.push_back(owned.release());
}

// Removes the entry from the list without destroying it. Positions after it
// move down by one, which costs what the vector's own erase costs.
void AttrTable::erase_entry(Attr_iter iter) {
    // Positions after the erased entry shift down, so the whole index is rebuilt.
    attr_map.erase(iter);
    rebuild_index();
}

void AttrTable::rebuild_index() {
    d_index.clear();
    d_index.reserve(attr_map.size());
    for (size_t i = 0; i < attr_map.size(); ++i) d_index.emplace(attr_map[i]->name, i);
}

// The parent link is kept; only entries and name go.
void AttrTable::erase() {
    delete_entries();
    d_name.clear();
}

unsigned int AttrTable::get_size() const { return static_cast<unsigned int>(attr_map.size()); }

std::string AttrTable::get_name() const { return d_name; }

void AttrTable::set_name(const std::string& n) { d_name = www2id(n); }

// Copying keeps aliases pointing into the copy: every table and value vector
// copied is remembered, and each alias is re-pointed at the copy of its
// target once the whole tree is copied. An alias whose target lies outside
// the copied tree gets a copy of its own, which it owns.
struct AttrTable::Copier {
    // Maps each source table to its copy, so an alias can find the copy of its target.
    std::map<const AttrTable*, AttrTable*> tables;
    // The same for value vectors, keyed by the source vector's address.
    std::map<const std::vector<std::string>*, std::vector<std::string>*> values;
    struct Fixup {
        entry* copy;
        const entry* original;
    };
    // Aliases met while copying, each resolved only after the whole tree is copied.
    std::vector<Fixup> aliases;

    // The first copy made of a table or vector is the one aliases refer to:
    // a table copied again for an alias outside the tree does not displace it.
    void copy_into(AttrTable& dst, const AttrTable& src) {
        tables.emplace(&src, &dst);
        dst.d_name = src.d_name;
        for (const entry* e : src.attr_map) {
            auto ne = std::make_unique<entry>();
            ne->name = e->name;
            ne->type = e->type;
            ne->is_alias = e->is_alias;
            ne->aliased_to = e->aliased_to;
            // An alias gets no storage yet; fix_aliases fills it in.
            if (e->is_alias) {
                aliases.push_back({ne.get(), e});
            }
            else if (e->type == Attr_container) {
                if (e->attributes) {
                    auto t = std::make_unique<AttrTable>();
                    copy_into(*t, *e->attributes);
                    // Nested copies point at their new parent; the top table's parent is set by
                    // clone.
                    t->d_parent = &dst;
                    ne->attributes = t.release();
                }
            }
            else if (e->type != Attr_unknown && e->attr) {
                ne->attr = new std::vector<std::string>(*e->attr);
                values.emplace(e->attr, ne->attr);
            }
            dst.add_entry(ne.release());
        }
    }

    void fix_aliases() {
        // Copying an outside target may bring further aliases; go on until
        // none is left.
        while (!aliases.empty()) {
            // Taken from the back, so aliases added while copying an outside target are handled by
            // this same loop.
            Fixup f = aliases.back();
            aliases.pop_back();
            if (f.original->attributes) {
                auto found = tables.find(f.original->attributes);
                if (found != tables.end()) {
                    f.copy->attributes = found->second;
                }
                else {
                    auto t = std::make_unique<AttrTable>();
                    // An outside copy keeps the original target's parent rather than one in the
                    // copy.
                    t->d_parent = f.original->attributes->d_parent;
                    copy_into(*t, *f.original->attributes);
                    f.copy->attributes = t.release();
                    // The alias owns this private copy, so the entry destructor frees it.
                    f.copy->d_owned = true;
                }
            }
            else if (f.original->attr && f.original->type != Attr_unknown) {
                auto found = values.find(f.original->attr);
                if (found != values.end()) {
                    f.copy->attr = found->second;
                }
                else {
                    f.copy->attr = new std::vector<std::string>(*f.original->attr);
                    values.emplace(f.original->attr, f.copy->attr);
                    f.copy->d_owned = true;
                }
            }
        }
    }
};

// Entries are appended to whatever attr_map holds, so both callers start it empty; the parent is
// copied as is, so a copied table points at the source's parent.
void AttrTable::clone(const AttrTable& at) {
    Copier copier;
    copier.copy_into(*this, at);
    copier.fix_aliases();
    d_parent = at.d_parent;
}

// An existing entry of the same type gets the values added at its end: a String "units" holding
// "m" given "s" returns 2. A different type throws, as does a container; a type string matching no
// name becomes Attr_unknown and must match that too.
unsigned int AttrTable::append_values(const std::string& name, const std::string& type,
                                      const std::vector<std::string>& values) {
    const std::string lname = www2id(name);
    const AttrType t = String_to_AttrType(type);
    Attr_iter iter = simple_find(lname);
    if (iter != attr_map.end()) {
        entry* e = *iter;
        if (e->type != t)
            throw Error(unknown_error, "An attribute called `" + name + "' already exists but is of a different type");
        if (e->type == Attr_container)
            throw Error(unknown_error, "An attribute called `" + name + "' already exists but is a container.");
        if (!e->attr) {  // an untyped entry copied without values
            e->attr = new std::vector<std::string>();
            // An alias that had no storage now owns the new vector, so it is freed with the entry.
            if (e->is_alias) e->d_owned = true;
        }
        e->attr->insert(e->attr->end(), values.begin(), values.end());
        return static_cast<unsigned int>(e->attr->size());
    }

    auto e = std::make_unique<entry>();
    e->name = lname;
    e->type = t;
    e->attr = new std::vector<std::string>(values);
    const unsigned int n = static_cast<unsigned int>(e->attr->size());
    add_entry(e.release());
    return n;
}

unsigned int AttrTable::append_attr(const std::string& name, const std::string& type, const std::string& value) {
    return append_values(name, type, std::vector<std::string>(1, value));
}

unsigned int AttrTable::append_attr(const std::string& name, const std::string& type,
                                    std::vector<std::string>* values) {
    // A null vector adds an entry, or appends, with no values.
    return append_values(name, type, values ? *values : std::vector<std::string>());
}

// The new table belongs to the entry added for it; the pointer returned stays owned by this table.
AttrTable* AttrTable::append_container(const std::string& name) {
    auto at = std::make_unique<AttrTable>();
    append_container(at.get(), name);
    return at.release();
}

AttrTable* AttrTable::append_container(AttrTable* at, const std::string& name) {
    const std::string lname = www2id(name);
    if (simple_find(name) != attr_map.end())
        throw Error(unknown_error, "There already exists a container called `" + name + "' in this attribute table.");
    auto e = std::make_unique<entry>();
    e->name = lname;
    e->type = Attr_container;
    at->set_name(lname);
    // The table is renamed and re-parented, and the entry, not being an alias, will delete it.
    at->d_parent = this;
    e->attributes = at;
    add_entry(e.release());
    return at;
}

// The alias shares src without owning it; aliased_to records src's name for printing.
void AttrTable::add_container_alias(const std::string& name, AttrTable* src) {
    const std::string lname = www2id(name);
    if (simple_find(lname) != attr_map.end())
        throw Error(unknown_error, "There already exists a container called `" + name + "' in this attribute table.");
    auto e = std::make_unique<entry>();
    e->name = lname;
    e->is_alias = true;
    e->aliased_to = src->get_name();
    e->type = Attr_container;
    e->attributes = src;
    add_entry(e.release());
}

// The source is looked up first in das and then in this table, each by dotted path or by
// depth-first search; the alias shares the source's table or values and owns neither.
void AttrTable::add_value_alias(AttrTable* das, const std::string& name, const std::string& source) {
    const std::string lname = www2id(name);
    const std::string lsource = www2id(source);

    AttrTable* at = nullptr;
    Attr_iter iter;
    das->find(lsource, &at, &iter);
    if (!at || iter == at->attr_end() || !*iter) {
        find(lsource, &at, &iter);
        if (!at || iter == at->attr_end() || !*iter)
            throw Error(unknown_error, "Could not find the attribute `" + source + "' in the attribute object.");
    }
    const entry* src = *iter;
    // Only a value aliased at the top of the DAS itself is refused; containers may be aliased
    // there.
    if (src->type != Attr_container && das == this)
        throw Error(unknown_error,
                    "A value cannot be aliased to the top level of the DAS;\n"
                    "Only containers may be present at that level of the DAS.");
    if (simple_find(lname) != attr_map.end())
        throw Error(unknown_error, "There already exists a container called `" + name + "' in this attribute table.");

    auto e = std::make_unique<entry>();
    e->name = lname;
    e->is_alias = true;
    e->aliased_to = lsource;
    e->type = src->type;
    if (src->type == Attr_container)
        e->attributes = src->attributes;
    else
        e->attr = src->attr;
    add_entry(e.release());
}

// Failures throw, so true is the only return.
bool AttrTable::attr_alias(const std::string& alias, AttrTable* at, const std::string& name) {
    add_value_alias(at, alias, name);
    return true;
}

bool AttrTable::attr_alias(const std::string& alias, const std::string& name) {
    return attr_alias(alias, this, name);
}

// Finds only a direct entry of this table, in constant time through the index; the name is not
// decoded, and a repeated name gives its first entry.
AttrTable::Attr_iter AttrTable::simple_find(const std::string& target) {
    auto found = d_index.find(target);
    if (found == d_index.end()) return attr_map.end();
    return attr_map.begin() + static_cast<std::ptrdiff_t>(found->second);
}

// Names are unique within a table unless a container was added under an
// escaped name; then the first container of that name wins, as it would in
// a scan of the list.
AttrTable* AttrTable::simple_find_container(const std::string& target) {
    // A target equal to this table's own name returns the table itself, so a dotted path may start
    // with it.
    if (d_name == target) return this;
    Attr_iter first = simple_find(target);
    if (first == attr_map.end()) return nullptr;
    // Scanning on from the first entry of that name reaches a later container of the same name
    // when the first is a value.
    for (Attr_iter i = first; i != attr_map.end(); ++i) {
        const entry* e = *i;
        if (e->type == Attr_container && e->name == target) return e->attributes;
    }
    return nullptr;
}

// For "a.b.c" the walk finds container a here, b in a, then c in b; a missing step gives null.
AttrTable* AttrTable::find_container(const std::string& target) {
    // Iterative, so that a long dotted path through aliases cannot recurse
    // without end.
    AttrTable* t = this;
    std::string::size_type start = 0;
    std::string::size_type dot;
    while ((dot = target.find('.', start)) != std::string::npos) {
        t = t->simple_find_container(target.substr(start, dot - start));
        if (!t) return nullptr;
        start = dot + 1;
    }
    return t->simple_find_container(target.substr(start));
}

AttrTable* AttrTable::get_attr_table(const std::string& name) { return find_container(name); }

// A dotted target splits at its last dot: "a.b.units" looks up container a.b and then units in it;
// if the container is missing, *at is null and *iter is this table's end. Without a dot the whole
// tree is searched.
void AttrTable::find(const std::string& target, AttrTable** at, Attr_iter* iter) {
    const std::string::size_type dotpos = target.rfind('.');
    if (dotpos != std::string::npos) {
        *at = find_container(target.substr(0, dotpos));
        *iter = *at ? (*at)->simple_find(target.substr(dotpos + 1)) : attr_end();
    }
    else {
        *at = recurrsive_find(target, iter);
    }
}

AttrTable* AttrTable::recurrsive_find(const std::string& target, Attr_iter* location) {
    std::vector<const AttrTable*> path;
    return recurrsive_find(target, location, path);
}

// path holds the tables being searched; a container alias back into one of
// them is not entered again.
AttrTable* AttrTable::recurrsive_find(const std::string& target, Attr_iter* location,
                                      std::vector<const AttrTable*>& path) {
    path.push_back(this);
    // Each entry's name is tested before its container is entered, and a container is searched
    // fully before later entries, so a match deep in an earlier container wins over a later
    // sibling.
    for (Attr_iter i = attr_map.begin(); i != attr_map.end(); ++i) {
        entry* e = *i;
        if (e->name == target) {
            *location = i;
            path.pop_back();
            return this;
        }
        if (e->type == Attr_container && e->attributes && !on_path(path, e->attributes)) {
            AttrTable* found = e->attributes->recurrsive_find(target, location, path);
            if (found) {
                path.pop_back();
                return found;
            }
        }
    }
    // On a miss, location is left at the end of this table; an outer call that goes on overwrites
    // it.
    path.pop_back();
    *location = attr_map.end();
    return nullptr;
}

// These lookups take the name as given, with no decoding, and answer a missing name with an empty
// string, Attr_unknown, 0 or null.
std::string AttrTable::get_type(const std::string& name) {
    Attr_iter p = simple_find(name);
    return p != attr_map.end() ? get_type(p) : std::string();
}

AttrType AttrTable::get_attr_type(const std::string& name) {
    Attr_iter p = simple_find(name);
    return p != attr_map.end() ? get_attr_type(p) : Attr_unknown;
}

unsigned int AttrTable::get_attr_num(const std::string& name) {
    Attr_iter p = simple_find(name);
    return p != attr_map.end() ? get_attr_num(p) : 0;
}

std::string AttrTable::get_attr(const std::string& name, unsigned int i) {
    Attr_iter p = simple_find(name);
    return p != attr_map.end() ? get_attr(p, i) : std::string();
}

std::vector<std::string>* AttrTable::get_attr_vector(const std::string& name) {
    Attr_iter p = simple_find(name);
    return p != attr_map.end() ? get_attr_vector(p) : nullptr;
}

AttrTable::Attr_iter AttrTable::attr_begin() { return attr_map.begin(); }

AttrTable::Attr_iter AttrTable::attr_end() { return attr_map.end(); }

// No range check: i must lie from 0 to get_size().
AttrTable::Attr_iter AttrTable::get_attr_iter(int i) { return attr_map.begin() + i; }

std::string AttrTable::get_name(Attr_iter iter) { return (*iter)->name; }

bool AttrTable::is_container(Attr_iter iter) { return (*iter)->type == Attr_container; }

AttrTable* AttrTable::get_attr_table(Attr_iter iter) {
    return (*iter)->type == Attr_container ? (*iter)->attributes : nullptr;
}

std::string AttrTable::get_type(Attr_iter iter) { return AttrType_to_String((*iter)->type); }

AttrType AttrTable::get_attr_type(Attr_iter iter) { return (*iter)->type; }

unsigned int AttrTable::get_attr_num(Attr_iter iter) {
    const entry* e = *iter;
    // For a container the count is the entries of the nested table.
    if (e->type == Attr_container) return e->attributes ? e->attributes->get_size() : 0;
    return e->attr ? static_cast<unsigned int>(e->attr->size()) : 0;
}

// Out of range gives "", like an attribute that is not there.
std::string AttrTable::get_attr(Attr_iter iter, unsigned int i) {
    const entry* e = *iter;
    // A container has no values and answers "None" for any index.
    if (e->type == Attr_container) return "None";
    if (!e->attr || i >= e->attr->size()) return "";
    return (*e->attr)[i];
}

std::vector<std::string>* AttrTable::get_attr_vector(Attr_iter iter) {
    const entry* e = *iter;
    return e->type == Attr_container ? nullptr : e->attr;
}

// A value entry is left in place and the next iterator returned. For a container the entry goes
// and the returned iterator points at whatever now holds its position, which suits a loop that
// deletes as it walks.
AttrTable::Attr_iter AttrTable::del_attr_table(Attr_iter iter) {
    entry* e = *iter;
    if (e->type != Attr_container) return ++iter;
    // The table goes back to the caller; an alias never owned it.
    e->attributes = nullptr;
    delete e;
    const auto pos = iter - attr_map.begin();
    erase_entry(iter);
    return attr_map.begin() + pos;
}

// i of -1 removes the whole entry; any other i removes one value when in range and does nothing
// otherwise, as does a missing name.
void AttrTable::del_attr(const std::string& name, int i) {
    Attr_iter iter = simple_find(www2id(name));
    if (iter == attr_map.end()) return;
    entry* e = *iter;
    if (i == -1) {
        erase_entry(iter);
        delete e;
    }
    else if (e->type != Attr_container && e->attr && i >= 0 && static_cast<size_t>(i) < e->attr->size()) {
        e->attr->erase(e->attr->begin() + i);
    }
}

// Containers print as "name {", their entries four spaces deeper, then "}"; values print as type,
// name and a comma list, e.g. "Int32 count 1, 2;", and an entry without values as "Int32 count ;".
void AttrTable::print_entry(std::ostream& out, const std::string& pad, const std::string& name, const entry* e,
                            bool dereference, std::vector<const AttrTable*>& path) {
    if (e->type == Attr_container) {
        out << pad << id2www(name) << " {\n";
        // A container alias into an enclosing table is printed as a
        // reference rather than followed round the cycle.
        if (e->attributes && !on_path(path, e->attributes))
            e->attributes->print_entries(out, pad + "    ", dereference, path);
        out << pad << "}\n";
        return;
    }
    out << pad << AttrType_to_String(e->type) << " " << id2www(name) << " ";
    if (!e->attr || e->attr->empty()) {
        out << ";\n";
        return;
    }
    for (size_t i = 0; i + 1 < e->attr->size(); ++i) out << (*e->attr)[i] << ", ";
    out << e->attr->back() << ";\n";
}

void AttrTable::print_entries(std::ostream& out, const std::string& pad, bool dereference,
                              std::vector<const AttrTable*>& path) {
    path.push_back(this);
    for (const entry* e : attr_map) {
        // Unless dereference is set, aliases print as "Alias name target;" and are not followed;
        // with it, the target's contents print under the alias's name.
        if (e->is_alias && !dereference)
            out << pad << "Alias " << id2www(e->name) << " " << id2www(e->aliased_to) << ";\n";
        else
            print_entry(out, pad, e->name, e, dereference, path);
    }
    path.pop_back();
}

void AttrTable::print(std::ostream& out, std::string pad, bool dereference) {
    // Each print starts with an empty path of open tables.
    std::vector<const AttrTable*> path;
    print_entries(out, pad, dereference, path);
}

void AttrTable::print(FILE* out, std::string pad, bool dereference) {
    internal::print_via_stream(out, [&](std::ostream& os) { print(os, pad, dereference); });
}

// Aliases are written as references and never entered, so no path of tables is kept here.
void AttrTable::print_xml_entries(std::ostream& out, const std::string& pad, bool constrained) {
    for (const entry* e : attr_map) {
        if (e->is_alias) {
            // The target is escaped like every other name: a raw quote, ampersand
            // or angle bracket would make the whole document unreadable.
            out << pad << "<Alias name=\"" << name2xml(e->name) << "\" Attribute=\"" << name2xml(e->aliased_to)
                << "\"/>\n";
            continue;
        }
        out << pad << "<Attribute name=\"" << name2xml(e->name) << "\" type=\"" << AttrType_to_String(e->type)
            << "\">\n";
        if (e->type == Attr_container) {
            if (e->attributes) e->attributes->print_xml_entries(out, pad + "    ", constrained);
        }
        else if (e->attr) {
            // Each value gets its own element, escaped with id2xml.
            for (const std::string& v : *e->attr) out << pad << "    <value>" << id2xml(v) << "</value>\n";
        }
        out << pad << "</Attribute>\n";
    }
}

// constrained is only passed down; every entry is printed.
void AttrTable::print_xml(std::ostream& out, std::string pad, bool constrained) {
    print_xml_entries(out, pad, constrained);
}

void AttrTable::print_xml(FILE* out, std::string pad, bool constrained) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_xml(os, pad, constrained); });
}

// Aliases are listed by name and target and never followed.
void AttrTable::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "AttrTable::dump - (" << static_cast<const void*>(this) << ")\n";
    NevIndent::Indent();
    strm << NevIndent::LMarg << "table name: " << d_name << "\n";
    if (!attr_map.empty()) {
        strm << NevIndent::LMarg << "attributes: \n";
        NevIndent::Indent();
        for (const entry* e : attr_map) {
            if (e->is_alias) {
                strm << NevIndent::LMarg << "alias: " << e->name << " aliased to: " << e->aliased_to << "\n";
                continue;
            }
            strm << NevIndent::LMarg << "attr: " << e->name << " of type " << AttrType_to_String(e->type) << "\n";
            NevIndent::Indent();
            if (e->type == Attr_container) {
                if (e->attributes) e->attributes->dump(strm);
            }
            else if (e->attr) {
                strm << NevIndent::LMarg;
                for (size_t i = 0; i < e->attr->size(); ++i) strm << (i ? ", " : "") << (*e->attr)[i];
                strm << "\n";
            }
            NevIndent::UnIndent();
        }
        NevIndent::UnIndent();
    }
    else {
        strm << NevIndent::LMarg << "attributes: empty\n";
    }
    if (d_parent)
        strm << NevIndent::LMarg << "parent table:" << d_parent->d_name << ":" << static_cast<const void*>(d_parent)
             << "\n";
    else
        strm << NevIndent::LMarg << "parent table: none\n";
    NevIndent::UnIndent();
}

}  // namespace zezavu
