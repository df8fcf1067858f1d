/*
 * Reads three client- or proxy-supplied header values into forms the server can rely on.
 * forwarded_client reduces a forwarded-for list to the canonical text of its last address, and
 * forwarded_prefix accepts a path prefix only when every byte and segment passes strict checks.
 * accepts_gzip weighs a coding list with q values to decide whether gzip may be sent. Each returns
 * "" or false when its input does not fit, and the helpers before them share the trimming,
 * case-blind comparing and digit checks.
 */
#include "HttpHeaders.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace zezavu_server {

namespace {

// Only spaces and tabs are trimmed; all-blank input gives an empty view.
std::string_view trimmed(std::string_view s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string_view::npos) return {};
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// ASCII letters compare without regard to case; every other byte must match exactly.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// ":N" with N a port number.
bool port_suffix(std::string_view s) {
    // At most five digits are allowed, so the sum cannot overflow; ":8080" passes, while ":65536"
    // and ":" fail.
    if (s.size() < 2 || s.size() > 6 || s[0] != ':' || !digits(s.substr(1))) return false;
    unsigned long n = 0;
    for (char c : s.substr(1)) n = n * 10 + static_cast<unsigned long>(c - '0');
    return n <= 65535;
}

bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A path segment that a browser resolves as "." or "..", escaped dots
// included.
bool dot_segment(std::string_view s) {
    // "%2e%2E" and ".%2e" both read as "..", so escaped dots are caught too.
    std::string plain;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && s[i + 1] == '2' && (s[i + 2] == 'e' || s[i + 2] == 'E')) {
            plain += '.';
            i += 2;
        }
        else {
            plain += s[i];
        }
    }
    return plain == "." || plain == "..";
}

// A weight (qvalue: 0, 0.5, 1.000 ...) in thousandths; false when
// malformed.
bool weight(std::string_view s, int& q) {
    if (s.empty() || (s[0] != '0' && s[0] != '1')) return false;
    if (s.size() > 1 && (s[1] != '.' || s.size() > 5 || (s.size() > 2 && !digits(s.substr(2))))) return false;
    q = (s[0] - '0') * 1000;
    // "0.125" gives 0 + 100 + 20 + 5 = 125, and "1" gives 1000. More than three decimals fails the
    // size check, and "1.5" sums to 1500, over the limit.
    for (size_t i = 2, scale = 100; i < s.size(); ++i, scale /= 10) q += (s[i] - '0') * static_cast<int>(scale);
    return q <= 1000;
}

// Characters of a printed IPv4 or IPv6 address.
bool address_text(const std::string& s) {
    // Only hex digits, ':' and '.' pass, so zone suffixes, spaces and other letters are refused
    // before inet_pton sees the text.
    for (char c : s)
        if (!hex(c) && c != ':' && c != '.') return false;
    return true;
}

}  // namespace

std::string forwarded_client(std::string_view header) {
    // Only the last comma-separated entry is read; the earlier ones are ignored.
    const size_t comma = header.rfind(',');
    std::string_view last = trimmed(comma == std::string_view::npos ? header : header.substr(comma + 1));
    // The longest form: an IPv6 address with an IPv4 tail, in brackets,
    // with a port.
    if (last.empty() || last.size() > INET6_ADDRSTRLEN + 8) return "";
    std::string host;
    bool v6_only = false;
    if (last[0] == '[') {
        const size_t close = last.find(']');
        if (close == std::string_view::npos) return "";
        const std::string_view rest = last.substr(close + 1);
        if (!rest.empty() && !port_suffix(rest)) return "";
        host = std::string(last.substr(1, close - 1));
        v6_only = true;
    }
    else {
        // One colon is an IPv4 address and its port; an IPv6 address has
        // at least two.
        const size_t colon = last.find(':');
        if (colon != std::string_view::npos && last.find(':', colon + 1) == std::string_view::npos) {
            if (!port_suffix(last.substr(colon))) return "";
            last = last.substr(0, colon);
        }
        host = std::string(last);
    }
    if (!address_text(host)) return "";
    char text[INET6_ADDRSTRLEN];
    in_addr v4;
    if (!v6_only && inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "";
    in6_addr v6;
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return "";
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "";
    }
    // inet_ntop writes canonical text, so one address written in different ways yields one string.
    return inet_ntop(AF_INET6, &v6, text, sizeof text) ? text : "";
}

std::string forwarded_prefix(std::string_view header) {
    std::string_view p = trimmed(header);
    if (p.size() > kLongestPrefix || p.empty() || p[0] != '/') return "";
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    for (size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        // A '%' must lead two hex digits; any other byte outside letters, digits, "-._~" and '/'
        // refuses the prefix.
        if (c == '%' ? !(i + 2 < p.size() && hex(p[i + 1]) && hex(p[i + 2])) : !plain) return "";
    }
    // Each segment after a '/': none empty ("//host" would name another
    // host), none a dot segment (which would climb out of the prefix).
    for (size_t at = 0; at < p.size();) {
        // at always points at a '/', and the segment runs to the next '/' or to the end.
        const size_t next = p.find('/', at + 1);
        const std::string_view segment = p.substr(at + 1, next == std::string_view::npos ? std::string_view::npos
                                                                                          : next - at - 1);
        if (segment.empty() || dot_segment(segment)) return "";
        if (next == std::string_view::npos) break;
        at = next;
    }
    return std::string(p);
}

bool accepts_gzip(std::string_view header) {
    int named = -1, any = -1;  // the best weights of gzip (or x-gzip) and of '*'; -1: not listed
    size_t at = 0;
    // Using "<=" lets the loop see a final empty element; an empty header is one empty element,
    // which is skipped.
    while (at <= header.size()) {
        size_t end = header.find(',', at);
        if (end == std::string_view::npos) end = header.size();
        std::string_view element = header.substr(at, end - at);
        at = end + 1;
        const size_t semi = element.find(';');
        const std::string_view coding = trimmed(element.substr(0, semi));
        if (coding.empty()) continue;
        int q = 1000;
        bool ok = true;
        // Parameters other than q are ignored, and a malformed q drops the whole element.
        for (size_t p = semi; ok && p != std::string_view::npos;) {
            const size_t next = element.find(';', p + 1);
            const std::string_view param =
                element.substr(p + 1, next == std::string_view::npos ? std::string_view::npos : next - p - 1);
            const size_t eq = param.find('=');
            if (eq != std::string_view::npos && same_text(trimmed(param.substr(0, eq)), "q"))
                ok = weight(trimmed(param.substr(eq + 1)), q);
            p = next;
        }
        if (!ok) continue;
        if (same_text(coding, "gzip") || same_text(coding, "x-gzip"))
            named = std::max(named, q);
        else if (coding == "*")
            any = std::max(any, q);
    }
    // A listed gzip decides over '*', and repeats keep their best weight: "gzip;q=0, *" refuses,
    // "*;q=0.5" allows, and an empty header allows nothing.
    return named >= 0 ? named > 0 : any > 0;
}

}  // namespace zezavu_server
