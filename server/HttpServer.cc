// The HTTP server, on Boost.Beast over Asio. Connections live on a few event
// threads: they read a request head (bounded in size and time), refuse what
// this read-only server does not take (bodies, other methods) before reading
// more, and hand the request to a bounded pool of workers. A worker answers
// into a Pipe: the response head and then pieces of the body, which the
// connection writes as they come; the worker waits while more than a window
// of pieces is queued, so a response of any size costs a few pieces of
// memory. The first piece is held back until it is full, so that a request
// that fails early is still answered with an error object and its status; a
// failure after that ends the response cut short (the chunked stream is never
// ended, or the connection closes before its Content-Length), which every
// client detects.
#include "HttpServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "Serve.h"

namespace zezavu_server {

// The dataset page, embedded at build time.
extern const char kDatasetPage[];
extern const size_t kDatasetPageSize;

using zezavu::Error;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bodies are sent in pieces of this size; a worker runs ahead of its
// connection by at most kWindow of them.
constexpr size_t kPiece = 256 * 1024;
constexpr size_t kWindow = 4 * kPiece;
// After an answer that closes the connection, what the client still sends
// is read and dropped for this long (and up to this much), so that the
// answer is not lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 4u << 20;
// zlib levels: whole text bodies are small and compress well at the default
// level; streamed bodies take the fast level, which saves nearly as much.
constexpr int kGzipText = 6;
constexpr int kGzipStream = 1;
// Text bodies shorter than this are not worth compressing.
constexpr size_t kGzipMin = 256;

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The client went away (or the server is stopping at once): the worker
// stops at the next piece.
struct Gone {};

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

std::string gzipped(const std::string& body) {
    std::string out;
    Gzip(kGzipText).put(body.data(), body.size(), true, out);
    return out;
}

// What a connection hands a worker.
struct Request {
    bool head = false;  // HEAD: the same headers as GET, no body
    std::string target;
    std::string path;   // percent-decoded
    std::string query;  // percent-decoded
    unsigned version = 11;
    bool close = false;  // the connection closes after this answer
    bool gzip = false;   // the client accepts gzip
    std::string if_none_match;
    std::string if_modified_since;
    Clock::time_point deadline;
};

// The answer to one request, between the worker that makes it and the
// connection that sends it.
class Pipe {
public:
    enum class End { open, finished, failed };

    Pipe(std::atomic<size_t>& in_flight, Clock::time_point deadline) : d_in_flight(in_flight), d_deadline(deadline) {}
    ~Pipe() { d_in_flight -= d_queued; }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // Called, from the producer's thread, whenever there is something to send.
    void set_wake(std::function<void()> wake) {
        std::lock_guard<std::mutex> l(d_mutex);
        d_wake = std::move(wake);
    }

    // Producer side (a worker).
    void begin(std::string head, unsigned status, bool chunked) {
        {
            std::lock_guard<std::mutex> l(d_mutex);
            d_head = std::move(head);
            d_status = status;
            d_chunked = chunked;
            d_begun = true;
        }
        wake();
    }
    // Queues a piece of the body; waits while the window is full. Throws
    // Gone when the client has gone, Error when the deadline passes.
    void push(std::string piece) {
        if (piece.empty()) return;
        {
            std::unique_lock<std::mutex> l(d_mutex);
            if (!d_cv.wait_until(l, d_deadline, [this] { return d_closed || d_queued < kWindow; }))
                throw Error(zezavu::unknown_error, "The response took longer than the server allows.");
            if (d_closed) throw Gone();
            d_queued += piece.size();
            d_in_flight += piece.size();
            d_pieces.push_back(std::move(piece));
        }
        wake();
    }
    void end(End how) {
        {
            std::lock_guard<std::mutex> l(d_mutex);
            if (d_end == End::open) d_end = how;
        }
        wake();
    }
    bool closed() {
        std::lock_guard<std::mutex> l(d_mutex);
        return d_closed;
    }

    // Consumer side (the connection).
    struct Taken {
        bool begun = false;
        std::string head;  // the first time only
        unsigned status = 0;
        bool chunked = false;
        std::vector<std::string> pieces;
        End end = End::open;
    };
    void take(Taken& t) {
        std::lock_guard<std::mutex> l(d_mutex);
        t.begun = d_begun;
        t.status = d_status;
        t.chunked = d_chunked;
        if (d_begun && !d_head_taken) {
            t.head = std::move(d_head);
            d_head_taken = true;
        }
        while (!d_pieces.empty()) {
            t.pieces.push_back(std::move(d_pieces.front()));
            d_pieces.pop_front();
        }
        t.end = d_pieces.empty() ? d_end : End::open;
    }
    // Bytes taken have been sent.
    void sent(size_t bytes) {
        {
            std::lock_guard<std::mutex> l(d_mutex);
            d_queued -= bytes;
            d_in_flight -= bytes;
        }
        d_cv.notify_all();
    }
    // The client has gone, or the server stops: the producer stops.
    void close() {
        {
            std::lock_guard<std::mutex> l(d_mutex);
            d_closed = true;
            d_wake = nullptr;
        }
        d_cv.notify_all();
    }

private:
    void wake() {
        std::function<void()> w;
        {
            std::lock_guard<std::mutex> l(d_mutex);
            w = d_wake;
        }
        if (w) w();
    }

