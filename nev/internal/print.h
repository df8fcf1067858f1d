#ifndef ZEZAVU_INTERNAL_PRINT_H
#define ZEZAVU_INTERNAL_PRINT_H

#include <cstdio>
#include <sstream>
#include <string>

namespace zezavu {
namespace internal {

// Every printer is written once, on an ostream; the FILE* overloads render
// through this so that both forms write exactly the same characters.
inline void write_to(FILE* out, const std::string& text) {
    if (!text.empty()) fwrite(text.data(), 1, text.size(), out);
}

template <class PrintToStream>
void print_via_stream(FILE* out, PrintToStream print) {
    std::ostringstream oss;
    print(oss);
    write_to(out, oss.str());
}

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_PRINT_H
