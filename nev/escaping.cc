#include "escaping.h"

#include <cctype>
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

bool is_hex_pair(const std::string& s, std::string::size_type pos) {
    return pos + 2 <= s.size() && isxdigit(static_cast<unsigned char>(s[pos])) &&
           isxdigit(static_cast<unsigned char>(s[pos + 1]));
}

}  // namespace

std::string www2id(const std::string& in, const std::string& escape, const std::string& except) {
    std::string res = in;
    std::string::size_type i = 0;
    while ((i = res.find_first_of(escape, i)) != std::string::npos) {
        if (!except.empty() && res.substr(i, 3) == except) {
            i += 3;
            continue;
        }
        // An escape character not followed by two hex digits is not an
        // escape: it and what follows stay as they are.
        if (!is_hex_pair(res, i + 1)) {
            ++i;
            continue;
        }
        res.replace(i, 3, unhexstring(res.substr(i + 1, 2)));
        // The decoded character may itself start an escape (%2541 is A); a
        // decoded NUL vanished, and the search simply goes on from here.
    }
    return res;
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
