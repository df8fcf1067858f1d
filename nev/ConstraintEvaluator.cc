/*
 * The evaluator holds a list of named server functions plus the clauses and constants appended
 * while a constraint is parsed, and it owns the clauses and constants. parse_constraint hands this
 * object and the DDS to the parser. After parsing, boolean_expression() and
 * functional_expression() report which evaluation applies. eval_selection() then tests every
 * boolean clause, or eval_function() runs the single clause that makes a variable.
 */
#include "ConstraintEvaluator.h"

#include <algorithm>
#include <memory>

#include "BaseType.h"
#include "Clause.h"
#include "InternalErr.h"
#include "ce_functions.h"
#include "internal/ce_expr_parse.h"

namespace zezavu {

ConstraintEvaluator::ConstraintEvaluator() { register_functions(*this); }

// Clauses and constants are owned and deleted here. Function entries hold plain pointers only, so
// clearing the list frees nothing behind them.
ConstraintEvaluator::~ConstraintEvaluator() {
    for (BaseType* c : constants) delete c;
    for (Clause* c : expr) delete c;
    functions.clear();
}

void ConstraintEvaluator::add_function(const std::string& name, bool_func f) {
    // Removing by name first means one name maps to at most one entry of any kind. Registering "f"
    // as a btp_func after it was a bool_func makes the bool_func lookup of "f" fail.
    functions.remove_if(func_name_is(name));
    functions.emplace_back(name, f);
}

void ConstraintEvaluator::add_function(const std::string& name, btp_func f) {
    functions.remove_if(func_name_is(name));
    functions.emplace_back(name, f);
}

void ConstraintEvaluator::add_function(const std::string& name, proj_func f) {
    functions.remove_if(func_name_is(name));
    functions.emplace_back(name, f);
}

// This is a linear search. A name registered under another kind returns false and leaves *f
// unchanged.
bool ConstraintEvaluator::find_function(const std::string& name, bool_func* f) const {
    for (const function& fn : functions) {
        if (fn.name == name && fn.b_func) {
            *f = fn.b_func;
            return true;
        }
    }
    return false;
}

bool ConstraintEvaluator::find_function(const std::string& name, btp_func* f) const {
    for (const function& fn : functions) {
        if (fn.name == name && fn.bt_func) {
            *f = fn.bt_func;
            return true;
        }
    }
    return false;
}

bool ConstraintEvaluator::find_function(const std::string& name, proj_func* f) const {
    for (const function& fn : functions) {
        if (fn.name == name && fn.p_func) {
            *f = fn.p_func;
            return true;
        }
    }
    return false;
}

void ConstraintEvaluator::append_clause(int op, rvalue* arg1, rvalue_list* args) {
    // The unique_ptr deletes the clause if push_back throws, and it is released only once the
    // vector holds it.
    std::unique_ptr<Clause> clause(new Clause(op, arg1, args));
    expr.push_back(clause.get());
    clause.release();
}

void ConstraintEvaluator::append_clause(bool_func func, rvalue_list* args) {
    std::unique_ptr<Clause> clause(new Clause(func, args));
    expr.push_back(clause.get());
    clause.release();
}

void ConstraintEvaluator::append_clause(btp_func func, rvalue_list* args) {
    std::unique_ptr<Clause> clause(new Clause(func, args));
    expr.push_back(clause.get());
    clause.release();
}

void ConstraintEvaluator::append_constant(BaseType* btp) {
    // If push_back throws, the constant is deleted here rather than leaked.
    std::unique_ptr<BaseType> constant(btp);
    constants.push_back(constant.get());
    constant.release();
}

ConstraintEvaluator::Clause_iter ConstraintEvaluator::clause_begin() { return expr.begin(); }

ConstraintEvaluator::Clause_iter ConstraintEvaluator::clause_end() { return expr.end(); }

// Only an empty clause list or the end iterator is caught. Any other iterator is trusted to point
// into expr.
bool ConstraintEvaluator::clause_value(Clause_iter& i, DDS& dds, const std::string& dataset) {
    if (expr.empty())
        throw InternalErr(__FILE__, __LINE__, "There are no CE clauses for *this* DDS object.");
    if (i == expr.end()) throw InternalErr(__FILE__, __LINE__, "The clause iterator is past the last clause.");
    return (*i)->value(dataset, dds);
}

void ConstraintEvaluator::parse_constraint(const std::string& constraint, DDS& dds) {
    ce_parser_arg arg(this, &dds);
    internal::parse_ce_expr(constraint, &arg);
}

bool ConstraintEvaluator::functional_expression() {
    // Only the first clause is checked, so clauses after it may be of any kind.
    return !expr.empty() && expr.front()->value_clause();
}

bool ConstraintEvaluator::boolean_expression() {
    // An empty list gives false here, although eval_selection on an empty list returns true.
    if (expr.empty()) return false;
    return std::all_of(expr.begin(), expr.end(), [](Clause* c) { return c->boolean_clause(); });
}

bool ConstraintEvaluator::eval_selection(DDS& dds, const std::string& dataset) {
    // Clauses run in order and the loop stops at the first false one. For clauses [true, false,
    // value-making], the result is false with no throw, because the third clause is never reached.
    for (Clause* c : expr) {
        if (!c->boolean_clause())
            throw InternalErr(__FILE__, __LINE__, "A selection expression must contain only boolean clauses.");
        if (!c->value(dataset, dds)) return false;
    }
    return true;
}

BaseType* ConstraintEvaluator::eval_function(DDS& dds, const std::string& dataset) {
    if (expr.size() != 1) throw InternalErr(__FILE__, __LINE__, "The length of the list of CE clauses is not 1.");
    BaseType* result = nullptr;
    // The boolean result is ignored. result stays null when the function made no variable, and a
    // clause that makes no variable throws inside value().
    expr.front()->value(dataset, dds, &result);
    return result;
}

}  // namespace zezavu
