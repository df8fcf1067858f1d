#include "InternalErr.h"

#include "util.h"

namespace zezavu {

const char* const zezavu_support_contact = "zezavu-support@quillmark.org";

namespace {

std::string report_line() {
    return std::string("Please report this to ") + zezavu_support_contact + "\n";
}

}  // namespace

InternalErr::InternalErr() : Error() { _error_code = internal_error; }

InternalErr::InternalErr(const std::string& msg)
    : Error(internal_error, "An internal error was encountered:\n" + msg + "\n" + report_line()) {}

InternalErr::InternalErr(const std::string& file, const int& line, const std::string& msg)
    : Error(internal_error, "") {
    // Only the file's own name: a message may travel to a client, and the
    // directory the library was built in is nobody's business there.
    _error_message = "An internal error was encountered in " + path_to_filename(file) + " at line ";
    append_long_to_string(line, 10, _error_message);
    _error_message += ":\n" + msg + "\n" + report_line();
}

InternalErr::InternalErr(const InternalErr& copy_from) = default;

InternalErr::~InternalErr() = default;

bool InternalErr::OK() { return Error::OK(); }

}  // namespace zezavu
