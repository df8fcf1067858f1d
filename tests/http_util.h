// Servers and raw connections for the HTTP tests: the test source served
// on a free port of 127.0.0.1 for one test's options, and a connection that
// sends exactly the bytes given (what an HTTP client library would not
// send), from a chosen loopback address when asked.
#ifndef ZEZAVU_TESTS_HTTP_UTIL_H
#define ZEZAVU_TESTS_HTTP_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "HttpServer.h"
#include "test_source.h"

namespace zezavu_test {

// A server of the test source on a free port, for one test's options.
struct Running {
    explicit Running(zezavu_server::HttpOptions o, const zezavu_server::DatasetSource* source = nullptr)
        : server(source ? *source : s_source, with_free_port(o)), port(server.bind()), thread([this] { server.run(); }) {}
    ~Running() {
        server.stop();
        thread.join();
    }
    static zezavu_server::HttpOptions with_free_port(zezavu_server::HttpOptions o) {
        o.port = 0;
        return o;
    }
    static inline const TestSource s_source;
    zezavu_server::HttpServer server;
    int port;
    std::thread thread;
};

inline zezavu_server::HttpOptions quiet() {
    zezavu_server::HttpOptions o;
    o.access_log = nullptr;
    return o;
}

// A connection that sends exactly the bytes given, for what an HTTP client
// library would not send; from a chosen loopback address when asked.
class Raw {
public:
    explicit Raw(int port, const char* from = nullptr, int receive_buffer = 0) {
        d_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) setsockopt(d_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (from) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            inet_pton(AF_INET, from, &src.sin_addr);
            bind(d_fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        d_connected = connect(d_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Raw() {
        if (d_fd >= 0) close(d_fd);
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool connected() const { return d_connected; }
    // False when the server no longer takes bytes.
    bool send_all(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(d_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // What arrives until the server closes, marker is seen, or seconds pass.
    std::string receive(double seconds, const std::string& marker = "", size_t max = SIZE_MAX) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        char buf[65536];
        while (got.size() < max && (marker.empty() || got.find(marker) == std::string::npos)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{d_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = recv(d_fd, buf, std::min(sizeof buf, max - got.size()), 0);
            if (n <= 0) {
                d_closed = true;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // True when the server has closed the connection (within seconds).
    bool closed(double seconds) {
        receive(seconds);
        return d_closed;
    }

private:
    int d_fd = -1;
    bool d_connected = false;
    bool d_closed = false;
};

}  // namespace zezavu_test

#endif  // ZEZAVU_TESTS_HTTP_UTIL_H
