#ifndef ZEZAVU_NEVOBJ_H
#define ZEZAVU_NEVOBJ_H

#include <iosfwd>

namespace zezavu {

// The root of every object that can describe its own state for debugging.
class NevObj {
public:
    NevObj() = default;
    NevObj(const NevObj&) = default;
    NevObj& operator=(const NevObj&) = default;
    virtual ~NevObj() = default;

    virtual void dump(std::ostream& strm) const = 0;
};

}  // namespace zezavu

#endif  // ZEZAVU_NEVOBJ_H
