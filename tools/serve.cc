// The HTTP side: serve (the server) and get (its client).
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HttpServer.h"
#include "Serve.h"
#include "cli.h"

namespace zezavu_tool {

using namespace zezavu;

namespace {

const char kServeHelp[] =
    "Usage: zezavu serve [OPTIONS] [DATASETS...]\n"
    "\n"
    "Serve the built-in demo dataset (and the datasets named) over HTTP until\n"
    "SIGINT or SIGTERM; the responses in flight are finished first (for at most\n"
    "--drain seconds), and a second signal stops at once. Each dataset NAME\n"
    "answers /NAME.dds, /NAME.das, /NAME.ddx, /NAME.dat and /NAME.csv, with the\n"
    "constraint expression as the query string, and /NAME.html, a page to explore\n"
    "it; / lists the datasets, /catalog.json likewise, /version the versions,\n"
    "/healthz answers 200 while serving and 503 once stopping.\n"
    "\n"
    "Options:\n"
    "  --bind ADDR          the address to listen on (default 127.0.0.1)\n"
    "  --port N             the port (default 8080; 0: any free port)\n"
    "  --threads N          requests answered at once (default 16)\n"
    "  --io-threads N       threads reading and writing connections (default 2)\n"
    "  --deadline SECONDS   the longest a request may take, its response included\n"
    "                       (default 60)\n"
    "  --max-ce BYTES       the longest constraint expression accepted (default 65536)\n"
    "  --connections N      connections open at once; more are answered 503\n"
    "                       (default 16384, or what the descriptor limit allows)\n"
    "  --per-client N       connections from one address (default 1024)\n"
    "  --keep-alive SECONDS how long an idle connection is kept (default 15)\n"
    "  --max-in-flight MIB  response bytes read and not yet sent, over all\n"
    "                       connections; data requests past it get 503 (default 1024)\n"
    "  --drain SECONDS      how long a stop waits for the responses in flight\n"
    "                       (default 30)\n"
    "  --trust-proxy        log the client address from X-Forwarded-For (its last\n"
    "                       entry), for a server behind a proxy\n"
    "  --gzip-data          compress data responses (.dat) for clients that accept\n"
    "                       gzip; text responses always are\n"
    "  --no-demo            leave the built-in demo dataset out\n"
    "  --follow-links       follow links in the folders that lead outside them\n"
    "  --cors ORIGIN|*      let web pages of ORIGIN (or of any site) read the\n"
    "                       responses: Access-Control-Allow-Origin, OPTIONS answered\n"
    "  --max-age SECONDS    Cache-Control max-age of dataset responses (default: none\n"
    "                       sent); the catalogue is always no-cache\n"
    "  --base-url URL       written before every link the server makes, for a server\n"
    "                       reached under another address or path\n"
    "                       (https://example.org/data); without it, with\n"
    "                       --trust-proxy, the X-Forwarded-Prefix header is\n"
    "  --metrics            answer /metrics in the Prometheus text format\n"
    "  --metrics-port N     answer /metrics (and /healthz) on a port of its own, and\n"
    "                       not on the main one\n"
    "  --metrics-bind ADDR  the address of that port (default 127.0.0.1)\n"
    "  --drain-notice SECONDS  on a stop, answer /healthz 503 for this long while\n"
    "                       still serving, then drain (default 0)\n"
    "  -h, --help           show this help\n"
    "\n"
    "Example:\n"
    "  zezavu serve --port 8080 &\n"
    "  curl 'http://127.0.0.1:8080/demo.dds?sst[0][0:4][0:4]'\n";

const char kGetHelp[] =
    "Usage: zezavu get URL\n"
    "\n"
    "Fetch a response from a zezavu server over HTTP and print it: the text of a\n"
    ".dds, .das or .ddx, or the decoded values of a .dat (as 'zezavu decode'\n"
    "prints them). The constraint expression is the URL's query string.\n"
    "An error object from the server, or a cut-short response, exits with status 1.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n"
    "\n"
    "Example:\n"
    "  zezavu get 'http://127.0.0.1:8080/demo.dat?sst[0][0:4][0:4]'\n";

bool parse_number(const std::string& text, double min, double max, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && value >= min && value <= max;
}

}  // namespace

int cmd_serve(const std::vector<std::string>& argv) {
    const std::vector<OptionSpec> specs = {{"--bind", nullptr, true},        {"--port", nullptr, true},
                                           {"--threads", nullptr, true},     {"--deadline", nullptr, true},
                                           {"--io-threads", nullptr, true},
                                           {"--max-ce", nullptr, true},      {"--connections", nullptr, true},
                                           {"--per-client", nullptr, true},  {"--keep-alive", nullptr, true},
                                           {"--max-in-flight", nullptr, true}, {"--drain", nullptr, true},
                                           {"--trust-proxy", nullptr, false}, {"--gzip-data", nullptr, false},
                                           {"--no-demo", nullptr, false},    {"--follow-links", nullptr, false},
                                           {"--cors", nullptr, true},        {"--max-age", nullptr, true},
                                           {"--base-url", nullptr, true},    {"--metrics", nullptr, false},
                                           {"--drain-notice", nullptr, true},
                                           {"--metrics-port", nullptr, true}, {"--metrics-bind", nullptr, true}};
    Args args;
    if (!scan_args("serve", argv, specs, args)) return kUsage;
    if (args.help) {
        fputs(kServeHelp, stdout);
        return kOk;
    }
    zezavu_server::HttpOptions options;
    double n = 0;
    // An option given as a whole number within [min, max].
    auto whole = [&](const char* name, double min, double max, double& out) {
        return parse_number(args.value(name), min, max, out) && out == static_cast<double>(static_cast<long long>(out));
    };
    if (args.has("--bind")) options.bind = args.value("--bind");
    if (args.has("--port")) {
        if (!whole("--port", 0, 65535, n)) return usage_error("serve", "--port takes a port number from 0 to 65535");
        options.port = static_cast<int>(n);
    }
    if (args.has("--threads")) {
        if (!whole("--threads", 1, 4096, n)) return usage_error("serve", "--threads takes a number from 1 to 4096");
        options.threads = static_cast<int>(n);
    }
    if (args.has("--io-threads")) {
        if (!whole("--io-threads", 1, 256, n)) return usage_error("serve", "--io-threads takes a number from 1 to 256");
        options.io_threads = static_cast<int>(n);
    }
    if (args.has("--deadline")) {
        if (!parse_number(args.value("--deadline"), 0.001, 86400, n))
            return usage_error("serve", "--deadline takes seconds, more than 0 and at most 86400");
        options.deadline_seconds = n;
    }
    if (args.has("--max-ce")) {
        if (!whole("--max-ce", 1, 1 << 30, n))
            return usage_error("serve", "--max-ce takes a number of bytes from 1 to 1073741824");
        options.max_ce = static_cast<size_t>(n);
    }
    if (args.has("--connections")) {
        if (!whole("--connections", 1, 1 << 24, n))
            return usage_error("serve", "--connections takes a number from 1 to 16777216");
        options.max_connections = static_cast<size_t>(n);
    }
    if (args.has("--per-client")) {
        if (!whole("--per-client", 1, 1 << 24, n))
            return usage_error("serve", "--per-client takes a number from 1 to 16777216");
        options.max_connections_per_client = static_cast<size_t>(n);
    }
    if (args.has("--keep-alive")) {
        if (!parse_number(args.value("--keep-alive"), 0.001, 86400, n))
            return usage_error("serve", "--keep-alive takes seconds, more than 0 and at most 86400");
        options.keep_alive_seconds = n;
    }
    if (args.has("--max-in-flight")) {
        if (!whole("--max-in-flight", 1, 1 << 20, n))
            return usage_error("serve", "--max-in-flight takes a number of MiB from 1 to 1048576");
        options.max_in_flight = static_cast<size_t>(n) << 20;
    }
    if (args.has("--drain")) {
        if (!parse_number(args.value("--drain"), 0, 86400, n))
            return usage_error("serve", "--drain takes seconds, from 0 to 86400");
        options.drain_seconds = n;
    }
    options.trust_proxy = args.has("--trust-proxy");
    options.gzip_data = args.has("--gzip-data");
    options.metrics = args.has("--metrics");
    if (args.has("--metrics-port")) {
        if (!whole("--metrics-port", 0, 65535, n))
            return usage_error("serve", "--metrics-port takes a port number from 0 to 65535");
        options.metrics_port = static_cast<int>(n);
    }
    if (args.has("--metrics-bind")) options.metrics_bind = args.value("--metrics-bind");
    if (args.has("--no-demo") && args.operands.empty())
        return usage_error("serve", "--no-demo leaves nothing to serve: name data files or folders");
    if (args.has("--cors")) {
        options.cors = args.value("--cors");
        for (unsigned char c : options.cors)
            if (c <= 0x20 || c >= 0x7f || c == ',')
                return usage_error("serve", "--cors takes one origin (https://example.org) or *");
        if (options.cors.empty()) return usage_error("serve", "--cors takes one origin (https://example.org) or *");
    }
    if (args.has("--max-age")) {
        if (!whole("--max-age", 0, 31536000, n))
            return usage_error("serve", "--max-age takes whole seconds, from 0 to 31536000");
        options.max_age = static_cast<int>(n);
    }
    if (args.has("--base-url")) {
        options.base_url = args.value("--base-url");
        for (unsigned char c : options.base_url)
            if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>')
                return usage_error("serve", "--base-url takes a URL or a path of plain characters");
    }
    if (args.has("--drain-notice")) {
        if (!parse_number(args.value("--drain-notice"), 0, 3600, n))
            return usage_error("serve", "--drain-notice takes seconds, from 0 to 3600");
        options.drain_notice_seconds = n;
    }

    // Each connection holds a descriptor: take as many as the hard limit
    // allows, and keep some for files and the listening socket.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
            getrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur > 64 && !args.has("--connections"))
            options.max_connections = std::min<size_t>(options.max_connections, files.rlim_cur - 64);
    }

    // The signals that stop the server are taken by a thread of their own;
    // every other thread, the server's included, has them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        const zezavu_server::Catalog catalog = catalog_of(args.operands, !args.has("--no-demo"), args.has("--follow-links"));
        zezavu_server::HttpServer server(catalog, options);
        const int port = server.bind();
        fprintf(stderr, "zezavu serve: listening on http://%s:%d/\n", options.bind.c_str(), port);
        if (server.metrics_port() >= 0)
            fprintf(stderr, "zezavu serve: metrics on http://%s:%d/metrics\n", options.metrics_bind.c_str(),
                    server.metrics_port());
        std::atomic<bool> done{false};
        std::thread waiter([&server, &done, stop_signals] {
            int sig = 0;
            sigwait(&stop_signals, &sig);
            if (done.exchange(true)) return;  // woken by the main thread
            fprintf(stderr, "zezavu serve: %s, finishing the requests in flight\n", strsignal(sig));
            // A second signal while the responses finish stops at once.
            std::thread hurry([stop_signals] {
                int again = 0;
                sigwait(&stop_signals, &again);
                fprintf(stderr, "zezavu serve: %s again, stopping at once\n", strsignal(again));
                _exit(kFailure);
            });
            hurry.detach();
            server.stop();
        });
        server.run();
        // run() returned on its own (the listening socket failed) or after
        // stop(); a waiter still in sigwait is woken.
        if (!done.exchange(true)) pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
    }
    catch (const Error& e) {
        fprintf(stderr, "zezavu serve: %s\n", one_line(e.get_error_message()).c_str());
        return kFailure;
    }
    return kOk;
}

