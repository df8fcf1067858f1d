/*
 * Evaluates the operands of a constraint clause. An rvalue either points at an existing variable
 * or calls a function whose argument rvalues are evaluated first. build_args turns an argument
 * list into a null-terminated array and records in made_vars the variables that nested calls
 * create. bvalue and build_btp_args disown whatever the caller is to keep; the rest are freed with
 * the record.
 */
#include "RValue.h"

#include <climits>

#include "BaseType.h"
#include "Error.h"
#include "InternalErr.h"
#include "internal/ce_eval.h"
#include "util.h"

namespace zezavu {

rvalue::rvalue() = default;

rvalue::rvalue(BaseType* bt) : d_value(bt) {}

rvalue::rvalue(btp_func f, rvalue_list* a) : d_func(f), d_args(a) {}

rvalue::~rvalue() {
    // Calls nested thousands deep are freed with a work list: a recursive
    // descent could run out of stack.
    std::vector<rvalue*> pending;
    std::unique_ptr<rvalue_list> args = std::move(d_args);
    if (args) pending.assign(args->begin(), args->end());
    while (!pending.empty()) {
        std::unique_ptr<rvalue> rv(pending.back());
        pending.pop_back();
        // The argument list is moved onto the work list and reset before rv is deleted, so rv's
        // own destructor finds nothing to descend into.
        if (rv && rv->d_args) {
            pending.insert(pending.end(), rv->d_args->begin(), rv->d_args->end());
            rv->d_args.reset();
        }
    }
}

BaseType* rvalue::bvalue(const std::string& dataset, DDS& dds) {
    if (d_value) return d_value;
    if (!d_func) return nullptr;
    internal::made_vars made;
    std::unique_ptr<BaseType*[]> argv = internal::build_args(d_args.get(), dds, dataset, made);
    BaseType* result = d_func(internal::arg_count(d_args.get()), argv.get(), dds, dataset);
    // The function may return one of its argument variables. Disowning the result keeps it alive
    // for the caller, while the other nested results are freed once made goes out of scope.
    made.disown(result);
    return result;
}

std::string rvalue::value_name() {
    if (!d_value) throw InternalErr(__FILE__, __LINE__, "This operand holds no variable.");
    return d_value->name();
}

rvalue_list* make_rvalue_list(rvalue* rv) {
    std::unique_ptr<rvalue> owned(rv);
    std::unique_ptr<rvalue_list> rvals(new rvalue_list);
    rvals->push_back(owned.get());
    owned.release();
    return rvals.release();
}

rvalue_list* append_rvalue_list(rvalue_list* rvals, rvalue* rv) {
    std::unique_ptr<rvalue> owned(rv);
    rvals->push_back(owned.get());
    owned.release();
    return rvals;
}

void delete_rvalue_list(rvalue_list* rvals) {
    if (!rvals) return;
    for (rvalue* rv : *rvals) delete rv;
    delete rvals;
}

BaseType** build_btp_args(rvalue_list* args, DDS& dds, const std::string& dataset) {
    internal::made_vars made;
    std::unique_ptr<BaseType*[]> argv = internal::build_args(args, dds, dataset, made);
    // The caller takes over the variables that function calls made.
    const int argc = internal::arg_count(args);
    // Each entry is disowned, including plain variables that made never owned.
    for (int i = 0; i < argc; ++i) made.disown(argv[i]);
    return argv.release();
}

namespace internal {

int arg_count(const rvalue_list* args) {
    if (!args) return 0;
    // A list longer than INT_MAX counts as INT_MAX, so build_args copies only that many operands.
    return args->size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(args->size());
}

BaseType* operand(rvalue* rv, const std::string& dataset, DDS& dds, made_vars& made) {
    if (!rv) return nullptr;
    BaseType* v = rv->bvalue(dataset, dds);
    // Only a call's result is new. A plain variable belongs to the DDS or the evaluator and must
    // not be freed here.
    if (rv->is_function_call()) made.own(v);
    return v;
}

std::unique_ptr<BaseType*[]> build_args(rvalue_list* args, DDS& dds, const std::string& dataset,
                                        made_vars& made) {
    const int argc = arg_count(args);
    // One slot more than the argument count holds the terminating null; for example, three
    // arguments need four pointers.
    if (!size_ok(sizeof(BaseType*), static_cast<unsigned int>(argc) + 1))
        throw Error(malformed_expression, "Malformed argument list (" + std::to_string(argc) + ").");
    std::unique_ptr<BaseType*[]> argv(new BaseType*[argc + 1]());
    int index = 0;
    if (args) {
        for (rvalue* rv : *args) {
            if (index == argc) break;
            argv[index++] = operand(rv, dataset, dds, made);
        }
    }
    // This is reached when the list held fewer operands than it counted.
    if (index != argc) throw InternalErr(__FILE__, __LINE__, "index out of range.");
    argv[argc] = nullptr;
    return argv;
}

}  // namespace internal
}  // namespace zezavu
