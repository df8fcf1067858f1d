// get: the HTTP client of a zezavu server, which fetches a response and
// prints it (a .dat decoded as it arrives) or saves it as it came.
#include <httplib.h>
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

#include "access_client.h"
#include "Serve.h"
#include "cli.h"

namespace zezavu_tool {

using namespace zezavu;

namespace {

const char kGetHelp[] =
    "Usage: zezavu get [--csv] [--stored] [-o FILE] [--ca-cert FILE] [--token-file FILE] URL\n"
    "\n"
    "Fetch a response from a zezavu server over HTTP or HTTPS and print it: the\n"
    "text of a .dds, .das, .ddx or .csv, or the decoded values of a .dat (as\n"
    "'zezavu decode' prints them). A .nc (a netCDF file) or .json is written out\n"
    "as it came: save it with -o FILE. The constraint expression is the URL's query\n"
    "string. Warnings the server sends about the request go to standard error,\n"
    "and so does a note on each variable of a .dat whose values are packed\n"
    "(scale_factor, add_offset): its listing shows them as stored. A .csv and\n"
    "a .json give physical values: unpacked, times as ISO 8601 text, with units.\n"
    "An error object from the server, a cut-short response or a failed\n"
    "connection exits with status 1.\n"
    "\n"
    "Options:\n"
    "  --csv            print the values as CSV (a .dat URL is asked for as .csv)\n"
    "  --stored         the numbers of a .csv or .json as stored, without units\n"
    "                   (asks with values=stored)\n"
    "  -o, --output FILE\n"
    "                   save the response as it came (the bytes of a .dat) in\n"
    "                   FILE instead of printing it; nothing is saved on failure\n"
    "  --ca-cert FILE   trust the certificates in FILE (PEM) for https://\n"
    "  --token-file FILE\n"
    "                   send the bearer token in FILE (else $ZEZAVU_TOKEN, else\n"
    "                   the login and password $NETRC or ~/.netrc gives the host,\n"
    "                   with HTTP Basic); credentials are never printed\n"
    "  -h, --help       show this help\n"
    "\n"
    "Examples:\n"
    "  zezavu get 'http://127.0.0.1:8080/demo.dat?sst[0][0:4][0:4]'\n"
    "  zezavu get --csv 'http://127.0.0.1:8080/demo.dat?stations.name,stations.temp'\n"
    "  zezavu get -o sst.dat 'http://127.0.0.1:8080/demo.dat?sst[0]'\n";

// Why a fetch failed, in words: httplib names only the stage ("Connection"),
// so the system's reason, when there is one, is added.
std::string fetch_failure(httplib::Error error, int system_error) {
    std::string what = httplib::to_string(error);
    switch (error) {
    case httplib::Error::Connection:
        what = "could not connect";
        break;
    case httplib::Error::ConnectionTimeout:
        what = "the connection timed out";
        break;
    case httplib::Error::Read:
        what = "could not read the response";
        break;
    case httplib::Error::Write:
        what = "could not send the request";
        break;
    case httplib::Error::SSLConnection:
        what = "the TLS handshake failed (is it an https:// server?)";
        break;
    case httplib::Error::SSLLoadingCerts:
        what = "could not load the trusted certificates";
        break;
    case httplib::Error::SSLServerVerification:
        what = "the server's certificate could not be verified";
        break;
    default:
        break;
    }
    if (system_error != 0) what += ": " + std::string(strerror(system_error));
    return what;
}

// The system's reason a connection to host:port fails ("Connection
// refused"), found by trying it once more: httplib reports only that the
// connection failed, and its non-blocking connect leaves errno at
// EINPROGRESS. 0 when the second try connects or the name does not resolve.
int connect_error(const std::string& authority, bool tls) {
    std::string host = authority, port = tls ? "443" : "80";
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) return 0;
        if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
        host = host.substr(1, close - 1);
    }
    else if (host.find(':') != std::string::npos) {
        port = host.substr(host.find(':') + 1);
        host.erase(host.find(':'));
    }
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return 0;
    int error = 0;
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd >= 0) {
        struct timeval limit = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) error = errno;
        close(fd);
    }
    freeaddrinfo(found);
    return error;
}