    std::atomic<size_t>& d_in_flight;
    const Clock::time_point d_deadline;
    std::mutex d_mutex;
    std::condition_variable d_cv;
    std::function<void()> d_wake;
    bool d_begun = false, d_head_taken = false, d_chunked = false, d_closed = false;
    unsigned d_status = 0;
    std::string d_head;
    std::deque<std::string> d_pieces;
    size_t d_queued = 0;  // bytes pushed and not yet sent
    End d_end = End::open;
};

// The body of a streamed response, written by Answer::write: cut into
// pieces (compressed when asked) and pushed into the pipe. The first piece
// is held back until it is full: a response that ends before then goes out
// whole with its Content-Length, and one that fails before then can still
// be answered with an error object.
class ResponseBuf : public std::streambuf {
public:
    // head(chunked, length) makes the response head.
    ResponseBuf(Pipe& pipe, std::function<std::string(bool, size_t)> head, int gzip_level, Clock::time_point deadline)
        : d_pipe(pipe), d_head(std::move(head)), d_deadline(deadline), d_buf(new char[kPiece]) {
        if (gzip_level) d_gzip.reset(new Gzip(gzip_level));
        setp(d_buf.get(), d_buf.get() + kPiece);
    }

    bool committed() const { return d_committed; }

    // Sends what is left and ends the response.
    void finish() {
        flush_buf(true);
        if (!d_committed) {
            const size_t n = d_held.size();
            d_pipe.begin(d_head(false, n), 200, false);
            d_pipe.push(std::move(d_held));
        }
        d_pipe.end(Pipe::End::finished);
    }

protected:
    int_type overflow(int_type c) override {
        flush_buf(false);
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::streamsize done = 0;
        while (done < n) {
            if (pptr() == epptr()) flush_buf(false);
            const size_t k = std::min(static_cast<size_t>(n - done), static_cast<size_t>(epptr() - pptr()));
            std::memcpy(pptr(), s + done, k);
            pbump(static_cast<int>(k));
            done += static_cast<std::streamsize>(k);
        }
        return n;
    }

    int sync() override { return 0; }  // pieces go out when full or at the end

private:
    void flush_buf(bool last) {
        if (Clock::now() > d_deadline) throw Error(zezavu::unknown_error, "The response took longer than the server allows.");
        const size_t n = static_cast<size_t>(pptr() - pbase());
        if (d_gzip) {
            std::string out;
            d_gzip->put(pbase(), n, last, out);
            forward(std::move(out));
        }
        else if (n) {
            forward(std::string(pbase(), n));
        }
        setp(d_buf.get(), d_buf.get() + kPiece);
    }

    void forward(std::string bytes) {
        if (d_committed) {
            d_pipe.push(std::move(bytes));
            return;
        }
        d_held += bytes;
        if (d_held.size() >= kPiece) {
            d_pipe.begin(d_head(true, 0), 200, true);
            d_committed = true;
            d_pipe.push(std::move(d_held));
            d_held.clear();
        }
    }

