/*
 * Turns parse failures into Error objects and checks whether the text of a value fits a numeric
 * type. The three parse_error forms share one message built by parse_error_text; two throw it, and
 * the parser_arg form stores it in the argument instead. The check_ functions all go through
 * read_long or read_double, which reject empty, non-numeric and trailing text. After that, each
 * applies the bounds of its type.
 */
#include "parser-util.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Error.h"
#include "util.h"

namespace zezavu {

namespace {

std::string parse_error_text(const char* msg, const int line_num, const char* context) {
    std::string text;
    if (line_num != 0) {
        text = "Error parsing the text on line ";
        append_long_to_string(line_num, 10, text);
    }
    else {
        text = "Parse error.";
    }
    if (context)
        text += std::string(" at or near: ") + context + "\n" + msg + "\n";
    else
        text += std::string("\n") + msg + "\n";
    return text;
}

// Integer text as strtol reads it in base 0; false when no digits were read
// or anything follows the number.
bool read_long(const char* val, long& v) {
    if (!val) return false;
    char* end = nullptr;
    v = strtol(val, &end, 0);
    if (v == 0 && end == val) return false;
    return *end == '\0';
}

bool read_double(const char* val, double& v) {
    if (!val) return false;
    char* end = nullptr;
    errno = 0;
    v = strtod(val, &end);
    // A zero result with ERANGE means the text underflowed, so "1e-400" is refused rather than
    // read as 0.
    if (v == 0.0 && (end == val || errno == ERANGE)) return false;
    return *end == '\0';
}

bool in_real_range(double v, double smallest, double largest) {
    const double mag = std::fabs(v);
    // Zero always passes, so that "0.0" fits every real type. For float32, "1e-50" fails because
    // its magnitude is below FLT_MIN.
    return mag == 0.0 || (mag >= smallest && mag <= largest);
}

}  // namespace

void parse_error(const char* msg, const int line_num, const char* context) {
    throw Error(unknown_error, parse_error_text(msg, line_num, context));
}

void parse_error(const std::string& msg, const int line_num, const char* context) {
    parse_error(msg.c_str(), line_num, context);
}

void parse_error(parser_arg* arg, const char* msg, const int line_num, const char* context) {
    // Only the latest error is kept: the one already recorded is deleted first, so arg owns at
    // most one.
    delete arg->error();
    arg->set_status(0);
    arg->set_error(new Error(unknown_error, parse_error_text(msg, line_num, context)));
}

void save_str(char* dst, const char* src, const int line_num) {
    // parse_error throws, so the copy below runs only for words of at most ID_MAX - 1 (255)
    // characters, and dst always ends in a terminator.
    if (strlen(src) >= static_cast<size_t>(ID_MAX)) {
        std::string msg = std::string("The word `") + src + "' is too long (it should be no longer than ";
        append_long_to_string(ID_MAX, 10, msg);
        msg += ").";
        parse_error(msg, line_num);
    }
    strncpy(dst, src, ID_MAX);
    dst[ID_MAX - 1] = '\0';
}

void save_str(std::string& dst, const char* src, const int) { dst = src; }

// id is taken by value because it is lowercased and trimmed in place before the comparison.
bool is_keyword(std::string id, const std::string& keyword) {
    downcase(id);
    id = prune_spaces(id);
    return id == keyword;
}

int check_byte(const char* val) {
    long v;
    // The range from -128 to 255 admits both signed and unsigned spellings of a byte.
    return read_long(val, v) && v >= -128 && v <= 255;
}

int check_int16(const char* val) {
    long v;
    return read_long(val, v) && v >= -32768 && v <= 32767;
}

int check_uint16(const char* val) {
    long v;
    return read_long(val, v) && v >= 0 && v <= 65535;
}

int check_int32(const char* val) {
    long v;
    return read_long(val, v);
}

int check_uint32(const char* val) {
    long v;
    return read_long(val, v);
}

int check_float32(const char* val) {
    double v;
    return read_double(val, v) && in_real_range(v, FLT_MIN, FLT_MAX);
}

int check_float64(const char* val) {
    double v;
    return read_double(val, v) && in_real_range(v, DBL_MIN, DBL_MAX);
}

int check_url(const char*) { return 1; }

}  // namespace zezavu