// The first value of attribute name in table (or in its container of the
// same name as the variable, where a grid keeps its array's), unquoted; ""
// when there is none.
std::string attribute_of(AttrTable* table, const std::string& variable, const std::string& name) {
    if (!table) return std::string();
    std::string v = table->get_attr(name);
    if (v.empty()) {
        AttrTable* inner = table->find_container(variable);
        if (inner && inner != table) v = inner->get_attr(name);
    }
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// Notes on standard error for the variables of a data response whose values
// are packed (scale_factor, add_offset): the listing shows what is stored,
// so the note says how to read it and how to ask for the values unpacked.
void note_packed(httplib::Client& client, const std::string& path, const std::string& query, DDS& dds) {
    const std::string das_target = path.substr(0, path.rfind('.')) + ".das" + query;
    httplib::Result r = client.Get(das_target.c_str());
    if (!r || r->status != 200 || r->body.compare(0, 10, "Attributes") != 0) return;
    DAS das;
    try {
        TextStream in(r->body);
        das.parse(in.get());
    }
    catch (const Error&) {
        return;
    }
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
        const std::string name = (*i)->name();
        AttrTable* table = das.get_table(name);
        const std::string scale = attribute_of(table, name, "scale_factor");
        const std::string offset = attribute_of(table, name, "add_offset");
        if (scale.empty() && offset.empty()) continue;
        const std::string units = attribute_of(table, name, "units");
        fprintf(stderr,
                "zezavu get: note: %s holds packed values, listed as stored: %s = %s x value + %s; "
                "linear_scale(%s) sends them unpacked\n",
                name.c_str(), units.empty() ? "the value read" : units.c_str(), scale.empty() ? "1" : scale.c_str(),
                offset.empty() ? "0" : offset.c_str(), name.c_str());
    }
}

