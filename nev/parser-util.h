#ifndef ZEZAVU_PARSER_UTIL_H
#define ZEZAVU_PARSER_UTIL_H

#include <string>

namespace zezavu {

class Error;

// What every generated parser receives: the object being built, an error the
// parser recorded (owned by the parser's caller once set) and a status.
class parser_arg {
public:
    parser_arg() = default;
    explicit parser_arg(void* obj) : _object(obj) {}
    virtual ~parser_arg() = default;

    void* object() { return _object; }
    void set_object(void* obj) { _object = obj; }
    Error* error() { return _error; }
    void set_error(Error* obj) { _error = obj; }
    int status() { return _status; }
    void set_status(int val = 0) { _status = val; }

private:
    void* _object = nullptr;
    Error* _error = nullptr;
    int _status = 1;
};

// Throw Error(unknown_error) with "Error parsing the text on line N at or near: ..."
[[noreturn]] void parse_error(const char* msg, const int line_num, const char* context = 0);
[[noreturn]] void parse_error(const std::string& msg, const int line_num, const char* context = 0);
// Records the same error in arg (status 0) instead of throwing.
void parse_error(parser_arg* arg, const char* msg, const int line_num = 0, const char* context = 0);

// The longest word a grammar keeps is 255 characters.
const int ID_MAX = 256;
void save_str(char* dst, const char* src, const int line_num);
void save_str(std::string& dst, const char* src, const int);

bool is_keyword(std::string id, const std::string& keyword);

// Whether the text of a value fits a type; 1 when it does.
int check_byte(const char* val);
int check_int16(const char* val);
int check_uint16(const char* val);
int check_int32(const char* val);
int check_uint32(const char* val);
int check_float32(const char* val);
int check_float64(const char* val);
int check_url(const char* val);

}  // namespace zezavu

#endif  // ZEZAVU_PARSER_UTIL_H
