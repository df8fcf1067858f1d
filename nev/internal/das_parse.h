#ifndef ZEZAVU_INTERNAL_DAS_PARSE_H
#define ZEZAVU_INTERNAL_DAS_PARSE_H

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "internal/ignored_chars.h"

namespace zezavu {

class AttrTable;
class DAS;
class parser_arg;

namespace internal {

// The state of one DAS parse, shared by its scanner and its grammar; each
// parse has its own, so that several threads may read DAS text at once.
struct DasParseState {
    // The DAS being filled; owned by the caller of the parse.
    DAS* das = nullptr;
    // The table that entries go to is on top; every table belongs to das.
    std::vector<AttrTable*> attr_tab_stack;
    std::string type;  // type of the attribute being read ("Byte" ... "Url")
    std::string name;  // name of the attribute (or alias) being read
    // The value check of type; null when every value is accepted.
    int (*check)(const char*) = nullptr;

    // Counts newlines, also inside comments and quoted strings. It is not
    // reset at the end of the input: an error found there names the last line.
    int das_line_num = 1;
    int quote_start = 1;  // line of the double quote that opened the string
    std::string pending;  // a quoted string or a long word being read
    std::deque<std::string> words;  // keeps token texts alive for the parser
    // Text of the most recent word or keyword, for error messages.
    std::string last_word;
    bool have_word = false;
    IgnoredChars ignored;  // characters skipped with a warning
};

// Runs the DAS grammar over fp, adding to the DAS that is arg's object.
// Returns what the parser returned (0 when it accepted the input); errors
// recorded on the way are left in arg, the others are thrown as Error.
int parse_das(FILE* fp, parser_arg* arg);

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_DAS_PARSE_H