    Pipe& d_pipe;
    std::function<std::string(bool, size_t)> d_head;
    const Clock::time_point d_deadline;
    std::unique_ptr<char[]> d_buf;
    std::unique_ptr<Gzip> d_gzip;
    std::string d_held;
    bool d_committed = false;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded; a '%' without two hex digits stays as it is.
std::string percent_decoded(beast::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        int hi, lo;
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

std::string html_escape(const std::string& s) {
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

std::string json_string(const std::string& s) {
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

// A name as one segment of a URL path.
std::string path_segment(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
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

// Text for the access log: control bytes, quotes, backslashes and bytes
// beyond ASCII as \xHH, so that a line stays one line of plain text.
std::string log_text(beast::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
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

// The HTTP date of now, made once a second.
std::string http_date() {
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

// True when an If-None-Match header (a list of tags, weak ones as W/"..",
// or *) names etag; tags compare weakly, as a GET is answered.
bool none_match(const std::string& header, const std::string& etag) {
    auto strip = [](std::string t) {
        const size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
        t = a == std::string::npos ? "" : t.substr(a, b - a + 1);
        if (t.compare(0, 2, "W/") == 0) t = t.substr(2);
        return t;
    };
    const std::string want = strip(etag);
    size_t pos = 0;
    while (pos <= header.size()) {
        const size_t comma = header.find(',', pos);
        const std::string tag = strip(header.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (tag == "*" || (!tag.empty() && tag == want)) return true;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return false;
}

struct Head {
    unsigned status = 200;
    std::string type;
    std::vector<std::pair<std::string, std::string>> fields;
};

std::string error_text(const Error& e) {
    std::ostringstream os;
    sendable(e).print(os);
    return os.str();
}

// How a response ended, for the log.
enum class Ending { complete, cut, gone };

const char* ending_word(Ending e) {
    switch (e) {
    case Ending::complete:
        return "complete";
    case Ending::cut:
        return "cut";
    case Ending::gone:
        return "gone";
    }
    return "";
}

}  // namespace

struct HttpServer::Impl {
    Impl(const DatasetSource& s, const HttpOptions& o) : source(s), options(o) {
        options.threads = std::max(1, options.threads);
        options.io_threads = std::max(1, options.io_threads);
        options.max_requests_per_connection = std::max(1, options.max_requests_per_connection);
        max_head = 16 * 1024 + 3 * options.max_ce;
    }

    class Session;

    const DatasetSource& source;
    HttpOptions options;
    size_t max_head;

    // Counters and registries, shared by the event threads and the workers.
    std::atomic<size_t> in_flight{0};  // bytes of responses queued in pipes
    std::atomic<size_t> queued{0};     // requests given to workers and not yet done
    std::atomic<bool> draining{false};
    std::mutex mutex;  // guards what follows
    std::condition_variable changed;
    size_t connections = 0;
    std::unordered_map<std::string, size_t> per_client;
    std::map<Session*, std::weak_ptr<Session>> sessions;
    std::list<std::weak_ptr<Pipe>> pipes;
    enum class State { idle, running, stopped } state = State::idle;
    std::mutex log_mutex;

    // Destroyed in reverse: the workers are joined first, then the event
    // loop, whose pending handlers hold sessions, goes before the counters.
    net::io_context io;
    // Its handlers, and stop()'s closing of it, run on a strand of their own.
    tcp::acceptor acceptor{net::make_strand(io)};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
    std::optional<net::thread_pool> pool;
    size_t pipes_made = 0;  // under mutex: ended pipes are dropped from the list now and then

    // Copies taken under the mutex and used outside it: the last reference
    // to a session may go with them, and its destructor takes the mutex.
    std::vector<std::shared_ptr<Session>> live_sessions() {
        std::vector<std::shared_ptr<Session>> out;
        std::lock_guard<std::mutex> l(mutex);
        for (auto& s : sessions)
            if (auto p = s.second.lock()) out.push_back(std::move(p));
        return out;
    }
    std::vector<std::shared_ptr<Pipe>> live_pipes() {
        std::vector<std::shared_ptr<Pipe>> out;
        std::lock_guard<std::mutex> l(mutex);
        for (auto& w : pipes)
            if (auto p = w.lock()) out.push_back(std::move(p));
        return out;
    }

    void accept();
    void refuse(tcp::socket socket, const std::string& client);
    bool session_start(const std::string& client);
    void session_end(Session* s, const std::string& client);
    void log(const std::string& client, const std::string& request, unsigned status, size_t bytes,
             Clock::time_point start, Ending how);

    // Worker side.
    void answer(const Request& rq, Pipe& pipe);
    void answer_dataset(const Request& rq, Pipe& pipe, const std::string& name, RequestKind kind);
    std::string head_text(const Request& rq, const Head& h, bool chunked, size_t length, bool with_length) const;
    void send_whole(const Request& rq, Pipe& pipe, Head h, std::string body, bool compressible);
    void send_error(const Request& rq, Pipe& pipe, const Error& e, unsigned status = 0,
                    std::vector<std::pair<std::string, std::string>> fields = {});
};

std::string HttpServer::Impl::head_text(const Request& rq, const Head& h, bool chunked, size_t length,
                                        bool with_length) const {
    http::response<http::empty_body> res{static_cast<http::status>(h.status), rq.version};
    res.set(http::field::date, http_date());
    res.set("XNEV-Server", server_version());
    res.set("XNEV", protocol_version());
    if (!h.type.empty()) res.set(http::field::content_type, h.type);
    for (const auto& f : h.fields) res.set(f.first, f.second);
    if (chunked)
        res.chunked(true);
    else if (with_length)
        res.content_length(length);
    res.keep_alive(!rq.close);
    std::ostringstream os;
    os << res.base();
    return os.str();
}

void HttpServer::Impl::send_whole(const Request& rq, Pipe& pipe, Head h, std::string body, bool compressible) {
    if (compressible) {
        h.fields.emplace_back("Vary", "Accept-Encoding");
        if (rq.gzip && body.size() >= kGzipMin) {
            body = gzipped(body);
            h.fields.emplace_back("Content-Encoding", "gzip");
        }
    }
    pipe.begin(head_text(rq, h, false, body.size(), true), h.status, false);
    if (!rq.head) pipe.push(std::move(body));
    pipe.end(Pipe::End::finished);
}

void HttpServer::Impl::send_error(const Request& rq, Pipe& pipe, const Error& e, unsigned status,
                                  std::vector<std::pair<std::string, std::string>> fields) {
    Head h;
    h.status = status ? status : static_cast<unsigned>(http_status(e));
    h.type = "text/plain; charset=utf-8";
    h.fields = std::move(fields);
    send_whole(rq, pipe, std::move(h), error_text(e), false);
}

void HttpServer::Impl::answer(const Request& rq, Pipe& pipe) {
    const std::string& path = rq.path;
    Head h;
    if (path == "/" || path == "/catalog.json") {
        const std::vector<std::string> names = source.names();
        const std::vector<std::pair<std::string, std::string>> failing = source.failing();
        std::string body;
        if (path == "/") {
            body =
                "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                "<title>Datasets</title>\n</head>\n<body>\n<h1>Datasets</h1>\n<ul>\n";
            for (const std::string& n : names) {
                const std::string href = html_escape(path_segment(n));
                body += "<li><a href=\"" + href + ".html\">" + html_escape(n) + "</a> (<a href=\"" + href +
                        ".dds\">dds</a>, <a href=\"" + href + ".das\">das</a>, <a href=\"" + href +
                        ".ddx\">ddx</a>)</li>\n";
            }
            body += "</ul>\n";
            if (!failing.empty()) {
                body += "<h2>Failing</h2>\n<ul>\n";
                for (const auto& f : failing)
                    body += "<li>" + html_escape(f.first) + ": " + html_escape(f.second) + "</li>\n";
                body += "</ul>\n";
            }
            body += "<p>" + html_escape(server_version()) + "</p>\n</body>\n</html>\n";
            h.type = "text/html; charset=utf-8";
        }
        else {
            body = "{\"server\": " + json_string(server_version()) + ", \"datasets\": [";
            for (size_t i = 0; i < names.size(); ++i) {
                const std::string base = "/" + path_segment(names[i]);
                body += std::string(i ? ", " : "") + "{\"name\": " + json_string(names[i]) +
                        ", \"html\": " + json_string(base + ".html") + ", \"dds\": " + json_string(base + ".dds") +
                        ", \"das\": " + json_string(base + ".das") + ", \"ddx\": " + json_string(base + ".ddx") +
                        ", \"dat\": " + json_string(base + ".dat") + ", \"csv\": " + json_string(base + ".csv") + "}";
            }
            body += "], \"failing\": [";
            for (size_t i = 0; i < failing.size(); ++i)
                body += std::string(i ? ", " : "") + "{\"name\": " + json_string(failing[i].first) +
                        ", \"error\": " + json_string(failing[i].second) + "}";
            body += "]}\n";
            h.type = "application/json";
        }
        send_whole(rq, pipe, std::move(h), std::move(body), true);
        return;
    }
    if (path == "/version") {
        h.type = "text/plain; charset=utf-8";
        send_whole(rq, pipe, std::move(h),
                   server_version() + "\n" + "protocol " + protocol_version() + "\n" + zezavu::nev_version() + "\n",
                   true);
        return;
    }
    const size_t dot = path.rfind('.');
    if (path.size() < 2 || path[0] != '/' || dot == std::string::npos || dot < 2) {
        send_error(rq, pipe, Error(zezavu::no_such_file, "No such resource: " + path));
        return;
    }
    const std::string name = path.substr(1, dot - 1);
    const std::string suffix = path.substr(dot + 1);
    if (suffix == "html") {
        try {
            source.open(name);  // only to know that it is there
        }
        catch (const Error& e) {
            send_error(rq, pipe, e);
            return;
        }
        h.type = "text/html; charset=utf-8";
        send_whole(rq, pipe, std::move(h), std::string(kDatasetPage, kDatasetPageSize), true);
        return;
    }
    RequestKind kind;
    if (suffix == "data" || !kind_from_name(suffix, kind)) {
        send_error(rq, pipe, Error(zezavu::no_such_file, "No such resource: " + path));
        return;
    }
    answer_dataset(rq, pipe, name, kind);
}

void HttpServer::Impl::answer_dataset(const Request& rq, Pipe& pipe, const std::string& name, RequestKind kind) {
    for (unsigned char c : rq.query)
        if (c >= 0x80) {
            char hex[8];
            snprintf(hex, sizeof hex, "%02X", c);
            send_error(rq, pipe,
                       Error(zezavu::malformed_expression,
                             std::string("The constraint expression holds the byte 0x") + hex +
                                 ", which is not ASCII; names and strings are sent with %XX escapes."),
                       400);
            return;
        }
    Limits lim;
    lim.max_ce = options.max_ce;
    lim.deadline = rq.deadline;
    std::unique_ptr<Answer> prepared;
    Head h;
    try {
        Dataset ds = source.open(name);
        if (!ds.etag.empty()) h.fields.emplace_back("ETag", ds.etag);
        if (!ds.last_modified.empty()) h.fields.emplace_back("Last-Modified", ds.last_modified);
        const bool fresh = !ds.etag.empty() ? (!rq.if_none_match.empty() && none_match(rq.if_none_match, ds.etag))
                                            : (!ds.last_modified.empty() && rq.if_modified_since == ds.last_modified);
        if (fresh) {
            h.status = 304;
            pipe.begin(head_text(rq, h, false, 0, false), 304, false);
            pipe.end(Pipe::End::finished);
            return;
        }
        prepared.reset(new Answer(std::move(ds), kind, rq.query, lim));
    }
    catch (const Error& e) {
        send_error(rq, pipe, e);
        return;
    }
    catch (const std::exception& e) {
        send_error(rq, pipe, Error(zezavu::unknown_error, e.what()));
        return;
    }
    h.type = content_type(kind);
    if (kind != RequestKind::data && kind != RequestKind::csv) {
        std::ostringstream os;
        try {
            prepared->write(os);
        }
        catch (const Error& e) {
            send_error(rq, pipe, e);
            return;
        }
        send_whole(rq, pipe, std::move(h), os.str(), true);
        return;
    }

    // Data and CSV: streamed as they are read.
    const bool gzip = rq.gzip && (kind == RequestKind::csv || options.gzip_data);
    h.fields.emplace_back("Vary", "Accept-Encoding");
    if (gzip) h.fields.emplace_back("Content-Encoding", "gzip");
    if (rq.head) {
        // The same headers, and no value read.
        pipe.begin(head_text(rq, h, rq.version >= 11, 0, false), 200, false);
        pipe.end(Pipe::End::finished);
        return;
    }
    if (in_flight.load() > options.max_in_flight) {
        send_error(rq, pipe, Error(zezavu::unknown_error, "The server is busy; try again later."), 503,
                   {{"Retry-After", "1"}});
        return;
    }
    // An HTTP/1.0 client knows no chunks: its response ends where the
    // connection does.
    Request r10 = rq;
    if (rq.version < 11) r10.close = true;
    ResponseBuf buf(
        pipe,
        [this, &r10, &h](bool chunked, size_t length) {
            return head_text(r10, h, chunked && r10.version >= 11, length, !chunked);
        },
        gzip ? kGzipStream : 0, rq.deadline);
    std::ostream os(&buf);
    os.exceptions(std::ios::badbit);
    // Before the first piece has gone out, a failure is still answered
    // with an error object; after, the response is cut short.
    auto failed = [&](const Error& e) {
        if (!buf.committed() && !pipe.closed()) {
            h.fields.clear();
            send_error(rq, pipe, e);
        }
        else {
            pipe.end(Pipe::End::failed);
        }
    };
    try {
        prepared->write(os);
        buf.finish();
    }
    catch (const Gone&) {
        pipe.end(Pipe::End::failed);
    }
    catch (const Error& e) {
        failed(e);
    }
    catch (const std::exception& ex) {
        failed(Error(zezavu::unknown_error, ex.what()));
    }
}

// One connection: a request head read, handed to a worker, its answer
// written, then the next request (pipelined ones in order) until either
// side closes. Everything here runs on the connection's strand.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
public:
    Session(Impl& srv, tcp::socket&& socket, std::string client)
        : d_srv(srv), d_stream(std::move(socket)), d_client(std::move(client)) {}
    ~Session() { d_srv.session_end(this, d_client); }

    void start() { net::dispatch(d_stream.get_executor(), [self = shared_from_this()] { self->read_next(); }); }

    // The server stops: a connection waiting for a request with nothing
    // of one read closes now; the others after their answer.
    void drain() {
        net::dispatch(d_stream.get_executor(), [self = shared_from_this()] {
            if (self->d_reading && self->d_buffer.size() == 0 && !self->d_parser->got_some())
                self->d_stream.socket().close();
        });
    }

    // The server stops at once.
    void abort() {
        net::dispatch(d_stream.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            self->d_stream.socket().close(ec);
        });
    }

private:
    void read_next() {
        if (d_srv.draining && d_buffer.size() == 0) return close();
        d_parser.emplace();
        d_parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(d_srv.max_head, UINT32_MAX)));
        // A body is never read: its size is judged from the head alone.
        d_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        d_stream.expires_after(seconds(d_served == 0 ? d_srv.options.head_seconds : d_srv.options.keep_alive_seconds));
        d_reading = true;
        http::async_read_header(d_stream, d_buffer, *d_parser,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        d_reading = false;
        d_start = Clock::now();
        if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset || ec == net::error::bad_descriptor)
            return close();
        auto& req = d_parser->get();
        d_request = req.target().empty() ? std::string("-")
                                         : std::string(req.method_string()) + " " + log_text(req.target()) + " HTTP/" +
                                               std::to_string(req.version() / 10) + "." +
                                               std::to_string(req.version() % 10);
        if (d_srv.options.trust_proxy && !ec) {
            const auto xff = req["X-Forwarded-For"];
            if (!xff.empty()) {
                std::string last(xff.substr(xff.rfind(',') == beast::string_view::npos ? 0 : xff.rfind(',') + 1));
                last.erase(0, last.find_first_not_of(" \t"));
                last.erase(last.find_last_not_of(" \t") + 1);
                if (!last.empty()) d_log_client = log_text(last);
            }
        }
        Request rq;
        rq.version = ec ? 11 : req.version();
        rq.close = true;
        rq.deadline = d_start + seconds(d_srv.options.deadline_seconds);
        if (ec == http::error::header_limit) {
            // The request line alone is too long: the URL.
            if (req.target().empty())
                return refuse(rq, 414, "The request's URL is longer than the " + std::to_string(d_srv.max_head) +
                                           " bytes this server reads.");
            return refuse(rq, 431, "The request's head is longer than the " + std::to_string(d_srv.max_head) +
                                       " bytes this server reads.");
        }
        if (ec) return refuse(rq, 400, "The request is not HTTP this server reads: " + ec.message() + ".");
        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return refuse(rq, 405, "This server answers GET and HEAD only.", {{"Allow", "GET, HEAD"}});
        if (d_parser->chunked() || (d_parser->content_length() && *d_parser->content_length() > 0))
            return refuse(rq, 413, "A request to this server carries no body.");

        ++d_served;
        rq.head = req.method() == http::verb::head;
        rq.target = std::string(req.target());
        const size_t q = rq.target.find('?');
        rq.path = percent_decoded(beast::string_view(rq.target).substr(0, q));
        if (q != std::string::npos) rq.query = percent_decoded(beast::string_view(rq.target).substr(q + 1));
        rq.close = !req.keep_alive() || d_served >= d_srv.options.max_requests_per_connection || d_srv.draining;
        rq.gzip = req[http::field::accept_encoding].find("gzip") != beast::string_view::npos;
        rq.if_none_match = std::string(req[http::field::if_none_match]);
        rq.if_modified_since = std::string(req[http::field::if_modified_since]);
        d_close_after = rq.close;

        d_pipe = std::make_shared<Pipe>(d_srv.in_flight, rq.deadline);
        {
            std::lock_guard<std::mutex> l(d_srv.mutex);
            if (++d_srv.pipes_made % 256 == 0)
                d_srv.pipes.remove_if([](const std::weak_ptr<Pipe>& w) { return w.expired(); });
            d_srv.pipes.push_back(d_pipe);
        }
        std::weak_ptr<Session> weak = shared_from_this();
        d_pipe->set_wake([weak] {
            if (auto self = weak.lock()) net::post(self->d_stream.get_executor(), [self] { self->pump(); });
        });
        d_stream.expires_at(rq.deadline);
        const size_t limit = static_cast<size_t>(d_srv.options.threads) + static_cast<size_t>(std::max(0, d_srv.options.max_waiting));
        if (d_srv.queued.fetch_add(1) >= limit) {
            --d_srv.queued;
            Pipe& pipe = *d_pipe;
            d_srv.send_error(rq, pipe, Error(zezavu::unknown_error, "The server is busy; try again later."), 503,
                             {{"Retry-After", "1"}});
            return;
        }
        // The worker holds the session, which has no operation pending
        // meanwhile.
        net::post(*d_srv.pool, [self = shared_from_this(), pipe = d_pipe, rq] {
            try {
                self->d_srv.answer(rq, *pipe);
            }
            catch (const Gone&) {
                pipe->end(Pipe::End::failed);
            }
            catch (...) {
                // Only a failure to make even an error object gets here.
                pipe->end(Pipe::End::failed);
            }
            --self->d_srv.queued;
        });
    }

    // An answer made here, without a worker, after which the connection
    // closes.
    void refuse(Request rq, unsigned status, const std::string& message,
                std::vector<std::pair<std::string, std::string>> fields = {}) {
        d_close_after = true;
        d_linger = true;
        d_pipe = std::make_shared<Pipe>(d_srv.in_flight, rq.deadline);
        d_stream.expires_at(rq.deadline);
        rq.close = true;
        d_srv.send_error(rq, *d_pipe, Error(zezavu::unknown_error, message), status, std::move(fields));
        pump();
    }

    // Writes what the pipe holds; ends the exchange when it has ended.
    void pump() {
        if (d_writing || !d_pipe) return;
        Pipe::Taken t;
        d_pipe->take(t);
        if (!t.begun) return;
        d_status = t.status;
        d_chunked = t.chunked;
        d_out.clear();
        size_t body = 0;
        for (const std::string& p : t.pieces) body += p.size();
        if (!t.head.empty()) d_out.push_back(std::move(t.head));
        if (d_chunked && body) {
            char size[32];
            snprintf(size, sizeof size, "%zx\r\n", body);
            d_out.emplace_back(size);
        }
        for (std::string& p : t.pieces) d_out.push_back(std::move(p));
        if (d_chunked && body) d_out.emplace_back("\r\n");
        const bool ending = t.end != Pipe::End::open;
        if (t.end == Pipe::End::finished && d_chunked) d_out.emplace_back("0\r\n\r\n");
        if (d_out.empty()) {
            if (ending) finish(t.end == Pipe::End::finished ? Ending::complete : Ending::cut);
            return;
        }
        std::vector<net::const_buffer> buffers;
        for (const std::string& s : d_out) buffers.emplace_back(s.data(), s.size());
        d_writing = true;
        net::async_write(d_stream, buffers,
                         [self = shared_from_this(), body, ending, end = t.end](beast::error_code ec, size_t) {
                             self->d_writing = false;
                             self->d_out.clear();
                             self->d_bytes += body;
                             if (self->d_pipe) self->d_pipe->sent(body);
                             // The deadline passing cuts the response; any other
                             // failure to write means the client has gone.
                             if (ec) return self->finish(ec == beast::error::timeout ? Ending::cut : Ending::gone);
                             if (ending)
                                 self->finish(end == Pipe::End::finished ? Ending::complete : Ending::cut);
                             else
                                 self->pump();
                         });
    }

    void finish(Ending how) {
        if (d_pipe) d_pipe->close();
        d_pipe.reset();
        d_srv.log(d_log_client.empty() ? d_client : d_log_client, d_request, d_status, d_bytes, d_start, how);
        d_bytes = 0;
        d_log_client.clear();
        if (how != Ending::complete) {
            // Cut short: the client must see the connection end before the
            // response does.
            beast::error_code ec;
            d_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            d_stream.socket().close(ec);
            return;
        }
        if (d_close_after || d_srv.draining) return close();
        d_stream.expires_never();
        read_next();
    }

    // Closes after the last answer: the sending side first, then, after
    // reading what the client still sends for a while, the whole socket.
    void close() {
        beast::error_code ec;
        if (!d_linger) {
            d_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            d_stream.socket().close(ec);
            return;
        }
        d_linger = false;
        d_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        d_stream.expires_after(kLinger);
        d_drop.resize(64 * 1024);
        drop();
    }

    void drop() {
        d_stream.async_read_some(net::buffer(d_drop), [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->d_dropped += n;
            if (ec || self->d_dropped > kLingerBytes) {
                beast::error_code ignored;
                self->d_stream.socket().close(ignored);
                return;
            }
            self->drop();
        });
    }

    Impl& d_srv;
    beast::tcp_stream d_stream;
    beast::flat_buffer d_buffer;
    std::optional<http::request_parser<http::empty_body>> d_parser;
    const std::string d_client;
    std::string d_log_client;
    int d_served = 0;
    bool d_reading = false;
    // The exchange in progress.
    std::shared_ptr<Pipe> d_pipe;
    std::string d_request;
    Clock::time_point d_start;
    unsigned d_status = 0;
    bool d_chunked = false;
    bool d_close_after = false;
    bool d_linger = false;
    bool d_writing = false;
    size_t d_bytes = 0;
    std::vector<std::string> d_out;
    std::string d_drop;
    size_t d_dropped = 0;
};

bool HttpServer::Impl::session_start(const std::string& client) {
    std::lock_guard<std::mutex> l(mutex);
    size_t& mine = per_client[client];
    if (connections >= options.max_connections || mine >= options.max_connections_per_client) {
        if (mine == 0) per_client.erase(client);
        return false;
    }
    ++connections;
    ++mine;
    return true;
}

void HttpServer::Impl::session_end(Session* s, const std::string& client) {
    {
        std::lock_guard<std::mutex> l(mutex);
        sessions.erase(s);
        --connections;
        auto i = per_client.find(client);
        if (i != per_client.end() && --i->second == 0) per_client.erase(i);
    }
    changed.notify_all();
}

void HttpServer::Impl::log(const std::string& client, const std::string& request, unsigned status, size_t bytes,
                           Clock::time_point start, Ending how) {
    if (!options.access_log) return;
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char when[64];
    strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    char tail[128];
    snprintf(tail, sizeof tail, "%u %zu %.3f %s\n", status, bytes, took, ending_word(how));
    const std::string line = client + " - - [" + when + "] \"" + request + "\" " + tail;
    std::lock_guard<std::mutex> l(log_mutex);
    fwrite(line.data(), 1, line.size(), options.access_log);
    fflush(options.access_log);
}

// A connection past the limits: answered 503 without reading its request,
// then closed; what the client sent meanwhile is read and dropped for a
// while, so that the close does not reset the connection before the answer
// is read.
namespace {

class Refused : public std::enable_shared_from_this<Refused> {
public:
    Refused(tcp::socket&& s, std::string text) : d_stream(std::move(s)), d_text(std::move(text)) {}
    void start() {
        d_stream.expires_after(kLinger);
        net::async_write(d_stream, net::buffer(d_text), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return;
            self->d_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            self->drop();
        });
    }

private:
    void drop() {
        d_stream.async_read_some(net::buffer(d_drop), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (!ec) self->drop();
        });
    }

    beast::tcp_stream d_stream;
    std::string d_text;
    char d_drop[4096];
};

}  // namespace

void HttpServer::Impl::refuse(tcp::socket socket, const std::string& client) {
    Request rq;
    rq.close = true;
    Head h;
    h.status = 503;
    h.type = "text/plain; charset=utf-8";
    h.fields.emplace_back("Retry-After", "1");
    const std::string body =
        error_text(Error(zezavu::unknown_error, "The server has as many connections as it takes; try again later."));
    log(client, "-", 503, body.size(), Clock::now(), Ending::complete);
    std::make_shared<Refused>(std::move(socket), head_text(rq, h, false, body.size(), true) + body)->start();
}

void HttpServer::Impl::accept() {
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (!acceptor.is_open() || draining) return;
        if (ec) {
            // Out of descriptors, for instance: try again shortly rather
            // than spin.
            auto timer = std::make_shared<net::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
            timer->async_wait([this, timer](beast::error_code) {
                if (acceptor.is_open() && !draining) accept();
            });
            return;
        }
        beast::error_code e;
        const tcp::endpoint peer = socket.remote_endpoint(e);
        const std::string client = e ? std::string("-") : peer.address().to_string();
        socket.set_option(tcp::no_delay(true), e);
        if (!session_start(client)) {
            refuse(std::move(socket), client);
        }
        else {
            auto s = std::make_shared<Session>(*this, std::move(socket), client);
            {
                std::lock_guard<std::mutex> l(mutex);
                sessions[s.get()] = s;
            }
            s->start();
        }
        accept();
    });
}

HttpServer::HttpServer(const DatasetSource& source, const HttpOptions& options) : d_impl(new Impl(source, options)) {}

HttpServer::~HttpServer() {
    stop();
}

int HttpServer::bind() {
    Impl& d = *d_impl;
    beast::error_code ec;
    const auto address = net::ip::make_address(d.options.bind, ec);
    if (ec)
        throw Error(zezavu::cannot_read_file, "Could not listen on " + d.options.bind + ": not an IP address.");
    const tcp::endpoint at(address, static_cast<unsigned short>(d.options.port));
    auto fail = [&](const beast::error_code& e) {
        throw Error(zezavu::cannot_read_file, "Could not listen on " + d.options.bind + " port " +
                                                  std::to_string(d.options.port) + ": " + e.message());
    };
    d.acceptor.open(at.protocol(), ec);
    if (ec) fail(ec);
    // Only the port of a server that has gone is reused (SO_REUSEADDR); a
    // port another server listens on is refused.
    d.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    d.acceptor.bind(at, ec);
    if (ec) fail(ec);
    d.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) fail(ec);
    return d.acceptor.local_endpoint().port();
}

