// HTTP's own rules, as the server applies them: dates, validators and
// conditional requests, byte ranges, content coding and the text of a
// response head. Beside HttpHeaders.h, which reads the fields clients and
// proxies fill in as they like. Used by the HTTP server; not installed.
#ifndef ZEZAVU_SERVER_HTTP_RULES_H
#define ZEZAVU_SERVER_HTTP_RULES_H

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include <zezavu.h>

namespace zezavu_server {

using zezavu::Error;
namespace beast = boost::beast;
namespace http = beast::http;

// zlib levels: whole text bodies are small and compress well at the default
// level; streamed bodies take the fast level, which saves nearly as much.
constexpr int kGzipText = 6;
constexpr int kGzipStream = 1;
// Text bodies shorter than this are not worth compressing.
constexpr size_t kGzipMin = 256;

// gzip through zlib, a piece at a time.
class Gzip {
public:
    explicit Gzip(int level) {
        std::memset(&d_z, 0, sizeof d_z);
        // 15 + 16: a gzip header and trailer around the deflate stream.
        if (deflateInit2(&d_z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw Error(zezavu::unknown_error, "Could not start compressing the response.");
    }
    ~Gzip() { deflateEnd(&d_z); }
    Gzip(const Gzip&) = delete;
    Gzip& operator=(const Gzip&) = delete;

    // Appends the compressed form of data to out; last ends the stream.
    void put(const char* data, size_t n, bool last, std::string& out) {
        d_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        d_z.avail_in = static_cast<uInt>(n);
        const int flush = last ? Z_FINISH : Z_NO_FLUSH;
        for (;;) {
            const size_t had = out.size();
            const size_t room = std::max<size_t>(n / 2 + 64, 16384);
            out.resize(had + room);
            d_z.next_out = reinterpret_cast<Bytef*>(&out[had]);
            d_z.avail_out = static_cast<uInt>(room);
            const int rc = deflate(&d_z, flush);
            out.resize(had + room - d_z.avail_out);
            if (rc == Z_STREAM_ERROR) throw Error(zezavu::unknown_error, "Compression failed.");
            if (last ? rc == Z_STREAM_END : (d_z.avail_in == 0 && d_z.avail_out != 0)) break;
        }
    }

private:
    z_stream d_z;
};

// body compressed whole at kGzipText.
std::string gzipped(const std::string& body);

// %XX escapes decoded; a '%' without two hex digits stays as it is.
std::string percent_decoded(beast::string_view s);

// Text for the access log: control bytes, quotes, backslashes and bytes
// beyond ASCII as \xHH, so that a line stays one line of plain text.
std::string log_text(beast::string_view s);

// The HTTP date of now, made once a second.
std::string http_date();

// The HTTP date of a time.
std::string http_date_of(time_t when);

// True when an If-None-Match header (a list of tags, weak ones as W/"..",
// or *) names etag; tags compare weakly, as a GET is answered.
bool none_match(const std::string& header, const std::string& etag);

// Seconds since the epoch of an HTTP date (the IMF-fixdate, RFC 850 and
// asctime forms), or -1 when the text is none of them.
long long http_date_seconds(const std::string& text);

// Whether a copy the client holds is fresh: If-None-Match when it is sent
// (and the response has a tag), else If-Modified-Since compared as a date.
bool still_fresh(const std::string& if_none_match, const std::string& if_modified_since, const std::string& etag,
                 const std::string& last_modified);

// Every field of a request named name, joined as one list: a client may
// send a list in several fields, and a proxy may add a field of its own
// after the client's.
std::string field_list(const http::request_header<>& req, beast::string_view name);

// What a Range header asks of a body of size bytes.
enum class RangeAsk { whole, part, unsatisfiable };

// One byte range ("bytes=A-B", "bytes=A-", "bytes=-N") as [first, last].
// A header this server does not read (another unit, several ranges,
// a syntax error) asks for the whole body, as a server may answer any
// Range; a range wholly past the end is unsatisfiable.
RangeAsk byte_range(const std::string& header, uint64_t size, uint64_t& first, uint64_t& last);

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_HTTP_RULES_H
