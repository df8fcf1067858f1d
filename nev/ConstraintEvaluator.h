#ifndef ZEZAVU_CONSTRAINTEVALUATOR_H
#define ZEZAVU_CONSTRAINTEVALUATOR_H

#include <list>
#include <string>
#include <vector>

#include "RValue.h"
#include "expr.h"

namespace zezavu {

class BaseType;
class Clause;
class DDS;

// What one request's constraint expression asked for: the server-side
// functions it may call, the clauses its parse appended and the constants
// that parse made. Not copyable.
//
// Per request a server makes a new evaluator, adds its own functions
// (add_function), and calls parse_constraint once, on its own copy of the
// dataset's DDS (the parse marks that DDS and its clauses point into it);
// then it sends what the DDS's header describes. A selection compares
// scalars and fields of projected sequences; it is tested at each row of a
// sequence while the sequence is sent.
class ConstraintEvaluator {
public:
    // One registered function; exactly one of the three pointers is set.
    struct function {
        std::string name;
        bool_func b_func = nullptr;
        btp_func bt_func = nullptr;
        proj_func p_func = nullptr;

        function(const std::string& n, bool_func f) : name(n), b_func(f) {}
        function(const std::string& n, btp_func f) : name(n), bt_func(f) {}
        function(const std::string& n, proj_func f) : name(n), p_func(f) {}
        function() = default;
    };

    // Matches a registered function by its name.
    class func_name_is {
    public:
        explicit func_name_is(const std::string& name) : d_name(name) {}
        bool operator()(const function& f) const { return f.name == d_name; }

    private:
        std::string d_name;
    };

    typedef std::vector<Clause*>::iterator Clause_iter;
    typedef std::vector<BaseType*>::iterator Constants_iter;
    typedef std::list<function>::iterator Functions_iter;

    // Registers the built-in server-side functions.
    ConstraintEvaluator();
    virtual ~ConstraintEvaluator();

    ConstraintEvaluator(const ConstraintEvaluator&) = delete;
    ConstraintEvaluator& operator=(const ConstraintEvaluator&) = delete;

    // Each replaces whatever was registered under name, of any kind.
    void add_function(const std::string& name, bool_func f);
    void add_function(const std::string& name, btp_func f);
    void add_function(const std::string& name, proj_func f);

    // True, with *f set, when name is registered as a function of that kind.
    bool find_function(const std::string& name, bool_func* f) const;
    bool find_function(const std::string& name, btp_func* f) const;
    bool find_function(const std::string& name, proj_func* f) const;

    // Each appends a new clause that takes over the rvalues and lists given.
    void append_clause(int op, rvalue* arg1, rvalue_list* args);
    void append_clause(bool_func func, rvalue_list* args);
    void append_clause(btp_func func, rvalue_list* args);

    // Takes over btp.
    void append_constant(BaseType* btp);

    // The clauses belong to the evaluator.
    Clause_iter clause_begin();
    Clause_iter clause_end();
    // The value of the boolean clause at i.
    bool clause_value(Clause_iter& i, DDS& dds, const std::string& dataset);

    // Parses constraint against dds: marks what it projects, stores its index
    // ranges, and appends its clauses and constants to this evaluator.
    void parse_constraint(const std::string& constraint, DDS& dds);

    // The first clause makes a variable (eval_function() applies).
    bool functional_expression();
    // There are clauses and every one is boolean (eval_selection() applies).
    bool boolean_expression();

    // True when every clause holds for the values the variables hold now;
    // true when there is no clause.
    bool eval_selection(DDS& dds, const std::string& dataset);
    // The variable the only clause makes, or null; the caller owns it.
    BaseType* eval_function(DDS& dds, const std::string& dataset);

private:
    std::vector<Clause*> expr;         // owned
    std::vector<BaseType*> constants;  // owned
    std::list<function> functions;
};

}  // namespace zezavu

#endif  // ZEZAVU_CONSTRAINTEVALUATOR_H
