// The HTTP server, on cpp-httplib: routing, statuses, headers, compression,
// streaming of large responses, limits and the access log.
#include "HttpServer.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>

#include "Serve.h"

namespace zezavu_server {

// The dataset page, embedded at build time.
extern const char kDatasetPage[];
extern const size_t kDatasetPageSize;

using zezavu::Error;

namespace {

// True on the thread that answers connections beyond the limit.
thread_local bool t_full = false;

// Connections go to a fixed set of workers, at most max_waiting of them
// waiting for one; those beyond are answered 503 by a thread of their own.
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool(size_t threads, size_t max_waiting)
        : d_workers(threads), d_rejecter(1), d_limit(threads + max_waiting) {}

    void enqueue(std::function<void()> fn) override {
        if (d_load.fetch_add(1) >= d_limit) {
            --d_load;
            d_rejecter.enqueue([fn] {
                t_full = true;
                fn();
                t_full = false;
            });
            return;
        }
        d_workers.enqueue([this, fn] {
            fn();
            --d_load;
        });
    }

    void shutdown() override {
        d_workers.shutdown();
        d_rejecter.shutdown();
    }

private:
    httplib::ThreadPool d_workers;
    httplib::ThreadPool d_rejecter;
    const size_t d_limit;
    std::atomic<size_t> d_load{0};
};

bool accepts_gzip(const httplib::Request& req) {
    return req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
}

std::string gzipped(const std::string& body) {
    std::string out;
    httplib::detail::gzip_compressor gz;
    gz.compress(body.data(), body.size(), true, [&out](const char* data, size_t n) {
        out.append(data, n);
        return true;
    });
    return out;
}

// The body of a streamed response: buffered in pieces of 64 KiB, each
// compressed when asked and sent as a chunk. A failure to send, or the
// deadline passing, throws.
class ChunkBuf : public std::streambuf {
public:
    ChunkBuf(httplib::DataSink& sink, bool gzip, const Limits& limits) : d_sink(sink), d_limits(limits) {
        if (gzip) d_gzip.reset(new httplib::detail::gzip_compressor);
        setp(d_buf, d_buf + sizeof d_buf);
    }

    // Sends what is left, and the end of the compressed stream.
    void finish() {
        send(pbase(), static_cast<size_t>(pptr() - pbase()), true);
        setp(d_buf, d_buf + sizeof d_buf);
    }

protected:
    int_type overflow(int_type c) override {
        send(pbase(), static_cast<size_t>(pptr() - pbase()), false);
        setp(d_buf, d_buf + sizeof d_buf);
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const std::streamsize room = epptr() - pptr();
        if (n <= room) {
            std::memcpy(pptr(), s, static_cast<size_t>(n));
            pbump(static_cast<int>(n));
            return n;
        }
        send(pbase(), static_cast<size_t>(pptr() - pbase()), false);
        setp(d_buf, d_buf + sizeof d_buf);
        if (static_cast<size_t>(n) >= sizeof d_buf)
            send(s, static_cast<size_t>(n), false);
        else
            return xsputn(s, n);
        return n;
    }

    int sync() override { return 0; }  // pieces go out when full or at the end

private:
    void send(const char* data, size_t n, bool last) {
        d_limits.check_deadline();
        auto out = [this](const char* d, size_t len) {
            if (len && !d_sink.write(d, len)) throw Error(zezavu::unknown_error, "The client went away.");
            return true;
        };
        if (d_gzip) {
            if (!d_gzip->compress(data, n, last, out)) throw Error(zezavu::unknown_error, "Compression failed.");
        }
        else if (n) {
            out(data, n);
        }
    }

    httplib::DataSink& d_sink;
    const Limits d_limits;
    std::unique_ptr<httplib::detail::gzip_compressor> d_gzip;
    char d_buf[64 * 1024];
};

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

}  // namespace

struct HttpServer::Impl {
    Impl(const DatasetSource& s, const HttpOptions& o) : source(s), options(o) {}

    const DatasetSource& source;
    HttpOptions options;
    httplib::Server server;
    std::atomic<bool> stopping{false};  // stop() was called
    std::atomic<bool> in_run{false};    // run() has begun and not yet returned

    void setup();
    void handle(const httplib::Request& req, httplib::Response& res);
    void answer(const httplib::Request& req, httplib::Response& res, const std::string& name, RequestKind kind);
    void log(const httplib::Request& req, const httplib::Response& res);
    Limits limits() const {
        Limits l;
        l.max_ce = options.max_ce;
        l.deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(options.deadline_seconds));
        return l;
    }
};

