#ifndef ZEZAVU_INTERNALERR_H
#define ZEZAVU_INTERNALERR_H

#include <string>

#include "Error.h"

namespace zezavu {

// Thrown for faults inside the library or a server built on it; the message
// says where the fault was detected and whom to tell.
class InternalErr : public Error {
public:
    InternalErr();
    explicit InternalErr(const std::string& msg);
    InternalErr(const std::string& file, const int& line, const std::string& msg);
    InternalErr(const InternalErr& copy_from);
    InternalErr& operator=(const InternalErr& rhs) = default;
    ~InternalErr() override;

    bool OK();
};

// Where internal errors are to be reported.
extern const char* const zezavu_support_contact;

}  // namespace zezavu

#endif  // ZEZAVU_INTERNALERR_H
