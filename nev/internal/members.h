#ifndef ZEZAVU_INTERNAL_MEMBERS_H
#define ZEZAVU_INTERNAL_MEMBERS_H

#include <memory>
#include <vector>

#include "../BaseType.h"

namespace zezavu {
namespace internal {

typedef std::vector<std::unique_ptr<BaseType>> OwnedVars;

// A copy of v whose parent is parent; the caller owns it.
inline std::unique_ptr<BaseType> duplicate_into(BaseType* v, BaseType* parent) {
    std::unique_ptr<BaseType> copy(v->ptr_duplicate());
    copy->set_parent(parent);
    return copy;
}

// Copies of every non-null variable of l, each parented to parent. Nothing is
// handed over until all copies exist, so a failing copy leaks none of them.
inline OwnedVars duplicate_all(const std::vector<BaseType*>& l, BaseType* parent) {
    OwnedVars copies;
    copies.reserve(l.size());
    for (BaseType* v : l)
        if (v) copies.push_back(duplicate_into(v, parent));
    return copies;
}

// Appends the owned variables to the raw member list that the public
// interface exposes; the list's owner destroys them from then on.
inline void release_into(OwnedVars& from, std::vector<BaseType*>& to) {
    to.reserve(to.size() + from.size());
    for (std::unique_ptr<BaseType>& v : from) to.push_back(v.release());
    from.clear();
}

// Appends v to the owned list l; on failure v is destroyed.
inline void append_owned(std::vector<BaseType*>& l, std::unique_ptr<BaseType> v) {
    l.push_back(v.get());
    v.release();
}

// Destroys every variable of an owned list and empties it.
inline void delete_all(std::vector<BaseType*>& l) {
    for (BaseType* v : l) delete v;
    l.clear();
}

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_MEMBERS_H
