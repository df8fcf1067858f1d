// Feeds arbitrary bytes as a constraint expression to a server holding the
// zezavu program's demo dataset; a response the server writes must decode on
// the client side.
#include <memory>
#include <sstream>
#include <string>

#include "../tools/demo.h"
#include "fuzz_util.h"
#include "zezavu.h"

using namespace zezavu_fuzz;
using namespace zezavu;

namespace {

// The response to a data request: the constrained declarations, "Data:" and
// the values, as the zezavu program writes it.
std::string respond(DDS& dds, ConstraintEvaluator& eval) {
    const std::string dataset = dds.get_dataset_name();
    std::ostringstream out;
    if (eval.functional_expression()) {
        std::unique_ptr<BaseType> result(eval.eval_function(dds, dataset));
        if (!result) return "";
        DDS made(dds.get_factory(), dataset);
        made.add_var(result.get());
        made.print_constrained(out);
        out << "Data:\n";
        XDRStreamMarshaller m(out);
        (*made.var_begin())->serialize(dataset, eval, made, m, false);
        return out.str();
    }
    bool others_sent = false;
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
        if ((*i)->send_p() && (*i)->type() != vorn_sequence_c) others_sent = true;
    if (others_sent && eval.clause_begin() != eval.clause_end() && !eval.eval_selection(dds, dataset)) {
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
            if ((*i)->type() != vorn_sequence_c) (*i)->set_send_p(false);
    }
    dds.print_constrained(out);
    out << "Data:\n";
    XDRStreamMarshaller m(out);
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
        BaseType* v = *i;
        if (v->send_p()) v->serialize(dataset, eval, dds, m, v->type() == vorn_sequence_c);
    }
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string expr(reinterpret_cast<const char*>(data), size);
    zezavu_tool::DemoFactory factory;
    DDS dds(&factory, zezavu_tool::kDemoName);
    zezavu_tool::load_demo(dds);
    std::string response;
    try {
        ConstraintEvaluator eval;
        eval.parse_constraint(expr, dds);
        dds.tag_nested_sequences();
        response = respond(dds, eval);
    }
    catch (const Error&) {
        return 0;
    }
    if (response.empty()) return 0;

    unique_file in = open_text(response);
    if (!in) return 0;
    BaseTypeFactory plain;
    DataDDS client(&plain);
    try {
        client.parse(in.get());
        XDRFileUnMarshaller um(in.get());
        for (DDS::Vars_iter i = client.var_begin(); i != client.var_end(); ++i) (*i)->deserialize(um, &client, false);
    }
    catch (const Error& e) {
        diverged("the server's response does not decode", expr, e.get_error_message());
    }
    return 0;
}
