// The parts of a variable that are variables of their own, shared by the
// DAS (which gives them containers) and the outputs that walk them.
#ifndef ZEZAVU_SERVER_OUTPUTS_PARTS_H
#define ZEZAVU_SERVER_OUTPUTS_PARTS_H

#include <vector>

#include <zezavu.h>

namespace zezavu_server {
namespace internal {

// The members of structures and sequences, and the array and maps of a
// grid; none for a simple variable or an array.
inline std::vector<zezavu::BaseType*> parts_of(zezavu::BaseType* v) {
    std::vector<zezavu::BaseType*> parts;
    if (zezavu::Grid* g = dynamic_cast<zezavu::Grid*>(v)) {
        if (g->array_var()) parts.push_back(g->array_var());
        parts.insert(parts.end(), g->map_begin(), g->map_end());
    }
    else if (zezavu::Constructor* c = dynamic_cast<zezavu::Constructor*>(v)) {
        parts.insert(parts.end(), c->var_begin(), c->var_end());
    }
    return parts;
}

// True when v is a sequence or holds one at any depth: such a variable is
// read whole (its rows), the others a piece at a time.
inline bool holds_sequence(zezavu::BaseType* v) {
    if (v->type() == zezavu::vorn_sequence_c) return true;
    for (zezavu::BaseType* p : parts_of(v))
        if (holds_sequence(p)) return true;
    return false;
}

}  // namespace internal
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_OUTPUTS_PARTS_H
