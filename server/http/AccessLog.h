// The access log, written off the request path: a finished request's line
// is formatted into a buffer under a short lock, and a thread of its own
// writes the buffer out in one call every kFlushEvery, or sooner once it
// holds kFlushBytes. stop() (and the destructor) writes what is left, so
// that no line is lost at a clean stop. Used by the HTTP server; not
// installed.
#ifndef ZEZAVU_SERVER_HTTP_ACCESS_LOG_H
#define ZEZAVU_SERVER_HTTP_ACCESS_LOG_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace zezavu_server {

class AccessLog {
public:
    static constexpr auto kFlushEvery = std::chrono::milliseconds(100);
    static constexpr size_t kFlushBytes = 64 * 1024;

    // Writes into out, which the caller keeps open until this is gone; no
    // thread and no line when out is null.
    explicit AccessLog(FILE* out) : d_out(out) {
        if (d_out) d_thread = std::thread([this] { run(); });
    }
    ~AccessLog() { stop(); }
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // One line: client - - [local time] "request" tail, tail ending in a
    // newline.
    void line(const std::string& client, const std::string& request, const char* tail, size_t tail_size) {
        if (!d_out) return;
        const std::string& when = local_time();
        bool full, direct;
        {
            std::lock_guard<std::mutex> l(d_mutex);
            d_buffer.append(client);
            d_buffer.append(" - - [", 6);
            d_buffer.append(when);
            d_buffer.append("] \"", 3);
            d_buffer.append(request);
            d_buffer.append("\" ", 2);
            d_buffer.append(tail, tail_size);
            full = d_buffer.size() >= kFlushBytes;
            direct = d_direct;
        }
        if (direct)
            flush();
        else if (full)
            d_wake.notify_one();
    }

    // Writes what is buffered now and ends the thread; later lines are
    // written at once.
    void stop() {
        {
            std::lock_guard<std::mutex> l(d_mutex);
            if (d_stopped) return;
            d_stopped = true;
        }
        d_wake.notify_one();
        if (d_thread.joinable()) d_thread.join();
    }

    // Writes what is buffered now, from the caller's thread.
    void flush() {
        std::string out;
        {
            std::lock_guard<std::mutex> l(d_mutex);
            out.swap(d_buffer);
        }
        write(out);
    }

private:
    // The time as the log shows it, made again once a second by each thread.
    static const std::string& local_time() {
        thread_local time_t t_when = -1;
        thread_local std::string t_text;
        const time_t now = time(nullptr);
        if (now != t_when) {
            struct tm tm;
            localtime_r(&now, &tm);
            char buf[64];
            const size_t n = strftime(buf, sizeof buf, "%d/%b/%Y:%H:%M:%S %z", &tm);
            t_text.assign(buf, n);
            t_when = now;
        }
        return t_text;
    }

    void write(std::string& out) {
        if (out.empty()) return;
        std::lock_guard<std::mutex> l(d_write_mutex);
        fwrite(out.data(), 1, out.size(), d_out);
        fflush(d_out);
        out.clear();
    }

    void run() {
        // Two buffers taking turns: the lines go on into one while the
        // other is written, and neither is allocated again.
        std::string out;
        std::unique_lock<std::mutex> l(d_mutex);
        for (;;) {
            d_wake.wait_for(l, kFlushEvery, [this] { return d_stopped || d_buffer.size() >= kFlushBytes; });
            out.swap(d_buffer);
            const bool last = d_stopped;
            l.unlock();
            write(out);
            l.lock();
            if (last) break;
        }
        // Lines after stop() go straight out, as they come.
        d_direct = true;
        if (!d_buffer.empty()) {
            out.swap(d_buffer);
            l.unlock();
            write(out);
        }
    }

    FILE* const d_out;
    std::mutex d_mutex;  // guards what follows
    std::condition_variable d_wake;
    std::string d_buffer;
    bool d_stopped = false;
    bool d_direct = false;
    std::mutex d_write_mutex;  // one writer at a time, in the order taken
    std::thread d_thread;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_HTTP_ACCESS_LOG_H
