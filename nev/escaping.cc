#include "escaping.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iomanip>
#include <sstream>

#include "InternalErr.h"
#include "GNU/GNURegex.h"

namespace zezavu {

const char* const web_safe_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-+_/.\\*";

std::string hexstring(unsigned char val) {
    std::ostringstream buf;
    buf << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned int>(val);
    return buf.str();
}

std::string unhexstring(std::string s) {
    int val = 0;
    std::istringstream ss(s);
    ss >> std::hex >> val;
    const char c = static_cast<char>(val & 0xff);
    return c ? std::string(1, c) : std::string();
}

std::string octstring(unsigned char val) {
    std::ostringstream buf;
    buf << std::oct << std::setw(3) << std::setfill('0') << static_cast<unsigned int>(val);
    return buf.str();
}

std::string unoctstring(std::string s) {
    int val = 0;
    std::istringstream ss(s);
    ss >> std::oct >> val;
    const char c = static_cast<char>(val & 0xff);
    return c ? std::string(1, c) : std::string();
}

std::string id2www(std::string in, const std::string& allowable) {
    // Each escaped character is written as % and two lower-case hex digits.
    // The digits are skipped over rather than searched again, so that a set
    // lacking them cannot make this loop for ever; with a set that holds
    // them (the usual case) the result is the same.
    std::string::size_type i = 0;
    while ((i = in.find_first_not_of(allowable, i)) != std::string::npos) {
        in.replace(i, 1, "%" + hexstring(static_cast<unsigned char>(in[i])));
        i += 3;
    }
    return in;
}

std::string id2www_ce(std::string in, const std::string& allowable) { return id2www(std::move(in), allowable); }

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// One pass from left to right. A decoded character is examined again as the
// start of a further escape (%2541 is A), so the text still to be examined is
// at most one decoded character followed by the rest of the input.
std::string www2id(const std::string& in, const std::string& escape, const std::string& except) {
    if (in.find_first_of(escape) == std::string::npos) return in;
    bool is_escape[256] = {};
    for (char c : escape) is_escape[static_cast<unsigned char>(c)] = true;

    std::string out;
    out.reserve(in.size());
    const size_t n = in.size();
    size_t j = 0;
    bool has_pending = false;
    char pending = '\0';
    auto left = [&] { return n - j + (has_pending ? 1 : 0); };
    auto at = [&](size_t k) { return has_pending ? (k == 0 ? pending : in[j + k - 1]) : in[j + k]; };
    auto drop = [&](size_t k) {
        if (has_pending) {
            has_pending = false;
            --k;
        }
        j += k;
    };

    while (left() > 0) {
        if (!has_pending) {
            // A run without escape characters is copied whole.
            const size_t next = in.find_first_of(escape, j);
            const size_t stop = next == std::string::npos ? n : next;
            out.append(in, j, stop - j);
            j = stop;
            if (j == n) break;
        }
        const char c = at(0);
        if (!is_escape[static_cast<unsigned char>(c)]) {
            out += c;
            drop(1);
            continue;
        }
        if (!except.empty()) {
            const size_t k = std::min<size_t>(3, left());
            bool same = k == except.size();
            for (size_t x = 0; same && x < k; ++x) same = at(x) == except[x];
            if (same) {
                for (size_t x = 0; x < k; ++x) out += at(x);
                drop(k);
                continue;
            }
        }
        // An escape character not followed by two hex digits is not an
        // escape: it and what follows stay as they are.
        const int hi = left() >= 3 ? hex_value(at(1)) : -1;
        const int lo = hi >= 0 ? hex_value(at(2)) : -1;
        if (lo < 0) {
            out += c;
            drop(1);
            continue;
        }
        drop(3);
        // A decoded NUL vanishes.
        const char decoded = static_cast<char>(hi * 16 + lo);
        if (decoded != '\0') {
            pending = decoded;
            has_pending = true;
        }
    }
    return out;
}

std::string esc2underscore(std::string s) {
    std::string::size_type pos;
    while ((pos = s.find('%')) != std::string::npos) s.replace(pos, 3, "_");
    return s;
}

std::string escattr(std::string s) {
    std::string::size_type i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c > 0x7e)
            s.replace(i, 1, "\\" + octstring(c));  // continue at the backslash: printable
        else
            ++i;
    }
    for (i = 0; (i = s.find('\\', i)) != std::string::npos; i += 2) s.replace(i, 1, "\\\\");
    for (i = 0; (i = s.find('"', i)) != std::string::npos; i += 2) s.replace(i, 1, "\\\"");
    return s;
}

