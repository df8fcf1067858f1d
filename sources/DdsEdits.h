// Small edits of declarations and attributes that every source makes while
// it builds a dataset: a top-level variable found by name, a container found
// or made, and a string turned into the text form of a String attribute.
#ifndef ZEZAVU_SOURCES_DDS_EDITS_H
#define ZEZAVU_SOURCES_DDS_EDITS_H

#include <string>

#include <zezavu.h>

namespace zezavu_server {

// The top-level variable of dds named name, or null.
inline zezavu::BaseType* top_level(zezavu::DDS& dds, const std::string& name) {
    for (zezavu::DDS::Vars_iter v = dds.var_begin(); v != dds.var_end(); ++v)
        if ((*v)->name() == name) return *v;
    return nullptr;
}

// The container name of into, added when it has none.
inline zezavu::AttrTable& container(zezavu::AttrTable& into, const std::string& name) {
    zezavu::AttrTable* at = into.simple_find_container(name);
    return at ? *at : *into.append_container(name);
}

// s as the value of a String attribute is written: between double quotes,
// with its own double quotes and backslashes escaped.
inline std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace zezavu_server

#endif
