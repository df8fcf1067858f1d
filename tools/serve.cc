// serve: the command that runs the HTTP server over folders of datasets,
// its options and the limits it derives from the descriptors it may hold.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <functional>
#include <condition_variable>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileOutput.h"
#include "HttpServer.h"
#include "access/Access.h"
#include "Ncml.h"
#include "NetcdfWriter.h"
#include "Serve.h"
#include "cli.h"

namespace zezavu_tool {

using namespace zezavu;

namespace {

// Runs the HTTP server over the datasets named on the command line until SIGINT or SIGTERM
// arrives. cmd_serve checks each option into HttpOptions. It then raises the open-file limit to
// its hard maximum and, through descriptor_shares, caps connections and kept NcML files so that
// workers can still open data files. After that it builds the catalogue, the access rules from
// access_of, and the server. The stop signals are blocked before any thread starts, so only a
// waiter thread that sigwaits for them sees them: the first stops the server gracefully, and a
// second exits at once.
const char kServeHelp[] =
    "Usage: zezavu serve [OPTIONS] [DATASETS...]\n"
    "\n"
    "Serve the built-in demo dataset (and the datasets named) over HTTP until\n"
    "SIGINT or SIGTERM; the responses in flight are finished first (for at most\n"
    "--drain seconds), and a second signal stops at once. Each dataset NAME\n"
    "answers /NAME.dds, /NAME.das, /NAME.ddx, /NAME.dat, /NAME.csv, /NAME.nc,\n"
    "/NAME.json and /NAME.png (a map or a line of the selection), with the\n"
    "constraint expression as the query string, /NAME.html, a page to explore\n"
    "it, and /NAME, a data file's own bytes (with Range); / lists the datasets,\n"
    "/catalog.json likewise, /coastlines.json the coastlines the page draws,\n"
    "/version the versions,\n"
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
    "  --stall SECONDS      cut off a client that takes nothing of its response for\n"
    "                       this long, freeing the worker reading for it (default 15;\n"
    "                       0: only the deadline)\n"
    "  --connections N      connections open at once; more are answered 503\n"
    "                       (default 16384, or fewer: what the descriptor limit\n"
    "                       leaves beside the files the workers open)\n"
    "  --per-client N       connections from one address (default 1024, or half\n"
    "                       the connections when the descriptor limit caps them)\n"
    "  --per-client-workers N\n"
    "                       workers one address holds at once; its other requests\n"
    "                       wait their turn (default half of --threads)\n"
    "  --keep-alive SECONDS how long an idle connection is kept (default 15)\n"
    "  --max-in-flight MIB  response bytes read and not yet sent, over all\n"
    "                       connections; data requests past it get 503 (default 1024)\n"
    "  --drain SECONDS      how long a stop waits for the responses in flight\n"
    "                       (default 30)\n"
    "  --max-nc MIB         the largest .nc answer written; larger ones are refused\n"
    "                       with 413 before any value is read (default 4096)\n"
    "  --max-temp MIB       the bytes that the .nc files being written and sent may\n"
    "                       take at once in the temporary folder ($TMPDIR or /tmp);\n"
    "                       one more is answered 503 with Retry-After, one that\n"
    "                       alone passes it 413 (default: half the space free there\n"
    "                       at start)\n"
    "  --nc-memory MIB      netCDF-4 answers up to this size are made in memory and\n"
    "                       sent without a temporary file (default 0: slower, and\n"
    "                       their variables come out in name order); classic\n"
    "                       ones are always streamed as they are read\n"
    "  --trust-proxy        for a server behind a proxy: the client address (in the\n"
    "                       log, for the per-client workers) from X-Forwarded-For\n"
    "                       when its last entry is an IP address, the links' prefix\n"
    "                       from X-Forwarded-Prefix when it is a plain path\n"
    "  --gzip-data          compress data responses (.dat) for clients that accept\n"
    "                       gzip; text responses always are\n"
    "  --no-demo            leave the built-in demo dataset out\n"
    "  --follow-links       follow links in the folders that lead outside them\n"
    "  --probe-memory SIZE  the memory a short-lived child process may add while it\n"
    "                       opens a netCDF-4 file first, before the server does\n"
    "                       (default 1G; 512M, 2G ...); a file that needs more, or\n"
    "                       crashes the child, is listed as failing, never opened\n"
    "  --probe-seconds N    the time that child may take (default 10)\n"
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
    "Access (docs/access.md):\n"
    "  --access             obey the _access files of the folders (implied by\n"
    "                       --users and --tokens); a folder holding one is refused\n"
    "                       at start without it\n"
    "  --users FILE         a password file (zezavu passwd) for HTTP Basic\n"
    "  --tokens FILE        a tokens file (zezavu token) for bearer tokens\n"
    "  --proxies A,B        the proxies' addresses: credentials over plain HTTP are\n"
    "                       taken from them (and from this machine) only; with\n"
    "                       --trust-proxy, their X-Remote-User names the reader\n"
    "                       (default 127.0.0.1,::1)\n"
    "  -h, --help           show this help\n"
    "\n"
    "Example:\n"
    "  zezavu serve --port 8080 &\n"
    "  curl -g 'http://127.0.0.1:8080/demo.dds?sst[0][0:4][0:4]'\n";

// How the descriptors of the process are shared out. Each connection holds
// one; besides them the server holds the standard streams, its listeners,
// its event loops, the probe helper and the children it starts, the access
// log, a folder walk and the connections refused at the cap while they
// linger (kFixedDescriptors); each request a worker answers may hold a few
// files at once (its data file, the second descriptor a netCDF-4 file takes,
// a sidecar, a folder's defaults: kWorkerDescriptors); and NcML keeps
// member files open between requests, an eighth of the limit at most.
constexpr size_t kFixedDescriptors = 32;
// A request's files are counted only while a worker answers it, so this share is set aside per
// worker, not per connection.
constexpr size_t kWorkerDescriptors = 4;
// This is the most NcML may keep open whatever the limit. Below a limit of 4096, an eighth of the
// limit is the smaller share.
constexpr size_t kNcmlFilesKept = 512;
// Fewer connections than this serve a client or two at once, and a client
// that holds its share idle stops the rest: such a limit is refused.
constexpr size_t kFewestConnections = 4;

// What descriptor_shares settles for one descriptor limit and one worker count.
struct DescriptorShares {
    size_t connections = 0;  // 0: too few descriptors to serve
    size_t ncml_files = 0;
};

// Sets aside the fixed descriptors and the NcML share first. When enough remain to keep every
// worker busy, kWorkerDescriptors is reserved per worker; otherwise each connection is counted
// with its worker's four files. With 16 workers: a limit of 1024 keeps 128 for NcML, leaves 864,
// and gives 864 - 64 = 800 connections. A limit of 64 keeps 8, leaves 24 (under 80), and gives 24
// / 5 = 4. A limit of 55 gives 17 / 5 = 3, below kFewestConnections, so 0.
DescriptorShares descriptor_shares(size_t limit, size_t workers) {
    DescriptorShares d;
    d.ncml_files = std::min(kNcmlFilesKept, std::max<size_t>(1, limit / 8));
    // The comparison keeps a small limit at 0 instead of letting the unsigned subtraction wrap
    // around.
    const size_t left = limit > kFixedDescriptors + d.ncml_files ? limit - kFixedDescriptors - d.ncml_files : 0;
    // Only a connection's request keeps a worker busy: below one
    // connection per worker, each connection brings its worker's files.
    const size_t fit = left >= (1 + kWorkerDescriptors) * workers ? left - kWorkerDescriptors * workers
                                                                   : left / (1 + kWorkerDescriptors);
    d.connections = fit >= kFewestConnections ? fit : 0;
    return d;
}

// Accepts only when the whole text is one strtod number within [min, max], bounds included.
// Trailing characters, out-of-range values (errno set) and NaN, which fails both comparisons, are
// refused. value is written even when false is returned.
bool parse_number(const std::string& text, double min, double max, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && value >= min && value <= max;
}

// The access rules of a serve command line, or null when it asks for
// none. Throws Error when it asks for none and a folder holds rules: they
// would be ignored.
std::unique_ptr<zezavu_server::Access> access_of(const Args& args) {
    namespace fs = std::filesystem;
    // Only operands that are folders count as roots. Data files and paths that cannot be checked
    // are left out, because the error code is ignored.
    std::vector<std::string> roots;
    for (const std::string& o : args.operands) {
        std::error_code ec;
        if (fs::is_directory(o, ec)) roots.push_back(o);
    }
    // When none of the three options is given, no rules are built. A folder holding an _access
    // file anywhere below it is then refused, rather than served with its rules ignored.
    if (!args.has("--access") && !args.has("--users") && !args.has("--tokens")) {
        for (const std::string& r : roots) {
            std::error_code ec;
            // The walk stops quietly at its first error, and folders it may not read are skipped.
            for (fs::recursive_directory_iterator i(r, fs::directory_options::skip_permission_denied, ec), end;
                 !ec && i != end; i.increment(ec))
                if (i->path().filename() == "_access")
                    throw Error("the folder " + r + " holds access rules (" + i->path().string() +
                                "): give --access, with --users or --tokens to let readers sign in");
        }
        return nullptr;
    }
    zezavu_server::AccessOptions o;
    o.roots = roots;
    o.users_file = args.value("--users");
    o.tokens_file = args.value("--tokens");
    o.trust_user_header = args.has("--trust-proxy");
    // A given --proxies replaces the default even when it is empty, and an empty value yields no
    // proxy addresses at all.
    std::string proxies = args.has("--proxies") ? args.value("--proxies") : "127.0.0.1,::1";
    // Splits on commas and drops empty pieces: a,,b, gives a and b. Running to start == size lets
    // a last piece with no comma after it be taken.
    for (size_t start = 0; start <= proxies.size();) {
        const size_t comma = std::min(proxies.find(',', start), proxies.size());
        if (comma > start) o.proxies.push_back(proxies.substr(start, comma - start));
        start = comma + 1;
    }
    // What an NcML dataset reads: its member files, and the folders it
    // scans (marked with a trailing slash).
    o.inputs_of = [roots](const std::string& path) {
        std::vector<zezavu_server::NcmlInput> inputs;
        zezavu_server::open_ncml(path, "access", roots, nullptr, nullptr, -1, &inputs);
        std::vector<std::string> out;
        for (const zezavu_server::NcmlInput& in : inputs) {
            std::error_code ec;
            // A directory gets a trailing slash so that the access rules can tell scanned folders
            // from member files.
            out.push_back(in.path + (fs::is_directory(in.path, ec) ? "/" : ""));
        }
        return out;
    };
    // The Access owns the options, including inputs_of. The caller keeps it alive while the server
    // holds its address.
    return std::unique_ptr<zezavu_server::Access>(new zezavu_server::Access(std::move(o)));
}

}  // namespace

int cmd_serve(const std::vector<std::string>& argv) {
    const std::vector<OptionSpec> specs = {{"--bind", nullptr, true},        {"--port", nullptr, true},
                                           {"--threads", nullptr, true},     {"--deadline", nullptr, true},
                                           {"--io-threads", nullptr, true},
                                           {"--max-ce", nullptr, true},      {"--connections", nullptr, true},
                                           {"--per-client", nullptr, true},  {"--keep-alive", nullptr, true},
                                           {"--per-client-workers", nullptr, true},
                                           {"--max-in-flight", nullptr, true}, {"--drain", nullptr, true},
                                           {"--max-nc", nullptr, true},      {"--stall", nullptr, true},
                                           {"--max-temp", nullptr, true},
                                           {"--nc-memory", nullptr, true},
                                           {"--trust-proxy", nullptr, false}, {"--gzip-data", nullptr, false},
                                           {"--no-demo", nullptr, false},    {"--follow-links", nullptr, false},
                                           {"--cors", nullptr, true},        {"--max-age", nullptr, true},
                                           {"--base-url", nullptr, true},    {"--metrics", nullptr, false},
                                           {"--drain-notice", nullptr, true},
                                           {"--metrics-port", nullptr, true}, {"--metrics-bind", nullptr, true},
                                           {"--access", nullptr, false},     {"--users", nullptr, true},
                                           {"--tokens", nullptr, true},      {"--proxies", nullptr, true},
                                           kProbeMemoryOption,               kProbeSecondsOption};
    Args args;
    if (!scan_args("serve", argv, specs, args)) return kUsage;
    if (args.help) {
        fputs(kServeHelp, stdout);
        return kOk;
    }
    // Each option given overwrites one field after it passes its check; the others keep the
    // HttpOptions defaults.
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
        // The lower bound of 0.001 refuses a zero or negative deadline, while --stall and --drain
        // below accept 0.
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
    if (args.has("--per-client-workers")) {
        if (!whole("--per-client-workers", 1, 4096, n))
            return usage_error("serve", "--per-client-workers takes a number from 1 to 4096");
        options.max_workers_per_client = static_cast<int>(n);
    }
    if (args.has("--keep-alive")) {
        if (!parse_number(args.value("--keep-alive"), 0.001, 86400, n))
            return usage_error("serve", "--keep-alive takes seconds, more than 0 and at most 86400");
        options.keep_alive_seconds = n;
    }
    if (args.has("--max-in-flight")) {
        if (!whole("--max-in-flight", 1, 1 << 20, n))
            return usage_error("serve", "--max-in-flight takes a number of MiB from 1 to 1048576");
        // MiB become bytes by a shift of 20: the value 1024 gives 1 GiB.
        options.max_in_flight = static_cast<size_t>(n) << 20;
    }
    if (args.has("--stall")) {
        if (!parse_number(args.value("--stall"), 0, 86400, n))
            return usage_error("serve", "--stall takes seconds, from 0 to 86400");
        options.stall_seconds = n;
    }
    if (args.has("--drain")) {
        if (!parse_number(args.value("--drain"), 0, 86400, n))
            return usage_error("serve", "--drain takes seconds, from 0 to 86400");
        options.drain_seconds = n;
    }
    options.trust_proxy = args.has("--trust-proxy");
    options.gzip_data = args.has("--gzip-data");
    if (args.has("--max-nc")) {
        if (!whole("--max-nc", 0, 1 << 30, n)) return usage_error("serve", "--max-nc takes MiB, from 0 to 1073741824");
        options.max_file_bytes = static_cast<uint64_t>(n) << 20;
    }
    // temp_free is filled only by default_temporary_budget. It is read only by the startup message
    // shown when --max-temp is absent.
    uint64_t temp_free = 0;
    const std::string temp_parent = zezavu_server::temporary_parent();
    if (args.has("--max-temp")) {
        if (!whole("--max-temp", 1, 1 << 30, n))
            return usage_error("serve", "--max-temp takes MiB, from 1 to 1073741824");
        options.max_temp_bytes = static_cast<uint64_t>(n) << 20;
    }
    else {
        options.max_temp_bytes = zezavu_server::default_temporary_budget(temp_parent, temp_free);
    }
    // Starts from kMemoryFileBytes; --nc-memory 0 turns in-memory answers down to 0 bytes.
    uint64_t in_memory = zezavu_server::NetcdfFormat::kMemoryFileBytes;
    if (args.has("--nc-memory")) {
        if (!whole("--nc-memory", 0, 1 << 20, n)) return usage_error("serve", "--nc-memory takes MiB, from 0 to 1048576");
        in_memory = static_cast<uint64_t>(n) << 20;
    }
    // This is a function-local static, so it is built only on the first call, with that call's
    // in_memory. The options hold just its address.
    static const zezavu_server::NetcdfFormat netcdf(in_memory);
    options.netcdf = &netcdf;
    options.metrics = args.has("--metrics");
    if (args.has("--metrics-port")) {
        if (!whole("--metrics-port", 0, 65535, n))
            return usage_error("serve", "--metrics-port takes a port number from 0 to 65535");
        options.metrics_port = static_cast<int>(n);
    }
    if (args.has("--metrics-bind")) options.metrics_bind = args.value("--metrics-bind");
    // A false return ends the command with kUsage, as a failed scan_args does.
    if (!set_probe_options("serve", args)) return kUsage;
    // With the demo left out, something must be named, or the catalogue would be empty.
    if (args.has("--no-demo") && args.operands.empty())
        return usage_error("serve", "--no-demo leaves nothing to serve: name data files or folders");
    if (args.has("--cors")) {
        options.cors = args.value("--cors");
        // Spaces, control characters, non-ASCII bytes and commas are refused, so the value is a
        // single origin that can go into a header as it stands.
        for (unsigned char c : options.cors)
            if (c <= 0x20 || c >= 0x7f || c == ',')
                return usage_error("serve", "--cors takes one origin (https://example.org) or *");
        // The loop lets an empty value through, so an empty value is refused here.
        if (options.cors.empty()) return usage_error("serve", "--cors takes one origin (https://example.org) or *");
    }
    if (args.has("--max-age")) {
        if (!whole("--max-age", 0, 31536000, n))
            return usage_error("serve", "--max-age takes whole seconds, from 0 to 31536000");
        options.max_age = static_cast<int>(n);
    }
    if (args.has("--base-url")) {
        options.base_url = args.value("--base-url");
        // Control characters, spaces, non-ASCII bytes, quotes and angle brackets are refused,
        // since the value is written before every link. An empty value passes.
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
    // allows, and cap the connections so that files can still be opened
    // when they are all taken.
    struct rlimit files;
    size_t capped = 0;  // the cap the limit sets, when it sets one
    // When getrlimit fails or the limit is unlimited, no cap is applied and the connection options
    // keep their values.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // The result of setrlimit is not checked; the second getrlimit reads back the limit
        // actually in force.
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
            getrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur != RLIM_INFINITY) {
            const size_t limit = static_cast<size_t>(files.rlim_cur);
            const DescriptorShares shares = descriptor_shares(limit, static_cast<size_t>(options.threads));
            // Searches upward for the smallest limit that serves. With 16 workers and a limit of
            // 50, it stops at 59, where 59 - 32 - 7 = 20 gives 20 / 5 = 4 connections.
            if (shares.connections == 0) {
                size_t needed = limit + 1;
                while (descriptor_shares(needed, static_cast<size_t>(options.threads)).connections == 0) ++needed;
                fprintf(stderr,
                        "zezavu serve: the descriptor limit (ulimit -n) is %zu, too few to serve with %d "
                        "workers: raise it to at least %zu, or give fewer --threads\n",
                        limit, options.threads, needed);
                return kFailure;
            }
            // The NcML share is applied whenever the limit is finite, even when the connections
            // are not lowered.
            zezavu_server::set_ncml_open_files(shares.ncml_files);
            // The limit only ever lowers the connection count; it never raises one that is already
            // smaller.
            if (shares.connections < options.max_connections) {
                // The note is printed only when the user chose the count; a lowered default is
                // reported by the message at startup.
                if (args.has("--connections"))
                    fprintf(stderr, "zezavu serve: --connections %zu lowered to %zu: the descriptor limit (ulimit -n) is %zu\n",
                            options.max_connections, shares.connections, limit);
                // capped is set only here, and it alone decides whether the cap message is
                // printed. Per-client capping is skipped with --trust-proxy, since every
                // connection may come from the proxy's one address.
                options.max_connections = capped = shares.connections;
                // One address may hold half of them (a proxy all of them),
                // so that idle connections of one client lock no other out.
                if (!args.has("--per-client") && !options.trust_proxy)
                    options.max_connections_per_client =
                        std::min(options.max_connections_per_client, std::max<size_t>(1, capped / 2));
            }
        }
    }

