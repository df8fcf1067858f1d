#include "GNURegex.h"

#include <memory>
#include <string>

#include "../Error.h"
#include "../util.h"

namespace zezavu {

Regex::Regex(const char* t) { init(t); }

Regex::Regex(const char* t, int) { init(t); }

void Regex::init(const char* t) {
    auto preg = std::make_unique<regex_t>();
    const int result = regcomp(preg.get(), t, REG_EXTENDED);
    if (result != 0) {
        const size_t msg_len = regerror(result, preg.get(), nullptr, 0);
        std::string msg(msg_len, '\0');
        regerror(result, preg.get(), &msg[0], msg_len);
        msg.resize(msg_len ? msg_len - 1 : 0);
        throw Error(unknown_error, "Regex error: " + msg);
    }
    d_preg = preg.release();
}

Regex::~Regex() {
    if (d_preg) {
        regfree(d_preg);
        delete d_preg;
    }
}

// The subject is the len - pos characters of s that start at pos, copied
// into a string of their own: the expression sees them alone (so "^" matches
// at pos), the caller's text need not end in a NUL after len, and
// REG_STARTEND bounds the match by the length, not by a NUL inside.
bool Regex::run(const char* s, int len, int pos, regmatch_t& m) {
    if (!s || pos < 0 || len < pos) return false;
    const std::string subject(s + pos, static_cast<size_t>(len - pos));
    m.rm_so = 0;
    m.rm_eo = static_cast<regoff_t>(subject.size());
    // Any failure of the matcher, not only REG_NOMATCH, reports no match.
    return regexec(d_preg, subject.c_str(), 1, &m, REG_STARTEND) == 0;
}

int Regex::match(const char* s, int len, int pos) {
    regmatch_t m;
    if (!run(s, len, pos, m)) return -1;
    return static_cast<int>(m.rm_eo - m.rm_so);
}

int Regex::search(const char* s, int len, int& matchlen, int pos) {
    // No match when len + 1 match records would not fit below 2^32.
    if (len < 0 || !size_ok(sizeof(regmatch_t), static_cast<unsigned int>(len) + 1)) return -1;
    regmatch_t m;
    if (!run(s, len, pos, m)) return -1;
    matchlen = static_cast<int>(m.rm_eo - m.rm_so);
    return static_cast<int>(m.rm_so);
}

}  // namespace zezavu
