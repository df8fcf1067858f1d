// The values of an array of numbers as Array::print_val lists them, made
// straight from the values, a piece at a time if need be: braces for each
// dimension, ", " between values and "," between the rows of outer
// dimensions.
#ifndef ZEZAVU_INTERNAL_ARRAY_TEXT_H
#define ZEZAVU_INTERNAL_ARRAY_TEXT_H

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "number_text.h"

namespace zezavu {
namespace internal {

class ArrayText {
public:
    // shape: the count of each dimension, all at least 1.
    explicit ArrayText(std::vector<int> shape) : d_shape(std::move(shape)), d_index(d_shape.size(), 0) {}

    // Writes the next n values (the first call opens the braces), made
    // into text a block at a time.
    template <class T>
    void put(std::ostream& out, const T* values, size_t n) {
        const size_t dims = d_shape.size();
        // At most a number's longest text and the braces of every dimension
        // around each separator, for each value of a block.
        const size_t most = kBlock * (32 + 2 * dims + 2) + dims;
        if (d_text.size() < most) d_text.resize(most);
        for (size_t first = 0; first < n; first += kBlock) {
            const size_t count = std::min(kBlock, n - first);
            char* p = &d_text[0];
            for (size_t i = first; i < first + count; ++i, ++d_done) {
                if (d_done == 0) {
                    p = std::fill_n(p, dims, '{');
                }
                else {
                    // The dimensions that began again at this value close and
                    // open; within the innermost one values are apart by ", ".
                    size_t restarted = 0;
                    for (size_t d = dims; d-- > 0 && d_index[d] == 0;) ++restarted;
                    if (restarted == 0) {
                        *p++ = ',';
                        *p++ = ' ';
                    }
                    else {
                        p = std::fill_n(p, restarted, '}');
                        *p++ = ',';
                        p = std::fill_n(p, restarted, '{');
                    }
                }
                const NumberText number = text_of(values[i]);
                std::memcpy(p, number.data(), number.size());
                p += number.size();
                for (size_t d = dims; d-- > 0;) {
                    if (++d_index[d] < d_shape[d]) break;
                    d_index[d] = 0;
                }
            }
            out.write(d_text.data(), p - d_text.data());
        }
    }

    // Closes the braces once values have been written.
    void finish(std::ostream& out) {
        if (d_done) out << std::string(d_shape.size(), '}');
    }

private:
    static constexpr size_t kBlock = 4096;

    std::vector<int> d_shape;
    std::vector<int> d_index;  // the position of the next value in each dimension
    size_t d_done = 0;
    std::string d_text;
};

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_ARRAY_TEXT_H
