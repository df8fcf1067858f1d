#include "GNURegex.h"

#include <re2/re2.h>

#include <list>
#include <memory>
#include <utility>

#include "../Error.h"
#include "../util.h"

namespace zezavu {

namespace {

RE2::Options regex_options() {
    RE2::Options o;
    o.set_posix_syntax(true);
    o.set_longest_match(true);
    // As regcomp without REG_NEWLINE: ^ and $ only at the ends of the
    // subject, and . matches a newline.
    o.set_one_line(true);
    o.set_dot_nl(true);
    o.set_perl_classes(true);
    o.set_word_boundary(true);
    // Bytes, as the C locale has them; any byte string is a valid pattern.
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_never_capture(true);
    o.set_max_mem(Regex::kMaxProgramMemory);
    // Errors are thrown, never written to standard error.
    o.set_log_errors(false);
    return o;
}

}  // namespace

Regex::Regex(const char* t) { init(t ? t : ""); }

Regex::Regex(const char* t, int) { init(t ? t : ""); }

Regex::Regex(const std::string& t) { init(t); }

void Regex::init(const std::string& t) {
    auto re = std::make_unique<RE2>(re2::StringPiece(t.data(), t.size()), regex_options());
    if (!re->ok()) throw Error(unknown_error, "Regex error: " + re->error());
    d_preg = re.release();
}

Regex::~Regex() { delete d_preg; }

// The subject is the len - pos characters of s that start at pos: the
// expression sees them alone (so "^" matches at pos), and a NUL among them is
// an ordinary character.
bool Regex::run(const char* s, int len, int pos, int& start, int& length) {
    if (!s || pos < 0 || len < pos) return false;
    const re2::StringPiece subject(s + pos, static_cast<size_t>(len - pos));
    re2::StringPiece m;
    if (!d_preg->Match(subject, 0, subject.size(), RE2::UNANCHORED, &m, 1)) return false;
    start = static_cast<int>(m.data() - subject.data());
    length = static_cast<int>(m.size());
    return true;
}

int Regex::match(const char* s, int len, int pos) {
    int start = 0, length = 0;
    return run(s, len, pos, start, length) ? length : -1;
}

int Regex::search(const char* s, int len, int& matchlen, int pos) {
    // No match when len + 1 match records would not fit below 2^32.
    if (len < 0 || !size_ok(8, static_cast<unsigned int>(len) + 1)) return -1;
    int start = 0, length = 0;
    if (!run(s, len, pos, start, length)) return -1;
    matchlen = length;
    return start;
}

namespace internal {

Regex& cached_regex(const std::string& pattern) {
    // The most recently used first; a few patterns cover the clauses of
    // one selection.
    const std::size_t kKept = 8;
    thread_local std::list<std::pair<std::string, std::unique_ptr<Regex>>> cache;
    for (auto i = cache.begin(); i != cache.end(); ++i) {
        if (i->first == pattern) {
            cache.splice(cache.begin(), cache, i);
            return *cache.front().second;
        }
    }
    auto compiled = std::make_unique<Regex>(pattern);
    if (cache.size() >= kKept) cache.pop_back();
    cache.emplace_front(pattern, std::move(compiled));
    return *cache.front().second;
}

}  // namespace internal

}  // namespace zezavu
