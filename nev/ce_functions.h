#ifndef ZEZAVU_CE_FUNCTIONS_H
#define ZEZAVU_CE_FUNCTIONS_H

#include <string>
#include <vector>

namespace zezavu {

class Array;
class BaseType;
class ConstraintEvaluator;
class DDS;
class GSEClause;
class Grid;
class gse_arg;

// Registers the built-in server-side functions with ce: grid, geogrid,
// linear_scale, geoarray and version.
void register_functions(ConstraintEvaluator& ce);

// The built-in functions. Each returns a new variable that the caller owns;
// the arguments are left as they were.
BaseType* function_grid(int argc, BaseType* argv[], DDS& dds, const std::string& dataset);
BaseType* function_geogrid(int argc, BaseType* argv[], DDS& dds, const std::string& dataset);
BaseType* function_geoarray(int argc, BaseType* argv[], DDS& dds, const std::string& dataset);
BaseType* function_linear_scale(int argc, BaseType* argv[], DDS& dds, const std::string& dataset);
BaseType* function_version(int argc, BaseType* argv[], DDS& dds, const std::string& dataset);

// Parses the grid selection expression held by the string variable expr for
// arg's grid; the new clause is left in arg and the caller takes it over.
void parse_gse_expression(gse_arg* arg, BaseType* expr);
// Narrows the grid's array and maps to the index ranges of the clauses,
// successive clauses on one map intersecting. The clauses stay the caller's.
void apply_grid_selection_expressions(Grid* grid, std::vector<GSEClause*> clauses);

// Argument helpers: variables to plain values and back.
std::string extract_string_argument(BaseType* arg);
double extract_double_value(BaseType* arg);
// A new array of a->length() doubles; the caller frees it with delete[].
double* extract_double_array(Array* a);
void set_array_using_double(Array* dest, double* src, int src_len);
double string_to_double(const char* val);

// Numeric attribute values, looked for in var and, for a grid, in its array.
double get_attribute_double_value(BaseType* var, const std::string& attribute);
// The first of the names that has a value.
double get_attribute_double_value(BaseType* var, std::vector<std::string>& attributes);
// add_offset, or add_off.
double get_y_intercept(BaseType* var);
// missing_value.
double get_missing_value(BaseType* var);

}  // namespace zezavu

#endif  // ZEZAVU_CE_FUNCTIONS_H
