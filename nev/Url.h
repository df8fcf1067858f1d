#ifndef ZEZAVU_URL_H
#define ZEZAVU_URL_H

#include <string>

#include "Str.h"

namespace zezavu {

// A string that holds a URL; it differs from Str only by its type code.
class Url : public Str {
public:
    explicit Url(const std::string& n);
    Url(const Url& copy_from);
    Url& operator=(const Url& rhs);
    ~Url() override;

    // Returns a new copy; the caller owns it.
    BaseType* ptr_duplicate() override;
};

}  // namespace zezavu

#endif  // ZEZAVU_URL_H
