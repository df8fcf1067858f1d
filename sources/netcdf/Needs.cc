// What a selection needs of a netCDF file, from its variables alone.
#include "netcdf/Needs.h"

#include <algorithm>

namespace zezavu_server {
namespace netcdf {

using namespace zezavu;

namespace {

// Bytes per element of a served type; every type not listed, strings among them, counts as 16.
size_t type_size(Type t) {
    switch (t) {
    case vorn_byte_c: return 1;
    case vorn_int16_c:
    case vorn_uint16_c: return 2;
    case vorn_int32_c:
    case vorn_uint32_c:
    case vorn_float32_c: return 4;
    case vorn_float64_c: return 8;
    default: return 16;  // a string: its length is not known before it is read
    }
}

}  // namespace

// Takes the attribute's first value; one starting with a quote loses its first and last
// characters, so "Int64" in quotes becomes Int64, and a missing or empty attribute gives "".
std::string original_type(BaseType* v) {
    std::vector<std::string>* t = v->get_attr_table().get_attr_vector("zezavu_original_type");
    if (!t || t->empty()) return "";
    std::string s = t->front();
    if (s.size() >= 2 && s.front() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// Recurses through grids, sequences and structures, each member checked against its own selection;
// only leaves set the type flags.
void scan(BaseType* v, bool all, Needs& n) {
    if (!selected(v, all)) return;
    if (Grid* g = dynamic_cast<Grid*>(v)) {
        if (g->array_var()) scan(g->array_var(), all, n);
        for (Map_iter m = g->map_begin(); m != g->map_end(); ++m) scan(*m, all, n);
        return;
    }
    if (Sequence* s = dynamic_cast<Sequence*>(v)) {
        for (Vars_iter i = s->var_begin(); i != s->var_end(); ++i) {
            scan(*i, all, n);
            // A member is a column, an array along the rows.
            if (selected(*i, all) && ((*i)->type() == vorn_str_c || (*i)->type() == vorn_url_c)) n.string_arrays = true;
        }
        return;
    }
    if (Structure* st = dynamic_cast<Structure*>(v)) {
        n.structures = true;
        for (Vars_iter i = st->var_begin(); i != st->var_end(); ++i) scan(*i, all, n);
        return;
    }
    // An array's flags come from its element's type, so a 3x4 array of uint16 sets unsigned_types.
    const Type t = v->is_vector_type() ? static_cast<Array*>(v)->var()->type() : v->type();
    if (t == vorn_byte_c || t == vorn_uint16_c || t == vorn_uint32_c) n.unsigned_types = true;
    if (t == vorn_str_c || t == vorn_url_c) n.strings = true;
    if ((t == vorn_str_c || t == vorn_url_c) && v->is_vector_type()) n.string_arrays = true;
    const std::string orig = original_type(v);
    // Int64 and UInt64 are served as another type, so only the attribute reveals them.
    if (orig == "Int64" || orig == "UInt64") n.wide = true;
}

// An array takes its constrained element count times its element size: a 10 by 20 float32
// selection gives 200 times 4, so 800 bytes.
uint64_t bytes_of(BaseType* v, bool all) {
    if (!selected(v, all)) return 0;
    uint64_t n = 0;
    if (Grid* g = dynamic_cast<Grid*>(v)) {
        if (g->array_var()) n += bytes_of(g->array_var(), all);
        for (Map_iter m = g->map_begin(); m != g->map_end(); ++m) n += bytes_of(*m, all);
        return n;
    }
    if (Array* a = dynamic_cast<Array*>(v)) {
        uint64_t elements = 1;
        for (Dim_iter d = a->dim_begin(); d != a->dim_end(); ++d)
            elements *= static_cast<uint64_t>(std::max(0, a->dimension_size(d, true)));
        return elements * type_size(a->var()->type());
    }
    // Checked before Constructor: a sequence's rows are unknown until read, so it adds nothing.
    if (dynamic_cast<Sequence*>(v)) return 0;
    if (Constructor* c = dynamic_cast<Constructor*>(v)) {
        for (Vars_iter i = c->var_begin(); i != c->var_end(); ++i) n += bytes_of(*i, all);
        return n;
    }
    return type_size(v->type());
}

}  // namespace netcdf
}  // namespace zezavu_server