int cmd_get(const std::vector<std::string>& argv) {
    Args args;
    if (!scan_args("get", argv, {}, args)) return kUsage;
    if (args.help) {
        fputs(kGetHelp, stdout);
        return kOk;
    }
    if (args.operands.size() != 1) return usage_error("get", "give one URL");
    const std::string url = args.operands[0];
    try {
        if (url.compare(0, 7, "http://") != 0) throw Error("Not an http:// URL: " + url);
        const size_t slash = url.find('/', 7);
        const std::string origin = url.substr(0, slash);
        const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
        const std::string path = target.substr(0, target.find('?'));
        const size_t dot = path.rfind('.');
        const std::string suffix = dot == std::string::npos ? "" : path.substr(dot + 1);
        zezavu_server::RequestKind kind;
        if (suffix == "data" || !zezavu_server::kind_from_name(suffix, kind) || kind == zezavu_server::RequestKind::csv)
            throw Error("The URL asks for none of .dds, .das, .ddx or .dat: " + url);

        httplib::Client client(origin);
        client.set_tcp_nodelay(true);
        client.set_read_timeout(300, 0);
        httplib::Headers headers = {{"Accept-Encoding", "gzip"}};
        httplib::Result r = client.Get(target.c_str(), headers);
        if (!r) throw Error("Could not fetch " + url + ": " + httplib::to_string(r.error()));
        const std::string& body = r->body;
        if (r->status != 200) {
            if (body.compare(0, 5, "Error") != 0)
                throw Error("The server answered " + url + " with HTTP status " + std::to_string(r->status) + ".");
            throw zezavu_server::read_error(body);
        }
        if (kind != zezavu_server::RequestKind::data) {
            if (body.compare(0, 5, "Error") == 0) throw zezavu_server::read_error(body);
            fwrite(body.data(), 1, body.size(), stdout);
        }
        else {
            std::istringstream in(body);
            zezavu_server::DataResponse d =
                zezavu_server::read_data(in, r->get_header_value("XNEV-Server"), r->get_header_value("XNEV"));
            for (DDS::Vars_iter i = d.dds->var_begin(); i != d.dds->var_end(); ++i) (*i)->print_val(stdout, "", true);
        }
        check_written(stdout, "the output");
    }
    catch (const zezavu_server::ServerError& e) {
        fprintf(stderr, "zezavu get: the server answered with error %d: %s\n", static_cast<int>(e.get_error_code()),
                one_line(e.get_error_message()).c_str());
        return kFailure;
    }
    catch (const Error& e) {
        fprintf(stderr, "zezavu get: %s\n", one_line(e.get_error_message()).c_str());
        return kFailure;
    }
    return kOk;
}

}  // namespace zezavu_tool
