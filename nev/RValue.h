#ifndef ZEZAVU_RVALUE_H
#define ZEZAVU_RVALUE_H

#include <memory>
#include <string>
#include <vector>

#include "expr.h"

namespace zezavu {

class BaseType;
class DDS;
class rvalue;

// The values of a clause or the arguments of a call. Whoever owns the list
// owns its rvalues too (delete_rvalue_list frees both).
typedef std::vector<rvalue*> rvalue_list;

// One operand of a clause: a variable (of the dataset, or a constant of the
// evaluator) or a call of a function that makes a variable.
class rvalue {
public:
    rvalue();
    // bt is not owned: it belongs to the DDS or to the evaluator.
    explicit rvalue(BaseType* bt);
    // Takes over a and the rvalues in it; a may be null (no arguments).
    rvalue(btp_func f, rvalue_list* a);
    virtual ~rvalue();

    rvalue(const rvalue&) = delete;
    rvalue& operator=(const rvalue&) = delete;

    // The variable, or the result of calling the function anew (null when
    // there is neither). A variable a call makes belongs to the caller of
    // bvalue; variables made by nested calls are freed once the outer call
    // has returned.
    BaseType* bvalue(const std::string& dataset, DDS& dds);
    // The name of the variable; the rvalue must hold one.
    std::string value_name();
    // True when bvalue() calls a function, so that its result is a new
    // variable its caller owns.
    bool is_function_call() const { return !d_value && d_func; }

private:
    BaseType* d_value = nullptr;  // not owned
    btp_func d_func = nullptr;
    // The call's arguments, owned with the rvalues in them.
    std::unique_ptr<rvalue_list> d_args;
};

// A new list holding rv (which must not be null); the caller owns the list.
rvalue_list* make_rvalue_list(rvalue* rv);
// Appends rv to rvals, which takes it over, and returns rvals.
rvalue_list* append_rvalue_list(rvalue_list* rvals, rvalue* rv);
// Deletes every rvalue of rvals, then rvals itself; null is allowed.
void delete_rvalue_list(rvalue_list* rvals);

// The argument array of a call: the variable of each rvalue of args, in
// order, then a null. The caller frees the array with delete[]; the
// variables that function-call arguments return are new and belong to the
// caller as well.
BaseType** build_btp_args(rvalue_list* args, DDS& dds, const std::string& dataset);

}  // namespace zezavu

#endif  // ZEZAVU_RVALUE_H
