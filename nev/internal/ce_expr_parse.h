#ifndef ZEZAVU_INTERNAL_CE_EXPR_PARSE_H
#define ZEZAVU_INTERNAL_CE_EXPR_PARSE_H

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "BaseType.h"
#include "RValue.h"
#include "internal/ignored_chars.h"

namespace zezavu {

class ce_parser_arg;

namespace internal {

// A constant of the expression as the scanner or the grammar found it.
struct value {
    Type type;
    union {
        unsigned int ui;
        int i;
        double f;
        std::string* s;  // belongs to the parse state
    } v;
};

// One bracket pair: start, stride, stop.
typedef std::vector<int> int_list;
// The bracket pairs after one name, in the order written; the list owns
// its triples.
typedef std::vector<int_list*> int_list_list;

// Deletes every triple of l, then l; null is allowed.
void delete_array_indices(int_list_list* l);

struct rvalue_list_deleter {
    void operator()(rvalue_list* l) const { delete_rvalue_list(l); }
};

struct int_list_list_deleter {
    void operator()(int_list_list* l) const { delete_array_indices(l); }
};

// What a parse has built and not yet handed on. An exception thrown from
// an action leaves it here, to be freed with the parse state.
template <class T, class D = std::default_delete<T>>
class in_flight {
public:
    // Keeps p and returns it as the semantic value.
    T* keep(std::unique_ptr<T, D> p) {
        T* raw = p.get();
        if (raw) d_items.emplace(raw, std::move(p));
        return raw;
    }
    // Hands back what keep() kept; null when p is null.
    std::unique_ptr<T, D> take(T* p) {
        auto i = d_items.find(p);
        if (i == d_items.end()) return std::unique_ptr<T, D>();
        std::unique_ptr<T, D> owned = std::move(i->second);
        d_items.erase(i);
        return owned;
    }

private:
    std::unordered_map<T*, std::unique_ptr<T, D>> d_items;
};

// The state of one constraint-expression parse, shared by its scanner and
// its grammar; each parse has its own, so parses in several threads do not
// meet.
struct CeParseState {
    ce_parser_arg* arg = nullptr;  // not owned
    std::deque<std::string> words;    // the text of each word
    std::deque<std::string> strings;  // the text of each string constant
    std::string quoted;               // the quoted string being read
    in_flight<rvalue> rvalues;
    in_flight<rvalue_list, rvalue_list_deleter> rvalue_lists;
    in_flight<int_list> int_lists;
    in_flight<int_list_list, int_list_list_deleter> int_list_lists;
    IgnoredChars ignored;  // characters skipped with a warning
};

// Parses expr for the evaluator and the DDS of arg. Every failure throws.
void parse_ce_expr(const std::string& expr, ce_parser_arg* arg);

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_CE_EXPR_PARSE_H
