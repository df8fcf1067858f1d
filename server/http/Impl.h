// What the HTTP server's rooms share: the request a connection hands a
// worker, a response head in the making, and HttpServer::Impl, whose
// transport half (Listener.cc, Session.cc) accepts, reads and writes
// connections and whose routing half (Routes.cc) answers requests into
// pipes. Not installed.
#ifndef ZEZAVU_SERVER_HTTP_IMPL_H
#define ZEZAVU_SERVER_HTTP_IMPL_H

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CatalogPage.h"
#include "maps/Coastlines.h"
#include "FileOutput.h"
#include "HttpServer.h"
#include "Metrics.h"
#include "SearchIndex.h"
#include "Serve.h"
#include "access/Access.h"
#include "http/AccessLog.h"
#include "http/Caches.h"
#include "http/Pipe.h"
#include "http/Rules.h"
#include "wms/Service.h"

namespace zezavu_server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

inline Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The longest body of a file's own bytes read on the connection's thread:
// a remote netCDF reader's ranges are a few KiB, and a pread of 64 KiB from
// the page cache takes microseconds.
constexpr uint64_t kSmallFileBody = 64 * 1024;

// After an answer that closes the connection, what the client still sends
// is read and dropped for this long, so that the answer is not lost to a
// reset.
constexpr auto kLinger = std::chrono::seconds(2);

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
    // With access rules: the credential, the proxy's word on the reader,
    // the socket's address and the one limits count (forwarded, behind a
    // trusted proxy); the reader once known, whose answers are private.
    std::string authorization, remote_user, peer, client;
    Identity who;
    bool private_answer = false;
    std::string host;        // the Host header, for the absolute links a WMS client follows
};

struct Head {
    unsigned status = 200;
    std::string type;
    std::vector<std::pair<std::string, std::string>> fields;
};

// The text of an error object, as a failed request is answered.
std::string error_text(const Error& e);

// How a response ended, for the log.
enum class Ending { complete, cut, gone };

struct HttpServer::Impl {
    Impl(const DatasetSource& s, const HttpOptions& o) : source(s), options(o), texts(o.text_cache_bytes) {
        options.threads = std::max(1, options.threads);
        options.io_threads = std::max(1, options.io_threads);
        for (int i = 1; i < options.io_threads; ++i) loops.emplace_back(new net::io_context(1));
        options.max_requests_per_connection = std::max(1, options.max_requests_per_connection);
        max_head = 16 * 1024 + 3 * options.max_ce;
        base_url = options.base_url;
        while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
        for (unsigned char c : options.cors)
            if (c < 0x20 || c == 0x7f)
                throw Error(zezavu::unknown_error, "The CORS origin holds a control character.");
        // Read now, so that the first map asked for does not wait for them.
        maps::coastlines();
    }

    class Session;

    const DatasetSource& source;
    HttpOptions options;
    size_t max_head;
    TextCache texts;
    Metrics metrics;
    CatalogPage catalog_page;
    wms::Service wms{source};
    // The words and extents of catalog_page's summaries; keyed on each
    // dataset's summary, which the page keeps while its validator holds;
    // brought up to date by a worker at most once per kSearchRefresh, while
    // searches go on over the index as it was.
    static constexpr std::chrono::milliseconds kSearchRefresh{1000};
    SearchIndex search_index;
    std::mutex search_mutex;  // guards what follows, and the first build
    bool search_refreshing = false;
    Clock::time_point search_updated;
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
    AccessLog access_log{options.access_log};

