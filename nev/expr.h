#ifndef ZEZAVU_EXPR_H
#define ZEZAVU_EXPR_H

#include <string>

namespace zezavu {

class BaseType;
class ConstraintEvaluator;
class DDS;

// The three kinds of server-side function a constraint expression may call.
// argv holds argc variables followed by a null; the variables belong to the
// caller.

// A selection function: true when the candidate is selected.
typedef bool (*bool_func)(int argc, BaseType* argv[], DDS& dds);
// A function that makes a variable; the caller owns the returned variable.
typedef BaseType* (*btp_func)(int argc, BaseType* argv[], DDS& dds, const std::string& dataset);
// A projection function, run while the expression is parsed.
typedef void (*proj_func)(int argc, BaseType* argv[], DDS& dds, ConstraintEvaluator& ce);

// What the constraint-expression parser works on: the evaluator that
// receives clauses and constants, and the dataset the names refer to.
// Neither is owned.
class ce_parser_arg {
public:
    ce_parser_arg() = default;
    ce_parser_arg(ConstraintEvaluator* e, DDS* d) : eval(e), dds(d) {}
    virtual ~ce_parser_arg() = default;

    ConstraintEvaluator* get_eval() { return eval; }
    void set_eval(ConstraintEvaluator* obj) { eval = obj; }
    DDS* get_dds() { return dds; }
    void set_dds(DDS* obj) { dds = obj; }

private:
    ConstraintEvaluator* eval = nullptr;
    DDS* dds = nullptr;
};

}  // namespace zezavu

#endif  // ZEZAVU_EXPR_H
