#ifndef ZEZAVU_CLAUSE_H
#define ZEZAVU_CLAUSE_H

#include <memory>
#include <string>

#include "RValue.h"
#include "expr.h"

namespace zezavu {

class BaseType;
class DDS;

// One clause of a constraint expression: a relational comparison of a value
// with a list of values, a call of a selection function, or a call of a
// function that makes a variable. The clause owns its operands.
class Clause {
public:
    // A relational clause, true when a1 compares true with any of rv under
    // oper (a code of rops()). Takes over a1 and rv with its rvalues.
    Clause(int oper, rvalue* a1, rvalue_list* rv);
    // A selection-function clause; takes over rv (null: no arguments).
    Clause(bool_func func, rvalue_list* rv);
    // A clause that makes a variable; takes over rv (null: no arguments).
    Clause(btp_func func, rvalue_list* rv);
    Clause();
    virtual ~Clause();

    Clause(const Clause&) = delete;
    Clause& operator=(const Clause&) = delete;

    bool OK();
    // A relational or selection-function clause.
    bool boolean_clause();
    // A clause that makes a variable.
    bool value_clause();

    // Evaluates a boolean clause for the values the variables hold now.
    bool value(const std::string& dataset, DDS& dds);
    // Evaluates a value clause into *value, a new variable the caller owns
    // (null, and false returned, when the function made none).
    bool value(const std::string& dataset, DDS& dds, BaseType** value);

private:
    struct args_deleter {
        void operator()(rvalue_list* l) const { delete_rvalue_list(l); }
    };

    int _op = 0;
    bool_func _b_func = nullptr;
    btp_func _bt_func = nullptr;
    int _argc = 0;
    // The left operand of a relational clause.
    std::unique_ptr<rvalue> _arg1;
    // The right-hand values or the call's arguments, with their rvalues.
    std::unique_ptr<rvalue_list, args_deleter> _args;
};

}  // namespace zezavu

#endif  // ZEZAVU_CLAUSE_H
