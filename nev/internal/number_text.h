#ifndef ZEZAVU_INTERNAL_NUMBER_TEXT_H
#define ZEZAVU_INTERNAL_NUMBER_TEXT_H

#include <charconv>
#include <cstddef>
#include <ostream>
#include <string>

namespace zezavu {
namespace internal {

// The text of one number as value listings print it: integers as "%d" or
// "%u" would, floating-point values as "%.<precision>g" would, character for
// character (infinities, NaNs and negative zero included), but made by
// std::to_chars without the format parsing and locale lookups of printf.
class NumberText {
public:
    NumberText(double v, int precision) {
        finish(std::to_chars(d_text, d_text + sizeof d_text, v, std::chars_format::general, precision));
    }
    explicit NumberText(long long v) { finish(std::to_chars(d_text, d_text + sizeof d_text, v)); }
    explicit NumberText(unsigned long long v) { finish(std::to_chars(d_text, d_text + sizeof d_text, v)); }

    const char* data() const { return d_text; }
    size_t size() const { return d_size; }
    std::string str() const { return std::string(d_text, d_size); }

    friend std::ostream& operator<<(std::ostream& out, const NumberText& t) {
        return out.write(t.d_text, static_cast<std::streamsize>(t.d_size));
    }

private:
    void finish(std::to_chars_result r) { d_size = r.ec == std::errc() ? static_cast<size_t>(r.ptr - d_text) : 0; }

    // The longest text is a 64-bit integer or "-1.79769313486232e+308".
    char d_text[32];
    size_t d_size = 0;
};

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_NUMBER_TEXT_H
