// The server's own functions, registered on the evaluator of every request
// beside the library's: grid() and geogrid() that also take dates,
// subset() by coordinate values, the reductions mean, min, max, sum and
// count over named dimensions, resample() by months or years of a CF
// calendar, and a version() that lists them after the library's. Each
// returns a new variable the caller owns and leaves its arguments as they
// were.
#ifndef ZEZAVU_SERVER_FUNCTIONS_FUNCTIONS_H
#define ZEZAVU_SERVER_FUNCTIONS_FUNCTIONS_H

#include <string>

#include <zezavu.h>

namespace zezavu_server {

// Adds the functions to eval, replacing the library's grid, geogrid and
// version.
void register_server_functions(zezavu::ConstraintEvaluator& eval);

// Whether ce calls a function that reads coordinates or bounds variables
// the expression need not name: subset(), resample(), or grid() and
// geogrid() with a date. A source that copies only the variables a request
// names copies them all for such a request.
bool reads_coordinates(const std::string& ce);

namespace functions {

zezavu::BaseType* grid(int argc, zezavu::BaseType* argv[], zezavu::DDS& dds, const std::string& dataset);
zezavu::BaseType* geogrid(int argc, zezavu::BaseType* argv[], zezavu::DDS& dds, const std::string& dataset);
zezavu::BaseType* subset(int argc, zezavu::BaseType* argv[], zezavu::DDS& dds, const std::string& dataset);
zezavu::BaseType* mean(int argc, zezavu::BaseType* argv[], zezavu::DDS& dds, const std::string& dataset);
zezavu::BaseType* min(int argc, zezavu::BaseType* argv[], zezavu::DDS& dds, const std::string& dataset);
zezavu::BaseType* max(int argc, zezavu::BaseType* argv[], zezavu::DDS& dds, const std::string& dataset);
zezavu::BaseType* sum(int argc, zezavu::BaseType* argv[], zezavu::DDS& dds, const std::string& dataset);
zezavu::BaseType* count(int argc, zezavu::BaseType* argv[], zezavu::DDS& dds, const std::string& dataset);
zezavu::BaseType* resample(int argc, zezavu::BaseType* argv[], zezavu::DDS& dds, const std::string& dataset);
zezavu::BaseType* version(int argc, zezavu::BaseType* argv[], zezavu::DDS& dds, const std::string& dataset);

}  // namespace functions
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_FUNCTIONS_FUNCTIONS_H