    // Destroyed in reverse: the workers are joined first, then the event
    // loops, whose pending handlers hold sessions, go before the counters.
    // The event loops of the other event threads, one thread each. A
    // connection lives on one loop (io or one of these), whose one thread
    // runs its handlers in turn: it needs no strand, and its handlers no
    // hop through one. They go after io, as an accept pending there holds
    // a socket of one of them.
    std::vector<std::unique_ptr<net::io_context>> loops;
    net::io_context io;
    std::atomic<size_t> next_loop{0};
    std::vector<net::executor_work_guard<net::io_context::executor_type>> loop_guards;
    // The loop of the next connection, in turn.
    net::io_context& next_context() {
        const size_t i = next_loop++ % (loops.size() + 1);
        return i == 0 ? io : *loops[i - 1];
    }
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
    // A session for an accepted connection, registered and started; and
    // what stop() does to every live one (Session.cc).
    void open_session(tcp::socket socket, const std::string& client, bool metrics_only);
    void drain_sessions();
    void abort_sessions();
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
    // GET /wms: the Web Map Service of every dataset (http/WmsRoute.cc).
    void answer_wms(const Request& rq, Pipe& pipe);
    // /search, /search.json and the STAC documents under /stac/; false for
    // other paths.
    bool answer_search(const Request& rq, Pipe& pipe);
    // Builds the search index on the first search; after, asks a worker to
    // bring it up to date when it is older than kSearchRefresh.
    void refresh_search();
    // A dataset's own file, its bytes as stored; false when the source has
    // no such file, or, given at_most, when the body would be longer (or
    // the file is not one to read), nothing being written then.
    static constexpr uint64_t kWholeFile = ~uint64_t(0);
    bool answer_file(const Request& rq, Pipe& pipe, const std::string& name, uint64_t at_most = kWholeFile);
    void answer_netcdf(const Request& rq, Pipe& pipe, Answer& prepared, const FileOptions& fopt, Head h);
    // Sends a file streamed as it is made, with its length.
    void send_stream(const Request& rq, Pipe& pipe, FileStream& file, Head h);
    std::string head_text(const Request& rq, const Head& h, bool chunked, size_t length, bool with_length) const;
    void send_whole(const Request& rq, Pipe& pipe, Head h, std::string body, bool compressible);
    void send_rendered(const Request& rq, Pipe& pipe, RequestKind kind, const RenderedText& text);
    // Answers 503 when more response bytes wait to be sent than the server
    // allows; true then.
    bool busy(const Request& rq, Pipe& pipe);
    // The coastlines the page draws over its maps, as JSON (gzipped for a
    // client that takes it), made once and kept by clients for a day.
    void send_coastlines(const Request& rq, Pipe& pipe);
    // From what is kept (a 304, a description rendered before), without
    // opening the dataset; false when it cannot. tag and key are left for
    // keeping what the caller renders.
    bool answer_kept(const Request& rq, Pipe& pipe, const std::string& name, RequestKind kind, std::string& tag,
                     std::string& key);
    // answer_kept for a request as it comes, on the connection's own thread:
    // the common case of a description asked again costs no worker.
    bool answer_at_once(Request& rq, Pipe& pipe);
    void send_error(const Request& rq, Pipe& pipe, const Error& e, unsigned status = 0,
                    std::vector<std::pair<std::string, std::string>> fields = {});
    // Runs make; when it throws, answers the request with the error
    // object and gives false.
    template <class Make>
    bool try_or_answer(const Request& rq, Pipe& pipe, Make&& make) {
        try {
            make();
            return true;
        }
        catch (const Error& e) {
            send_error(rq, pipe, e);
        }
        catch (const std::exception& e) {
            send_error(rq, pipe, Error(zezavu::unknown_error, e.what()));
        }
        return false;
    }

    // Access (Guard.cc). Every path that touches a dataset by name calls
    // admit() (a worker's answer) or readable() (a listing, a choice
    // between names); nothing else tells a dataset that is not there from
    // one the reader may not see.
    // Finds the reader of rq (hashing a password if need be: on a worker
    // only); false when it answered the request (a wrong credential: 401,
    // too many: 429).
    bool identify(Request& rq, Pipe& pipe);
    // True when rq's reader may read the dataset name; else answers the
    // request as refused (401 to the anonymous, 403 to a reader signed in),
    // the same whether the dataset is there or not, and gives false.
    bool admit(const Request& rq, Pipe& pipe, const std::string& name);
    // What the rules say of name for rq's reader (open when there are none).
    Access::Verdict verdict(const Request& rq, const std::string& name) const;
    bool readable(const Request& rq, const std::string& name) const { return verdict(rq, name) == Access::Verdict::open; }
    void refuse_reader(const Request& rq, Pipe& pipe, const std::string& name);
    // GET /_auth.
    void answer_auth(Request& rq, Pipe& pipe);
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_HTTP_IMPL_H
