#include "UnMarshaller.h"

namespace zezavu {

UnMarshaller::~UnMarshaller() = default;

}  // namespace zezavu
