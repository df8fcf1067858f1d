/*
 * Holds small text, file and path helpers, and the strings that name and date the library. Numbers
 * become text digit by digit from the most significant end. The string helpers normalize
 * identifiers and quoted values. The file helpers create a temporary FILE and read it back whole.
 * zezavu_name and zezavu_version sit outside the namespace, and nev_version builds on the latter.
 */
#include "util.h"

#include <unistd.h>

#include <cctype>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "GNU/GNURegex.h"

namespace zezavu {

namespace {

const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

void append_magnitude(unsigned long mag, unsigned long base, std::string& str_val) {
    // Recursing on the quotient before appending the remainder puts the most significant digit
    // first: 255 in base 16 recurses on 15, appends 'F', then appends 'F', giving "FF".
    if (mag / base > 0) append_magnitude(mag / base, base, str_val);
    str_val += kDigits[mag % base];
}

}  // namespace

void append_long_to_string(long val, int base, std::string& str_val) {
    if (base < 2 || base > 36) throw std::invalid_argument("The parameter base has an invalid value.");
    // Through unsigned arithmetic, so that even the most negative long has a
    // magnitude.
    unsigned long mag = static_cast<unsigned long>(val);
    if (val < 0) {
        str_val += '-';
        // Unsigned negation turns the two's-complement pattern back into the magnitude: -10
        // becomes 2^64-10 and then 10.
        mag = 0UL - mag;
    }
    append_magnitude(mag, static_cast<unsigned long>(base), str_val);
}

std::string long_to_string(long val, int base) {
    std::string s;
    append_long_to_string(val, base, s);
    return s;
}

void append_double_to_string(const double& num, std::string& str) {
    std::ostringstream oss;
    oss << num;
    str += oss.str();
}

std::string double_to_string(const double& num) {
    std::string s;
    append_double_to_string(num, s);
    return s;
}

void downcase(std::string& s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

std::string remove_quotes(const std::string& s) {
    // A lone `"` has the same first and last character, so it yields an empty string instead of a
    // negative-length substring.
    if (!s.empty() && s.front() == '"' && s.back() == '"')
        return s.size() >= 2 ? s.substr(1, s.size() - 2) : std::string();
    return s;
}

// Only leading spaces and the spaces straight after the first '?' are removed, so " a? b" becomes
// "a?b". Trailing spaces stay, and a name of nothing but spaces becomes empty.
std::string prune_spaces(const std::string& name) {
    if (name.find(' ') == std::string::npos) return name;
    std::string n = name;
    const std::string::size_type first = n.find_first_not_of(' ');
    n.erase(0, first == std::string::npos ? n.size() : first);
    const std::string::size_type q = n.find('?');
    if (q != std::string::npos) {
        std::string::size_type end = q + 1;
        while (end < n.size() && n[end] == ' ') ++end;
        n.erase(q + 1, end - (q + 1));
    }
    return n;
}

bool size_ok(unsigned int sz, unsigned int nelem) {
    // The comparison is strict, so for sz 4 the largest accepted nelem is 1073741822.
    return sz > 0 && 4294967295U / sz > nelem;
}

bool pathname_ok(const std::string& path, bool strict) {
    if (path.length() > 255) return false;
    Regex name(strict ? "[-0-9A-z_./]+" : "[[:print:]]+");
    const int len = static_cast<int>(path.length());
    // match reports how many characters matched from the start, so the whole path must match.
    return name.match(path.c_str(), len) == len;
}

std::string path_to_filename(std::string path) {
    const std::string::size_type pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

FILE* get_temp_file(char* temp) {
    const int fd = mkstemp(temp);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, "a+");
    // Closing the descriptor when fdopen fails keeps it from leaking; the file itself remains on
    // disk.
    if (!fp) close(fd);
    return fp;
}

std::string file_to_string(FILE* fp) {
    rewind(fp);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
    return s;
}

std::string systime() {
    time_t now;
    if (time(&now) == static_cast<time_t>(-1)) return "time() error";
    char buf[64];
    struct tm tmv;
    if (!localtime_r(&now, &tmv) || !asctime_r(&tmv, buf)) return "time() error";
    std::string s(buf);
    // asctime_r ends its text with a newline, which is dropped here.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

const char* zezavu_root() { return "/usr"; }

std::string nev_version() {
    // __DATE__ and __TIME__ record when this file was compiled, not when the call runs.
    return std::string("Quillmark NEV/") + ::zezavu_version() + ": compiled on " + __DATE__ + ":" + __TIME__;
}

}  // namespace zezavu

const char* zezavu_name() { return "zezavu"; }

const char* zezavu_version() { return "3.8.2"; }
