// The answer to one request on its way from the worker that makes it to the
// connection that sends it: the response head, then the body in pieces, of
// which at most a window is queued at once. Used by the HTTP server; not
// installed.
#ifndef ZEZAVU_SERVER_HTTP_PIPE_H
#define ZEZAVU_SERVER_HTTP_PIPE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <zezavu.h>

#include "Task.h"

namespace zezavu_server {

using zezavu::Error;
using Clock = std::chrono::steady_clock;

// Bodies are sent in pieces of this size; a worker runs ahead of its
// connection by at most kWindow of them.
constexpr size_t kPiece = 256 * 1024;
constexpr size_t kWindow = 4 * kPiece;

// The client went away (or the server is stopping at once): the worker
// stops at the next piece.
struct Gone {};

// A descriptor of a file an answer ends with, closed when the last holder
// (the pipe, then the connection sending it) lets go.
class OpenFile {
public:
    explicit OpenFile(int fd) : d_fd(fd) {}
    ~OpenFile() {
        if (d_fd >= 0) ::close(d_fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int get() const { return d_fd; }

private:
    const int d_fd;
};

// The answer to one request, between the worker that makes it and the
// connection that sends it.
class Pipe {
public:
    enum class End { open, finished, failed };

    Pipe(std::atomic<size_t>& in_flight, Clock::time_point deadline) : d_in_flight(in_flight), d_deadline(deadline) {}
    ~Pipe() { d_in_flight -= d_queued; }
    // Ready for another answer, as a new pipe would be: a connection keeps
    // one for the answers it makes itself, which no worker holds.
    void reset(Clock::time_point deadline) {
        std::lock_guard<std::mutex> l(d_mutex);
        d_in_flight -= d_queued;
        d_deadline = deadline;
        d_waiter.reset();
        d_wake = nullptr;
        d_begun = d_head_taken = d_chunked = d_closed = false;
        d_idle = true;
        d_status = 0;
        d_head.clear();
        d_pieces.clear();
        d_queued = 0;
        d_pushed = 0;
        d_end = End::open;
        d_file.reset();
    }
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
    // Queues a piece of the body; waits while the window is full. A
    // producer running as a task is suspended meanwhile, and its worker goes
    // back to the pool; the connection wakes it when the client has taken
    // what was queued, or has gone (the connection's own clocks, the stall
    // and the deadline, end it then). Throws Gone when the client has gone,
    // Error when the deadline passes.
    void push(std::string piece) {
        if (piece.empty()) return;
        {
            std::unique_lock<std::mutex> l(d_mutex);
            while (!d_closed && d_queued >= kWindow) {
                if (Clock::now() >= d_deadline)
                    throw Error(zezavu::unknown_error, "The response took longer than the server allows.");
                if (std::shared_ptr<Task> task = Task::suspendable()) {
                    d_waiter = task;
                    l.unlock();
                    task->suspend();
                    l.lock();
                    continue;
                }
                d_cv.wait_until(l, d_deadline);
            }
            if (d_closed) throw Gone();
            d_queued += piece.size();
            d_pushed += piece.size();
            d_in_flight += piece.size();
            d_pieces.push_back(std::move(piece));
        }
        wake();
    }
    // Ends the answer with length bytes of file from offset, which the
    // connection sends from the file itself (sendfile): the body costs no
    // memory here and no copy through the process, and the worker is free
    // at once.
    void end_with_file(std::shared_ptr<const OpenFile> file, uint64_t offset, uint64_t length) {
        {
            std::lock_guard<std::mutex> l(d_mutex);
            if (d_end == End::open) {
                d_file = std::move(file);
                d_file_offset = offset;
                d_file_length = length;
                d_end = End::finished;
            }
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
    bool begun() {
        std::lock_guard<std::mutex> l(d_mutex);
        return d_begun;
    }
    // Bytes pushed so far.
    uint64_t pushed() {
        std::lock_guard<std::mutex> l(d_mutex);
        return d_pushed;
    }

    // Consumer side (the connection).
    struct Taken {
        bool begun = false;
        std::string head;  // the first time only
        unsigned status = 0;
        bool chunked = false;
        std::vector<std::string> pieces;
        End end = End::open;
        // The file the answer ends with, after the pieces.
        std::shared_ptr<const OpenFile> file;
        uint64_t file_offset = 0, file_length = 0;
    };
    void take(Taken& t) {
        std::lock_guard<std::mutex> l(d_mutex);
        // Nothing to write: the next thing the producer adds must wake
        // the connection. Otherwise the connection comes back for more
        // once it has written this, and the producer need not wake it.
        d_idle = !(d_begun && !d_head_taken) && d_pieces.empty() && d_end == End::open;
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
        if (t.end != End::open && d_file) {
            t.file = std::move(d_file);
            t.file_offset = d_file_offset;
            t.file_length = d_file_length;
        }
    }
    // Bytes taken have been sent.
    void sent(size_t bytes) {
        std::shared_ptr<Task> waiter;
        {
            std::lock_guard<std::mutex> l(d_mutex);
            d_queued -= bytes;
            d_in_flight -= bytes;
            if (d_queued < kWindow) waiter = std::move(d_waiter);
        }
        d_cv.notify_all();
        if (waiter) waiter->wake();
    }
    // The client has gone, or the server stops: the producer stops.
    void close() {
        std::shared_ptr<Task> waiter;
        {
            std::lock_guard<std::mutex> l(d_mutex);
            d_closed = true;
            d_wake = nullptr;
            waiter = std::move(d_waiter);
        }
        d_cv.notify_all();
        if (waiter) waiter->wake();
    }

private:
    void wake() {
        std::function<void()> w;
        {
            std::lock_guard<std::mutex> l(d_mutex);
            if (!d_idle) return;
            d_idle = false;
            w = d_wake;
        }
        if (w) w();
    }

    std::atomic<size_t>& d_in_flight;
    Clock::time_point d_deadline;
    std::mutex d_mutex;
    std::condition_variable d_cv;
    std::shared_ptr<Task> d_waiter;  // the producer, suspended until the window opens
    std::function<void()> d_wake;
    bool d_begun = false, d_head_taken = false, d_chunked = false, d_closed = false;
    bool d_idle = true;  // the connection waits to be woken
    unsigned d_status = 0;
    std::string d_head;
    std::deque<std::string> d_pieces;
    size_t d_queued = 0;  // bytes pushed and not yet sent
    uint64_t d_pushed = 0;
    End d_end = End::open;
    std::shared_ptr<const OpenFile> d_file;  // given with the end
    uint64_t d_file_offset = 0, d_file_length = 0;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_HTTP_PIPE_H
