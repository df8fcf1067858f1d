#ifndef ZEZAVU_INTERNAL_IGNORED_CHARS_H
#define ZEZAVU_INTERNAL_IGNORED_CHARS_H

#include <cstdio>

namespace zezavu {
namespace internal {

// Counts the characters one parse ignores with a warning on standard
// error. Only the first kShown are reported one by one, so that a large
// hostile input cannot turn into a flood of warnings; the number of the
// others is written in one line when the parse ends (when this is
// destroyed).
class IgnoredChars {
public:
    static const int kShown = 20;

    IgnoredChars() = default;
    IgnoredChars(const IgnoredChars&) = delete;
    IgnoredChars& operator=(const IgnoredChars&) = delete;
    ~IgnoredChars() {
        if (d_count > kShown)
            fprintf(stderr, "%ld more characters that are not allowed have been ignored.\n",
                    d_count - static_cast<long>(kShown));
    }

    // Counts one ignored character; true when its warning is to be written.
    bool report() { return ++d_count <= kShown; }

private:
    long d_count = 0;
};

// An ignored character as its warning shows it: itself when it prints,
// otherwise \xHH, so that no NUL, control byte or stray byte of a hostile
// input reaches the log that standard error goes to.
class ShownChar {
public:
    explicit ShownChar(unsigned char c) {
        if (c > 0x20 && c < 0x7f) {
            d_text[0] = static_cast<char>(c);
            d_text[1] = '\0';
        }
        else {
            snprintf(d_text, sizeof d_text, "\\x%02X", c);
        }
    }
    const char* c_str() const { return d_text; }

private:
    char d_text[8];
};

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_IGNORED_CHARS_H
