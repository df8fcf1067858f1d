/*
 * Decides from a document's raw bytes alone whether they can be read as ASCII-compatible text. A
 * NUL byte or a UTF-16 byte-order mark fails at once, and a UTF-8 one is stepped over. After that,
 * only the encoding pseudo-attribute of an XML declaration is consulted, checked against the list
 * in ascii_compatible.
 */
#include "XmlText.h"

#include <cctype>
#include <cstring>

namespace zezavu_server {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encodings that keep ASCII as ASCII, as an XML declaration names
// them (case does not matter).
bool ascii_compatible(std::string name) {
    // The name is taken by value so that it can be lowered in place, making "UTF-8" and "utf-8"
    // match.
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (name == "utf-8" || name == "us-ascii" || name == "ascii") return true;
    const char kLatin[] = "iso-8859-";
    const size_t n = sizeof kLatin - 1;
    if (name.compare(0, n, kLatin) != 0) return false;
    const std::string part = name.substr(n);
    // Only one or two digits with no leading zero pass: "iso-8859-15" gives 15, while
    // "iso-8859-015", "iso-8859-" and "iso-8859-1x" are refused here.
    if (part.empty() || part.size() > 2 || part[0] == '0') return false;
    for (char c : part)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    const int k = std::stoi(part);
    // Of the numbers 1 to 16, only 12 is refused.
    return k >= 1 && k <= 16 && k != 12;
}

}  // namespace

std::string not_ascii_compatible(const std::string& text) {
    if (text.find('\0') != std::string::npos) return "holds NUL bytes";
    size_t at = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        at = 3;
    else if (text.compare(0, 2, "\xFE\xFF") == 0 || text.compare(0, 2, "\xFF\xFE") == 0)
        return "begins with a UTF-16 byte-order mark";
    // libxml2 recognises EBCDIC and the wide encodings by the first bytes,
    // which in ASCII-compatible XML are '<' or white space.
    if (at < text.size() && text[at] != '<' && !blank(text[at]))
        return "does not begin with '<' in ASCII (EBCDIC, or not XML)";
    // Without a declaration the text is taken as UTF-8, so there is nothing more to check.
    if (text.compare(at, 5, "<?xml") != 0) return "";
    const size_t end = text.find("?>", at);
    // With no closing "?>", the rest of the text stands as the declaration.
    const std::string decl = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t name = decl.find("encoding");
    if (name == std::string::npos) return "";
    size_t i = name + strlen("encoding");
    while (i < decl.size() && blank(decl[i])) ++i;
    if (i < decl.size() && decl[i] == '=') ++i;
    while (i < decl.size() && blank(decl[i])) ++i;
    const char quote = i < decl.size() ? decl[i] : '\0';
    // The value must be quoted; an unquoted or unterminated value leaves close at npos and gets
    // the message below.
    const size_t close = (quote == '"' || quote == '\'') ? decl.find(quote, i + 1) : std::string::npos;
    if (close == std::string::npos) return "has an encoding declaration that cannot be read";
    const std::string encoding = decl.substr(i + 1, close - i - 1);
    if (!ascii_compatible(encoding)) return "declares the encoding '" + encoding + "'";
    return "";
}

}  // namespace zezavu_server
