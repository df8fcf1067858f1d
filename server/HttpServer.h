// Datasets over HTTP. The server answers, for each dataset NAME of its
// source:
//   GET /                  a catalogue page; /catalog.json the same as JSON
//   GET /NAME.dds?CE       the descriptions (.das, .ddx likewise)
//   GET /NAME.dat?CE       the data response
//   GET /NAME.csv?CE       the selected values as CSV
//   GET /NAME.html         a page to explore the dataset in a browser
//   GET /version           the version strings
// The query string is the constraint expression, percent-decoded. HEAD works
// wherever GET does. A failed request is answered with an error object and a
// fitting status. Requests are independent (each opens its own copy of the
// dataset), so several servers can stand behind one load balancer.
#ifndef ZEZAVU_SERVER_HTTPSERVER_H
#define ZEZAVU_SERVER_HTTPSERVER_H

#include <cstdio>
#include <memory>
#include <string>

#include "DatasetSource.h"

namespace zezavu_server {

struct HttpOptions {
    std::string bind = "127.0.0.1";
    int port = 8080;                // 0: any free port
    int threads = 64;               // connections served at once (keep-alive holds one each)
    int max_waiting = 1024;         // connections waiting beyond those; more are answered 503
    double deadline_seconds = 60;   // for one request
    size_t max_ce = 64 * 1024;      // bytes of constraint expression
    FILE* access_log = stderr;      // one line per request; null: none
};

class HttpServer {
public:
    // The source must outlive the server.
    HttpServer(const DatasetSource& source, const HttpOptions& options = HttpOptions());
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the address and port of the options; returns the port (the one
    // chosen when the options say 0). Throws zezavu::Error when it cannot.
    int bind();
    // Serves until stop(); returns after the requests in flight are done.
    void run();
    // Stops accepting and waits until run() has returned; safe from any
    // thread (not from a signal handler), also before run() begins, which
    // then returns at once.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> d_impl;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_HTTPSERVER_H
