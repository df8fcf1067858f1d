#ifndef ZEZAVU_INTERNAL_CE_EVAL_H
#define ZEZAVU_INTERNAL_CE_EVAL_H

#include <memory>
#include <string>
#include <vector>

#include "BaseType.h"
#include "RValue.h"

namespace zezavu {

class DDS;

namespace internal {

// The variables that function-call operands made during one evaluation;
// they are freed with the holder.
class made_vars {
public:
    // Takes over v (null is allowed).
    BaseType* own(BaseType* v) {
        if (v) d_vars.emplace_back(v);
        return v;
    }
    // A function may hand one of its arguments back as its result: that one
    // then goes to the function's caller.
    void disown(BaseType* v) {
        for (auto i = d_vars.begin(); i != d_vars.end(); ++i) {
            if (i->get() == v) {
                i->release();
                d_vars.erase(i);
                return;
            }
        }
    }

private:
    std::vector<std::unique_ptr<BaseType>> d_vars;
};

// The variable of rv; one made by a function call goes to made.
BaseType* operand(rvalue* rv, const std::string& dataset, DDS& dds, made_vars& made);

// The argument array of a call (argc variables and a null); variables made
// by function-call arguments go to made.
std::unique_ptr<BaseType*[]> build_args(rvalue_list* args, DDS& dds, const std::string& dataset,
                                        made_vars& made);

// The number of rvalues of args; 0 for null.
int arg_count(const rvalue_list* args);

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_CE_EVAL_H
