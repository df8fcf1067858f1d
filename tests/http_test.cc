// The HTTP server on a free port of 127.0.0.1: every endpoint with its
// status, headers and body (byte-equal to what the serving API writes),
// gzip, HEAD, validators, error objects, limits, a response cut short, many
// clients at once; and the zezavu program's serve and get commands.
#include <httplib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Catalog.h"
#include "DemoSource.h"
#include "HttpServer.h"
#include "Serve.h"
#include "test_source.h"
#include "test_util.h"
#include "zezavu.h"

namespace {

using namespace zezavu;
using namespace zezavu_server;

// What the serving API writes for a request on the demo.
std::string Expected(RequestKind kind, const std::string& ce) {
    std::ostringstream out;
    EXPECT_TRUE(answer(DemoSource(), "demo", kind, ce, out)) << ce;
    return out.str();
}

using zezavu_test::TestSource;

class Http : public testing::Test {
protected:
    static void SetUpTestSuite() {
        HttpOptions o;
        o.port = 0;
        o.access_log = nullptr;
        o.max_ce = 1000;
        o.deadline_seconds = 2;
        s_server = new HttpServer(*s_source, o);
        s_port = s_server->bind();
        s_thread = new std::thread([] { s_server->run(); });
    }
    static void TearDownTestSuite() {
        s_server->stop();
        s_thread->join();
        delete s_thread;
        delete s_server;
    }

    httplib::Client Client() const {
        httplib::Client c("127.0.0.1", s_port);
        c.set_decompress(false);
        return c;
    }

