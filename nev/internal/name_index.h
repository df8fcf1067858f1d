#ifndef ZEZAVU_INTERNAL_NAME_INDEX_H
#define ZEZAVU_INTERNAL_NAME_INDEX_H

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace zezavu {

class BaseType;

namespace internal {

// Beside an ordered list of variables (the top level of a DDS, the members
// of a Structure or Sequence): the first position of each name, and the
// positions of the constructors, so that finding a variable by name does not
// scan the list.
//
// The index catches up with variables appended since the last lookup on its
// own. A variable it has seen tells it when it is renamed (BaseType::set_name)
// and its holder tells it when variables are removed; either makes the next
// lookup rebuild it. A copy of the list's holder makes an index of its own.
class NameIndex {
public:
    NameIndex() = default;
    NameIndex(const NameIndex&) = delete;
    NameIndex& operator=(const NameIndex&) = delete;

    static constexpr size_t npos = static_cast<size_t>(-1);

    // The position of the first variable of vars named name, or npos.
    size_t position(const std::vector<BaseType*>& vars, const std::string& name);
    // That variable, or null.
    BaseType* find(const std::vector<BaseType*>& vars, const std::string& name) {
        const size_t i = position(vars, name);
        return i == npos ? nullptr : vars[i];
    }
    // The positions of the constructor variables of vars, in order.
    const std::vector<size_t>& constructors(const std::vector<BaseType*>& vars);
    // Whether some name of vars holds a dot; only then can a dotted name be
    // the name of one variable.
    bool has_dotted_name(const std::vector<BaseType*>& vars);

    void set_stale() { d_stale = true; }

private:
    void update(const std::vector<BaseType*>& vars);

    std::unordered_map<std::string, size_t> d_first;
    std::vector<size_t> d_constructors;
    size_t d_indexed = 0;
    bool d_dotted = false;
    bool d_stale = false;
};

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_NAME_INDEX_H
