#ifndef ZEZAVU_ERROR_H
#define ZEZAVU_ERROR_H

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <string>

namespace zezavu {

typedef int32_t ErrorCode;

// The codes the library itself uses. A received error object may carry any
// other integer as well.
enum : ErrorCode {
    undefined_error = 1000,
    unknown_error = 1001,
    internal_error = 1002,
    no_such_file = 1003,
    no_such_variable = 1004,
    malformed_expression = 1005,
    no_authorization = 1006,
    cannot_read_file = 1007
};

// The default messages, indexed by code - 1000.
extern const char* const err_messages[];

// The one exception type of the library, and the in-memory form of an error
// object sent to a client in place of a response.
class Error {
public:
    Error();
    Error(ErrorCode ec, std::string msg);
    explicit Error(std::string msg);
    Error(const Error& copy_from);
    Error& operator=(const Error& rhs);
    virtual ~Error();

    // Either an empty error (undefined_error, no message) or a code with a
    // message.
    bool OK() const;

    // Reads one error object from fp (which stays open); returns OK().
    bool parse(FILE* fp);

    // Writes the error object. The message goes between double quotes with
    // its inner double quotes and backslashes escaped by a backslash; one
    // that already is such a quoted string (as parse stores it) is written
    // as it is. parse reads whatever print writes.
    void print(FILE* out) const;
    void print(std::ostream& out) const;

    ErrorCode get_error_code() const;
    std::string get_error_message() const;

    // Stores ec; an empty message becomes the code's default message.
    void set_error_code(ErrorCode ec = undefined_error);
    void set_error_message(std::string msg = "");

protected:
    ErrorCode _error_code;
    std::string _error_message;
};

}  // namespace zezavu

#endif  // ZEZAVU_ERROR_H