    static const TestSource* s_source;
    static HttpServer* s_server;
    static std::thread* s_thread;
    static int s_port;
};

const TestSource* Http::s_source = new TestSource;
HttpServer* Http::s_server = nullptr;
std::thread* Http::s_thread = nullptr;
int Http::s_port = 0;

TEST_F(Http, EndpointsAnswerWhatTheServingApiWrites) {
    const struct {
        const char* target;
        RequestKind kind;
        const char* ce;
        const char* type;
    } cases[] = {
        {"/demo.dds", RequestKind::dds, "", "text/plain; charset=utf-8"},
        {"/demo.das", RequestKind::das, "", "text/plain; charset=utf-8"},
        {"/demo.ddx", RequestKind::ddx, "", "text/xml; charset=utf-8"},
        {"/demo.dds?sst%5B0%5D%5B0:4%5D%5B0:4%5D", RequestKind::dds, "sst[0][0:4][0:4]", "text/plain; charset=utf-8"},
        {"/demo.ddx?sst[0][0:4][0:4],stations.name", RequestKind::ddx, "sst[0][0:4][0:4],stations.name",
         "text/xml; charset=utf-8"},
        {"/demo.dat", RequestKind::data, "", "application/octet-stream"},
        {"/demo.dat?sst", RequestKind::data, "sst", "application/octet-stream"},
        {"/demo.dat?stations.name,stations.temp%26stations.temp%3E28", RequestKind::data,
         "stations.name,stations.temp&stations.temp>28", "application/octet-stream"},
        {"/demo.dat?stations.name&stations.wmo_id<10003", RequestKind::data, "stations.name&stations.wmo_id<10003",
         "application/octet-stream"},
        {"/demo.csv?elevation[0:2][0:3]", RequestKind::csv, "elevation[0:2][0:3]", "text/csv; charset=utf-8"},
        {"/demo.csv?stations.obs.temp%26stations.wmo_id=10004", RequestKind::csv, "stations.obs.temp&stations.wmo_id=10004",
         "text/csv; charset=utf-8"},
    };
    auto client = Client();
    for (const auto& c : cases) {
        auto r = client.Get(c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(200, r->status) << c.target;
        EXPECT_EQ(Expected(c.kind, c.ce), r->body) << c.target;
        EXPECT_EQ(c.type, r->get_header_value("Content-Type")) << c.target;
        EXPECT_EQ(server_version(), r->get_header_value("XNEV-Server"));
        EXPECT_EQ("2.0", r->get_header_value("XNEV"));
        EXPECT_EQ("\"demo-" + std::string(zezavu_version()) + "\"", r->get_header_value("ETag"));
    }
    // The data response decodes on the client side.
    auto r = client.Get("/demo.dat?metadata.year");
    ASSERT_TRUE(r);
    std::istringstream in(r->body);
    DataResponse d = read_data(in, r->get_header_value("XNEV-Server"), r->get_header_value("XNEV"));
    EXPECT_EQ(2026, static_cast<Int32*>(d.dds->var("metadata.year"))->value());
}

TEST_F(Http, CatalogueVersionAndPage) {
    auto client = Client();
    auto html = client.Get("/");
    ASSERT_TRUE(html);
    EXPECT_EQ("text/html; charset=utf-8", html->get_header_value("Content-Type"));
    EXPECT_NE(std::string::npos, html->body.find("<a href=\"demo.html\">demo</a>"));
    EXPECT_NE(std::string::npos, html->body.find("<a href=\"a%20b%26c.html\">a b&amp;c</a>"));
    auto json = client.Get("/catalog.json");
    ASSERT_TRUE(json);
    EXPECT_EQ("application/json", json->get_header_value("Content-Type"));
    EXPECT_NE(std::string::npos, json->body.find("{\"name\": \"demo\", \"html\": \"/demo.html\", \"dds\": \"/demo.dds\""));
    EXPECT_NE(std::string::npos, json->body.find("\"name\": \"a b&c\", \"html\": \"/a%20b%26c.html\""));
    auto version = client.Get("/version");
    ASSERT_TRUE(version);
    EXPECT_EQ(server_version() + "\nprotocol 2.0\n" + nev_version() + "\n", version->body);
    auto page = client.Get("/demo.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(200, page->status);
    EXPECT_EQ(0u, page->body.find("<!DOCTYPE html>"));
    auto spaced = client.Get("/a%20b%26c.dds");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(Expected(RequestKind::dds, ""), spaced->body);
}

TEST_F(Http, ErrorsAreErrorObjectsWithFittingStatuses) {
    const struct {
        const char* target;
        int status;
        const char* message;
    } cases[] = {
        {"/nosuch.dds", 404, "No such dataset: nosuch"},
        {"/nosuch.html", 404, "No such dataset: nosuch"},
        {"/demo.txt", 404, "No such resource: /demo.txt"},
        {"/demo.dat?nosuch", 404, "No such identifier in dataset: nosuch"},
        {"/demo.dds?sst[", 400, "Constraint expression parse error"},
        {"/demo.csv?sst[0][200][0]", 400, "Invalid constraint parameters"},
        // A late failure while rows are read still becomes an error object.
        {"/failing.dat?rows", 500, "The disk went away."},
        {"/failing.csv?rows", 500, "The disk went away."},
    };
    auto client = Client();
    for (const auto& c : cases) {
        auto r = client.Get(c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(c.status, r->status) << c.target;
        ASSERT_EQ(0u, r->body.find("Error {")) << r->body;
        EXPECT_NE(std::string::npos, r->body.find(c.message)) << r->body;
        EXPECT_FALSE(r->has_header("ETag")) << c.target;
        EXPECT_FALSE(r->has_header("Content-Encoding")) << c.target;
    }
    // An expression longer than the server takes.
    auto r = client.Get(("/demo.dds?" + std::string(1001, 'a')).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(400, r->status);
    EXPECT_NE(std::string::npos, r->body.find("longer than the 1000 bytes"));
    // A URL longer than the server reads.
    auto longer = client.Get(("/demo.dds?" + std::string(9000, 'a')).c_str());
    ASSERT_TRUE(longer);
    EXPECT_EQ(414, longer->status);
    EXPECT_EQ(0u, longer->body.find("Error {"));
}

// Downloads carry a file name of the dataset, the variables and the subset;
// a selection that can match nothing carries a Warning naming its word.
TEST_F(Http, DownloadsAreNamedAndHopelessSelectionsWarned) {
    auto client = Client();
    std::vector<std::string> names;
    for (const char* target : {"/demo.csv?sst[0][0:1][0:1]", "/demo.csv?sst[1][0:1][0:1]", "/demo.dat?sst[0][0:1][0:1]",
                               "/demo.dat", "/demo.dat?linear_scale(elevation)"}) {
        auto r = client.Get(target);
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(200, r->status) << target;
        names.push_back(r->get_header_value("Content-Disposition"));
    }
    EXPECT_EQ(0u, names[0].find("attachment; filename=\"demo_sst_")) << names[0];
    EXPECT_EQ(".csv\"", names[0].substr(names[0].size() - 5)) << names[0];
    EXPECT_NE(names[0], names[1]);
    EXPECT_EQ(".dat\"", names[2].substr(names[2].size() - 5)) << names[2];
    EXPECT_EQ("attachment; filename=\"demo.dat\"", names[3]);
    EXPECT_EQ(0u, names[4].find("attachment; filename=\"demo_elevation_")) << names[4];
    EXPECT_FALSE(client.Get("/demo.dds?sst")->has_header("Content-Disposition"));

    const struct {
        const char* target;
        const char* warning;  // nullptr: none
    } cases[] = {
        {"/demo.dat?stations.name&stations.tmp>20", "stations.tmp names no variable of this dataset (did you mean stations.temp?)"},
        {"/demo.csv?stations.name&stations.name>20", "stations.name holds text and is compared with the number 20"},
        {"/demo.dat?stations.name&stations.temp>20", nullptr},
        {"/demo.dat?stations.name&stations.name=\"ST0001\"", nullptr},
        {"/demo.dat?stations.name&stations.name=~\"ST000\\d%28%29\"", nullptr},
    };
    for (const auto& c : cases) {
        auto r = client.Get(c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(200, r->status) << c.target;
        if (!c.warning) {
            EXPECT_FALSE(r->has_header("Warning")) << c.target << ": " << r->get_header_value("Warning");
            continue;
        }
        const std::string w = r->get_header_value("Warning");
        EXPECT_EQ(0u, w.find("199 zezavu \"")) << w;
        EXPECT_NE(std::string::npos, w.find(c.warning)) << w;
    }
}

TEST(HttpFull, ConnectionsBeyondTheLimitAreAnswered503) {
    HttpOptions o;
    o.port = 0;
    o.access_log = nullptr;
    o.threads = 1;
    o.max_waiting = 0;
    const DemoSource demo;
    HttpServer server(demo, o);
    const int port = server.bind();
    std::thread runner([&server] { server.run(); });
    {
        // The one worker keeps this connection open between its requests.
        httplib::Client first("127.0.0.1", port);
        first.set_keep_alive(true);
        auto a = first.Get("/demo.dds");
        ASSERT_TRUE(a);
        EXPECT_EQ(200, a->status);
        httplib::Client second("127.0.0.1", port);
        auto b = second.Get("/demo.dds");
        ASSERT_TRUE(b);
        EXPECT_EQ(503, b->status);
        EXPECT_NE(std::string::npos, b->body.find("The server is busy")) << b->body;
        first.stop();
    }
    server.stop();
    runner.join();
}

TEST_F(Http, GzipHeadAndValidators) {
    auto client = Client();
    for (const char* target : {"/demo.dat?sst", "/demo.dds", "/demo.csv?elevation[0:9][0:9]", "/demo.dat?stations"}) {
        auto plain = client.Get(target);
        auto zipped = client.Get(target, {{"Accept-Encoding", "gzip"}});
        ASSERT_TRUE(plain && zipped) << target;
        EXPECT_EQ("gzip", zipped->get_header_value("Content-Encoding")) << target;
        std::string unzipped;
        httplib::detail::gzip_decompressor gz;
        ASSERT_TRUE(gz.decompress(zipped->body.data(), zipped->body.size(), [&](const char* d, size_t n) {
            unzipped.append(d, n);
            return true;
        }));
        EXPECT_EQ(plain->body, unzipped) << target;
        EXPECT_LT(zipped->body.size(), plain->body.size()) << target;

        auto head = client.Head(target);
        ASSERT_TRUE(head) << target;
        EXPECT_EQ(200, head->status);
        EXPECT_TRUE(head->body.empty());
        EXPECT_EQ(plain->get_header_value("Content-Type"), head->get_header_value("Content-Type"));
    }
    const std::string etag = "\"demo-" + std::string(zezavu_version()) + "\"";
    auto same = client.Get("/demo.dds", {{"If-None-Match", etag}});
    ASSERT_TRUE(same);
    EXPECT_EQ(304, same->status);
    EXPECT_TRUE(same->body.empty());
}

TEST_F(Http, LateFailureCutsTheResponseShort) {
    // The array is read in time, but sending 16 MB to a client that reads
    // nothing outlasts the deadline: the stream stops without its end.
    httplib::Client client("127.0.0.1", s_port);
    size_t received = 0;
    auto r = client.Get("/failing.dat?big", [&](const char*, size_t n) {
        if (received == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        received += n;
        return true;
    });
    EXPECT_FALSE(r);
    EXPECT_LT(received, 16000000u);
}

TEST_F(Http, ManyClientsAtOnce) {
    const struct {
        const char* target;
        std::string body;
    } requests[] = {
        {"/demo.dds?sst[0][0:4][0:4]", Expected(RequestKind::dds, "sst[0][0:4][0:4]")},
        {"/demo.das", Expected(RequestKind::das, "")},
        {"/demo.dat?sst[0:1][0:9][0:9]", Expected(RequestKind::data, "sst[0:1][0:9][0:9]")},
        {"/demo.dat?stations.name,stations.obs.temp%26stations.temp>28",
         Expected(RequestKind::data, "stations.name,stations.obs.temp&stations.temp>28")},
        {"/demo.csv?elevation[0:20][0:20]", Expected(RequestKind::csv, "elevation[0:20][0:20]")},
    };
    const int kClients = 32, kRounds = 10;
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", s_port);
            client.set_keep_alive(true);
            for (int i = 0; i < kRounds; ++i) {
                const auto& req = requests[(c + i) % (sizeof requests / sizeof requests[0])];
                auto r = client.Get(req.target);
                if (r && r->status == 200 && r->body == req.body)
                    ++good;
                else
                    ++bad;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(kClients * kRounds, good.load());
    EXPECT_EQ(0, bad.load());
}

#ifdef ZEZAVU_TOOL

// The program's own server, stopped by SIGTERM, and its client.
TEST(HttpTool, ServeAndGet) {
    char log_path[] = "/tmp/zezavu_serve_XXXXXX";
    const int fd = mkstemp(log_path);
    ASSERT_GE(fd, 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fd, 2);
        execl(ZEZAVU_TOOL, ZEZAVU_TOOL, "serve", "--port", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fd);
    // The address it listens on comes first on its standard error.
    int port = 0;
    for (int i = 0; i < 100 && port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream log(log_path);
        std::string line;
        if (std::getline(log, line) && line.find("listening on http://127.0.0.1:") != std::string::npos)
            port = atoi(line.c_str() + line.rfind(':') + 1);
    }
    ASSERT_NE(0, port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto run = [](const std::string& cmd, std::string& out) {
        out.clear();
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int rc = pclose(p);
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    const std::string tool = std::string("'") + ZEZAVU_TOOL + "'";
    std::string got, want;
    EXPECT_EQ(0, run(tool + " get '" + base + "/demo.dat?sst[0][0:4][0:4],stations.name&stations.wmo_id<10003'", got));
    EXPECT_EQ(0, run(tool + " data --ce 'sst[0][0:4][0:4],stations.name&stations.wmo_id<10003' | " + tool + " decode",
                     want));
    EXPECT_EQ(want, got);
    EXPECT_EQ(0, run(tool + " get '" + base + "/demo.das'", got));
    EXPECT_EQ(0, run(tool + " das", want));
    EXPECT_EQ(want, got);
    EXPECT_EQ(1, run(tool + " get '" + base + "/demo.dat?nosuch' 2>&1", got));
    EXPECT_EQ("zezavu get: the server answered with error 1005: Constraint expression parse error: No such "
              "identifier in dataset: nosuch\n",
              got);

    // --csv prints what the server's CSV holds; -o saves the response's
    // bytes; a warning goes to standard error.
    EXPECT_EQ(0, run(tool + " get --csv '" + base + "/demo.dat?stations.name,stations.temp&stations.wmo_id<10002'", got));
    EXPECT_EQ(Expected(RequestKind::csv, "stations.name,stations.temp&stations.wmo_id<10002"), got);
    char saved[] = "/tmp/zezavu_get_XXXXXX";
    const int sfd = mkstemp(saved);
    ASSERT_GE(sfd, 0);
    close(sfd);
    EXPECT_EQ(0, run(tool + " get -o " + saved + " '" + base + "/demo.dat?sst[1][0:2][0:2]'", got));
    EXPECT_EQ("", got);
    std::ifstream saved_in(saved, std::ios::binary);
    std::stringstream saved_body;
    saved_body << saved_in.rdbuf();
    EXPECT_EQ(Expected(RequestKind::data, "sst[1][0:2][0:2]"), saved_body.str());
    unlink(saved);
    EXPECT_EQ(0, run(tool + " get '" + base + "/demo.dat?stations.name&stations.tmp>20' 2>&1 >/dev/null", got));
    EXPECT_EQ(0u, got.find("zezavu get: warning: 199 zezavu \"stations.tmp names no variable")) << got;
    // Packed values are listed as stored, with a note saying how to read them.
    EXPECT_EQ(0, run(tool + " get '" + base + "/demo.dat?elevation[0:1][0:1]' 2>&1 >/dev/null", got));
    EXPECT_EQ("zezavu get: note: elevation holds packed values, listed as stored: m = 0.5 x value + 1000; "
              "linear_scale(elevation) sends them unpacked\n",
              got);
    // https:// is spoken (to a server that answers only http://, the
    // handshake fails).
    EXPECT_EQ(1, run(tool + " get 'https://127.0.0.1:" + std::to_string(port) + "/demo.dds' 2>&1", got));
    EXPECT_NE(std::string::npos, got.find("TLS handshake failed")) << got;

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Nothing listens there any more.
    EXPECT_EQ(1, run(tool + " get '" + base + "/demo.dds' 2>&1", got));
    EXPECT_NE(std::string::npos, got.find("Could not fetch")) << got;
    EXPECT_NE(std::string::npos, got.find("Connection refused")) << got;
    std::ifstream log(log_path);
    std::stringstream all;
    all << log.rdbuf();
    EXPECT_NE(std::string::npos, all.str().find("\"GET /demo.das HTTP/1.1\" 200 ")) << all.str();
    EXPECT_NE(std::string::npos, all.str().find("finishing the requests in flight")) << all.str();
    unlink(log_path);
}

// zezavu get over https://, from a TLS server whose certificate it is told
// to trust (openssl's test server serving files: the DDS text the demo
// answers); without that trust it refuses, and says why.
TEST(HttpTool, GetOverHttps) {
    if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl program";
    char dir_template[] = "/tmp/zezavu_tls_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    const std::string dir = dir_template;
    const std::string tool = std::string("'") + ZEZAVU_TOOL + "'";
    ASSERT_EQ(0, system(("cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 1 "
                         "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1 && " +
                         tool + " dds > demo.dds").c_str()));
    // A free port (a socket bound to port 0, closed again), then the server
    // on it.
    int port = 0;
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        close(fd);
    }
    ASSERT_GT(port, 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Its standard input stays open (at end of input it would stop).
        int keep[2];
        if (chdir(dir.c_str()) != 0 || pipe(keep) != 0) _exit(127);
        dup2(keep[0], 0);
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0) _exit(127);
        dup2(null, 1);
        dup2(null, 2);
        const std::string accept = std::to_string(port);
        execlp("openssl", "openssl", "s_server", "-WWW", "-quiet", "-accept", accept.c_str(), "-cert", "c.pem", "-key",
               "k.pem", static_cast<char*>(nullptr));
        _exit(127);
    }
    auto run = [](const std::string& cmd, std::string& out) {
        out.clear();
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int rc = pclose(p);
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    const std::string url = "'https://127.0.0.1:" + std::to_string(port) + "/demo.dds'";
    std::string got, want;
    int status = 1;
    for (int i = 0; i < 100 && status != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = run(tool + " get --ca-cert " + dir + "/c.pem " + url + " 2>&1", got);
    }
    EXPECT_EQ(0, status) << got;
    EXPECT_EQ(0, run(tool + " dds", want));
    EXPECT_EQ(want, got);
    EXPECT_EQ(1, run(tool + " get " + url + " 2>&1", got));
    EXPECT_NE(std::string::npos, got.find("certificate could not be verified")) << got;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

#endif

}  // namespace
