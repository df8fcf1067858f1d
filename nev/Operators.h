#ifndef ZEZAVU_OPERATORS_H
#define ZEZAVU_OPERATORS_H

#include <cstdio>
#include <string>

#include "Error.h"
#include "GNU/GNURegex.h"

namespace zezavu {

// The operators of grid selections and of compare(). The relational
// operators of constraint expressions use the scanner's token codes
// instead (259 "=" to 265 "=~"), see rops().
enum relop {
    vorn_nop_op,
    vorn_greater_op,
    vorn_greater_equal_op,
    vorn_less_op,
    vorn_less_equal_op,
    vorn_equal_op,
    vorn_not_equal_op
};

namespace internal {

inline bool illegal_operation() {
    fputs("Illegal operation\n", stderr);
    return false;
}

}  // namespace internal

// Compares two values as the language does: integers of different widths in
// the wider type, anything with a floating value in floating point. Used for
// two signed or two unsigned integers, and wherever a floating value is
// involved.
template <class T1, class T2>
class Cmp {
public:
    static bool eq(T1 v1, T2 v2) { return v1 == v2; }
    static bool ne(T1 v1, T2 v2) { return v1 != v2; }
    static bool gt(T1 v1, T2 v2) { return v1 > v2; }
    static bool ge(T1 v1, T2 v2) { return v1 >= v2; }
    static bool lt(T1 v1, T2 v2) { return v1 < v2; }
    static bool le(T1 v1, T2 v2) { return v1 <= v2; }
    static bool re(T1, T2) { return internal::illegal_operation(); }
};

// A signed integer on the left, an unsigned one on the right: a negative
// left value counts as 0, then both compare as unsigned numbers.
template <class T1, class T2>
class SUCmp {
    static unsigned long long l(T1 v) { return v < 0 ? 0ULL : static_cast<unsigned long long>(v); }
    static unsigned long long r(T2 v) { return static_cast<unsigned long long>(v); }

public:
    static bool eq(T1 v1, T2 v2) { return l(v1) == r(v2); }
    static bool ne(T1 v1, T2 v2) { return l(v1) != r(v2); }
    static bool gt(T1 v1, T2 v2) { return l(v1) > r(v2); }
    static bool ge(T1 v1, T2 v2) { return l(v1) >= r(v2); }
    static bool lt(T1 v1, T2 v2) { return l(v1) < r(v2); }
    static bool le(T1 v1, T2 v2) { return l(v1) <= r(v2); }
    static bool re(T1, T2) { return internal::illegal_operation(); }
};

// An unsigned integer on the left, a signed one on the right: a negative
// right value counts as 0, then both compare as unsigned numbers.
template <class T1, class T2>
class USCmp {
    static unsigned long long l(T1 v) { return static_cast<unsigned long long>(v); }
    static unsigned long long r(T2 v) { return v < 0 ? 0ULL : static_cast<unsigned long long>(v); }

public:
    static bool eq(T1 v1, T2 v2) { return l(v1) == r(v2); }
    static bool ne(T1 v1, T2 v2) { return l(v1) != r(v2); }
    static bool gt(T1 v1, T2 v2) { return l(v1) > r(v2); }
    static bool ge(T1 v1, T2 v2) { return l(v1) >= r(v2); }
    static bool lt(T1 v1, T2 v2) { return l(v1) < r(v2); }
    static bool le(T1 v1, T2 v2) { return l(v1) <= r(v2); }
    static bool re(T1, T2) { return internal::illegal_operation(); }
};

// Byte-wise comparison of two strings; re() matches the left string against
// the right one taken as an extended regular expression (see Regex for its
// syntax), and holds for a non-empty match. A pattern is compiled once for
// all the rows it is compared with.
template <class T1, class T2>
class StrCmp {
public:
    static bool eq(T1 v1, T2 v2) { return v1 == v2; }
    static bool ne(T1 v1, T2 v2) { return v1 != v2; }
    static bool gt(T1 v1, T2 v2) { return v1 > v2; }
    static bool ge(T1 v1, T2 v2) { return v1 >= v2; }
    static bool lt(T1 v1, T2 v2) { return v1 < v2; }
    static bool le(T1 v1, T2 v2) { return v1 <= v2; }
    static bool re(T1 v1, T2 v2) {
        // Throws Error when the pattern does not compile.
        Regex& r = internal::cached_regex(v2);
        return r.match(v1.data(), static_cast<int>(v1.length())) > 0;
    }
};

// Applies the comparator C to a and b for the operator code op, a token code
// of the constraint-expression scanner: 259 "=", 260 "!=", 261 ">", 262 ">=",
// 263 "<", 264 "<=", 265 "=~". Any other code is false (and reported on
// standard error).
template <class T1, class T2, class C>
bool rops(T1 a, T2 b, int op) {
    switch (op) {
    case 259: return C::eq(a, b);
    case 260: return C::ne(a, b);
    case 261: return C::gt(a, b);
    case 262: return C::ge(a, b);
    case 263: return C::lt(a, b);
    case 264: return C::le(a, b);
    case 265: return C::re(a, b);
    default:
        fputs("Unknown operator\n", stderr);
        return false;
    }
}

// Compares a map value with a constant of a grid selection.
template <class T>
bool compare(T elem, relop op, double value) {
    const double e = static_cast<double>(elem);
    switch (op) {
    case vorn_greater_op: return e > value;
    case vorn_greater_equal_op: return e >= value;
    case vorn_less_op: return e < value;
    case vorn_less_equal_op: return e <= value;
    case vorn_equal_op: return e == value;
    case vorn_not_equal_op: return e != value;
    case vorn_nop_op: throw Error(malformed_expression, "Attempt to use NOP in Grid selection.");
    default: throw Error(malformed_expression, "Unknown relational operator in Grid selection.");
    }
}

}  // namespace zezavu

#endif  // ZEZAVU_OPERATORS_H
