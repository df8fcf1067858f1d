#ifndef ZEZAVU_INTERNAL_NUMBER_TEXT_H
#define ZEZAVU_INTERNAL_NUMBER_TEXT_H

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

namespace zezavu {
namespace internal {

namespace number_text {

// 10^s for kPow10Min <= s <= kPow10Max as 64 bits T with 2^63 <= T < 2^64:
// 10^s = T * 2^(pow10_exponent(s) - 63), T rounded to nearest, so within
// 2^-64 of 10^s relatively. Worked out by the compiler from 10^s in full.
constexpr int kPow10Min = -310;
constexpr int kPow10Max = 325;

// floor(s * log2(10)) for |s| < 1000.
constexpr int pow10_exponent(int s) { return (s * 1741647) >> 19; }

struct Pow10Table {
    uint64_t mantissa[kPow10Max - kPow10Min + 1] = {};
    bool exponents_agree = true;  // each top bit lies where pow10_exponent says
};

// The 64 bits from the top bit down of a number held in 32-bit limbs, least
// significant first, rounded to nearest; `top` is where the top bit lies.
constexpr uint64_t top_bits(const uint32_t* limb, int count, int& top) {
    int i = count - 1;
    while (limb[i] == 0) --i;
    int bit = 31;
    while (!(limb[i] >> bit & 1)) --bit;
    top = 32 * i + bit;
    unsigned __int128 window = 0;  // limbs i, i-1 and i-2: the top bit and 64 below it at least
    for (int k = 0; k < 3; ++k) window = window << 32 | (i - k >= 0 ? limb[i - k] : 0);
    window >>= bit;  // the top bit to bit 64
    return static_cast<uint64_t>(window >> 1) + static_cast<uint64_t>(window & 1);
}

constexpr Pow10Table make_pow10_table() {
    Pow10Table t;
    // 10^s exactly, for s >= 0.
    uint32_t whole[36] = {1};
    for (int s = 0; s <= kPow10Max; ++s) {
        if (s > 0) {
            uint64_t carry = 0;
            for (uint32_t& limb : whole) {
                const uint64_t v = uint64_t{limb} * 10 + carry;
                limb = static_cast<uint32_t>(v);
                carry = v >> 32;
            }
        }
        int top = 0;
        t.mantissa[s - kPow10Min] = top_bits(whole, 36, top);
        if (top != pow10_exponent(s)) t.exponents_agree = false;
    }
    // 10^s for s < 0 as a binary fraction of 38 limbs after the point (the
    // last limb is the whole part), divided by 10 again and again. What the
    // divisions drop stays far below the 64 bits kept.
    constexpr int kFractionLimbs = 38;
    uint32_t fraction[kFractionLimbs + 1] = {};
    fraction[kFractionLimbs] = 1;
    for (int s = -1; s >= kPow10Min; --s) {
        uint64_t rest = 0;
        for (int i = kFractionLimbs; i >= 0; --i) {
            const uint64_t v = rest << 32 | fraction[i];
            fraction[i] = static_cast<uint32_t>(v / 10);
            rest = v % 10;
        }
        int top = 0;
        t.mantissa[s - kPow10Min] = top_bits(fraction, kFractionLimbs + 1, top);
        if (top - 32 * kFractionLimbs != pow10_exponent(s)) t.exponents_agree = false;
    }
    return t;
}

inline constexpr Pow10Table kPow10 = make_pow10_table();
static_assert(kPow10.exponents_agree, "pow10_exponent is floor(s * log2(10)) over the table");

inline constexpr uint64_t kPowersOfTen[] = {1,
                                             10,
                                             100,
                                             1000,
                                             10000,
                                             100000,
                                             1000000,
                                             10000000,
                                             100000000,
                                             1000000000,
                                             10000000000,
                                             100000000000,
                                             1000000000000,
                                             10000000000000,
                                             100000000000000,
                                             1000000000000000};

inline constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
    "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";

// The 8 digits of n < 10^8, leading zeros included. n * ceil(2^48 / 10^6)
// is n / 10^6 in fixed point with 48 bits after the point, over by less
// than 1.1e-7; the whole part is the first two digits, and each next pair
// is the whole part of 100 times the fraction. The excess grows a hundred
// times a pair, to 0.11 at the last, and stays below the 10^-6, 10^-4,
// 10^-2 and 1 that separate the exact values at each pair.
inline void write_8_digits(char* out, uint32_t n) {
    constexpr uint64_t kMask = (uint64_t{1} << 48) - 1;
    uint64_t y = n * uint64_t{281474977};
    memcpy(out, kDigitPairs + 2 * (y >> 48), 2);
    for (int i = 2; i < 8; i += 2) {
        y = (y & kMask) * 100;
        memcpy(out + i, kDigitPairs + 2 * (y >> 48), 2);
    }
}

}  // namespace number_text

// The text of one number as value listings print it: integers as "%d" or
// "%u" would, floating-point values as "%.<precision>g" would, character for
// character (infinities, NaNs and negative zero included), but without the
// format parsing and locale lookups of printf, and for the precisions up to
// 15 without its long arithmetic either. A float is printed as the double of
// the same value.
class NumberText {
public:
    NumberText(double v, int precision) { general(v, precision); }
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

    // The digits rounded from the binary value by the long arithmetic of
    // to_chars with a precision: right for every value, but slow.
    void exact(double v, int precision) {
        finish(std::to_chars(d_text, d_text + sizeof d_text, v, std::chars_format::general, precision));
    }

