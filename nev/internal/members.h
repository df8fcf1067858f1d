#ifndef ZEZAVU_INTERNAL_MEMBERS_H
#define ZEZAVU_INTERNAL_MEMBERS_H

#include <memory>
#include <typeinfo>
#include <vector>

#include "../BaseType.h"
#include "../Constructor.h"
#include "../DDS.h"
#include "../Sequence.h"
#include "../Structure.h"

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

// Hands a variable the parsers built to its container without the copy
// that add_var makes. Only for the library's own Structure and Sequence, and
// for the DDS, whose add_var does nothing else: a server's subclass may
// override add_var and gets the call instead.
struct MemberAccess {
    static bool is_plain_constructor(const BaseType* v) {
        return v && (typeid(*v) == typeid(Structure) || typeid(*v) == typeid(Sequence));
    }

    // False when parent takes its members only through add_var; v is
    // then left with the caller.
    static bool adopt(BaseType* parent, std::unique_ptr<BaseType>& v) {
        if (!is_plain_constructor(parent) || !v) return false;
        v->set_parent(parent);
        append_owned(static_cast<Constructor*>(parent)->_vars, std::move(v));
        return true;
    }

    static void adopt(DDS& dds, std::unique_ptr<BaseType>& v) {
        if (!v) return;
        append_owned(dds.vars, std::move(v));
    }
};

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_MEMBERS_H
