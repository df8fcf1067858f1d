// What clients and proxies put in request headers, taken only when well
// formed: X-Forwarded-For (the access log and the per-client share of the
// workers), X-Forwarded-Prefix (the links), Accept-Encoding (gzip) and
// If-Modified-Since on a file's own bytes; and the connections the
// program takes under a small descriptor limit.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HttpServer.h"
#include "http_util.h"
#include "test_source.h"
#include "test_util.h"
#include "zezavu.h"

namespace {

using namespace zezavu_server;
using zezavu_test::TempDir;
using zezavu_test::Raw;
using zezavu_test::Running;
using zezavu_test::TestSource;

// The test source, with one dataset that is a file of its own.
class FileSource : public TestSource {
public:
    explicit FileSource(std::string path) : d_path(std::move(path)) {}
    std::string file_of(const std::string& name) const override { return name == "f.csv" ? d_path : ""; }

private:
    std::string d_path;
};

std::string Contents(FILE* f) {
    rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream split(text);
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    return lines;
}

const std::string kForgedLine = "127.0.0.1 - - [01/Jan/2000:00:00:00 +0000] \"GET /fake HTTP/1.1\" 200 1 0.0 complete";

// The access log names the client by the address X-Forwarded-For ends with,
// in its usual printed form, and by the connection's own address when the
// last entry is no address: never by the header's text.
TEST(HttpForwardedFor, LogNamesAnAddressOrTheConnection) {
    const struct {
        std::string value;
        const char* logged;
    } cases[] = {
        {kForgedLine, "127.0.0.1"},
        {std::string(20000, 'a'), "127.0.0.1"},
        {"garbage", "127.0.0.1"},
        {"unknown", "127.0.0.1"},
        {"192.0.2", "127.0.0.1"},
        {"192.0.2.7.8", "127.0.0.1"},
        {"192.0.2.700", "127.0.0.1"},
        {"192.0.2.7:", "127.0.0.1"},
        {"192.0.2.7:65536", "127.0.0.1"},
        {"192.0.2.7:http", "127.0.0.1"},
        {"[192.0.2.7]", "127.0.0.1"},
        {"[2001:db8::1", "127.0.0.1"},
        {"[2001:db8::1]x", "127.0.0.1"},
        {"fe80::1%eth0", "127.0.0.1"},
        {"192.0.2.7, garbage", "127.0.0.1"},
        {"192.0.2.7, ", "127.0.0.1"},
        {"192.0.2.7", "192.0.2.7"},
        {" 192.0.2.7 ", "192.0.2.7"},
        {"192.0.2.7:4711", "192.0.2.7"},
        {"garbage, 198.51.100.1,203.0.113.9", "203.0.113.9"},
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"[2001:db8::1]:4711", "2001:db8::1"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"[::ffff:192.0.2.7]:80", "192.0.2.7"},
        // A second field, as a proxy that adds its own would send.
        {"198.51.100.1\r\nX-Forwarded-For: 203.0.113.9", "203.0.113.9"},
    };
    FILE* log = tmpfile();
    ASSERT_NE(nullptr, log);
    {
        HttpOptions o;
        o.access_log = log;
        o.trust_proxy = true;
        Running s(o);
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            Raw raw(s.port);
            ASSERT_TRUE(raw.send_all("GET /case" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: " +
                                     cases[i].value + "\r\nConnection: close\r\n\r\n"));
            EXPECT_EQ(0u, raw.receive(10).find("HTTP/1.1 404")) << i;
        }
    }
    const std::string text = Contents(log);
    fclose(log);
    const std::vector<std::string> lines = Lines(text);
    EXPECT_EQ(sizeof cases / sizeof cases[0], lines.size()) << text;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].value.substr(0, 80));
        const std::string request = "] \"GET /case" + std::to_string(i) + " HTTP/1.1\" 404 ";
        bool found = false;
        for (const std::string& line : lines) {
            if (line.find(request) == std::string::npos) continue;
            found = true;
            EXPECT_EQ(0u, line.find(std::string(cases[i].logged) + " - - [")) << line;
            EXPECT_LT(line.size(), 200u);
        }
        EXPECT_TRUE(found) << text;
    }
    EXPECT_EQ(std::string::npos, text.find("01/Jan/2000")) << text;
    EXPECT_EQ(std::string::npos, text.find("/fake")) << text;
}

