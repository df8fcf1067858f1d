#ifndef ZEZAVU_INTERNAL_OPS_H
#define ZEZAVU_INTERNAL_OPS_H

#include <type_traits>

#include "BaseType.h"
#include "Byte.h"
#include "Float32.h"
#include "Float64.h"
#include "Int16.h"
#include "Int32.h"
#include "Operators.h"
#include "UInt16.h"
#include "UInt32.h"

namespace zezavu {
namespace internal {

// Every pairing of a signed with an unsigned integer clamps the signed value
// at 0; all other pairings compare plainly.
template <class T1, class T2>
using number_cmp = std::conditional_t<
    std::is_integral<T1>::value && std::is_integral<T2>::value && std::is_signed<T1>::value &&
        std::is_unsigned<T2>::value,
    SUCmp<T1, T2>,
    std::conditional_t<std::is_integral<T1>::value && std::is_integral<T2>::value &&
                           std::is_unsigned<T1>::value && std::is_signed<T2>::value,
                       USCmp<T1, T2>, Cmp<T1, T2>>>;

template <class T1, class V>
bool compare_with(T1 a, BaseType* b, int op) {
    V* right = dynamic_cast<V*>(b);
    if (!right) return false;
    using T2 = decltype(right->value());
    return rops<T1, T2, number_cmp<T1, T2>>(a, right->value(), op);
}

// The comparison of a number a (the left operand) with the value of b under
// the operator code op. Anything but a number on the right is false.
template <class T1>
bool compare_numbers(T1 a, BaseType* b, int op) {
    if (!b) return false;
    switch (b->type()) {
    case vorn_byte_c: return compare_with<T1, Byte>(a, b, op);
    case vorn_int16_c: return compare_with<T1, Int16>(a, b, op);
    case vorn_uint16_c: return compare_with<T1, UInt16>(a, b, op);
    case vorn_int32_c: return compare_with<T1, Int32>(a, b, op);
    case vorn_uint32_c: return compare_with<T1, UInt32>(a, b, op);
    case vorn_float32_c: return compare_with<T1, Float32>(a, b, op);
    case vorn_float64_c: return compare_with<T1, Float64>(a, b, op);
    default: return false;
    }
}

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_OPS_H
