#include "Marshaller.h"

#include <algorithm>

#include "InternalErr.h"

namespace zezavu {

Marshaller::~Marshaller() = default;

void Marshaller::put_vector_start(int num) {
    if (num < 0) throw InternalErr(__FILE__, __LINE__, "A negative count of bytes.");
    // The count goes out twice: once for the reader's get_int, once as the
    // length of the opaque that holds the bytes.
    put_int(num);
    put_int(num);
}

void Marshaller::put_vector_part(char* val, unsigned int len) {
    // Every piece but the last is a multiple of 4 long, so only the last
    // one's pad reaches the output, where the whole one's would.
    constexpr unsigned int kPiece = 256;
    for (unsigned int off = 0; off < len; off += kPiece) put_opaque(val + off, std::min(kPiece, len - off));
}

}  // namespace zezavu