// The per-client share of the workers goes by the same address: three
// spellings of one address (or three values that are no address) are one
// client. With two workers it holds one; a request of it waits its turn,
// taking its half of the two waiting places, and a third is refused.
TEST(HttpForwardedFor, SpellingsOfOneAddressShareTheWorkers) {
    const std::vector<std::vector<std::string>> groups = {
        {"garbage", kForgedLine, std::string(20000, 'a')},
        {"192.0.2.7", "192.0.2.7:4711", "::ffff:192.0.2.7"},
        {"2001:db8::1", "[2001:DB8:0::1]:443", "[2001:db8:0:0:0:0:0:1]"},
    };
    for (const auto& group : groups) {
        SCOPED_TRACE(group[0]);
        HttpOptions o;
        o.access_log = nullptr;
        o.trust_proxy = true;
        o.metrics = true;
        o.threads = 2;
        o.max_waiting = 2;
        o.stall_seconds = 0;
        o.deadline_seconds = 60;
        o.drain_seconds = 1;
        Running s(o);
        auto request = [](const std::string& client) {
            return "GET /failing.dat?big HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: " + client + "\r\n\r\n";
        };
        Raw first(s.port), second(s.port), third(s.port);
        ASSERT_TRUE(first.send_all(request(group[0])));
        ASSERT_EQ(0u, first.receive(10, "\r\n\r\n").find("HTTP/1.1 200"));  // its worker is running
        ASSERT_TRUE(second.send_all(request(group[1])));
        // Once the second request waits (the metrics request, of another
        // client, is the third in flight), the third comes.
        httplib::Client metrics("127.0.0.1", s.port);
        bool waiting = false;
        for (int i = 0; i < 200 && !waiting; ++i) {
            auto r = metrics.Get("/metrics", {{"X-Forwarded-For", "203.0.113.200"}});
            waiting = r && r->body.find("zezavu_requests_in_flight 3\n") != std::string::npos;
            if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(waiting);
        ASSERT_TRUE(third.send_all(request(group[2])));
        EXPECT_EQ(0u, third.receive(10, "\r\n\r\n").find("HTTP/1.1 503"));
    }
}

// X-Forwarded-Prefix is written before the links only when it is a plain
// path beneath this host.
TEST(HttpForwardedPrefix, OnlyAPlainPathPrefixesLinks) {
    const struct {
        std::string value;
        const char* prefix;
    } cases[] = {
        {"/data", "/data"},
        {"/data/", "/data"},
        {"/a/b-c_d.e~f/%41", "/a/b-c_d.e~f/%41"},
        {"/", ""},
        {"data", ""},
        {"//evil.example/x", ""},
        {"///evil.example/x", ""},
        {"/a//b", ""},
        {"/\\evil.example/x", ""},
        {"\\\\evil.example/x", ""},
        {"https://evil.example/x", ""},
        {"javascript:alert(1)", ""},
        {"/a/../b", ""},
        {"/..", ""},
        {"/a/./b", ""},
        {"/a/%2e%2e/b", ""},
        {"/a/.%2E/b", ""},
        {"/a b", ""},
        {"/a\tb", ""},
        {"/a\"><script>", ""},
        {"/a%", ""},
        {"/a%zz", ""},
        {"/a?x", ""},
        {"/a#x", ""},
        {"/a,/b", ""},
        {"/" + std::string(255, 'a'), nullptr},  // 256 bytes: taken
        {"/" + std::string(256, 'a'), ""},
    };
    HttpOptions o;
    o.access_log = nullptr;
    o.trust_proxy = true;
    Running s(o);
    httplib::Client client("127.0.0.1", s.port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 80));
        auto r = client.Get("/catalog.json", {{"X-Forwarded-Prefix", c.value}});
        ASSERT_TRUE(r);
        ASSERT_EQ(200, r->status);
        const std::string prefix = c.prefix ? c.prefix : c.value;
        EXPECT_NE(std::string::npos, r->body.find("\"dds\": \"" + prefix + "/demo.dds\"")) << r->body.substr(0, 400);
    }
}