void HttpServer::run() {
    Impl& d = *d_impl;
    {
        std::lock_guard<std::mutex> l(d.mutex);
        if (d.state != Impl::State::idle) return;
        d.state = Impl::State::running;
    }
    d.pool.emplace(static_cast<size_t>(d.options.threads));
    d.guard.emplace(net::make_work_guard(d.io));
    if (d.acceptor.is_open()) d.accept();
    std::vector<std::thread> extra;
    for (int i = 1; i < d.options.io_threads; ++i) extra.emplace_back([&d] { d.io.run(); });
    d.io.run();
    for (std::thread& t : extra) t.join();
    // Workers still reading stop at their next piece: every pipe is closed.
    for (auto& p : d.live_pipes()) p->close();
    d.pool->join();
    {
        std::lock_guard<std::mutex> l(d.mutex);
        d.state = Impl::State::stopped;
    }
    d.changed.notify_all();
}

void HttpServer::stop() {
    Impl& d = *d_impl;
    {
        std::unique_lock<std::mutex> l(d.mutex);
        if (d.state == Impl::State::idle) {
            d.state = Impl::State::stopped;
            return;
        }
        if (d.state == Impl::State::stopped) return;
    }
    if (!d.draining.exchange(true)) {
        net::post(d.acceptor.get_executor(), [&d] {
            beast::error_code ec;
            d.acceptor.close(ec);
            for (auto& s : d.live_sessions()) s->drain();
        });
    }
    {
        std::unique_lock<std::mutex> l(d.mutex);
        const auto until = Clock::now() + seconds(d.options.drain_seconds);
        d.changed.wait_until(l, until, [&d] {
            // Drop pipes that have ended, so the list does not grow.
            d.pipes.remove_if([](const std::weak_ptr<Pipe>& w) { return w.expired(); });
            return d.connections == 0;
        });
    }
    // What is still in flight is cut.
    for (auto& p : d.live_pipes()) p->close();
    for (auto& s : d.live_sessions()) s->abort();
    d.guard.reset();
    {
        std::unique_lock<std::mutex> l(d.mutex);
        d.changed.wait_for(l, std::chrono::seconds(5), [&d] { return d.connections == 0; });
    }
    d.io.stop();
    std::unique_lock<std::mutex> l(d.mutex);
    d.changed.wait(l, [&d] { return d.state == Impl::State::stopped; });
}

}  // namespace zezavu_server
