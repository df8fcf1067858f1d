#include "Error.h"

#include <ostream>
#include <utility>

#include "InternalErr.h"
#include "internal/error_parse.h"

namespace zezavu {

const char* const err_messages[] = {
    "Undefined error", "Unknown error",    "Internal error",   "No such file",
    "No such variable", "Malformed expression", "No authorization", "Cannot read file"};

Error::Error() : _error_code(undefined_error) {}

Error::Error(ErrorCode ec, std::string msg) : _error_code(ec), _error_message(std::move(msg)) {}

Error::Error(std::string msg) : _error_code(unknown_error), _error_message(std::move(msg)) {}

Error::Error(const Error& copy_from) = default;

// Objects that fail OK() come from ordinary input (an error object with code
// 1000, InternalErr()), so the operations below simply do their work on them.
Error& Error::operator=(const Error& rhs) {
    if (&rhs == this) return *this;
    _error_code = rhs._error_code;
    _error_message = rhs._error_message;
    return *this;
}

Error::~Error() = default;

bool Error::OK() const {
    const bool empty = _error_code == undefined_error && _error_message.empty();
    const bool message = _error_code != undefined_error && !_error_message.empty();
    return empty || message;
}

namespace {

// A message that already arrives between double quotes (as the error-object
// reader stores it) is written as it is.
bool is_quoted(const std::string& msg) {
    return !msg.empty() && msg.front() == '"' && msg.back() == '"';
}

}  // namespace

void Error::print(FILE* out) const {
    fprintf(out, "Error {\n");
    fprintf(out, "    code = %d;\n", static_cast<int>(_error_code));
    if (is_quoted(_error_message))
        fprintf(out, "    message = %s;\n", _error_message.c_str());
    else
        fprintf(out, "    message = \"%s\";\n", _error_message.c_str());
    fprintf(out, "};\n");
}

void Error::print(std::ostream& out) const {
    out << "Error {\n";
    out << "    code = " << _error_code << ";\n";
    if (is_quoted(_error_message))
        out << "    message = " << _error_message << ";\n";
    else
        out << "    message = \"" << _error_message << "\";\n";
    out << "};\n";
}

ErrorCode Error::get_error_code() const { return _error_code; }

std::string Error::get_error_message() const { return _error_message; }

void Error::set_error_code(ErrorCode ec) {
    _error_code = ec;
    if (_error_message.empty()) {
        if (ec >= unknown_error && ec <= cannot_read_file)
            _error_message = err_messages[ec - undefined_error];
        else
            _error_message = err_messages[0];
    }
}

void Error::set_error_message(std::string msg) { _error_message = std::move(msg); }

bool Error::parse(FILE* fp) {
    if (!fp) throw InternalErr(__FILE__, __LINE__, "Null input stream");

    int status = 0;
    try {
        status = internal::parse_error_object(fp, this);
    }
    catch (const InternalErr&) {
        throw;
    }
    catch (const Error& e) {
        throw InternalErr(__FILE__, __LINE__, e.get_error_message());
    }
    if (!status) throw InternalErr(__FILE__, __LINE__, "Error parsing error object!");
    return OK();
}

}  // namespace zezavu
