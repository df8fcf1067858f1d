#ifndef ZEZAVU_GNUREGEX_H
#define ZEZAVU_GNUREGEX_H

#include <string>

namespace re2 {
class RE2;
}

namespace zezavu {

// An extended regular expression, compiled once. Patterns may come from a
// client's request, so the engine is RE2: matching takes time linear in the
// subject and a compiled pattern at most a fixed amount of memory, whatever
// the pattern. The syntax is POSIX egrep's, matched leftmost-longest on
// bytes, with these differences: no back-references (\1), no collating
// elements or equivalence classes ([[.a.]], [[=a=]]), no \< \> \` \'
// anchors; repetition counts above 1000 are refused; \d \s \w (and \D \S \W)
// are Perl's classes and \b \B Perl's word boundaries.
class Regex {
public:
    // Throws Error("Regex error: ...") when t does not compile, also when it
    // would need more than kMaxProgramMemory to run.
    explicit Regex(const char* t);
    Regex(const char* t, int);
    // The whole of t, NUL bytes included.
    explicit Regex(const std::string& t);
    ~Regex();

    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The length of the leftmost match in s[pos, len), or -1.
    int match(const char* s, int len, int pos = 0);
    // The start of the leftmost match, counted from pos, with its length in
    // matchlen; -1 (matchlen untouched) when there is none.
    int search(const char* s, int len, int& matchlen, int pos = 0);

    // The memory one compiled pattern may use, its matching caches included.
    static const long kMaxProgramMemory = 2L << 20;

private:
    void init(const std::string& t);
    bool run(const char* s, int len, int pos, int& start, int& length);

    re2::RE2* d_preg = nullptr;  // owned
};

namespace internal {

// The compiled form of pattern, from a small cache kept per thread, so that
// a selection compares each row with a pattern compiled once. Throws as
// Regex's constructor does. The reference stays valid until the next call in
// the same thread.
Regex& cached_regex(const std::string& pattern);

}  // namespace internal

}  // namespace zezavu

#endif  // ZEZAVU_GNUREGEX_H
