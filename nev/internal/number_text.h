#ifndef ZEZAVU_INTERNAL_NUMBER_TEXT_H
#define ZEZAVU_INTERNAL_NUMBER_TEXT_H

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>

namespace zezavu {
namespace internal {

// The text of one number as value listings print it: integers as "%d" or
// "%u" would, floating-point values as "%.<precision>g" would, character for
// character (infinities, NaNs and negative zero included), but made by
// std::to_chars without the format parsing and locale lookups of printf.
//
// A float is printed as the double of the same value would be; taking it as
// a float lets the digits come from the float's own shortest form, which is
// quicker to find.
class NumberText {
public:
    NumberText(double v, int precision) { general(v, precision); }
    NumberText(float v, int precision) { general(v, precision); }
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

    // The exact digits, rounded from the binary value by the long arithmetic
    // of to_chars with a precision: right for every value, but slow.
    void exact(double v, int precision) {
        finish(std::to_chars(d_text, d_text + sizeof d_text, v, std::chars_format::general, precision));
    }

    // The quick way starts from the shortest digits that read back as the
    // same value (to_chars with no precision), S, and rounds them to the P
    // digits asked for. That is the rounding of the value x itself whenever
    // the type holds well over P digits:
    //
    // - With at most P digits, S lies within half a unit in the last place
    //   of x: at most x/2^24 for a float, x/2^53 for a double. Within x's
    //   decade [10^k, 10^(k+1)) the numbers of P significant digits are
    //   10^(k-P+1) apart, so that is less than 10^P/2^24 (or 10^P/2^53) of
    //   a step, under half a step for P up to 6 (or 15), digits10 of the
    //   type. S is on that grid (below 10^k it would be a tenth of a step
    //   away at least), so it is the P-digit number nearest to x. Subnormal
    //   values have a coarser last place than that and take the exact way.
    // - With more digits, S rounded is x rounded unless a halfway point
    //   between two P-digit numbers lies between x and S, or on one of them.
    //   Such a point has at most P+1 digits and, lying there, reads back as
    //   x too; the shortest form would then have at most P+1 digits and be
    //   that point or one still nearer to x. So only an S of P+1 digits that
    //   ends in 5 needs the exact way: x may lie on either side of it, or on
    //   it (and then the even neighbour wins).
    template <class T>
    void general(T v, int precision) {
        constexpr int max_precision = std::numeric_limits<T>::digits10;
        if (std::isnan(v) || std::isinf(v)) {
            char* out = d_text;
            if (std::signbit(v)) *out++ = '-';
            const char* word = std::isnan(v) ? "nan" : "inf";
            for (int i = 0; i < 3; ++i) *out++ = word[i];
            d_size = static_cast<size_t>(out - d_text);
            return;
        }
        if (precision == 0) precision = 1;  // as printf takes it
        if (precision < 0 || precision > max_precision ||
            (v != 0 && std::fabs(v) < std::numeric_limits<T>::min())) {
            exact(static_cast<double>(v), precision);
            return;
        }

        // The shortest form, as d.ddde±XX.
        char sci[32];
        const std::to_chars_result r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
        if (r.ec != std::errc()) {
            exact(static_cast<double>(v), precision);
            return;
        }
        const char* p = sci;
        char* out = d_text;
        if (*p == '-') {
            *out++ = '-';
            ++p;
        }
        char digits[24];
        int n = 0;
        digits[n++] = *p++;
        if (*p == '.') {
            ++p;
            while (*p != 'e' && n < static_cast<int>(sizeof digits)) digits[n++] = *p++;
        }
        ++p;  // the 'e'
        const bool negative_exponent = *p++ == '-';
        int exponent = 0;
        while (p < r.ptr) exponent = exponent * 10 + (*p++ - '0');
        if (negative_exponent) exponent = -exponent;

        if (n > precision) {
            if (n == precision + 1 && digits[precision] == '5') {
                exact(static_cast<double>(v), precision);
                return;
            }
            const bool up = digits[precision] >= '5';
            n = precision;
            if (up) {
                int i = n - 1;
                while (i >= 0 && digits[i] == '9') --i;
                if (i < 0) {
                    // 9.99..9 went up to the next power of ten.
                    digits[0] = '1';
                    n = 1;
                    ++exponent;
                } else {
                    ++digits[i];
                    n = i + 1;
                }
            }
            while (n > 1 && digits[n - 1] == '0') --n;
        }

        // The layout of %g: fixed notation for exponents from -4 to P-1,
        // else d.ddde±XX; no trailing zeros and no bare point either way.
        if (exponent < -4 || exponent >= precision) {
            *out++ = digits[0];
            if (n > 1) {
                *out++ = '.';
                for (int i = 1; i < n; ++i) *out++ = digits[i];
            }
            *out++ = 'e';
            *out++ = exponent < 0 ? '-' : '+';
            const int e = exponent < 0 ? -exponent : exponent;
            if (e >= 100) *out++ = static_cast<char>('0' + e / 100);
            *out++ = static_cast<char>('0' + e / 10 % 10);
            *out++ = static_cast<char>('0' + e % 10);
        } else if (exponent >= 0) {
            for (int i = 0; i <= exponent; ++i) *out++ = i < n ? digits[i] : '0';
            if (n > exponent + 1) {
                *out++ = '.';
                for (int i = exponent + 1; i < n; ++i) *out++ = digits[i];
            }
        } else {
            *out++ = '0';
            *out++ = '.';
            for (int i = -1; i > exponent; --i) *out++ = '0';
            for (int i = 0; i < n; ++i) *out++ = digits[i];
        }
        d_size = static_cast<size_t>(out - d_text);
    }

    // The longest text is a 64-bit integer or "-1.79769313486232e+308".
    char d_text[32];
    size_t d_size = 0;
};

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_NUMBER_TEXT_H