// gzip only for a list that accepts it: codings compared whole and without
// regard to case, a weight of 0 refusing, '*' when gzip is not named.
TEST(HttpAcceptEncoding, ListDecidesGzip) {
    const struct {
        const char* value;
        bool gzip;
    } cases[] = {
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"*", true},
        {"deflate, gzip;q=0.5", true},
        {"gzip ; q=1.000", true},
        {"gzip;q=0.001", true},
        {"br, *;q=0.1", true},
        {"identity;q=0, gzip", true},
        {"gzip;q=0", false},
        {"gzip; q=0.0", false},
        {"gzip;Q=0.000", false},
        {"x-gzip;q=0", false},
        {"gzip;q=0, *", false},
        {"*, gzip;q=0", false},
        {"*;q=0", false},
        {"x-gzip-not", false},
        {"gzipx", false},
        {"not-gzip", false},
        {"deflate, br", false},
        {"gzip;q=2", false},
        {"gzip;q=0.5x", false},
        {"gzip;q=", false},
        {"identity;q=0", false},
        {"", false},
    };
    HttpOptions o;
    o.access_log = nullptr;
    Running s(o);
    httplib::Client client("127.0.0.1", s.port);
    client.set_decompress(false);
    auto plain = client.Get("/demo.dds");
    ASSERT_TRUE(plain);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto r = client.Get("/demo.dds", {{"Accept-Encoding", c.value}});
        ASSERT_TRUE(r);
        EXPECT_EQ(200, r->status);
        EXPECT_EQ(c.gzip ? "gzip" : "", r->get_header_value("Content-Encoding"));
        if (c.gzip)
            EXPECT_EQ(0u, r->body.find("\x1f\x8b"));
        else
            EXPECT_EQ(plain->body, r->body);
    }
    // A list in two fields is one list.
    auto two = client.Get("/demo.dds", {{"Accept-Encoding", "deflate"}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(two);
    EXPECT_EQ("gzip", two->get_header_value("Content-Encoding"));
}

// A file's own bytes answer If-Modified-Since compared as a date, in each
// of the three forms HTTP dates take: the file's date or a later one is 304.
TEST(HttpFileRoute, IfModifiedSinceComparesDates) {
    TempDir dir;
    const std::string path = dir / "f.csv";
    std::ofstream(path) << "x\n1\n";
    // Mon, 01 Jan 2024 12:30:00 GMT
    const timespec times[2] = {{1704112200, 0}, {1704112200, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    const FileSource source(path);
    HttpOptions o;
    o.access_log = nullptr;
    Running s(o, &source);
    httplib::Client client("127.0.0.1", s.port);
    auto whole = client.Get("/f.csv");
    ASSERT_TRUE(whole);
    ASSERT_EQ(200, whole->status);
    EXPECT_EQ("Mon, 01 Jan 2024 12:30:00 GMT", whole->get_header_value("Last-Modified"));
    const struct {
        const char* since;
        int status;
    } cases[] = {
        {"Mon, 01 Jan 2024 12:30:00 GMT", 304},
        {"Monday, 01-Jan-24 12:30:00 GMT", 304},
        {"Mon Jan  1 12:30:00 2024", 304},
        {"Mon, 01 Jan 2024 12:30:01 GMT", 304},
        {"Tue, 02 Jan 2024 00:00:00 GMT", 304},
        {"Thu, 01 Jan 2026 00:00:00 GMT", 304},
        {"Tuesday, 02-Jan-24 00:00:00 GMT", 304},
        {"Wed Jan 10 08:00:00 2024", 304},
        {"Mon, 01 Jan 2024 12:29:59 GMT", 200},
        {"Sunday, 31-Dec-23 23:59:59 GMT", 200},
        {"Sun Dec 31 23:59:59 2023", 200},
        {"Mon, 01 Jan 2024 12:30:00", 200},
        {"yesterday", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since);
        auto r = client.Get("/f.csv", {{"If-Modified-Since", c.since}});
        ASSERT_TRUE(r);
        EXPECT_EQ(c.status, r->status);
        EXPECT_EQ(c.status == 304 ? "" : "x\n1\n", r->body);
    }
    // If-None-Match, when sent, is what counts.
    auto other = client.Get("/f.csv", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Tue, 02 Jan 2024 00:00:00 GMT"}});
    ASSERT_TRUE(other);
    EXPECT_EQ(200, other->status);
}

#ifdef ZEZAVU_TOOL

// `zezavu serve ARGS...` under a descriptor limit of files (soft and hard),
// its standard error in log_path; returns its pid.
pid_t StartServeLimited(const std::vector<std::string>& args, rlim_t files, char* log_path) {
    const int fd = mkstemp(log_path);
    if (fd < 0) return -1;
    std::vector<char*> argv{const_cast<char*>(ZEZAVU_TOOL), const_cast<char*>("serve")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        // Only the standard streams go along: the descriptors the limit
        // counts are the program's own.
        close_range(3, ~0U, 0);
        const rlimit limit{files, files};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        execv(ZEZAVU_TOOL, argv.data());
        _exit(127);
    }
    close(fd);
    return pid;
}

// The lines the program has written to its standard error once one holds
// marker (or after ten seconds).
std::string ErrorLines(const char* log_path, const std::string& marker) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(log_path);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
        if (text.find(marker) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
}

// The wait status of pid once it has exited, killed after seconds.
int ExitOf(pid_t pid, double seconds) {
    int status = 0;
    for (int i = 0; i < static_cast<int>(seconds * 20); ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

// Under a small descriptor limit the program caps its connections (half of
// them for one address) so that, with every connection it takes held idle,
// a further one is answered 503 at once and a request on a held one can
// still open its file; a limit too small to serve at all is refused.
TEST(ServeDescriptors, SmallLimitCapsConnections) {
    TempDir dir;
    std::ofstream(dir / "x.csv") << "a,b\n1,2\n";
    char log_path[] = "/tmp/zezavu_limit_XXXXXX";
    const pid_t pid = StartServeLimited({"--no-demo", "--port", "0", "--threads", "2", dir.path()}, 64, log_path);
    ASSERT_GT(pid, 0);
    const std::string text = ErrorLines(log_path, "from one address");
    int port = 0;
    size_t cap = 0, per_client = 0;
    const size_t at = text.find("listening on http://127.0.0.1:");
    if (at != std::string::npos) port = atoi(text.c_str() + text.find(':', at + 25) + 1);
    const size_t connections = text.find(" connections at once");
    const size_t said = connections == std::string::npos ? connections : text.rfind("at most ", connections);
    if (said != std::string::npos) sscanf(text.c_str() + said, "at most %zu connections at once, %zu", &cap, &per_client);
    EXPECT_GT(port, 0) << text;
    EXPECT_GE(cap, 4u) << text;
    EXPECT_LT(cap, 64u) << text;
    EXPECT_EQ(cap / 2, per_client) << text;
    if (port > 0 && cap >= 4 && cap < 64 && per_client == cap / 2) {
        const char* kFile = "GET /x.csv HTTP/1.1\r\nHost: t\r\n\r\n";
        // One address holds its half, idle; its next connection is refused.
        std::vector<std::unique_ptr<Raw>> held;
        for (size_t i = 0; i < per_client; ++i) held.emplace_back(new Raw(port));
        {
            Raw over(port);
            EXPECT_EQ(0u, over.receive(10, "\r\n\r\n").find("HTTP/1.1 503")) << "from the same address";
        }
        // Other addresses take the rest; past the cap, a connection is
        // answered at once, not left waiting for a descriptor.
        for (size_t i = per_client; i < cap; ++i) held.emplace_back(new Raw(port, ("127.0.1." + std::to_string(i)).c_str()));
        Raw past(port, "127.0.2.1");
        EXPECT_EQ(0u, past.receive(10, "\r\n\r\n").find("HTTP/1.1 503")) << "past the cap";
        // Connections held idle leave the descriptors a request needs.
        for (size_t i : {size_t(0), cap - 1}) {
            ASSERT_TRUE(held[i]->send_all(kFile));
            const std::string got = held[i]->receive(10, "a,b\n1,2\n");
            EXPECT_EQ(0u, got.find("HTTP/1.1 200")) << got;
            EXPECT_NE(std::string::npos, got.find("\r\n\r\na,b\n1,2\n")) << got;
        }
        ASSERT_TRUE(held[1]->send_all("GET /x.csv.dds HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_EQ(0u, held[1]->receive(10, "} x.csv;\n").find("HTTP/1.1 200"));
    }
    kill(pid, SIGTERM);
    int status = ExitOf(pid, 30);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ErrorLines(log_path, "");
    unlink(log_path);

    // Too few descriptors for the default sixteen workers.
    char small_path[] = "/tmp/zezavu_limit_XXXXXX";
    const pid_t refused = StartServeLimited({"--no-demo", "--port", "0", dir.path()}, 32, small_path);
    ASSERT_GT(refused, 0);
    status = ExitOf(refused, 10);
    const std::string why = ErrorLines(small_path, "");
    unlink(small_path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << why;
    EXPECT_NE(std::string::npos, why.find("the descriptor limit (ulimit -n) is 32, too few to serve with 16 workers: "
                                          "raise it to at least "))
        << why;
    EXPECT_EQ(std::string::npos, why.find("listening")) << why;
}

#endif  // ZEZAVU_TOOL

}  // namespace
