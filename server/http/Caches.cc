#include "http/Caches.h"

namespace zezavu_server {

SparePieces& spare_pieces() {
    static SparePieces* const pieces = new SparePieces;  // never destroyed: threads may outlive statics
    return *pieces;
}

}  // namespace zezavu_server