namespace {

void set_error(httplib::Response& res, const Error& e, int status = 0) {
    std::ostringstream os;
    sendable(e).print(os);
    res.status = status ? status : http_status(e);
    res.set_content(os.str(), "text/plain; charset=utf-8");
}

}  // namespace

void HttpServer::Impl::setup() {
    server.new_task_queue = [this] {
        return new BoundedPool(static_cast<size_t>(std::max(1, options.threads)),
                               static_cast<size_t>(std::max(0, options.max_waiting)));
    };
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000);
    server.set_default_headers({{"XNEV-Server", server_version()}, {"XNEV", protocol_version()}});
    // Every GET and HEAD is answered here, before httplib's routing, which
    // would match a regular expression for each request.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (t_full) {
            set_error(res, Error(zezavu::unknown_error, "The server is busy; try again later."), 503);
            res.set_header("Retry-After", "1");
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
        handle(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        try {
            std::rethrow_exception(ep);
        }
        catch (const Error& e) {
            set_error(res, e);
        }
        catch (...) {
            set_error(res, Error(zezavu::internal_error, "The request could not be answered."), 500);
        }
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Statuses httplib sets itself (a request too long, a bad method).
        if (res.body.empty()) {
            const int status = res.status;
            set_error(res, Error(zezavu::unknown_error, "HTTP status " + std::to_string(status)), status);
        }
    });
    if (options.access_log)
        server.set_logger([this](const httplib::Request& req, const httplib::Response& res) { log(req, res); });
}

void HttpServer::Impl::log(const httplib::Request& req, const httplib::Response& res) {
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char when[64];
    strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
    std::string target = req.target;
    for (char& c : target)
        if (static_cast<unsigned char>(c) < 0x20 || c == '"') c = '?';
    const std::string size = res.body.empty() && res.content_provider_ ? "-" : std::to_string(res.body.size());
    const std::string line = req.remote_addr + " - - [" + when + "] \"" + req.method + " " + target + " " +
                             req.version + "\" " + std::to_string(res.status) + " " + size + "\n";
    fwrite(line.data(), 1, line.size(), options.access_log);
}

void HttpServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    if (path == "/" || path == "/catalog.json") {
        const std::vector<std::string> names = source.names();
        if (path == "/") {
            std::string html =
                "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                "<title>Datasets</title>\n</head>\n<body>\n<h1>Datasets</h1>\n<ul>\n";
            for (const std::string& n : names) {
                const std::string href = html_escape(path_segment(n));
                html += "<li><a href=\"" + href + ".html\">" + html_escape(n) + "</a> (<a href=\"" + href +
                        ".dds\">dds</a>, <a href=\"" + href + ".das\">das</a>, <a href=\"" + href +
                        ".ddx\">ddx</a>)</li>\n";
            }
            html += "</ul>\n<p>" + html_escape(server_version()) + "</p>\n</body>\n</html>\n";
            res.set_content(html, "text/html; charset=utf-8");
        }
        else {
            std::string json = "{\"server\": " + json_string(server_version()) + ", \"datasets\": [";
            for (size_t i = 0; i < names.size(); ++i) {
                const std::string base = "/" + path_segment(names[i]);
                json += std::string(i ? ", " : "") + "{\"name\": " + json_string(names[i]) +
                        ", \"html\": " + json_string(base + ".html") + ", \"dds\": " + json_string(base + ".dds") +
                        ", \"das\": " + json_string(base + ".das") + ", \"ddx\": " + json_string(base + ".ddx") +
                        ", \"dat\": " + json_string(base + ".dat") + ", \"csv\": " + json_string(base + ".csv") + "}";
            }
            json += "]}\n";
            res.set_content(json, "application/json");
        }
        return;
    }
    if (path == "/version") {
        res.set_content(server_version() + "\n" + "protocol " + protocol_version() + "\n" + zezavu::nev_version() + "\n",
                        "text/plain; charset=utf-8");
        return;
    }
    const size_t dot = path.rfind('.');
    if (path.size() < 2 || path[0] != '/' || dot == std::string::npos || dot < 2) {
        set_error(res, Error(zezavu::no_such_file, "No such resource: " + path));
        return;
    }
    const std::string name = path.substr(1, dot - 1);
    const std::string suffix = path.substr(dot + 1);
    if (suffix == "html") {
        try {
            source.open(name);  // only to know that it is there
        }
        catch (const Error& e) {
            set_error(res, e);
            return;
        }
        res.set_content(kDatasetPage, kDatasetPageSize, "text/html; charset=utf-8");
        return;
    }
    RequestKind kind;
    if (suffix == "data" || !kind_from_name(suffix, kind)) {
        set_error(res, Error(zezavu::no_such_file, "No such resource: " + path));
        return;
    }
    answer(req, res, name, kind);
}