    // With the value x = m * 2^(e-52), 2^52 <= m < 2^53, and X0 =
    // floor(e * log10(2)), x lies in [10^X0, 2 * 10^(X0+1)), so y = x *
    // 10^(P-1-X0) lies in [10^(P-1), 2 * 10^P): rounded to a whole number it
    // is the P digits of %.Pg, unless it reaches 10^P, when y / 10 is taken
    // instead and the exponent is X0 + 1. y is taken as m times the 64 bits
    // of the power of ten, shifted: within 2^-64 of the exact y relatively,
    // so less than 2^-13 off for P <= 15. Where its fraction is farther than
    // 2^-10 from a half, the exact y rounds the same way; nearer, it may be
    // a tie or lie on the other side, and the exact way decides. So do
    // subnormal doubles (rare, and with fewer digits than m holds; every
    // float is a normal double) and other precisions.
    void general(double v, int precision) {
        using namespace number_text;
        uint64_t bits;
        memcpy(&bits, &v, sizeof bits);
        const int biased = static_cast<int>(bits >> 52 & 0x7ff);
        const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
        char* out = d_text;
        if (bits >> 63) *out++ = '-';
        if (biased == 0x7ff) {
            memcpy(out, fraction ? "nan" : "inf", 3);
            d_size = static_cast<size_t>(out + 3 - d_text);
            return;
        }
        if (biased == 0 && fraction == 0) {
            *out++ = '0';
            d_size = static_cast<size_t>(out - d_text);
            return;
        }
        if (precision == 0) precision = 1;  // as printf takes it
        if (biased == 0 || precision < 0 || precision > 15) {
            exact(v, precision);
            return;
        }

        const uint64_t m = fraction | uint64_t{1} << 52;
        const int e = biased - 1023;
        int exponent = (e * 78913) >> 18;  // floor(e * log10(2))
        int s = precision - 1 - exponent;
        // y = m * T * 2^-shift; the shift lies between 65 and 117.
        unsigned __int128 y = static_cast<unsigned __int128>(m) * kPow10.mantissa[s - kPow10Min];
        int shift = 115 - e - pow10_exponent(s);
        uint64_t n = static_cast<uint64_t>(y >> shift);
        if (n >= kPowersOfTen[precision]) {
            --s;
            ++exponent;
            y = static_cast<unsigned __int128>(m) * kPow10.mantissa[s - kPow10Min];
            shift = 115 - e - pow10_exponent(s);
            n = static_cast<uint64_t>(y >> shift);
        }
        const uint64_t rest = static_cast<uint64_t>(y << (128 - shift) >> 64);  // the fraction, 2^64 for 1
        constexpr uint64_t kHalf = uint64_t{1} << 63;
        if ((rest > kHalf ? rest - kHalf : kHalf - rest) <= uint64_t{1} << 54) {
            exact(v, precision);
            return;
        }
        if (rest > kHalf && ++n == kPowersOfTen[precision]) {
            // 9.99..9 went up to the next power of ten.
            n = kPowersOfTen[precision - 1];
            ++exponent;
        }

        // The P digits, at the end of a buffer of 16.
        char buffer[16];
        if (precision > 8) {
            write_8_digits(buffer, static_cast<uint32_t>(n / 100000000));
            write_8_digits(buffer + 8, static_cast<uint32_t>(n % 100000000));
        } else {
            write_8_digits(buffer + 8, static_cast<uint32_t>(n));
        }
        const char* digits = buffer + 16 - precision;
        int count = precision;
        while (count > 1 && digits[count - 1] == '0') --count;

        // The layout of %g: fixed notation for exponents from -4 to P-1,
        // else d.ddde±XX; no trailing zeros and no bare point either way.
        if (exponent < -4 || exponent >= precision) {
            *out++ = digits[0];
            if (count > 1) {
                *out++ = '.';
                memcpy(out, digits + 1, static_cast<size_t>(count - 1));
                out += count - 1;
            }
            *out++ = 'e';
            *out++ = exponent < 0 ? '-' : '+';
            const int magnitude = exponent < 0 ? -exponent : exponent;
            if (magnitude >= 100) *out++ = static_cast<char>('0' + magnitude / 100);
            memcpy(out, kDigitPairs + 2 * (magnitude % 100), 2);
            out += 2;
        } else if (exponent >= 0) {
            const int whole = exponent + 1;
            if (count <= whole) {
                memcpy(out, digits, static_cast<size_t>(count));
                memset(out + count, '0', static_cast<size_t>(whole - count));
                out += whole;
            } else {
                memcpy(out, digits, static_cast<size_t>(whole));
                out += whole;
                *out++ = '.';
                memcpy(out, digits + whole, static_cast<size_t>(count - whole));
                out += count - whole;
            }
        } else {
            *out++ = '0';
            *out++ = '.';
            memset(out, '0', static_cast<size_t>(-exponent - 1));
            out += -exponent - 1;
            memcpy(out, digits, static_cast<size_t>(count));
            out += count;
        }
        d_size = static_cast<size_t>(out - d_text);
    }

    // The longest text is a 64-bit integer or "-1.79769313486232e+308".
    char d_text[32];
    size_t d_size = 0;
};

// The text of a value of each number type as its print_val writes it: the
// one place that says which form and precision each type takes.
inline NumberText text_of(uint8_t v) { return NumberText(static_cast<long long>(v)); }
inline NumberText text_of(int16_t v) { return NumberText(static_cast<long long>(v)); }
inline NumberText text_of(uint16_t v) { return NumberText(static_cast<unsigned long long>(v)); }
inline NumberText text_of(int32_t v) { return NumberText(static_cast<long long>(v)); }
inline NumberText text_of(uint32_t v) { return NumberText(static_cast<unsigned long long>(v)); }
inline NumberText text_of(float v) { return NumberText(static_cast<double>(v), 6); }
inline NumberText text_of(double v) { return NumberText(v, 15); }

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_NUMBER_TEXT_H