    // The signals that stop the server are taken by a thread of their own;
    // every other thread, the server's included, has them blocked.
    sigset_t stop_signals;
    // Threads inherit the signal mask of the thread that creates them, so the stop signals are
    // blocked here, before the server or the waiter starts any thread.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a socket the client has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // A .nc file past a size limit set on the server (ulimit -f) then fails
    // its write, answered 507, instead of killing the server.
    signal(SIGXFSZ, SIG_IGN);

    try {
        // catalog, access and server are destroyed in reverse order, so the server goes before the
        // catalogue and the access rules it uses.
        const zezavu_server::Catalog catalog = catalog_of(args.operands, !args.has("--no-demo"), args.has("--follow-links"));
        std::unique_ptr<zezavu_server::Access> access = access_of(args);
        options.access = access.get();
        zezavu_server::HttpServer server(catalog, options);
        // bind returns the port actually bound, which is the one chosen by the system when --port
        // is 0.
        const int port = server.bind();
        fprintf(stderr, "zezavu serve: listening on http://%s:%d/\n", options.bind.c_str(), port);
        if (args.has("--max-temp"))
            fprintf(stderr, "zezavu serve: .nc files take at most %llu MiB at once in %s\n",
                    static_cast<unsigned long long>(options.max_temp_bytes >> 20), temp_parent.c_str());
        else
            fprintf(stderr, "zezavu serve: .nc files take at most %llu MiB at once in %s (half of the %llu MiB free)\n",
                    static_cast<unsigned long long>(options.max_temp_bytes >> 20), temp_parent.c_str(),
                    static_cast<unsigned long long>(temp_free >> 20));
        if (capped)
            fprintf(stderr, "zezavu serve: at most %zu connections at once, %zu from one address (ulimit -n is %zu)\n",
                    options.max_connections, options.max_connections_per_client, static_cast<size_t>(files.rlim_cur));
        // A negative metrics_port means /metrics has no port of its own.
        if (server.metrics_port() >= 0)
            fprintf(stderr, "zezavu serve: metrics on http://%s:%d/metrics\n", options.metrics_bind.c_str(),
                    server.metrics_port());
        // Set once by whichever of the waiter and the main thread gets there first. exchange tells
        // each one whether the other already did.
        std::atomic<bool> done{false};
        std::thread waiter([&server, &done, stop_signals] {
            int sig = 0;
            sigwait(&stop_signals, &sig);
            // A true value here means run() returned first and the main thread sent SIGTERM only
            // to wake this thread.
            if (done.exchange(true)) return;  // woken by the main thread
            fprintf(stderr, "zezavu serve: %s, finishing the requests in flight\n", strsignal(sig));
            // A second signal while the responses finish stops at once.
            std::thread hurry([stop_signals] {
                int again = 0;
                sigwait(&stop_signals, &again);
                fprintf(stderr, "zezavu serve: %s again, stopping at once\n", strsignal(again));
                _exit(kFailure);
            });
            // Detached, because it stays in sigwait for the life of the process unless a second
            // signal arrives.
            hurry.detach();
            // stop makes run return in the main thread; the waiter ends after this call.
            server.stop();
        });
        // Blocks until stop is called or the listening socket fails.
        server.run();
        // run() returned on its own (the listening socket failed) or after
        // stop(); a waiter still in sigwait is woken.
        if (!done.exchange(true)) pthread_kill(waiter.native_handle(), SIGTERM);
        // The SIGTERM sent just above reaches the waiter's sigwait, since the signal is blocked
        // everywhere and that thread is waiting for it; with done already true, the waiter returns
        // at once. If the waiter took a real signal first, join waits for its server.stop call.
        waiter.join();
    }
    catch (const Error& e) {
        // Only Error is caught and reduced to one line; any other exception leaves cmd_serve.
        fprintf(stderr, "zezavu serve: %s\n", one_line(e.get_error_message()).c_str());
        return kFailure;
    }
    return kOk;
}

}  // namespace zezavu_tool