// A .dat fetched and decoded as it arrives: the bytes go through a pipe to
// a thread that decodes and prints them (arrays of numbers a piece at a
// time, never whole), or into OUTPUT.part, renamed to OUTPUT once the
// response decoded whole (a cut-short response is never left behind as if
// it were whole).
// An error object, or any other status, is read whole (it is small).
void get_data(httplib::Client& client, const std::string& target, const std::string& url, const std::string& output,
              const std::function<Error(const httplib::Result&)>& fetch_error,
              const std::function<void(const httplib::Response&)>& warn, const std::string& path) {
    signal(SIGPIPE, SIG_IGN);  // a decoder that stopped closes its end of the pipe
    int fds[2];
    if (pipe(fds) != 0) throw Error(unknown_error, std::string("Could not make a pipe: ") + strerror(errno));
    unique_file in(fdopen(fds[0], "r"));
    if (!in) {
        close(fds[0]);
        close(fds[1]);
        throw Error(unknown_error, "Could not read the pipe.");
    }
    // A large pipe read in large pieces: the two threads wake each other
    // seldom (with the default 64 KiB pipe and 4 KiB reads, waking was more
    // than half the time of saving a response).
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // best effort: the system may hold it smaller
    setvbuf(in.get(), nullptr, _IOFBF, 1 << 18);
    int write_end = fds[1];
    const std::string part = output.empty() ? "" : output + ".part";
    unique_file saved;
    if (!part.empty()) {
        saved.reset(fopen(part.c_str(), "wb"));
        if (!saved) {
            close(write_end);
            throw Error(cannot_read_file, "Could not write " + part + ": " + strerror(errno));
        }
    }
    std::string version, protocol, other;  // other: the body of a response that is not data
    int status = 0;
    bool started = false;
    std::mutex m;
    std::condition_variable cv;
    std::unique_ptr<zezavu_server::DataResponse> decoded;
    std::unique_ptr<Error> decode_failure;
    std::unique_ptr<zezavu_server::ServerError> server_failure;  // an error object in place of the values
    std::thread decoder([&] {
        {
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return started; });
        }
        try {
            if (status != 200) return;
            decoded.reset(new zezavu_server::DataResponse(
                zezavu_server::print_data(in.get(), part.empty() ? stdout : nullptr, version, protocol)));
        }
        catch (const zezavu_server::ServerError& e) {
            server_failure.reset(new zezavu_server::ServerError(e));
        }
        catch (const Error& e) {
            decode_failure.reset(new Error(e));
        }
        // A response that failed to decode is not read further: the writer
        // meets a closed pipe and stops the transfer.
        in.reset();
    });
    auto begin = [&](const httplib::Response& res) {
        std::lock_guard<std::mutex> l(m);
        status = res.status;
        version = res.get_header_value("XNEV-Server");
        protocol = res.get_header_value("XNEV");
        if (status == 200) warn(res);
        started = true;
        cv.notify_all();
        return true;
    };
    httplib::Result r = client.Get(
        target.c_str(), httplib::Headers{}, begin, [&](const char* data, size_t n) {
            if (status != 200) {
                if (other.size() < (1u << 20)) other.append(data, n);
                return true;
            }
            if (saved && fwrite(data, 1, n, saved.get()) != n) return false;
            for (size_t done = 0; done < n;) {
                const ssize_t k = write(write_end, data + done, n - done);
                if (k <= 0) return false;
                done += static_cast<size_t>(k);
            }
            return true;
        });
    {
        std::lock_guard<std::mutex> l(m);
        started = true;  // a fetch that failed before its headers
        cv.notify_all();
    }
    close(write_end);
    decoder.join();
    auto drop_part = [&] {
        if (!part.empty()) {
            saved.reset();
            remove(part.c_str());
        }
    };
    if (server_failure) {
        drop_part();
        throw zezavu_server::ServerError(*server_failure);
    }
    if (!r) {
        drop_part();
        if (decode_failure && r.error() == httplib::Error::Canceled) throw Error(*decode_failure);
        throw fetch_error(r);
    }
    if (status != 200) {
        drop_part();
        if (other.compare(0, 5, "Error") != 0)
            throw Error("The server answered " + url + " with HTTP status " + std::to_string(status) + ".");
        throw zezavu_server::read_error(other);
    }
    if (decode_failure) {
        drop_part();
        throw Error(*decode_failure);
    }
    if (!part.empty()) {
        check_written(saved.get(), part);
        if (fclose(saved.release()) != 0 || rename(part.c_str(), output.c_str()) != 0) {
            remove(part.c_str());
            throw Error(cannot_read_file, "Could not write " + output + ": " + strerror(errno));
        }
        return;
    }
    // A function's result is described by the function, not by the
    // dataset's attributes.
    const std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?'));
    if (query.find('(') == std::string::npos) note_packed(client, path, query, *decoded->dds);
}

// The text of a Warning header's value (`199 zezavu "text"`), unquoted; a
// value of another form is given whole.
std::string warning_text(const std::string& value) {
    const size_t open = value.find('"');
    if (open == std::string::npos) return value;
    std::string text;
    for (size_t i = open + 1; i < value.size(); ++i) {
        if (value[i] == '"') return text;
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text += value[i];
    }
    return value;
}

}  // namespace

