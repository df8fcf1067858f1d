#ifndef ZEZAVU_ATTRTABLE_H
#define ZEZAVU_ATTRTABLE_H

#include <cstdio>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <vector>

#include "NevObj.h"

namespace zezavu {

// The type of an attribute; the numbers are fixed.
enum AttrType {
    Attr_unknown = 0,
    Attr_container = 1,
    Attr_byte = 2,
    Attr_int16 = 3,
    Attr_uint16 = 4,
    Attr_int32 = 5,
    Attr_uint32 = 6,
    Attr_float32 = 7,
    Attr_float64 = 8,
    Attr_string = 9,
    Attr_url = 10
};

// "Container", "Byte" ... "Url"; anything else gives "".
std::string AttrType_to_String(const AttrType at);
// Case-insensitive; an unknown name gives Attr_unknown.
AttrType String_to_AttrType(const std::string& s);

// An ordered list of named attributes: typed values kept as text, nested
// tables (containers), and aliases of either. Tables nest to any depth.
class AttrTable : public NevObj {
public:
    // One attribute. A non-alias entry owns its table or its values; an alias
    // shares those of the attribute it refers to and owns nothing, unless
    // d_owned says it holds a copy of its own (an alias copied along with a
    // table whose target lay outside the copy).
    struct entry {
        entry() = default;
        entry(const entry&) = delete;
        entry& operator=(const entry&) = delete;
        virtual ~entry();

        std::string name;
        AttrType type = Attr_unknown;
        bool is_alias = false;
        std::string aliased_to;
        AttrTable* attributes = nullptr;
        std::vector<std::string>* attr = nullptr;
        bool d_owned = false;
    };

    typedef std::vector<entry*>::const_iterator Attr_citer;
    typedef std::vector<entry*>::iterator Attr_iter;

    AttrTable();
    AttrTable(const AttrTable& rhs);
    AttrTable& operator=(const AttrTable& rhs);
    ~AttrTable() override;

    // Destroys every entry and clears the name.
    void erase();

    unsigned int get_size() const;
    std::string get_name() const;
    void set_name(const std::string& n);
    AttrTable* get_parent() const { return d_parent; }

    // Adds values to the attribute name (created if missing); returns how
    // many values it now has.
    unsigned int append_attr(const std::string& name, const std::string& type, const std::string& value);
    unsigned int append_attr(const std::string& name, const std::string& type, std::vector<std::string>* values);

    // Returns the new table; this table owns it.
    AttrTable* append_container(const std::string& name);
    // This table takes ownership of at, which it returns.
    AttrTable* append_container(AttrTable* at, const std::string& name);

    // src stays owned where it is; the alias only refers to it.
    void add_container_alias(const std::string& name, AttrTable* src);
    void add_value_alias(AttrTable* das, const std::string& name, const std::string& source);
    bool attr_alias(const std::string& alias, AttrTable* at, const std::string& name);
    bool attr_alias(const std::string& alias, const std::string& name);

    Attr_iter simple_find(const std::string& target);
    AttrTable* simple_find_container(const std::string& target);
    AttrTable* find_container(const std::string& target);
    AttrTable* get_attr_table(const std::string& name);
    void find(const std::string& target, AttrTable** at, Attr_iter* iter);
    AttrTable* recurrsive_find(const std::string& target, Attr_iter* location);

    std::string get_type(const std::string& name);
    AttrType get_attr_type(const std::string& name);
    unsigned int get_attr_num(const std::string& name);
    std::string get_attr(const std::string& name, unsigned int i = 0);
    // The values themselves, not a copy; null when absent or a container.
    std::vector<std::string>* get_attr_vector(const std::string& name);

    Attr_iter attr_begin();
    Attr_iter attr_end();
    Attr_iter get_attr_iter(int i);
    std::string get_name(Attr_iter iter);
    bool is_container(Attr_iter iter);
    AttrTable* get_attr_table(Attr_iter iter);
    std::string get_type(Attr_iter iter);
    AttrType get_attr_type(Attr_iter iter);
    unsigned int get_attr_num(Attr_iter iter);
    std::string get_attr(Attr_iter iter, unsigned int i = 0);
    std::vector<std::string>* get_attr_vector(Attr_iter iter);
    // Removes a container entry without destroying its table, which the
    // caller takes over; returns the iterator that now follows.
    Attr_iter del_attr_table(Attr_iter iter);

    // i == -1 removes the whole attribute, otherwise value i.
    void del_attr(const std::string& name, int i = -1);

    void print(FILE* out, std::string pad = "    ", bool dereference = false);
    void print(std::ostream& out, std::string pad = "    ", bool dereference = false);
    void print_xml(FILE* out, std::string pad = "    ", bool constrained = false);
    void print_xml(std::ostream& out, std::string pad = "    ", bool constrained = false);

    void dump(std::ostream& strm) const override;

protected:
    void clone(const AttrTable& at);

private:
    struct Copier;
    AttrTable* recurrsive_find(const std::string& target, Attr_iter* location,
                               std::vector<const AttrTable*>& path);
    void print_entries(std::ostream& out, const std::string& pad, bool dereference,
                       std::vector<const AttrTable*>& path);
    void print_entry(std::ostream& out, const std::string& pad, const std::string& name, const entry* e,
                     bool dereference, std::vector<const AttrTable*>& path);
    void print_xml_entries(std::ostream& out, const std::string& pad, bool constrained);
    unsigned int append_values(const std::string& name, const std::string& type,
                               const std::vector<std::string>& values);
    void delete_entries();
    void add_entry(entry* e);
    void erase_entry(Attr_iter iter);
    void rebuild_index();

    std::string d_name;
    AttrTable* d_parent = nullptr;
    std::vector<entry*> attr_map;
    // Beside attr_map: each name's first position in it, so that lookups by
    // name cost the same for the last of a million attributes as for the
    // first. Kept in step by add_entry and erase_entry.
    std::unordered_map<std::string, size_t> d_index;
};

}  // namespace zezavu

#endif  // ZEZAVU_ATTRTABLE_H
