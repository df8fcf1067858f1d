#ifndef ZEZAVU_INTERNAL_ERROR_PARSE_H
#define ZEZAVU_INTERNAL_ERROR_PARSE_H

#include <cstdio>
#include <deque>
#include <string>

#include "internal/ignored_chars.h"

namespace zezavu {

class Error;

namespace internal {

// The state of one error-object scan; each parse has its own.
struct ErrorScanState {
    int line = 1;
    int quote_start = 1;
    std::string quoted;
    std::deque<std::string> words;  // keeps token texts alive for the parser
    IgnoredChars ignored;           // characters skipped with a warning
};

// Runs the error-object grammar over fp into err. Returns the status the
// grammar left (1 good, 0 bad); a syntax error throws Error.
int parse_error_object(FILE* fp, Error* err);

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_ERROR_PARSE_H
