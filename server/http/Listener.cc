// The HTTP server's listeners and loops: connections accepted in turn onto a
// few event loops, one thread each (a connection past the limits answered
// 503 at the door, without reading its request), each client's share of the
// bounded pool of workers, the access log's line per answer, and the start,
// the drain and the stop of the whole. What a connection does is Session.cc.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpServer.h"
#include "Metrics.h"
#include "http/Impl.h"
#include "http/Pipe.h"
#include "http/Rules.h"

namespace zezavu_server {

namespace {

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
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // "status bytes seconds ending", the seconds to three decimals; by
    // to_chars, as a printf of them costs more than the rest of the line.
    char tail[128];
    char* const end = tail + sizeof tail - 16;
    char* p = std::to_chars(tail, end, status).ptr;
    *p++ = ' ';
    p = std::to_chars(p, end, bytes).ptr;
    *p++ = ' ';
    p = std::to_chars(p, end, took, std::chars_format::fixed, 3).ptr;
    *p++ = ' ';
    const char* word = ending_word(how);
    const size_t w = strlen(word);
    memcpy(p, word, w);
    p += w;
    *p++ = '\n';
    access_log.line(client, request, tail, static_cast<size_t>(p - tail));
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
    a.async_accept(next_context().get_executor(), [this, &a, metrics_only](beast::error_code ec, tcp::socket socket) {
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
            open_session(std::move(socket), client, metrics_only);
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
    for (auto& loop : d.loops) d.loop_guards.push_back(net::make_work_guard(*loop));
    if (d.acceptor.is_open()) d.accept(d.acceptor);
    if (d.metrics_acceptor.is_open()) d.accept(d.metrics_acceptor, true);
    std::vector<std::thread> extra;
    for (auto& loop : d.loops) extra.emplace_back([&loop] { loop->run(); });
    d.io.run();
    for (std::thread& t : extra) t.join();
    // Workers still reading stop at their next piece: every pipe is closed.
    for (auto& p : d.live_pipes()) p->close();
    d.pool->join();
    // Every answer has been logged: the last lines are written out now.
    d.access_log.stop();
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
            d.drain_sessions();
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
    d.abort_sessions();
    d.guard.reset();
    d.loop_guards.clear();
    {
        std::unique_lock<std::mutex> l(d.mutex);
        d.changed.wait_for(l, std::chrono::seconds(5), [&d] { return d.connections == 0; });
    }
    d.io.stop();
    for (auto& loop : d.loops) loop->stop();
    std::unique_lock<std::mutex> l(d.mutex);
    d.changed.wait(l, [&d] { return d.state == Impl::State::stopped; });
}

}  // namespace zezavu_server