void HttpServer::Impl::answer(const httplib::Request& req, httplib::Response& res, const std::string& name,
                              RequestKind kind) {
    const size_t q = req.target.find('?');
    const std::string ce = q == std::string::npos ? "" : httplib::detail::decode_url(req.target.substr(q + 1), false);
    const Limits lim = limits();
    try {
        Dataset ds = source.open(name);
        if (!ds.etag.empty()) res.set_header("ETag", ds.etag);
        if (!ds.last_modified.empty()) res.set_header("Last-Modified", ds.last_modified);
        if ((!ds.etag.empty() && req.get_header_value("If-None-Match") == ds.etag) ||
            (!ds.last_modified.empty() && req.get_header_value("If-Modified-Since") == ds.last_modified)) {
            res.status = 304;
            return;
        }
        auto prepared = std::make_shared<Answer>(std::move(ds), kind, ce, lim);
        if (kind == RequestKind::data || kind == RequestKind::csv)
            res.set_header("Content-Disposition", content_disposition(prepared->file_name()));
        for (const std::string& w : prepared->warnings()) res.set_header("Warning", warning_header(w));
        const bool binary = kind == RequestKind::data;
        // httplib compresses text itself; the data response is compressed here.
        const bool gzip = binary && accepts_gzip(req);
        if (binary) res.set_header("Vary", "Accept-Encoding");
        if (gzip) res.set_header("Content-Encoding", "gzip");
        if (!prepared->reads_while_writing()) {
            // Small texts, or values already read: nothing can fail but the
            // connection, so large bodies are streamed.
            if (kind != RequestKind::data && kind != RequestKind::csv) {
                std::ostringstream os;
                prepared->write(os);
                res.set_content(os.str(), content_type(kind));
                return;
            }
            res.set_chunked_content_provider(content_type(kind),
                                             [prepared, gzip, lim](size_t, httplib::DataSink& sink) {
                                                 ChunkBuf buf(sink, gzip, lim);
                                                 std::ostream os(&buf);
                                                 try {
                                                     prepared->write(os);
                                                     buf.finish();
                                                 }
                                                 catch (...) {
                                                     return false;  // cut short: the connection closes
                                                 }
                                                 sink.done();
                                                 return true;
                                             });
            return;
        }
        // Rows of sequences are read while the response is written: it is
        // made in full first, so that a failure still becomes an error object.
        std::ostringstream os;
        prepared->write(os);
        res.set_content(gzip ? gzipped(os.str()) : os.str(), content_type(kind));
    }
    catch (const Error& e) {
        res.headers.erase("Content-Encoding");
        res.headers.erase("Content-Disposition");
        res.headers.erase("ETag");
        res.headers.erase("Last-Modified");
        set_error(res, e);
    }
}

HttpServer::HttpServer(const DatasetSource& source, const HttpOptions& options) : d_impl(new Impl(source, options)) {
    d_impl->setup();
}

HttpServer::~HttpServer() = default;

int HttpServer::bind() {
    const HttpOptions& o = d_impl->options;
    int port = o.port;
    if (port == 0)
        port = d_impl->server.bind_to_any_port(o.bind);
    else if (!d_impl->server.bind_to_port(o.bind, port))
        port = -1;
    if (port <= 0)
        throw Error(zezavu::cannot_read_file,
                    "Could not listen on " + o.bind + " port " + std::to_string(o.port) + ": " + strerror(errno));
    return port;
}

void HttpServer::run() {
    d_impl->in_run = true;
    if (!d_impl->stopping) d_impl->server.listen_after_bind();
    d_impl->in_run = false;
}

void HttpServer::stop() {
    d_impl->stopping = true;
    // httplib's stop() does nothing before the server is listening, so it is
    // repeated until a run() that has begun returns.
    while (d_impl->in_run) {
        d_impl->server.stop();
        if (!d_impl->in_run) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace zezavu_server
