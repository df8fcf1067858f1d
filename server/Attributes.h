// What a variable's or a dataset's attributes say, as text, for the pages
// and the map service alike.
#ifndef ZEZAVU_SERVER_ATTRIBUTES_H
#define ZEZAVU_SERVER_ATTRIBUTES_H

#include <string>

#include <zezavu.h>

namespace zezavu_server {

// An attribute's first value, its quotes and escapes removed; "" when t is
// null or has no such attribute.
inline std::string attribute(zezavu::AttrTable* t, const std::string& name) {
    if (!t || t->get_attr_num(name) == 0) return "";
    std::string v = t->get_attr(name);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            if (v[i] == '\\' && i + 2 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return v;
}

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_ATTRIBUTES_H
