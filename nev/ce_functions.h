#ifndef ZEZAVU_CE_FUNCTIONS_H
#define ZEZAVU_CE_FUNCTIONS_H

namespace zezavu {

class ConstraintEvaluator;

// Registers the built-in server-side functions with ce.
void register_functions(ConstraintEvaluator& ce);

}  // namespace zezavu

#endif  // ZEZAVU_CE_FUNCTIONS_H
