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

// A message that already arrives as one quoted string, its inner double
// quotes and backslashes escaped (as the error-object reader stores it).
bool is_quoted(const std::string& msg) {
    const std::size_t n = msg.size();
    if (n < 2 || msg.front() != '"' || msg.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        if (msg[i] == '"') return false;
        // A backslash takes the next character with it, which must not be
        // the closing quote.
        if (msg[i] == '\\' && ++i + 1 >= n) return false;
    }
    return true;
}

// The message line: a quoted message as it is, any other between double
// quotes with its inner double quotes and backslashes escaped, so that the
// reader gets the whole message back.
std::string message_line(const std::string& msg) {
    std::string line = "    message = ";
    if (is_quoted(msg)) {
        line += msg;
    }
    else {
        line += '"';
        for (char c : msg) {
            if (c == '"' || c == '\\') line += '\\';
            line += c;
        }
        line += '"';
    }
    line += ";\n";
    return line;
}

}  // namespace

void Error::print(FILE* out) const {
    fprintf(out, "Error {\n");
    fprintf(out, "    code = %d;\n", static_cast<int>(_error_code));
    const std::string line = message_line(_error_message);
    fwrite(line.data(), 1, line.size(), out);
    fprintf(out, "};\n");
}

void Error::print(std::ostream& out) const {
    out << "Error {\n";
    out << "    code = " << _error_code << ";\n";
    out << message_line(_error_message);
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
