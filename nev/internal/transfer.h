#ifndef ZEZAVU_INTERNAL_TRANSFER_H
#define ZEZAVU_INTERNAL_TRANSFER_H

#include <string>

#include "../BaseType.h"
#include "../ConstraintEvaluator.h"
#include "../DDS.h"
#include "handles.h"

namespace zezavu {
namespace internal {

// Loads v's value for sending: the data source's read and the selection run
// under the DDS alarm, which is off again however they end (an alarm left
// armed after a failed read would end a server that caught the error).
// False when ce_eval asks for the selection and it does not hold.
inline bool load_for_send(BaseType& v, const std::string& dataset, ConstraintEvaluator& eval, DDS& dds,
                          bool ce_eval) {
    dds.timeout_on();
    scope_exit alarm_off([&dds] { dds.timeout_off(); });
    if (!v.read_p()) v.read(dataset);
    return !ce_eval || eval.eval_selection(dds, dataset);
}

// Loads v's value for interning, under the DDS alarm as above.
inline void load_with_alarm(BaseType& v, const std::string& dataset, DDS& dds) {
    dds.timeout_on();
    scope_exit alarm_off([&dds] { dds.timeout_off(); });
    if (!v.read_p()) v.read(dataset);
}

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_TRANSFER_H
