#ifndef ZEZAVU_INTERNAL_GSE_PARSE_H
#define ZEZAVU_INTERNAL_GSE_PARSE_H

#include <string>

namespace zezavu {

class gse_arg;

namespace internal {

// Parses one grid selection expression for arg's grid and leaves the new
// clause in arg (the caller takes it over). Each call has its own scanner,
// so parses in several threads do not meet. Returns the parser's result, 0
// on success; a syntax error or a bad clause throws Error.
int parse_gse(const std::string& expr, gse_arg* arg);

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_GSE_PARSE_H