int cmd_get(const std::vector<std::string>& argv) {
    const std::vector<OptionSpec> specs = {{"--csv", nullptr, false}, {"--stored", nullptr, false}, {"--output", "-o", true}, {"--ca-cert", nullptr, true}, {"--token-file", nullptr, true}};
    Args args;
    if (!scan_args("get", argv, specs, args)) return kUsage;
    if (args.help) {
        fputs(kGetHelp, stdout);
        return kOk;
    }
    if (args.operands.size() != 1) return usage_error("get", "give one URL");
    std::string url = args.operands[0];
    const bool csv = args.has("--csv");
    const std::string output = args.value("--output");
    if (args.has("--output") && output.empty()) return usage_error("get", "-o needs a file name");
    try {
        const bool tls = url.compare(0, 8, "https://") == 0;
        if (!tls && url.compare(0, 7, "http://") != 0) throw Error("Not an http:// or https:// URL: " + url);
        const size_t slash = url.find('/', tls ? 8 : 7);
        const std::string origin = url.substr(0, slash);
        std::string target = slash == std::string::npos ? "/" : url.substr(slash);
        const size_t query = target.find('?');
        const std::string path = target.substr(0, query);
        const size_t dot = path.rfind('.');
        const std::string suffix = dot == std::string::npos ? "" : path.substr(dot + 1);
        zezavu_server::RequestKind kind;
        if (suffix == "data" || !zezavu_server::kind_from_name(suffix, kind))
            throw Error("The URL asks for none of .dds, .das, .ddx, .dat, .csv, .nc or .json: " + url);
        if (csv) {
            if (kind != zezavu_server::RequestKind::data && kind != zezavu_server::RequestKind::csv)
                throw Error("--csv prints values: give a .dat or .csv URL, not " + url);
            // The server writes the CSV; the same request as .csv asks for it.
            target = path.substr(0, dot) + ".csv" + (query == std::string::npos ? "" : target.substr(query));
            url = origin + target;
            kind = zezavu_server::RequestKind::csv;
        }
        if (args.has("--stored") &&
            (kind == zezavu_server::RequestKind::csv || kind == zezavu_server::RequestKind::json)) {
            target += (target.find('?') == std::string::npos ? "?" : "&") + std::string("values=stored");
            url = origin + target;
        }

        httplib::Client client(origin);
        client.set_tcp_nodelay(true);
        client.set_read_timeout(300, 0);
        if (args.has("--ca-cert")) client.set_ca_cert_path(args.value("--ca-cert"));
        {
            // A token first, else the .netrc entry of the host (without
            // its port, as curl matches it).
            const std::string token = token_for_get(args.value("--token-file"));
            std::string host = origin.substr(tls ? 8 : 7), login, password;
            if (host.compare(0, 1, "[") == 0)
                host = host.substr(1, host.find(']') - 1);
            else
                host = host.substr(0, host.find(':'));
            if (!token.empty())
                client.set_bearer_token_auth(token);
            else if (netrc_login(host, login, password))
                client.set_basic_auth(login, password);
        }
        auto fetch_error = [&](const httplib::Result& r) {
            return Error("Could not fetch " + url + ": " +
                         fetch_failure(r.error(), r.error() == httplib::Error::Connection
                                                      ? connect_error(origin.substr(tls ? 8 : 7), tls)
                                                      : 0));
        };
        auto warn = [](const httplib::Response& res) {
            for (size_t i = 0, n = res.get_header_value_count("Warning"); i < n; ++i)
                fprintf(stderr, "zezavu get: warning: %s\n",
                        warning_text(res.get_header_value("Warning", i)).c_str());
        };
        if (kind == zezavu_server::RequestKind::data) {
            // Values are decoded (and printed, or saved) as they arrive: the
            // body is never held whole. Binary values are asked for plain, as
            // compressing them costs the server more than it saves here.
            get_data(client, target, url, output, fetch_error, warn, path);
            check_written(stdout, "the output");
            return kOk;
        }
        httplib::Headers headers = {{"Accept-Encoding", "gzip"}};
        httplib::Result r = client.Get(target.c_str(), headers);
        if (!r) throw fetch_error(r);
        const std::string& body = r->body;
        if (r->status != 200) {
            if (body.compare(0, 5, "Error") != 0)
                throw Error("The server answered " + url + " with HTTP status " + std::to_string(r->status) + ".");
            throw zezavu_server::read_error(body);
        }
        warn(*r);
        if (body.compare(0, 5, "Error") == 0) throw zezavu_server::read_error(body);
        if (!output.empty()) {
            unique_file out(fopen(output.c_str(), "wb"));
            if (!out) throw Error(cannot_read_file, "Could not write " + output + ": " + strerror(errno));
            fwrite(body.data(), 1, body.size(), out.get());
            check_written(out.get(), output);
        }
        else {
            fwrite(body.data(), 1, body.size(), stdout);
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
