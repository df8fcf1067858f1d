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
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "FileOutput.h"
#include "CatalogPage.h"
#include "Escaping.h"
#include "HttpHeaders.h"
#include "Metrics.h"
#include "Serve.h"
#include "StreamOut.h"
#include "Task.h"
#include "http/Caches.h"
#include "http/Pipe.h"
#include "http/ResponseBuf.h"
#include "http/Rules.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zezavu_server {

// The dataset page, embedded at build time.
extern const char kDatasetPage[];
extern const size_t kDatasetPageSize;

using zezavu::Error;

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// After an answer that closes the connection, what the client still sends
// is read and dropped for this long (and up to this much), so that the
// answer is not lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);
// Once the server drains, an idle kept connection waits this long more for
// a request already on its way, then closes.
constexpr auto kDrainGrace = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 4u << 20;
// After a response this large, memory the allocator keeps in its pools is
// given back to the system (at most once a second), so that the server's
// size returns near its idle size after a burst.
constexpr uint64_t kTrimAfter = 16u << 20;

void trim_memory() {
    static std::atomic<int64_t> last{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    int64_t was = last.load();
    if (now != was && last.compare_exchange_strong(was, now)) malloc_trim(0);
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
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
    std::string range;     // honoured on a dataset's own file only
    std::string if_range;
    Clock::time_point deadline;
    bool preflight = false;  // OPTIONS, answered for CORS
    bool metrics_only = false;  // came to the listener for /metrics
    std::string prefix;      // written before every link: the base URL, or a trusted X-Forwarded-Prefix
};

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
    Impl(const DatasetSource& s, const HttpOptions& o) : source(s), options(o), texts(o.text_cache_bytes) {
        options.threads = std::max(1, options.threads);
        options.io_threads = std::max(1, options.io_threads);
        options.max_requests_per_connection = std::max(1, options.max_requests_per_connection);
        max_head = 16 * 1024 + 3 * options.max_ce;
        base_url = options.base_url;
        while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
        for (unsigned char c : options.cors)
            if (c < 0x20 || c == 0x7f)
                throw Error(zezavu::unknown_error, "The CORS origin holds a control character.");
    }

    class Session;

    const DatasetSource& source;
    HttpOptions options;
    size_t max_head;
    TextCache texts;
    Metrics metrics;
    CatalogPage catalog_page;
    std::string base_url;  // the option, without a trailing slash
    std::atomic<bool> stopping{false};  // /healthz answers 503 from the start of stop()
    // The files .nc answers are written into, and the bytes they may take.
    std::unique_ptr<TemporaryFiles> temp{options.netcdf ? new TemporaryFiles(options.max_temp_bytes) : nullptr};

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
    tcp::acceptor metrics_acceptor{net::make_strand(io)};  // open with a metrics_port
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
    // The workers each address holds and its requests waiting for one;
    // between the event loop and the pool, as the waiting jobs hold
    // sessions (and their sockets) and the pool's jobs use this.
    struct Turns {
        size_t running = 0;
        std::deque<std::function<void()>> waiting;
    };
    std::mutex turns_mutex;
    std::unordered_map<std::string, Turns> turns;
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

    void accept(tcp::acceptor& a, bool metrics_only = false);
    void refuse(tcp::socket socket, const std::string& client);
    bool session_start(const std::string& client);
    // Runs job on a worker now, or once another job of the same client has
    // ended when that client already holds its share of the workers: a
    // client reading its responses slowly ties up its own workers only.
    // False, with job dropped, when the client already has half of the
    // requests that may wait.
    bool run_for(const std::string& client, std::function<void()> job);
    // Runs job on a worker, then gives the client's turn to its next
    // waiting job, if any.
    void take_turn(const std::string& client, std::function<void()> job);
    void session_end(Session* s, const std::string& client);
    void log(const std::string& client, const std::string& request, const std::string& kind, unsigned status,
             size_t bytes, Clock::time_point start, Ending how);

    // Worker side.
    void answer(const Request& rq, Pipe& pipe);
    void answer_dataset(const Request& rq, Pipe& pipe, const std::string& name, RequestKind kind);
    bool answer_file(const Request& rq, Pipe& pipe, const std::string& name);
    void answer_netcdf(const Request& rq, Pipe& pipe, Answer& prepared, const FileOptions& fopt, Head h);
    std::string head_text(const Request& rq, const Head& h, bool chunked, size_t length, bool with_length) const;
    void send_whole(const Request& rq, Pipe& pipe, Head h, std::string body, bool compressible);
    void send_rendered(const Request& rq, Pipe& pipe, RequestKind kind, const RenderedText& text);
    // Answers 503 when more response bytes wait to be sent than the server
    // allows; true then.
    bool busy(const Request& rq, Pipe& pipe);
    // From what is kept (a 304, a description rendered before), without
    // opening the dataset; false when it cannot. tag and key are left for
    // keeping what the caller renders.
    bool answer_kept(const Request& rq, Pipe& pipe, const std::string& name, RequestKind kind, std::string& tag,
                     std::string& key);
    // answer_kept for a request as it comes, on the connection's own thread:
    // the common case of a description asked again costs no worker.
    bool answer_at_once(const Request& rq, Pipe& pipe);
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
    if (!options.cors.empty()) {
        res.set(http::field::access_control_allow_origin, options.cors);
        res.set(http::field::access_control_expose_headers, "XNEV, XNEV-Server, ETag, Last-Modified, Content-Length");
        if (options.cors != "*") res.insert(http::field::vary, "Origin");
    }
    if (h.status < 400 && !rq.preflight) {
        const std::string kind = endpoint_kind(rq.path);
        if (kind == "catalog" || kind == "version")
            res.set(http::field::cache_control, "no-cache");
        else if (kind == "healthz" || kind == "metrics")
            res.set(http::field::cache_control, "no-store");
        else if (options.max_age >= 0)
            res.set(http::field::cache_control, "max-age=" + std::to_string(options.max_age));
    }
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

void HttpServer::Impl::send_rendered(const Request& rq, Pipe& pipe, RequestKind kind, const RenderedText& t) {
    Head h;
    h.type = content_type(kind);
    if (!t.etag.empty()) h.fields.emplace_back("ETag", t.etag);
    if (!t.last_modified.empty()) h.fields.emplace_back("Last-Modified", t.last_modified);
    for (const std::string& w : t.warnings) h.fields.emplace_back("Warning", warning_header(w));
    h.fields.emplace_back("Vary", "Accept-Encoding");
    const bool zip = rq.gzip && !t.gzipped.empty();
    if (zip) h.fields.emplace_back("Content-Encoding", "gzip");
    const std::string& body = zip ? t.gzipped : t.body;
    pipe.begin(head_text(rq, h, false, body.size(), true), h.status, false);
    if (!rq.head) pipe.push(body);
    pipe.end(Pipe::End::finished);
}

bool HttpServer::Impl::busy(const Request& rq, Pipe& pipe) {
    if (in_flight.load() <= options.max_in_flight) return false;
    send_error(rq, pipe, Error(zezavu::unknown_error, "The server is busy; try again later."), 503,
               {{"Retry-After", "1"}});
    return true;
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
    if (rq.preflight) {
        h.status = 204;
        h.fields = {{"Allow", "GET, HEAD, OPTIONS"},
                    {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
                    {"Access-Control-Allow-Headers", "Accept-Encoding, If-None-Match, If-Modified-Since, Range"},
                    {"Access-Control-Max-Age", "86400"}};
        pipe.begin(head_text(rq, h, false, 0, false), 204, false);
        pipe.end(Pipe::End::finished);
        return;
    }
    if (path == "/" || path == "/catalog.json") {
        const auto all = catalog_page.summaries(source);
        const auto failing = source.failing();
        const std::string prefix = base_url.empty() ? rq.prefix : base_url;
        if (path == "/") {
            h.type = "text/html; charset=utf-8";
            send_whole(rq, pipe, std::move(h), CatalogPage::html(all, prefix, server_version(), failing), true);
        }
        else {
            h.type = "application/json";
            send_whole(rq, pipe, std::move(h), CatalogPage::json(all, prefix, server_version(), failing), true);
        }
        return;
    }
    if (path == "/healthz") {
        h.type = "text/plain; charset=utf-8";
        if (stopping) h.status = 503;
        send_whole(rq, pipe, std::move(h), stopping ? "stopping\n" : "ok\n", false);
        return;
    }
    if (rq.metrics_only && path != "/metrics" && path != "/healthz") {
        send_error(rq, pipe, Error(zezavu::no_such_file, "This address answers /metrics and /healthz only."));
        return;
    }
    if (path == "/metrics" && (rq.metrics_only || (options.metrics && options.metrics_port < 0))) {
        h.type = "text/plain; version=0.0.4; charset=utf-8";
        size_t datasets = 0;
        try {
            datasets = source.names().size();
        }
        catch (const Error&) {
        }
        send_whole(rq, pipe, std::move(h), metrics.text(datasets, source.rescans()), true);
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
        if (path.size() >= 2 && path[0] == '/' && answer_file(rq, pipe, path.substr(1))) return;
        send_error(rq, pipe, Error(zezavu::no_such_file, "No such resource: " + path));
        return;
    }
    const std::string name = path.substr(1, dot - 1);
    const std::string suffix = path.substr(dot + 1);
    // A data file's own name: the file itself, before any dataset is opened
    // (a remote netCDF reader sends many small Range requests).
    if ((suffix == "nc" || suffix == "nc4" || suffix == "cdf" || suffix == "netcdf" || suffix == "csv") &&
        answer_file(rq, pipe, path.substr(1)))
        return;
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
        // A dataset's own name: its file as stored.
        if (answer_file(rq, pipe, path.substr(1))) return;
        send_error(rq, pipe, Error(zezavu::no_such_file, "No such resource: " + path));
        return;
    }
    answer_dataset(rq, pipe, name, kind);
}

bool HttpServer::Impl::answer_kept(const Request& rq, Pipe& pipe, const std::string& name, RequestKind kind,
                                   std::string& tag, std::string& key) {
    // A dataset whose validator is known without opening it: a fresh copy
    // in the client's cache, or a description rendered before, needs no
    // opening at all.
    try {
        source.validator(name, tag);
    }
    catch (...) {
        tag.clear();
    }
    if (tag.empty()) return false;
    if (!rq.if_none_match.empty() && none_match(rq.if_none_match, tag)) {
        Head h;
        h.status = 304;
        h.fields.emplace_back("ETag", tag);
        pipe.begin(head_text(rq, h, false, 0, false), 304, false);
        pipe.end(Pipe::End::finished);
        return true;
    }
    if (kind != RequestKind::dds && kind != RequestKind::das && kind != RequestKind::ddx) return false;
    key = name + '\n' + tag + '\n' + suffix_of(kind) + '\n' + rq.query;
    auto hit = texts.get(key);
    if (!hit) return false;
    // A kept text answers If-Modified-Since as the dataset it was made from.
    if (still_fresh(rq.if_none_match, rq.if_modified_since, hit->etag, hit->last_modified)) {
        Head h;
        h.status = 304;
        if (!hit->etag.empty()) h.fields.emplace_back("ETag", hit->etag);
        if (!hit->last_modified.empty()) h.fields.emplace_back("Last-Modified", hit->last_modified);
        pipe.begin(head_text(rq, h, false, 0, false), 304, false);
        pipe.end(Pipe::End::finished);
        return true;
    }
    send_rendered(rq, pipe, kind, *hit);
    return true;
}

bool HttpServer::Impl::answer_at_once(const Request& rq, Pipe& pipe) {
    if (rq.metrics_only) return false;  // that listener answers /metrics and /healthz alone
    const std::string& path = rq.path;
    const size_t dot = path.rfind('.');
    if (path.size() < 2 || path[0] != '/' || dot == std::string::npos || dot < 2) return false;
    RequestKind kind;
    const std::string suffix = path.substr(dot + 1);
    if (suffix == "data" || !kind_from_name(suffix, kind)) return false;
    for (unsigned char c : rq.query)
        if (c >= 0x80) return false;
    std::string tag, key;
    return answer_kept(rq, pipe, path.substr(1, dot - 1), kind, tag, key);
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
    const bool text = kind == RequestKind::dds || kind == RequestKind::das || kind == RequestKind::ddx;
    std::string tag, key;
    if (answer_kept(rq, pipe, name, kind, tag, key)) return;
    FileOptions fopt;
    try {
        std::string ce = rq.query;
        if (kind == RequestKind::nc) split_file_options(rq.query, ce, fopt);
        // A DAS shows every variable, whatever the expression.
        Dataset ds = source.open_for(name, kind == RequestKind::das || kind == RequestKind::ddx ? "" : ce);
        if (!ds.etag.empty()) h.fields.emplace_back("ETag", ds.etag);
        if (!ds.last_modified.empty()) h.fields.emplace_back("Last-Modified", ds.last_modified);
        if (still_fresh(rq.if_none_match, rq.if_modified_since, ds.etag, ds.last_modified)) {
            h.status = 304;
            pipe.begin(head_text(rq, h, false, 0, false), 304, false);
            pipe.end(Pipe::End::finished);
            return;
        }
        prepared.reset(new Answer(std::move(ds), kind, ce, lim));
    }
    catch (const Error& e) {
        // "/new.nc", a file the last walk of the folders did not list yet:
        // the source opens it where it is.
        if (e.get_error_code() == zezavu::no_such_file && !prepared && answer_file(rq, pipe, rq.path.substr(1))) return;
        send_error(rq, pipe, e);
        return;
    }
    catch (const std::exception& e) {
        send_error(rq, pipe, Error(zezavu::unknown_error, e.what()));
        return;
    }
    h.type = content_type(kind);
    for (const std::string& w : prepared->warnings()) h.fields.emplace_back("Warning", warning_header(w));
    if (kind == RequestKind::nc) {
        answer_netcdf(rq, pipe, *prepared, fopt, std::move(h));
        return;
    }
    if (text) {
        std::ostringstream os;
        try {
            prepared->write(os);
        }
        catch (const Error& e) {
            send_error(rq, pipe, e);
            return;
        }
        auto rendered = std::make_shared<RenderedText>();
        rendered->body = os.str();
        if (rendered->body.size() >= kGzipMin) rendered->gzipped = gzipped(rendered->body);
        rendered->etag = prepared->dataset().etag;
        rendered->last_modified = prepared->dataset().last_modified;
        rendered->warnings = prepared->warnings();
        // Kept only when the dataset opened is the one the tag names (the
        // file did not change in between).
        if (!key.empty() && rendered->etag == tag) texts.put(key, rendered);
        send_rendered(rq, pipe, kind, *rendered);
        return;
    }

    // Data, CSV and JSON: streamed as they are read, saved under a name that
    // tells the dataset and the selection.
    h.fields.emplace_back("Content-Disposition", content_disposition(prepared->file_name()));
    const bool gzip = rq.gzip && (kind == RequestKind::csv || kind == RequestKind::json || options.gzip_data);
    h.fields.emplace_back("Vary", "Accept-Encoding");
    if (gzip) h.fields.emplace_back("Content-Encoding", "gzip");
    // The size of a data response of numbers is known from the shapes
    // alone: it goes out with its Content-Length (unless compressed).
    uint64_t length = 0;
    if (gzip || !prepared->length(length)) length = 0;
    if (rq.head) {
        // The same headers, and no value read.
        pipe.begin(head_text(rq, h, !length && rq.version >= 11, static_cast<size_t>(length), length != 0), 200,
                   false);
        pipe.end(Pipe::End::finished);
        return;
    }
    if (busy(rq, pipe)) return;
    // An HTTP/1.0 client knows no chunks: its response ends where the
    // connection does.
    Request r10 = rq;
    if (rq.version < 11) r10.close = true;
    ResponseBuf buf(
        pipe,
        [this, &r10, &h](bool chunked, size_t n) { return head_text(r10, h, chunked && r10.version >= 11, n, !chunked); },
        gzip ? kGzipStream : 0, rq.deadline, length);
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

namespace {

// A descriptor this server opened, closed when this goes.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Pushes length bytes of fd from offset into the pipe, a piece at a time.
void push_file(Pipe& pipe, int fd, uint64_t offset, uint64_t length) {
    while (length > 0) {
        std::string piece(static_cast<size_t>(std::min<uint64_t>(length, kPiece)), '\0');
        size_t got = 0;
        while (got < piece.size()) {
            const ssize_t n = pread(fd, &piece[got], piece.size() - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw Error(zezavu::cannot_read_file, std::string("Could not read the file: ") +
                                                                 (n < 0 ? strerror(errno) : "it is shorter than it was"));
            got += static_cast<size_t>(n);
        }
        offset += got;
        length -= got;
        pipe.push(std::move(piece));
    }
}

}  // namespace

bool HttpServer::Impl::answer_file(const Request& rq, Pipe& pipe, const std::string& name) {
    // The source opens the file where it is now (and refuses one a link
    // makes lead where it may not); its path is never looked up here.
    Fd f(source.open_file(name));
    if (f.fd < 0) return false;
    struct stat st;
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        send_error(rq, pipe, Error(zezavu::cannot_read_file, name + ": cannot read the file: " + strerror(errno)));
        return true;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    char tag[96];
    snprintf(tag, sizeof tag, "\"f%llx-%llx.%lx\"", static_cast<unsigned long long>(size),
             static_cast<unsigned long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
    const std::string etag = tag, modified = http_date_of(st.st_mtim.tv_sec);
    const size_t ext = name.rfind('.');
    const std::string suffix = ext == std::string::npos ? "" : name.substr(ext + 1);
    Head h;
    h.type = suffix == "csv" ? "text/csv; charset=utf-8"
                             : suffix == "nc" || suffix == "nc4" || suffix == "cdf" || suffix == "netcdf"
                                   ? "application/x-netcdf"
                                   : "application/octet-stream";
    h.fields = {{"ETag", etag}, {"Last-Modified", modified}, {"Accept-Ranges", "bytes"}};
    if (still_fresh(rq.if_none_match, rq.if_modified_since, etag, modified)) {
        h.status = 304;
        pipe.begin(head_text(rq, h, false, 0, false), 304, false);
        pipe.end(Pipe::End::finished);
        return true;
    }
    uint64_t first = 0, last = size ? size - 1 : 0;
    RangeAsk ask = RangeAsk::whole;
    // If-Range: the range only while the file is the one the client knows.
    if (!rq.range.empty() && (rq.if_range.empty() || rq.if_range == etag || rq.if_range == modified))
        ask = byte_range(rq.range, size, first, last);
    if (ask == RangeAsk::unsatisfiable) {
        send_error(rq, pipe,
                   Error(zezavu::malformed_expression, "The range '" + rq.range + "' lies past the end of " + name +
                                                           ", which has " + std::to_string(size) + " bytes."),
                   416, {{"Content-Range", "bytes */" + std::to_string(size)}});
        return true;
    }
    if (ask == RangeAsk::part) {
        h.status = 206;
        h.fields.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                   std::to_string(size));
    }
    const uint64_t length = size ? last - first + 1 : 0;
    pipe.begin(head_text(rq, h, false, length, true), h.status, false);
    if (!rq.head) {
        try {
            push_file(pipe, f.fd, first, length);
        }
        catch (const Error&) {
            pipe.end(Pipe::End::failed);
            return true;
        }
    }
    pipe.end(Pipe::End::finished);
    return true;
}

void HttpServer::Impl::answer_netcdf(const Request& rq, Pipe& pipe, Answer& prepared, const FileOptions& fopt, Head h) {
    if (!options.netcdf) {
        send_error(rq, pipe, Error(zezavu::unknown_error, "This server writes no netCDF files."), 501);
        return;
    }
    std::string file = prepared.dataset().dds->get_dataset_name();
    file = file.substr(file.find_last_of('/') + 1);
    file = file.substr(0, file.find('.'));
    for (char& c : file)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '_';
    if (file.empty()) file = "data";
    h.fields.emplace_back("Content-Disposition", "attachment; filename=\"" + file + ".nc\"");
    uint64_t size = 0;
    try {
        size = options.netcdf->size_of(prepared, fopt);
    }
    catch (const Error& e) {
        send_error(rq, pipe, e);
        return;
    }
    // The budget stays what it was at start: a file that passes it alone
    // would never fit, and asking again later is of no use (413, not 503).
    const uint64_t needed = reserve_for(size);
    if (size > options.max_file_bytes || needed > temp->limit()) {
        const bool file_limit = size > options.max_file_bytes;
        send_error(rq, pipe,
                   Error(zezavu::unknown_error,
                         "The netCDF file of this request would take " + std::to_string(size) + " bytes, more than the " +
                             std::to_string(file_limit ? options.max_file_bytes : temp->limit()) +
                             (file_limit ? " this server writes" : " of temporary space this server has for such files") +
                             "; ask for a smaller part."),
                   413);
        return;
    }
    if (rq.head) {
        pipe.begin(head_text(rq, h, false, 0, false), 200, false);
        pipe.end(Pipe::End::finished);
        return;
    }
    if (busy(rq, pipe)) return;
    // Held until the file is sent or given up: declared before the
    // descriptor, it is given back once the file is closed. The wait asked
    // for is about the time an answer of a few hundred MiB in flight takes
    // to be written and read by its client: sooner would mostly meet the
    // same full budget.
    TemporaryFiles::Reservation held;
    if (!temp->reserve(needed, held)) {
        send_error(rq, pipe,
                   Error(zezavu::unknown_error,
                         "The server's temporary space for netCDF files is taken by the answers being sent now; try "
                         "again in a few seconds."),
                   503, {{"Retry-After", "5"}});
        return;
    }
    auto full = [&](const std::string& why) {
        send_error(rq, pipe,
                   Error(zezavu::unknown_error, "The netCDF file of this request could not be written: the server's "
                                                "temporary folder is full (" + why +
                                                "); try again later or ask for a smaller part."),
                   507);
    };
    std::unique_ptr<Fd> f;
    struct stat st;
    try {
        const std::string no_room = temp->no_room_for(size);
        if (!no_room.empty()) return full(no_room);
        std::optional<TemporaryPath> tmp(std::in_place, temp->folder(), ".nc");
        try {
            options.netcdf->write(prepared, fopt, tmp->path());
        }
        catch (...) {
            const std::string why = temp->out_of_space(tmp->path(), errno, size);
            // Gone before the answer is: its bytes are free for the next
            // request once the client reads the 507.
            tmp->discard();
            tmp.reset();
            if (why.empty()) throw;
            return full(why);
        }
        f.reset(new Fd(::open(tmp->path().c_str(), O_RDONLY | O_CLOEXEC)));
        if (f->fd < 0 || fstat(f->fd, &st) != 0)
            throw Error(zezavu::unknown_error, std::string("Could not read back the netCDF file: ") + strerror(errno));
        // The name goes now; the open descriptor keeps the file until sent.
    }
    catch (const Error& e) {
        send_error(rq, pipe, e);
        return;
    }
    catch (const std::exception& e) {
        send_error(rq, pipe, Error(zezavu::unknown_error, e.what()));
        return;
    }
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    held.resize(length);
    pipe.begin(head_text(rq, h, false, length, true), 200, false);
    try {
        push_file(pipe, f->fd, 0, length);
    }
    catch (const Error&) {
        pipe.end(Pipe::End::failed);
        return;
    }
    pipe.end(Pipe::End::finished);
}

// One connection: a request head read, handed to a worker, its answer
// written, then the next request (pipelined ones in order) until either
// side closes. Everything here runs on the connection's strand.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
public:
    Session(Impl& srv, tcp::socket&& socket, std::string client, bool metrics_only = false)
        : d_srv(srv), d_stream(std::move(socket)), d_client(std::move(client)), d_metrics_only(metrics_only) {}
    ~Session() { d_srv.session_end(this, d_client); }

    void start() { net::dispatch(d_stream.get_executor(), [self = shared_from_this()] { self->read_next(); }); }

    // The server stops: a connection waiting for a request closes once it
    // has stayed idle for a short while more; the others after their
    // answer. A request that was on its way when the stop came (sent on a
    // kept connection before the client could know) is answered, with
    // Connection: close, rather than lost to the close.
    void drain() {
        net::dispatch(d_stream.get_executor(), [self = shared_from_this()] {
            if (!self->d_reading) return;
            auto timer = std::make_shared<net::steady_timer>(self->d_stream.get_executor(), self->drain_grace());
            timer->async_wait([self, timer](beast::error_code) {
                if (self->d_reading && self->d_buffer.size() == 0 && !self->d_parser->got_some()) {
                    beast::error_code ec;
                    self->d_stream.socket().close(ec);
                }
            });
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
    // How long a kept connection may stay idle once the server drains.
    Clock::duration drain_grace() const {
        return std::min<Clock::duration>(kDrainGrace, seconds(d_srv.options.keep_alive_seconds));
    }

    void read_next() {
        d_parser.emplace();
        d_parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(d_srv.max_head, UINT32_MAX)));
        // A body is never read: its size is judged from the head alone.
        d_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (d_srv.draining && d_buffer.size() == 0)
            d_stream.expires_after(drain_grace());
        else
            d_stream.expires_after(
                seconds(d_served == 0 ? d_srv.options.head_seconds : d_srv.options.keep_alive_seconds));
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
        d_srv.metrics.started();
        d_kind = "other";
        auto& req = d_parser->get();
        d_request = req.target().empty() ? std::string("-")
                                         : std::string(req.method_string()) + " " + log_text(req.target()) + " HTTP/" +
                                               std::to_string(req.version() / 10) + "." +
                                               std::to_string(req.version() % 10);
        if (d_srv.options.trust_proxy && !ec) d_log_client = forwarded_client(field_list(req, "X-Forwarded-For"));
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
        const bool preflight = req.method() == http::verb::options && !d_srv.options.cors.empty();
        if (req.method() != http::verb::get && req.method() != http::verb::head && !preflight)
            return refuse(rq, 405, "This server answers GET and HEAD only.", {{"Allow", "GET, HEAD"}});
        if (d_parser->chunked() || (d_parser->content_length() && *d_parser->content_length() > 0))
            return refuse(rq, 413, "A request to this server carries no body.");

        ++d_served;
        rq.head = req.method() == http::verb::head;
        rq.preflight = preflight;
        rq.metrics_only = d_metrics_only;
        rq.target = std::string(req.target());
        const size_t q = rq.target.find('?');
        rq.path = percent_decoded(beast::string_view(rq.target).substr(0, q));
        if (q != std::string::npos) rq.query = percent_decoded(beast::string_view(rq.target).substr(q + 1));
        d_kind = preflight ? "options" : endpoint_kind(rq.path);
        if (d_srv.options.trust_proxy) rq.prefix = forwarded_prefix(field_list(req, "X-Forwarded-Prefix"));
        rq.close = !req.keep_alive() || d_served >= d_srv.options.max_requests_per_connection || d_srv.draining;
        rq.gzip = accepts_gzip(field_list(req, "Accept-Encoding"));
        rq.if_none_match = std::string(req[http::field::if_none_match]);
        rq.if_modified_since = std::string(req[http::field::if_modified_since]);
        rq.range = std::string(req[http::field::range]);
        rq.if_range = std::string(req[http::field::if_range]);
        d_close_after = rq.close;

        d_pipe = std::make_shared<Pipe>(d_srv.in_flight, rq.deadline);
        {
            std::lock_guard<std::mutex> l(d_srv.mutex);
            if (++d_srv.pipes_made % 256 == 0)
                d_srv.pipes.remove_if([](const std::weak_ptr<Pipe>& w) { return w.expired(); });
            d_srv.pipes.push_back(d_pipe);
        }
        d_deadline = rq.deadline;
        d_stream.expires_at(d_deadline);
        if (d_srv.answer_at_once(rq, *d_pipe)) return pump();
        std::weak_ptr<Session> weak = shared_from_this();
        d_pipe->set_wake([weak] {
            if (auto self = weak.lock()) net::post(self->d_stream.get_executor(), [self] { self->pump(); });
        });
        const size_t limit = static_cast<size_t>(d_srv.options.threads) + static_cast<size_t>(std::max(0, d_srv.options.max_waiting));
        auto busy = [this, &rq] {
            --d_srv.queued;
            Pipe& pipe = *d_pipe;
            d_srv.send_error(rq, pipe, Error(zezavu::unknown_error, "The server is busy; try again later."), 503,
                             {{"Retry-After", "1"}});
        };
        if (d_srv.queued.fetch_add(1) >= limit) return busy();
        // The worker holds the session, which has no operation pending
        // meanwhile.
        const bool taken = d_srv.run_for(d_log_client.empty() ? d_client : d_log_client, [self = shared_from_this(), pipe = d_pipe, rq] {
            try {
                self->d_srv.answer(rq, *pipe);
                // Once what the answer held is freed.
                if (pipe->pushed() >= kTrimAfter) trim_memory();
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
        if (!taken) busy();
    }

    // An answer made here, without a worker, after which the connection
    // closes.
    void refuse(Request rq, unsigned status, const std::string& message,
                std::vector<std::pair<std::string, std::string>> fields = {}) {
        d_close_after = true;
        d_linger = true;
        d_pipe = std::make_shared<Pipe>(d_srv.in_flight, rq.deadline);
        d_deadline = rq.deadline;
        d_stream.expires_at(d_deadline);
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
        d_rest.emplace(std::move(buffers));
        write_some(body, t.end);
    }

    // Writes what d_rest holds, as the client takes it.
    void write_some(size_t body, Pipe::End end) {
        watch_stall();
        d_stream.async_write_some(*d_rest, [self = shared_from_this(), body, end](beast::error_code ec, size_t n) {
            self->d_rest->consume(n);
            self->d_offered += n;
            if (!ec && beast::buffer_bytes(*self->d_rest) > 0) return self->write_some(body, end);
            self->d_rest.reset();
            self->d_writing = false;
            self->d_bytes += body;
            spare_pieces().put(self->d_out);
            if (self->d_pipe) self->d_pipe->sent(body);
            // Out of time or taking nothing for too long cuts the response;
            // any other failure to write means the client has gone.
            if (ec)
                return self->finish(ec == beast::error::timeout || self->d_stalled ? Ending::cut : Ending::gone);
            if (end != Pipe::End::open)
                self->finish(end == Pipe::End::finished ? Ending::complete : Ending::cut);
            else
                self->pump();
        });
    }

    // The stall clock: it runs only while bytes are offered to the client
    // and not taken, and ends the response once the client has taken
    // nothing for the stall time. A response that takes long to make (a
    // netCDF file written first) is judged by its deadline alone. What the
    // client takes is seen in the socket's send queue (bytes not yet
    // acknowledged): the kernel holds megabytes there, and lets a writer add
    // more only once a good part has gone, so that a client reading slowly
    // but steadily may see no write of ours end for longer than the stall
    // time.
    void watch_stall() {
        const double stall = d_srv.options.stall_seconds;
        if (stall <= 0 || d_stall_watched) return;
        d_stall_watched = true;
        d_stall_seen = {d_offered, send_queue()};
        const unsigned watch = ++d_stall_watch;
        d_stall_timer.expires_after(seconds(stall));
        d_stall_timer.async_wait([self = shared_from_this(), watch](beast::error_code) {
            if (watch != self->d_stall_watch) return;
            self->d_stall_watched = false;
            if (!self->d_writing) return;
            const std::pair<uint64_t, int> now{self->d_offered, self->send_queue()};
            const bool taken = now.first != self->d_stall_seen.first || now.second < self->d_stall_seen.second;
            if (taken) return self->watch_stall();
            self->d_stalled = true;
            beast::error_code ec;
            self->d_stream.socket().cancel(ec);
        });
    }
    void unwatch_stall() {
        if (!d_stall_watched) return;
        d_stall_watched = false;
        ++d_stall_watch;
        d_stall_timer.cancel();
    }
    int send_queue() {
        int queued = 0;
        if (ioctl(d_stream.socket().native_handle(), SIOCOUTQ, &queued) != 0) return 0;
        return queued;
    }

    void finish(Ending how) {
        unwatch_stall();
        d_stalled = false;
        if (d_pipe) d_pipe->close();
        d_pipe.reset();
        d_srv.log(d_log_client.empty() ? d_client : d_log_client, d_request, d_kind, d_status, d_bytes, d_start, how);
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
        if (d_close_after) return close();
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
    const bool d_metrics_only;
    std::string d_log_client;
    int d_served = 0;
    bool d_reading = false;
    // The exchange in progress.
    std::shared_ptr<Pipe> d_pipe;
    std::string d_request;
    std::string d_kind = "other";  // for the metrics
    Clock::time_point d_start;
    unsigned d_status = 0;
    bool d_chunked = false;
    bool d_close_after = false;
    bool d_linger = false;
    bool d_writing = false;
    Clock::time_point d_deadline;
    net::steady_timer d_stall_timer{d_stream.get_executor()};
    bool d_stall_watched = false, d_stalled = false;
    unsigned d_stall_watch = 0;                // the watch under way; others are stale
    uint64_t d_offered = 0;                    // bytes the socket has taken, ever
    std::pair<uint64_t, int> d_stall_seen;     // d_offered and the send queue when the clock started
    size_t d_bytes = 0;
    std::vector<std::string> d_out;
    std::optional<beast::buffers_suffix<std::vector<net::const_buffer>>> d_rest;  // of d_out, not yet written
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

bool HttpServer::Impl::run_for(const std::string& client, std::function<void()> job) {
    {
        std::lock_guard<std::mutex> l(turns_mutex);
        Turns& t = turns[client];
        const size_t share = options.max_workers_per_client > 0
                                 ? static_cast<size_t>(options.max_workers_per_client)
                                 : std::max<size_t>(1, (static_cast<size_t>(options.threads) + 1) / 2);
        if (t.running >= share) {
            if (t.waiting.size() >= std::max<size_t>(1, static_cast<size_t>(std::max(0, options.max_waiting)) / 2))
                return false;
            t.waiting.push_back(std::move(job));
            return true;
        }
        ++t.running;
    }
    take_turn(client, std::move(job));
    return true;
}

void HttpServer::Impl::take_turn(const std::string& client, std::function<void()> job) {
    // A task: suspended while its client is slow, it holds the client's
    // turn but no worker, and counts no more among the requests queued.
    auto post = [this](std::function<void()> f) { net::post(*pool, std::move(f)); };
    auto next_turn = [this, client] {
        std::function<void()> next;
        {
            std::lock_guard<std::mutex> l(turns_mutex);
            auto i = turns.find(client);
            if (i == turns.end()) return;
            if (i->second.waiting.empty()) {
                if (--i->second.running == 0) turns.erase(i);
                return;
            }
            next = std::move(i->second.waiting.front());
            i->second.waiting.pop_front();
        }
        take_turn(client, std::move(next));
    };
    Task::start(post, std::move(job), std::move(next_turn), &queued);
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

void HttpServer::Impl::log(const std::string& client, const std::string& request, const std::string& kind,
                           unsigned status, size_t bytes, Clock::time_point start, Ending how) {
    metrics.finished(kind, status, bytes, std::chrono::duration<double>(Clock::now() - start).count(),
                     how == Ending::cut);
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
    metrics.started();
    log(client, "-", "other", 503, body.size(), Clock::now(), Ending::complete);
    std::make_shared<Refused>(std::move(socket), head_text(rq, h, false, body.size(), true) + body)->start();
}

void HttpServer::Impl::accept(tcp::acceptor& a, bool metrics_only) {
    a.async_accept(net::make_strand(io), [this, &a, metrics_only](beast::error_code ec, tcp::socket socket) {
        if (!a.is_open() || draining) return;
        if (ec) {
            // Out of descriptors, for instance: try again shortly rather
            // than spin.
            auto timer = std::make_shared<net::steady_timer>(a.get_executor(), std::chrono::milliseconds(50));
            timer->async_wait([this, timer, &a, metrics_only](beast::error_code) {
                if (a.is_open() && !draining) accept(a, metrics_only);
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
            auto s = std::make_shared<Session>(*this, std::move(socket), client, metrics_only);
            {
                std::lock_guard<std::mutex> l(mutex);
                sessions[s.get()] = s;
            }
            s->start();
        }
        accept(a, metrics_only);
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
    if (d.options.metrics_port >= 0) {
        const auto maddress = net::ip::make_address(d.options.metrics_bind, ec);
        if (ec)
            throw Error(zezavu::cannot_read_file,
                        "Could not listen on " + d.options.metrics_bind + ": not an IP address.");
        const tcp::endpoint mat(maddress, static_cast<unsigned short>(d.options.metrics_port));
        d.metrics_acceptor.open(mat.protocol(), ec);
        if (!ec) d.metrics_acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) d.metrics_acceptor.bind(mat, ec);
        if (!ec) d.metrics_acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec)
            throw Error(zezavu::cannot_read_file, "Could not listen on " + d.options.metrics_bind + " port " +
                                                      std::to_string(d.options.metrics_port) + ": " + ec.message());
    }
    return d.acceptor.local_endpoint().port();
}

int HttpServer::metrics_port() const {
    beast::error_code ec;
    const auto at = d_impl->metrics_acceptor.local_endpoint(ec);
    return ec ? -1 : at.port();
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
    if (d.acceptor.is_open()) d.accept(d.acceptor);
    if (d.metrics_acceptor.is_open()) d.accept(d.metrics_acceptor, true);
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
    // Still serving, but telling balancers that look at /healthz to turn away.
    if (!d.stopping.exchange(true) && d.options.drain_notice_seconds > 0)
        std::this_thread::sleep_for(seconds(d.options.drain_notice_seconds));
    if (!d.draining.exchange(true)) {
        net::post(d.acceptor.get_executor(), [&d] {
            beast::error_code ec;
            d.acceptor.close(ec);
            for (auto& s : d.live_sessions()) s->drain();
        });
        net::post(d.metrics_acceptor.get_executor(), [&d] {
            beast::error_code ec;
            d.metrics_acceptor.close(ec);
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
