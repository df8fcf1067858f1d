#ifndef ZEZAVU_INTERNAL_DDS_PARSE_H
#define ZEZAVU_INTERNAL_DDS_PARSE_H

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "BaseType.h"
#include "internal/ignored_chars.h"

namespace zezavu {

class DDS;
class parser_arg;

namespace internal {

// A word keeps at most 255 characters. A name is cut once decoded, so the
// scanner keeps up to three times as much text: the printer writes a `#' as
// %23, and a 255-character name must read back whole.
constexpr std::size_t kMaxWord = 255;
constexpr std::size_t kMaxRawWord = 3 * kMaxWord;

// The state of one DDS text parse. Whatever it holds is released with it,
// also when a parse ends in an exception.
struct DdsParseState {
    int line = 1;
    std::deque<std::string> words;  // keeps token texts alive for the parser

    DDS* dds = nullptr;
    parser_arg* arg = nullptr;
    // The constructors being filled, innermost last.
    std::vector<std::unique_ptr<BaseType>> ctor;
    // The variable being declared.
    std::unique_ptr<BaseType> current;
    // The pending name of a named dimension.
    std::string id;
    bool have_id = false;
    Part part = nil;
    // The text of the most recent word or keyword, for error context.
    std::string last_word;
    IgnoredChars ignored;  // characters skipped with a warning
};

// Reads DDS text from in into dds, stopping at a "Data:" line. The stream is
// read one character at a time, so that after the parse it stands just
// behind that line and the values can be read from it.
void parse_dds(FILE* in, DDS* dds);

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_DDS_PARSE_H
