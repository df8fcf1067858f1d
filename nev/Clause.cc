/*
 * A Clause holds one of three kinds: a relational comparison (_op, _arg1, _args), a boolean
 * selection function, or a function that makes a variable. OK() checks that exactly one kind is
 * set. The two value() overloads evaluate the boolean kinds and the variable-making kind, building
 * operands from the rvalues against the DDS and dataset. Variables the operands create are kept in
 * a made_vars object only for the span of one evaluation.
 */
#include "Clause.h"

#include "BaseType.h"
#include "InternalErr.h"
#include "internal/ce_eval.h"

namespace zezavu {

Clause::Clause(int oper, rvalue* a1, rvalue_list* rv) : _op(oper), _arg1(a1), _args(rv) {}

// _argc is counted once here from rv and is not updated if the list changes later.
Clause::Clause(bool_func func, rvalue_list* rv)
    : _b_func(func), _argc(internal::arg_count(rv)), _args(rv) {}

Clause::Clause(btp_func func, rvalue_list* rv)
    : _bt_func(func), _argc(internal::arg_count(rv)), _args(rv) {}

Clause::Clause() = default;

Clause::~Clause() = default;

bool Clause::OK() {
    if (_op) return !_b_func && !_bt_func && _arg1 && _args;
    // A function clause needs exactly one of the two function pointers; having both set, or
    // neither, fails.
    return (_b_func != nullptr) != (_bt_func != nullptr);
}

bool Clause::boolean_clause() { return _op || _b_func; }

bool Clause::value_clause() { return _bt_func != nullptr; }

// The left operand is built once and compared with each right value in order, and the first match
// returns true. For x with values {1,2,3} and x equal to 2, the third value is never built.
bool Clause::value(const std::string& dataset, DDS& dds) {
    if (_op) {
        // Variables that function-call operands make live until the clause
        // has been evaluated.
        internal::made_vars made;
        BaseType* left = internal::operand(_arg1.get(), dataset, dds, made);
        if (!left || !_args) return false;
        for (rvalue* rv : *_args) {
            BaseType* right = internal::operand(rv, dataset, dds, made);
            // A right value that yields no variable is skipped, not treated as a failure.
            if (right && left->ops(right, _op, dataset)) return true;
        }
        return false;
    }
    if (_b_func) {
        internal::made_vars made;
        std::unique_ptr<BaseType*[]> argv = internal::build_args(_args.get(), dds, dataset, made);
        return _b_func(_argc, argv.get(), dds);
    }
    throw InternalErr(__FILE__, __LINE__, "A selection expression must contain only boolean clauses.");
}

bool Clause::value(const std::string& dataset, DDS& dds, BaseType** value) {
    if (!_bt_func) throw InternalErr(__FILE__, __LINE__, "The clause does not make a variable.");
    if (!value) throw InternalErr(__FILE__, __LINE__, "No place to store the variable the clause makes.");
    BaseType* result = nullptr;
    {
        internal::made_vars made;
        std::unique_ptr<BaseType*[]> argv = internal::build_args(_args.get(), dds, dataset, made);
        result = _bt_func(_argc, argv.get(), dds, dataset);
        // The result is taken out of made so that it outlives the block in which the temporary
        // operands live.
        made.disown(result);
    }
    *value = result;
    if (!result) return false;
    // The result is marked both to send and as already read, so it is not read again from the
    // dataset.
    result->set_send_p(true);
    result->set_read_p(true);
    return true;
}

}  // namespace zezavu
