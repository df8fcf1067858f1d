// One connection of the HTTP server, on Boost.Beast over Asio, and all of it
// on the connection's event thread: it reads a request head (bounded in size
// and time), refuses what this read-only server does not take (bodies, other
// methods) before reading more, and hands the request to a worker. A worker
// answers into a Pipe: the response head and then pieces of the body, which
// the connection writes as they come; the worker waits while more than a
// window of pieces is queued, so a response of any size costs a few pieces of
// memory. The first piece is held back until it is full, so that a request
// that fails early is still answered with an error object and its status; a
// failure after that ends the response cut short (the chunked stream is never
// ended, or the connection closes before its Content-Length), which every
// client detects. A file's own bytes past a few pieces end the pipe as the
// file itself, which the connection sends with sendfile; answers that need
// no disk wait are made on the connection's thread (answer_at_once). The
// clocks of reads and writes (deadline, stall) and the linger after a close
// are the connection's too.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HttpHeaders.h"
#include "HttpServer.h"
#include "Metrics.h"
#include "http/Caches.h"
#include "http/Impl.h"
#include "http/Pipe.h"
#include "http/Rules.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>

namespace zezavu_server {

namespace {

// What the client sends after a close is dropped up to this much (for
// kLinger at most).
constexpr size_t kLingerBytes = 4u << 20;
// Once the server drains, an idle kept connection waits this long more for
// a request already on its way, then closes.
constexpr auto kDrainGrace = std::chrono::seconds(1);
// After a response this large, memory the allocator keeps in its pools is
// given back to the system (at most once a second), so that the server's
// size returns near its idle size after a burst.
constexpr uint64_t kTrimAfter = 16u << 20;
// A file sent from one connection gives the event thread to the others
// after this many bytes taken at once.
constexpr uint64_t kFileTurn = 4u << 20;

void trim_memory() {
    static std::atomic<int64_t> last{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    int64_t was = last.load();
    if (now != was && last.compare_exchange_strong(was, now)) malloc_trim(0);
}

}  // namespace

// One connection: a request head read, handed to a worker, its answer
// written, then the next request (pipelined ones in order) until either
// side closes. Everything here runs on the connection's event loop, which
// one thread runs.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
public:
    Session(Impl& srv, tcp::socket&& socket, std::string client, bool metrics_only = false)
        : d_srv(srv), d_stream(std::move(socket)), d_client(std::move(client)), d_metrics_only(metrics_only) {}
    ~Session() { d_srv.session_end(this, d_client); }

    void start() {
        net::dispatch(d_stream.get_executor(), [self = shared_from_this()] {
            // For write_at_once: a write the socket cannot take whole comes
            // back at once, never waits.
            beast::error_code ec;
            self->d_stream.socket().non_blocking(true, ec);
            self->read_next();
        });
    }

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
            due_at(Clock::now() + drain_grace());
        else
            due_at(Clock::now() +
                   seconds(d_served == 0 ? d_srv.options.head_seconds : d_srv.options.keep_alive_seconds));
        d_reading = true;
        http::async_read_header(d_stream, d_buffer, *d_parser,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        d_reading = false;
        due_never();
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
        rq.host = std::string(req[http::field::host]);
        rq.if_modified_since = std::string(req[http::field::if_modified_since]);
        rq.range = std::string(req[http::field::range]);
        rq.if_range = std::string(req[http::field::if_range]);
        if (d_srv.options.access) {
            rq.authorization = std::string(req[http::field::authorization]);
            rq.remote_user = std::string(req["X-Remote-User"]);
            rq.peer = d_client;
            rq.client = d_log_client.empty() ? d_client : d_log_client;
        }
        d_close_after = rq.close;

        d_deadline = rq.deadline;
        // An answer made here, on the connection's thread, goes through the
        // connection's own pipe: no worker holds it, nor waits on it, so
        // the server's stop need not know of it.
        if (d_own_pipe && d_own_pipe.use_count() == 1)
            d_own_pipe->reset(rq.deadline);
        else
            d_own_pipe = std::make_shared<Pipe>(d_srv.in_flight, rq.deadline);
        d_pipe = d_own_pipe;
        if (d_srv.answer_at_once(rq, *d_pipe)) return pump();
        // Untouched by answer_at_once, which has declined; a worker's
        // answer goes through a pipe of its own, which stop() closes.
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
        if (t.file) {
            d_file = std::move(t.file);
            d_file_offset = t.file_offset;
            d_file_left = t.file_length;
        }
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
            if (d_file) return send_file();
            if (ending) finish(t.end == Pipe::End::finished ? Ending::complete : Ending::cut);
            return;
        }
        std::vector<net::const_buffer> buffers;
        for (const std::string& s : d_out) buffers.emplace_back(s.data(), s.size());
        d_writing = true;
        d_rest.emplace(std::move(buffers));
        if (ending && write_at_once(body, t.end)) return;
        write_some(body, t.end);
    }

    // The end of an answer, written now when the socket takes all of it, as
    // it takes most small answers: no clock is armed for a write that
    // cannot stall, and no handler queued. False, with what the socket took
    // consumed, when the rest must wait for the client.
    bool write_at_once(size_t body, Pipe::End end) {
        if (Clock::now() >= d_deadline) return false;  // cut as a write out of time is
        beast::error_code ec;
        const size_t n = d_stream.socket().write_some(*d_rest, ec);
        if (ec == net::error::would_block || ec == net::error::try_again) return false;
        d_rest->consume(n);
        d_offered += n;
        if (!ec && beast::buffer_bytes(*d_rest) > 0) return false;
        wrote(ec, body, end);
        return true;
    }

