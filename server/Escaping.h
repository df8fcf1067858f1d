// Text made safe for HTML, JSON and URLs, shared by the server's pages, and
// the hex digits of a %XX read back.
#ifndef ZEZAVU_SERVER_ESCAPING_H
#define ZEZAVU_SERVER_ESCAPING_H

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace zezavu_server {

inline std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

inline std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        }
        else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
        else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// s with every byte but letters, digits and the characters of kept written
// as %XX.
inline std::string percent_encoded(const std::string& s, const char* kept) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || (c != 0 && strchr(kept, c))) {
            out += static_cast<char>(c);
        }
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A name as one segment of a URL path; with keep_slashes, a path of such
// segments (a dataset's name in a folder).
inline std::string path_segment(const std::string& s, bool keep_slashes = false) {
    return percent_encoded(s, keep_slashes ? "-_.~/" : "-_.~");
}

// The value of a hex digit, either case; -1 for another character.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_ESCAPING_H
