/*
 * Implements the HTTP rules the server's answers follow: gzip of a whole body, percent-decoding,
 * escaping for the access log, HTTP dates written and parsed, If-None-Match and If-Modified-Since
 * checks, joining repeated request fields, reading one byte range, and writing a response head.
 * Most are free functions with no shared state, while http_date and head_text keep per-thread
 * caches. still_fresh builds on none_match and http_date_seconds. head_text draws on http_date,
 * the server's options and the path's endpoint kind to choose its Cache-Control, Connection and
 * length fields.
 */
#include "http/Rules.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <vector>

#include "Escaping.h"
#include "Serve.h"
#include "http/Impl.h"

namespace zezavu_server {

std::string gzipped(const std::string& body) {
    std::string out;
    // One call with last set compresses and ends the stream, so out holds a complete gzip member
    // with header and trailer.
    Gzip(kGzipText).put(body.data(), body.size(), true, out);
    return out;
}

std::string percent_decoded(beast::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        int hi, lo;
        // An escape is decoded only when both following characters are hex digits; "%4" or "%zz"
        // is copied byte by byte, so "a%2Fb" gives "a/b" but "100%" stays "100%".
        if (s[i] == '%' && i + 2 < s.size() + 0 && (hi = hex_digit(s[i + 1])) >= 0 && (lo = hex_digit(s[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        else {
            out += s[i];
        }
    }
    return out;
}

std::string log_text(beast::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        // A tab (0x09) becomes \x09 and a quote becomes \x22, so a logged target cannot break the
        // quoting of a log line.
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string http_date() {
    // Per-thread cache of the last second formatted: every call within the same second reuses the
    // text, and no lock is needed.
    thread_local time_t t_when = 0;
    thread_local std::string t_text;
    const time_t now = time(nullptr);
    if (now != t_when) {
        struct tm tm;
        gmtime_r(&now, &tm);
        char buf[64];
        strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        t_when = now;
        t_text = buf;
    }
    return t_text;
}

std::string http_date_of(time_t when) {
    struct tm tm;
    gmtime_r(&when, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

bool none_match(const std::string& header, const std::string& etag) {
    // Trims spaces and tabs and drops a W/ prefix, so W/"a" and "a" compare equal, which is the
    // weak comparison.
    auto strip = [](std::string t) {
        const size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
        t = a == std::string::npos ? "" : t.substr(a, b - a + 1);
        if (t.compare(0, 2, "W/") == 0) t = t.substr(2);
        return t;
    };
    const std::string want = strip(etag);
    size_t pos = 0;
    // The loop runs for an empty header too: its one empty tag matches nothing and the result is
    // false. For the header ' W/"a", "b"' and the etag '"a"' the first tag matches.
    while (pos <= header.size()) {
        const size_t comma = header.find(',', pos);
        const std::string tag = strip(header.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (tag == "*" || (!tag.empty() && tag == want)) return true;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return false;
}

long long http_date_seconds(const std::string& text) {
    static const char* const forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
    for (const char* f : forms) {
        struct tm tm;
        // Zeroed before each form so that fields filled by a failed parse do not carry into the
        // next form.
        std::memset(&tm, 0, sizeof tm);
        const char* end = strptime(text.c_str(), f, &tm);
        // A form counts only when it consumes the whole text; timegm reads the fields as UTC.
        if (end && *end == '\0') return static_cast<long long>(timegm(&tm));
    }
    return -1;
}

bool still_fresh(const std::string& if_none_match, const std::string& if_modified_since, const std::string& etag,
                 const std::string& last_modified) {
    // When If-None-Match is present, If-Modified-Since is not consulted at all, and without an
    // etag the copy is never fresh.
    if (!if_none_match.empty()) return !etag.empty() && none_match(if_none_match, etag);
    if (if_modified_since.empty() || last_modified.empty()) return false;
    const long long since = http_date_seconds(if_modified_since), modified = http_date_seconds(last_modified);
    // Equal times count as fresh: a Last-Modified equal to If-Modified-Since gives true.
    return since >= 0 && modified >= 0 && modified <= since;
}

std::string field_list(const http::request_header<>& req, beast::string_view name) {
    std::string out;
    const auto range = req.equal_range(name);
    for (auto i = range.first; i != range.second; ++i) {
        // Repeated fields are joined with ", ", so "gzip" and "br" in two fields become "gzip,
        // br".
        if (!out.empty()) out += ", ";
        out.append(i->value().data(), i->value().size());
    }
    return out;
}

RangeAsk byte_range(const std::string& header, uint64_t size, uint64_t& first, uint64_t& last) {
    auto trim = [](std::string t) {
        const size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
        return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
    };
    std::string h = trim(header);
    // first and last are written only when the result is part.
    if (h.compare(0, 6, "bytes=") != 0) return RangeAsk::whole;
    h = trim(h.substr(6));
    if (h.find(',') != std::string::npos) return RangeAsk::whole;
    const size_t dash = h.find('-');
    if (dash == std::string::npos) return RangeAsk::whole;
    const std::string a = trim(h.substr(0, dash)), b = trim(h.substr(dash + 1));
    auto number = [](const std::string& t, uint64_t& n) {
        // At most 19 digits keeps std::stoull within 64 bits, so it cannot throw for overflow.
        if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos) return false;
        n = std::stoull(t);
        return true;
    };
    uint64_t x = 0, y = 0;
    if (a.empty()) {
        if (!number(b, y)) return RangeAsk::whole;
        if (y == 0 || size == 0) return RangeAsk::unsatisfiable;
        // A suffix range on a 1000-byte body: "bytes=-200" gives 800..999, and "bytes=-5000" gives
        // 0..999.
        first = size > y ? size - y : 0;
        last = size - 1;
        return RangeAsk::part;
    }
    if (!number(a, x)) return RangeAsk::whole;
    // "bytes=5-3" is read as a syntax error and asks for the whole body, not an unsatisfiable
    // range.
    if (!b.empty() && (!number(b, y) || y < x)) return RangeAsk::whole;
    if (x >= size) return RangeAsk::unsatisfiable;
    first = x;
    // An end past the body is clipped: on 1000 bytes "bytes=500-2000" gives 500..999, while
    // "bytes=1000-" is unsatisfiable.
    last = b.empty() ? size - 1 : std::min(y, size - 1);
    return RangeAsk::part;
}

namespace {

// The last decimal digit of n.
char digit(unsigned n) { return static_cast<char>('0' + n % 10); }

}  // namespace

std::string HttpServer::Impl::head_text(const Request& rq, const Head& h, bool chunked, size_t length,
                                        bool with_length) const {
    // Written straight into one string: a head is a dozen short fields, and
    // a map of fields and a stream to print it cost more than the rest of
    // a small answer. Setting a field drops any earlier one of its name (in
    // any case) and adds it at the end; a Warning or a second Vary adds.
    static const std::string version = server_version(), protocol = protocol_version();
    // Fields hold views only, so every value must outlive the building of out: statics, h's
    // strings, the local date and extra.
    struct Field {
        beast::string_view name, value;
    };
    // Kept by each thread: no allocation once it has grown to a head's size.
    thread_local std::vector<Field> fields;
    fields.clear();
    std::string extra[2];  // values made here: Cache-Control and Content-Length
    auto add = [](beast::string_view name, beast::string_view value) { fields.push_back(Field{name, value}); };
    auto drop = [](beast::string_view name) {
        fields.erase(std::remove_if(fields.begin(), fields.end(),
                                    [&](const Field& f) { return beast::iequals(f.name, name); }),
                     fields.end());
    };
    auto set = [&add, &drop](beast::string_view name, beast::string_view value) {
        drop(name);
        add(name, value);
    };
    // Kept in a local so that the Date field's view stays valid until the head is written.
    const std::string date = http_date();
    set("Date", date);
    set("XNEV-Server", version);
    set("XNEV", protocol);
    if (!h.type.empty()) set("Content-Type", h.type);
    // A request may earn several warnings, a field each; any other field
    // named twice keeps its last value.
    for (const auto& f : h.fields) {
        if (f.first == "Warning")
            add(f.first, f.second);
        else
            set(f.first, f.second);
    }
    if (!options.cors.empty()) {
        set("Access-Control-Allow-Origin", options.cors);
        set("Access-Control-Expose-Headers", "XNEV, XNEV-Server, ETag, Last-Modified, Content-Length");
        if (options.cors != "*") add("Vary", "Origin");
    }
    // Error answers and CORS preflights get no Cache-Control from here.
    if (h.status < 400 && !rq.preflight) {
        const std::string kind = endpoint_kind(rq.path);
        if (kind == "catalog" || kind == "version")
            set("Cache-Control", "no-cache");
        else if (kind == "healthz" || kind == "metrics")
            set("Cache-Control", "no-store");
        else if (options.max_age >= 0) {
            extra[0] = std::string(rq.private_answer ? "private, " : "") + "max-age=" + std::to_string(options.max_age);
            set("Cache-Control", extra[0]);
        }
        else if (rq.private_answer) {
            set("Cache-Control", "private");
        }
        // What a signed-in reader is answered is for that reader alone: no
        // shared cache keeps it.
        if (rq.private_answer && (kind == "catalog" || kind == "version")) set("Cache-Control", "private, no-cache");
    }
    if (chunked) {
        set("Transfer-Encoding", "chunked");
        // Removes any Content-Length that h.fields set, since a chunked body carries no length.
        drop("Content-Length");
    }
    else if (with_length) {
        char digits[24];
        // to_chars writes the decimal length without allocating, and extra[1] keeps the text alive
        // for its view.
        extra[1].assign(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, length).ptr - digits));
        set("Content-Length", extra[1]);
    }
    // HTTP/1.1 keeps a connection unless told to close; HTTP/1.0 closes
    // unless told to keep it.
    if (rq.version >= 11 && rq.close)
        set("Connection", "close");
    else if (rq.version < 11 && !rq.close)
        set("Connection", "keep-alive");

    const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(h.status));
    std::string out;
    // The 32 bytes cover the status line apart from its reason, and the blank line; each field
    // adds ": " and "\r\n", the 4.
    size_t size = 32 + reason.size();
    for (const Field& f : fields) size += f.name.size() + f.value.size() + 4;
    out.reserve(size);
    // Digit by digit (a version is two, a status three): a printf costs
    // more than the rest of the head.
    const char line[] = {'H', 'T', 'T', 'P', '/', digit(rq.version / 10), '.', digit(rq.version), ' ',
                         digit(h.status / 100), digit(h.status / 10), digit(h.status), ' '};
    out.append(line, sizeof line);
    out.append(reason.data(), reason.size());
    out += "\r\n";
    auto put = [&out](const Field& f) {
        out.append(f.name.data(), f.name.size());
        out += ": ";
        out.append(f.value.data(), f.value.size());
        out += "\r\n";
    };
    for (const Field& f : fields) put(f);
    out += "\r\n";
    return out;
}

}  // namespace zezavu_server
