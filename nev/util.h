#ifndef ZEZAVU_UTIL_H
#define ZEZAVU_UTIL_H

#include <cstdio>
#include <string>

namespace zezavu {

// Numbers as text. Bases run from 2 to 36; another base throws
// std::invalid_argument.
void append_long_to_string(long val, int base, std::string& str_val);
std::string long_to_string(long val, int base = 10);
// Six significant digits, as a default-formatted stream writes them.
void append_double_to_string(const double& num, std::string& str);
std::string double_to_string(const double& num);

void downcase(std::string& s);
std::string remove_quotes(const std::string& s);
std::string prune_spaces(const std::string& name);

// True when sz > 0 and nelem elements of sz bytes stay below 2^32.
bool size_ok(unsigned int sz, unsigned int nelem);
bool pathname_ok(const std::string& path, bool strict = true);
std::string path_to_filename(std::string path);

// mkstemp() on temp (which it rewrites), opened "a+"; null on failure. The
// caller closes the stream and removes the file.
FILE* get_temp_file(char* temp);
// Rewinds fp and returns all of it.
std::string file_to_string(FILE* fp);
std::string systime();

const char* zezavu_root();
std::string nev_version();

}  // namespace zezavu

// The library's own name and version, outside the namespace so that a
// configure check can find them by their plain names.
const char* zezavu_name();
const char* zezavu_version();

#endif  // ZEZAVU_UTIL_H