    // Writes what d_rest holds, as the client takes it.
    void write_some(size_t body, Pipe::End end) {
        watch_stall();
        due_at(d_deadline);
        d_stream.async_write_some(*d_rest, [self = shared_from_this(), body, end](beast::error_code ec, size_t n) {
            self->d_rest->consume(n);
            self->d_offered += n;
            if (!ec && beast::buffer_bytes(*self->d_rest) > 0) return self->write_some(body, end);
            self->wrote(ec, body, end);
        });
    }

    // What d_rest held is written, or the write failed.
    void wrote(beast::error_code ec, size_t body, Pipe::End end) {
        due_never();
        d_rest.reset();
        d_writing = false;
        d_bytes += body;
        spare_pieces().put(d_out);
        if (d_pipe) d_pipe->sent(body);
        // Out of time or taking nothing for too long cuts the response;
        // any other failure to write means the client has gone.
        if (ec) return finish(d_timed_out || d_stalled ? Ending::cut : Ending::gone);
        if (d_file) return send_file();
        if (end != Pipe::End::open)
            finish(end == Pipe::End::finished ? Ending::complete : Ending::cut);
        else
            pump();
    }

    // The file an answer ends with, from the page cache to the socket as
    // the client takes it, under the clocks of any write (the stall, the
    // deadline). A file shorter than it was, or that cannot be read, cuts
    // the answer.
    void send_file() {
        d_writing = true;
        // Armed before the first byte: a client taking the file as fast as
        // it goes never makes a send wait, and is still cut at the deadline.
        due_at(d_deadline);
        const int out = d_stream.socket().native_handle();
        uint64_t this_turn = 0;
        while (d_file_left > 0) {
            if (this_turn >= kFileTurn) {
                net::post(d_stream.get_executor(), [self = shared_from_this()] { self->send_file(); });
                return;
            }
            off_t at = static_cast<off_t>(d_file_offset);
            const ssize_t n = ::sendfile(out, d_file->get(), &at, static_cast<size_t>(std::min(d_file_left, kFileTurn)));
            if (n > 0) {
                d_file_offset += static_cast<uint64_t>(n);
                d_file_left -= static_cast<uint64_t>(n);
                d_offered += static_cast<uint64_t>(n);
                d_bytes += static_cast<size_t>(n);
                this_turn += static_cast<uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                watch_stall();
                d_stream.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
                    if (!ec) return self->send_file();
                    self->file_sent(self->d_timed_out || self->d_stalled ? Ending::cut : Ending::gone);
                });
                return;
            }
            return file_sent(n < 0 && (errno == EPIPE || errno == ECONNRESET) ? Ending::gone : Ending::cut);
        }
        file_sent(Ending::complete);
    }
    void file_sent(Ending how) {
        due_never();
        d_writing = false;
        d_file.reset();
        finish(how);
    }

    // The limits of time of reads and writes, on one clock per connection:
    // when it rings it looks at the limit in force then (d_due), and sets
    // itself again for a later one, so that a request moving the limit
    // later arms and cancels nothing. Past its limit, the read or write
    // under way ends as the socket closes.
    void due_at(Clock::time_point t) {
        d_due = t;
        if (d_clock_at > t) arm_clock(t);
    }
    void due_never() { d_due = Clock::time_point::max(); }
    void arm_clock(Clock::time_point t) {
        d_clock_at = t;
        const unsigned ring = ++d_clock_ring;
        d_clock.expires_at(t);
        // Weak: a clock set for later must not hold a closed connection.
        std::weak_ptr<Session> weak = shared_from_this();
        d_clock.async_wait([weak, ring](beast::error_code) {
            auto self = weak.lock();
            if (!self || ring != self->d_clock_ring) return;
            self->d_clock_at = Clock::time_point::max();
            if (self->d_due == Clock::time_point::max()) return;
            if (Clock::now() < self->d_due) return self->arm_clock(self->d_due);
            self->d_due = Clock::time_point::max();
            self->d_timed_out = true;
            beast::error_code ec;
            self->d_stream.socket().close(ec);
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
        d_file.reset();
        d_stalled = false;
        d_timed_out = false;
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
        read_next();
    }

    // Closes after the last answer: the sending side first, then, after
    // reading what the client still sends for a while, the whole socket.
    void close() {
        due_never();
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
    std::shared_ptr<Pipe> d_own_pipe;  // for the answers made on this thread
    std::shared_ptr<const OpenFile> d_file;  // the file being sent, and what is left of it
    uint64_t d_file_offset = 0, d_file_left = 0;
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
    net::steady_timer d_clock{d_stream.get_executor()};
    Clock::time_point d_due = Clock::time_point::max();       // the limit of the read or write under way
    Clock::time_point d_clock_at = Clock::time_point::max();  // when the clock rings
    unsigned d_clock_ring = 0;                                // the ring awaited; others are stale
    bool d_timed_out = false;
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

void HttpServer::Impl::open_session(tcp::socket socket, const std::string& client, bool metrics_only) {
    auto s = std::make_shared<Session>(*this, std::move(socket), client, metrics_only);
    {
        std::lock_guard<std::mutex> l(mutex);
        sessions[s.get()] = s;
    }
    s->start();
}

void HttpServer::Impl::drain_sessions() {
    for (auto& s : live_sessions()) s->drain();
}

void HttpServer::Impl::abort_sessions() {
    for (auto& s : live_sessions()) s->abort();
}

}  // namespace zezavu_server
