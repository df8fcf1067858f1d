#ifndef ZEZAVU_INTERNAL_ATTR_TRANSFER_H
#define ZEZAVU_INTERNAL_ATTR_TRANSFER_H

#include <cstdlib>
#include <memory>
#include <string>

#include "AttrTable.h"
#include "BaseType.h"
#include "Constructor.h"
#include "Grid.h"

namespace zezavu {
namespace internal {

// Merges the contents of the DAS container source into at, the table that
// was found for it. Nested containers go to the matching member when btp is
// a constructor, otherwise they are copied in whole.
inline void merge_container(AttrTable::entry* source, AttrTable* at, BaseType* btp) {
    AttrTable* table = source->attributes;
    if (!table) return;
    for (AttrTable::Attr_iter a = table->attr_begin(); a != table->attr_end(); ++a) {
        if (table->is_container(a)) {
            if (btp && btp->is_constructor_type()) {
                static_cast<Constructor*>(btp)->transfer_attributes(*a);
            }
            else if (AttrTable* nested = table->get_attr_table(a)) {
                auto copy = std::make_unique<AttrTable>(*nested);
                at->append_container(copy.get(), table->get_name(a));
                copy.release();
            }
        }
        else {
            at->append_attr(table->get_name(a), table->get_type(a), table->get_attr_vector(a));
        }
    }
}

// A container named like temp_dim_0 holds the attributes of dimension 0 of
// temp: the array itself, or the grid's map for that dimension. lookup finds
// a variable by name.
template <class Lookup>
BaseType* dimension_attribute_home(const std::string& source_name, Lookup lookup) {
    const std::string::size_type pos = source_name.find("_dim_");
    if (pos == std::string::npos) return nullptr;
    BaseType* btp = lookup(source_name.substr(0, pos));
    if (!btp) return nullptr;
    if (btp->is_vector_type()) return btp;
    if (btp->type() == vorn_grid_c) {
        const int i = atoi(source_name.substr(pos + 5).c_str());
        Grid* g = static_cast<Grid*>(btp);
        int n = 0;
        for (Map_iter m = g->map_begin(); m != g->map_end(); ++m, ++n)
            if (n == i) return *m;
    }
    return nullptr;
}

// The table that a dimension container goes to on its home variable v.
inline AttrTable* dimension_attribute_table(BaseType* v, const std::string& source_name) {
    if (v->get_parent() && v->get_parent()->type() == vorn_grid_c) return &v->get_attr_table();
    return v->get_attr_table().append_container(source_name.substr(source_name.find("_dim_") + 1));
}

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_ATTR_TRANSFER_H
