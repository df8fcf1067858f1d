/*
 * A Str whose type code is reset to vorn_url_c; copies duplicate the full Str state.
 */
#include "Url.h"

namespace zezavu {

Url::Url(const std::string& n) : Str(n) { set_type(vorn_url_c); }

Url::Url(const Url& copy_from) = default;

Url& Url::operator=(const Url& rhs) = default;

Url::~Url() = default;

BaseType* Url::ptr_duplicate() { return new Url(*this); }

}  // namespace zezavu