namespace {

// Replaces each match of pattern, searching from the start again after
// every replacement.
template <class Decode>
void replace_all_from_start(std::string& s, const char* pattern, Decode decode) {
    Regex re(pattern);
    int matchlen = 0;
    int pos;
    while (!s.empty() && (pos = re.search(s.c_str(), static_cast<int>(s.size()), matchlen)) >= 0) {
        s.replace(pos, matchlen, decode(s.substr(pos, matchlen)));
    }
}

}  // namespace

std::string unescattr(std::string s) {
    replace_all_from_start(s, "\\\\\\\\", [](const std::string&) { return std::string("\\"); });
    replace_all_from_start(s, "\\\\\"", [](const std::string&) { return std::string("\""); });
    replace_all_from_start(s, "\\\\[0-3][0-7][0-7]",
                           [](const std::string& m) { return unoctstring(m.substr(1)); });
    return s;
}

std::string id2xml(std::string in, const std::string& not_allowed) {
    std::string::size_type i = 0;
    while ((i = in.find_first_of(not_allowed, i)) != std::string::npos) {
        const char* entity = nullptr;
        switch (in[i]) {
            case '>': entity = "&gt;"; break;
            case '<': entity = "&lt;"; break;
            case '&': entity = "&amp;"; break;
            case '\'': entity = "&apos;"; break;
            case '"': entity = "&quot;"; break;
            default: throw InternalErr(__FILE__, __LINE__, "Unrecognized character.");
        }
        in.replace(i, 1, entity);
        ++i;
    }
    return in;
}

std::string xml2id(std::string in) {
    static const struct {
        const char* entity;
        char c;
    } kEntities[] = {{"&gt;", '>'}, {"&lt;", '<'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
    for (const auto& e : kEntities) {
        const std::string entity(e.entity);
        for (std::string::size_type i = 0; (i = in.find(entity, i)) != std::string::npos;)
            in.replace(i, entity.size(), 1, e.c);
    }
    return in;
}

namespace {

// The length of the UTF-8 character of an XML document that starts at
// s[i], or 0 when the bytes there are not one (a bad or overlong sequence,
// a surrogate, U+FFFE and U+FFFF, a control character other than tab,
// newline and carriage return).
std::size_t xml_char_length(const std::string& s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    std::size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    }
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    }
    else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    }
    else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
    return n;
}

}  // namespace

std::string name2xml(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        // Tab, newline and carriage return are allowed in a document but
        // become blanks inside an attribute value.
        const std::size_t n = name[i] == '%' || name[i] == '\t' || name[i] == '\n' || name[i] == '\r'
                                  ? 0
                                  : xml_char_length(name, i);
        if (n == 0) {
            out += '%';
            out += hexstring(static_cast<unsigned char>(name[i]));
            ++i;
        }
        else {
            out.append(name, i, n);
            i += n;
        }
    }
    return id2xml(out);
}

std::string munge_error_message(std::string msg) {
    if (msg.empty() || msg.front() != '"') msg.insert(0, "\"");
    if (msg.size() < 2 || msg.back() != '"') msg += '"';
    for (std::string::size_type i = 1; i + 1 < msg.size(); ++i) {
        if (msg[i] == '"' && msg[i - 1] != '\\') {
            msg.insert(i, "\\");
            ++i;
        }
    }
    return msg;
}

}  // namespace zezavu
