#ifndef ZEZAVU_DAS_H
#define ZEZAVU_DAS_H

#include <cstdio>
#include <iosfwd>
#include <string>

#include "AttrTable.h"

namespace zezavu {

// The attributes of a dataset: a root table holding, as a rule, one
// container per variable plus global containers. Reads and writes the
// "Attributes { ... }" text form.
class DAS : public AttrTable {
public:
    // An empty DAS; both arguments are ignored.
    explicit DAS(AttrTable* dflt = nullptr, unsigned int sz = 0);
    // An empty DAS holding attr as the container name; the DAS takes
    // ownership of attr.
    DAS(AttrTable* attr, std::string name);
    ~DAS() override;

    // The DAS's own name (always empty).
    std::string get_name() const { return AttrTable::get_name(); }

    Attr_iter var_begin();
    Attr_iter var_end();
    std::string get_name(Attr_iter& i);
    // The container's table, still owned by the DAS; null for a value.
    AttrTable* get_table(Attr_iter& i);
    // The container at a dotted path, still owned by the DAS; or null.
    AttrTable* get_table(const std::string& name);
    // The DAS takes ownership of at, which it returns.
    AttrTable* add_table(const std::string& name, AttrTable* at);
    // The container at a dotted path, still owned by the DAS; or null.
    AttrTable* das_find(std::string name);

    // Add the attributes of DAS text to this DAS. A stream or descriptor
    // given by the caller stays open.
    void parse(FILE* in);
    void parse(int fd);
    void parse(std::string fname);

    void print(FILE* out, bool dereference = false);
    void print(std::ostream& out, bool dereference = false);

    void dump(std::ostream& strm) const override;
};

}  // namespace zezavu

#endif  // ZEZAVU_DAS_H
