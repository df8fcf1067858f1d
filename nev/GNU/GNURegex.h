#ifndef ZEZAVU_GNUREGEX_H
#define ZEZAVU_GNUREGEX_H

#include <regex.h>

namespace zezavu {

// A POSIX extended regular expression, compiled once.
class Regex {
public:
    // Throws Error("Regex error: ...") when t does not compile.
    explicit Regex(const char* t);
    Regex(const char* t, int);
    ~Regex();

    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The length of the leftmost match in s[pos, len), or -1.
    int match(const char* s, int len, int pos = 0);
    // The start of the leftmost match, counted from pos, with its length in
    // matchlen; -1 (matchlen untouched) when there is none.
    int search(const char* s, int len, int& matchlen, int pos = 0);

private:
    void init(const char* t);
    bool run(const char* s, int len, int pos, regmatch_t& m);

    regex_t* d_preg = nullptr;
};

}  // namespace zezavu

#endif  // ZEZAVU_GNUREGEX_H
