#include "Marshaller.h"

namespace zezavu {

Marshaller::~Marshaller() = default;

}  // namespace zezavu
