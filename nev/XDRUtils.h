#ifndef ZEZAVU_XDRUTILS_H
#define ZEZAVU_XDRUTILS_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdio>
#include <string>

#include "BaseType.h"

namespace zezavu {

// A new XDR handle on stream in direction xop; the caller owns it and
// releases it with delete_xdrstdio(). The stream is not owned.
XDR* new_xdrstdio(FILE* stream, enum xdr_op xop);
// Re-initialises xdr on stream in direction xop and returns it.
XDR* set_xdrstdio(XDR* xdr, FILE* stream, enum xdr_op xop);
// Runs the handle's destroy operation, when it has one, and frees it. Null
// is ignored.
void delete_xdrstdio(XDR* xdr);

// An XDR filter for a string of at most 65534 characters. Encoding sends
// the characters up to the first NUL; decoding replaces buf. The free
// direction has nothing to free and returns false.
bool_t xdr_str(XDR* xdrs, std::string& buf);

class XDRUtils {
public:
    // The XDR element filter of a numeric template type, for xdr_array
    // over elements of the type's own width; null for every other type,
    // Byte included.
    static xdrproc_t xdr_coder(const Type& t);
};

}  // namespace zezavu

#endif  // ZEZAVU_XDRUTILS_H
