#ifndef ZEZAVU_STRUCTURE_H
#define ZEZAVU_STRUCTURE_H

#include <cstdio>
#include <iosfwd>
#include <stack>
#include <string>

#include "Constructor.h"

namespace zezavu {

class ConstraintEvaluator;
class DDS;
class Marshaller;
class UnMarshaller;

// A record: named members of any type, held in declaration order. The
// structure owns its members.
class Structure : public Constructor {
public:
    explicit Structure(const std::string& n);
    Structure(const Structure& rhs);
    Structure& operator=(const Structure& rhs);
    ~Structure() override;

    void dump(std::ostream& strm) const override;
    // Returns a new copy; the caller owns it.
    BaseType* ptr_duplicate() override;

    // Stores a copy of bt; the caller keeps bt.
    void add_var(BaseType* bt, Part part = nil) override;

    // Reads each member, then marks the structure and its members read; a
    // sequence member whose read found no row stays unread, so that it
    // sends none.
    bool read(const std::string& dataset) override;
    bool check_semantics(std::string& msg, bool all = false) override;

    unsigned int width() override;
    // A structure has no raw value form: both do nothing.
    unsigned int buf2val(void** val) override;
    unsigned int val2buf(void* val, bool reuse = false) override;

    void intern_data(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds) override;
    bool serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                   bool ce_eval = true) override;
    bool deserialize(UnMarshaller& um, DDS* dds, bool reuse = false) override;

    void print_val(FILE* out, std::string space = "", bool print_decl_p = true) override;
    void print_val(std::ostream& out, std::string space = "", bool print_decl_p = true) override;

    bool is_linear() override;
    // Passes the nesting level of sequences down to the sequences inside.
    virtual void set_leaf_sequence(int level = 1);

protected:
    // Replaces the members with copies of those of s.
    void _duplicate(const Structure& s);
};

}  // namespace zezavu

#endif  // ZEZAVU_STRUCTURE_H
