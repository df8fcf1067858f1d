#include "ce_functions.h"

#include "ConstraintEvaluator.h"

namespace zezavu {

void register_functions(ConstraintEvaluator&) {}

}  // namespace zezavu
