// Datasets over HTTP. The server answers, for each dataset NAME of its
// source:
//   GET /                  a catalogue page; /catalog.json the same as JSON
//   GET /NAME.dds?CE       the descriptions (.das, .ddx likewise)
//   GET /NAME.dat?CE       the data response
//   GET /NAME.csv?CE       the selected values as CSV
//   GET /NAME.nc?CE        a netCDF file of the selection (with a FileFormat)
//   GET /NAME.json?CE      the selection as a JSON document
//   GET /NAME              the dataset's own file as stored, with Range
//   GET /NAME.html         a page to explore the dataset in a browser
//   GET /version           the version strings
//   GET /healthz           200 while serving, 503 once stopping
//   GET /metrics           counters in the Prometheus text format (when asked for)
//   GET /_auth             with access rules: 204 naming the reader in X-Remote-User, or
//                          401/403 (for a proxy's auth_request)
// The query string is the constraint expression, percent-decoded. HEAD works
// wherever GET does. A failed request is answered with an error object and a
// fitting status. Requests are independent (each opens its own copy of the
// dataset), so several servers can stand behind one load balancer.
//
// Connections are read and written by a few event threads: an idle or slow
// connection costs memory, never a thread. Requests are answered on a
// bounded pool of workers, which read the values and hand them to the event
// threads a piece at a time, so a response of any size is sent in bounded
// memory.
#ifndef ZEZAVU_SERVER_HTTPSERVER_H
#define ZEZAVU_SERVER_HTTPSERVER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "DatasetSource.h"

namespace zezavu_server {

class Access;
class FileFormat;

struct HttpOptions {
    std::string bind = "127.0.0.1";
    int port = 8080;                // 0: any free port
    int threads = 16;               // requests answered at once (workers)
    int io_threads = 2;             // threads reading and writing connections
    int max_waiting = 1024;         // requests waiting for a worker; more are answered 503
    int max_workers_per_client = 0;  // workers one address holds at once; its other requests
                                     // wait their turn (0: half the workers, at least one)
    size_t max_connections = 16384;          // open at once; more are answered 503 unread
    size_t max_connections_per_client = 1024;  // from one address; likewise
    double head_seconds = 10;       // the whole request head of a new connection must arrive in this time
    double keep_alive_seconds = 15;  // between requests on a connection (the next head included)
    int max_requests_per_connection = 1000;
    double deadline_seconds = 60;   // for one request, its response included
    double stall_seconds = 15;      // a client that takes nothing of a response for this long
                                    // is cut off, freeing the worker reading for it (0: never)
    size_t max_ce = 64 * 1024;      // bytes of constraint expression; the request head may be
                                    // three times as long (percent escapes) and 16 KiB more
    size_t max_in_flight = size_t(1) << 30;  // bytes of responses read but not yet sent, over
                                             // all connections; data requests past it get 503
    double drain_seconds = 30;      // how long stop() lets the responses in flight finish
    size_t text_cache_bytes = 64u << 20;  // descriptions kept rendered, per dataset validator
    bool trust_proxy = false;       // the client address from X-Forwarded-For (its last entry, when
                                    // an IP address), the links' prefix from X-Forwarded-Prefix
    bool gzip_data = false;         // compress data responses for clients that accept gzip (text
                                    // responses always are); binary values save little for the time
    const FileFormat* netcdf = nullptr;  // writes .nc answers (not owned); null: .nc is 501
    uint64_t max_file_bytes = uint64_t(4) << 30;  // a larger .nc answer is refused (413) unwritten
    uint64_t max_temp_bytes = 0;    // of .nc files written and not yet sent, over all requests; past it
                                    // 503 (one that could never fit: 413); 0: half the space free in
                                    // $TMPDIR (or /tmp) when the server is made
    FILE* access_log = stderr;      // one line per request; null: none
    // Deployment.
    std::string cors;               // "": no CORS; else the Access-Control-Allow-Origin sent ("*" or
                                    // one origin), and OPTIONS preflights are answered
    int max_age = -1;               // Cache-Control max-age of dataset responses; -1: none sent
    std::string base_url;           // written before every link ("https://host/data"); "": the
                                    // X-Forwarded-Prefix of a trusted proxy, else none
    bool metrics = false;           // answer GET /metrics
    int metrics_port = -1;          // >= 0: /metrics (and /healthz) on a listener of their own, and
                                    // not on the main port (0: any free port); -1: none
    std::string metrics_bind = "127.0.0.1";  // the address of that listener
    double drain_notice_seconds = 0;  // stop() first answers /healthz 503 for this long, still
                                      // serving, so that a balancer turns elsewhere
    const Access* access = nullptr;  // who may read what (not owned; see access/Access.h); null: all public
};

class HttpServer {
public:
    // The source must outlive the server. Throws zezavu::Error when the
    // CORS origin of the options holds a control character.
    HttpServer(const DatasetSource& source, const HttpOptions& options = HttpOptions());
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the address and port of the options; returns the port (the one
    // chosen when the options say 0). Throws zezavu::Error when it cannot,
    // a port already in use included: the port is never shared.
    int bind();
    // The port of the metrics listener once bound, else -1.
    int metrics_port() const;
    // Serves until stop(); returns after the requests in flight are done.
    void run();
    // Stops accepting, closes idle connections, lets the responses in flight
    // finish (for at most drain_seconds, then cuts them) and waits until
    // run() has returned. Safe from any thread (not from a signal handler),
    // also before run() begins, which then returns at once.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> d_impl;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_HTTPSERVER_H
