#include "NevIndent.h"

#include <ostream>

namespace zezavu {

std::string NevIndent::_indent;

void NevIndent::SetIndent(const std::string& indent) { _indent = indent; }

const std::string& NevIndent::GetIndent() { return _indent; }

void NevIndent::Reset() { _indent.clear(); }

void NevIndent::Indent() { _indent += "    "; }

// A margin of one to three characters can only come from SetIndent; it is
// left as it is.
void NevIndent::UnIndent() {
    if (_indent.size() >= 4) _indent.erase(_indent.size() - 4);
}

std::ostream& NevIndent::LMarg(std::ostream& strm) { return strm << _indent; }

}  // namespace zezavu
