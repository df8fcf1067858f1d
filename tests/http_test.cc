// The HTTP server on a free port of 127.0.0.1: every endpoint with its
// status, headers and body (byte-equal to what the serving API writes),
// gzip, HEAD, validators, error objects, limits, a response cut short, many
// clients at once; and the zezavu program's serve and get commands.
#include <arpa/inet.h>
#include <httplib.h>
#include <netcdf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Catalog.h"
#include "DemoSource.h"
#include "FileOutput.h"
#include "HttpServer.h"
#include "Serve.h"
#include "http_util.h"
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

using zezavu_test::Raw;
using zezavu_test::Running;
using zezavu_test::TestSource;
using zezavu_test::quiet;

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
        {"/demo.json?sst[0][0:2][0:2],metadata", RequestKind::json, "sst[0][0:2][0:2],metadata", "application/json"},
        {"/demo.json?stations.name%26stations.wmo_id<10003", RequestKind::json, "stations.name&stations.wmo_id<10003",
         "application/json"},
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
    EXPECT_NE(std::string::npos, html->body.find("<a href=\"/demo.html\">zezavu demo dataset</a>"));
    EXPECT_NE(std::string::npos, html->body.find("<a href=\"/a%20b%26c.html\">"));
    EXPECT_NE(std::string::npos, html->body.find("<div class=\"name\">a b&amp;c</div>"));
    auto json = client.Get("/catalog.json");
    ASSERT_TRUE(json);
    EXPECT_EQ("application/json", json->get_header_value("Content-Type"));
    EXPECT_NE(std::string::npos, json->body.find("{\"name\": \"demo\", "));
    EXPECT_NE(std::string::npos, json->body.find("\"html\": \"/demo.html\", \"dds\": \"/demo.dds\""));
    EXPECT_NE(std::string::npos, json->body.find("\"name\": \"a b&c\", "));
    EXPECT_NE(std::string::npos, json->body.find("\"html\": \"/a%20b%26c.html\""));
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
        {"/demo.dat?wmo_idd", 404, "No such identifier in dataset: wmo_idd (did you mean stations.wmo_id?)"},
        {"/demo.dat?stations.nme", 404, "stations.nme (did you mean stations.name?)"},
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
    // An expression as long as the server takes is read and parsed (the
    // head limit follows the expression limit).
    auto longest = client.Get(("/demo.dds?" + std::string(1000, 'a')).c_str());
    ASSERT_TRUE(longest);
    EXPECT_EQ(404, longest->status);
    EXPECT_NE(std::string::npos, longest->body.find("No such identifier")) << longest->body;
    // A URL longer than the server reads.
    auto longer = client.Get(("/demo.dds?" + std::string(30000, 'a')).c_str());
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
        // Without the table's name, on the right, and beside a good clause.
        {"/demo.dat?stations.name&tmp>20", "tmp names no variable of this dataset (did you mean stations.temp?)"},
        {"/demo.dat?stations.name&20<stations.wmo&stations.lat>0", "stations.wmo names no variable of this dataset (did you mean stations.wmo_id?)"},
        {"/demo.dat?stations.name&stations.lat<latt", "latt names no variable of this dataset (did you mean"},
        {"/demo.dat?stations.name&temp>20", nullptr},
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

std::string Gunzip(const std::string& zipped) {
    std::string unzipped;
    httplib::detail::gzip_decompressor gz;
    EXPECT_TRUE(gz.decompress(zipped.data(), zipped.size(), [&](const char* d, size_t n) {
        unzipped.append(d, n);
        return true;
    }));
    return unzipped;
}

TEST_F(Http, GzipHeadAndValidators) {
    auto client = Client();
    // Text is compressed for a client that accepts gzip; binary values are
    // not, unless the server is asked to.
    const struct {
        const char* target;
        bool zipped;
    } cases[] = {{"/demo.dat?sst", false},
                 {"/demo.dds", true},
                 {"/demo.csv?elevation[0:9][0:9]", true},
                 {"/demo.dat?stations", false}};
    for (const auto& c : cases) {
        auto plain = client.Get(c.target);
        auto zipped = client.Get(c.target, {{"Accept-Encoding", "gzip"}});
        ASSERT_TRUE(plain && zipped) << c.target;
        EXPECT_EQ(c.zipped ? "gzip" : "", zipped->get_header_value("Content-Encoding")) << c.target;
        EXPECT_EQ(plain->body, c.zipped ? Gunzip(zipped->body) : zipped->body) << c.target;
        if (c.zipped) {
            EXPECT_LT(zipped->body.size(), plain->body.size()) << c.target;
        }

        auto head = client.Head(c.target);
        ASSERT_TRUE(head) << c.target;
        EXPECT_EQ(200, head->status);
        EXPECT_TRUE(head->body.empty());
        EXPECT_EQ(plain->get_header_value("Content-Type"), head->get_header_value("Content-Type"));
        // HEAD reads no values: it knows the length only where the shapes
        // tell it.
        if (head->has_header("Content-Length")) {
            EXPECT_EQ(plain->get_header_value("Content-Length"), head->get_header_value("Content-Length")) << c.target;
        }
    }
    {
        HttpOptions o;
        o.access_log = nullptr;
        o.gzip_data = true;
        o.port = 0;
        HttpServer server(*s_source, o);
        const int port = server.bind();
        std::thread t([&server] { server.run(); });
        httplib::Client zipping("127.0.0.1", port);
        zipping.set_decompress(false);
        auto plain = zipping.Get("/demo.dat?sst");
        auto zipped = zipping.Get("/demo.dat?sst", {{"Accept-Encoding", "gzip"}});
        server.stop();
        t.join();
        ASSERT_TRUE(plain && zipped);
        EXPECT_EQ("gzip", zipped->get_header_value("Content-Encoding"));
        EXPECT_EQ(plain->body, Gunzip(zipped->body));
    }
    // Validators: one tag, a list, a weak tag, any tag.
    const std::string etag = "\"demo-" + std::string(zezavu_version()) + "\"";
    for (const std::string& match : {etag, "\"x\", " + etag, "W/" + etag, std::string("*")}) {
        auto same = client.Get("/demo.dds", {{"If-None-Match", match}});
        ASSERT_TRUE(same);
        EXPECT_EQ(304, same->status) << match;
        EXPECT_TRUE(same->body.empty());
    }
    auto other = client.Get("/demo.dds", {{"If-None-Match", "\"x\", W/\"y\""}});
    ASSERT_TRUE(other);
    EXPECT_EQ(200, other->status);
}

// A data response whose size is known from the shapes alone (numbers in
// arrays, grids, structures, function results) carries Content-Length, equal
// to the body, and so does any response that ends within the first piece;
// a larger one whose size depends on its values (strings, sequences) goes in
// chunks.
TEST_F(Http, ContentLengthWhereTheSizeIsKnown) {
    const struct {
        const char* ce;
        bool known;
    } cases[] = {
        {"sst", true},
        {"sst[0][0:4][0:9:2]", true},
        {"sst.lat,sst.time", true},
        {"elevation[0:2][0:3]", true},
        {"metadata.year,metadata.resolution", true},
        {"geogrid(sst,3,-4,-1,4,%22time=15%22)", true},
        {"linear_scale(elevation)", true},
        {"metadata", false},  // a string
        {"stations.temp", false},
        {"", false},  // larger than a piece
    };
    auto client = Client();
    for (const auto& c : cases) {
        const std::string target = std::string("/demo.dat") + (*c.ce ? "?" : "") + c.ce;
        auto r = client.Get(target.c_str());
        ASSERT_TRUE(r) << c.ce;
        EXPECT_EQ(200, r->status) << c.ce << r->body;
        const bool chunked = r->get_header_value("Transfer-Encoding") == "chunked";
        EXPECT_EQ(!c.known && r->body.size() > 256 * 1024, chunked) << c.ce;
        EXPECT_NE(chunked, r->has_header("Content-Length")) << c.ce;
        if (!chunked) {
            EXPECT_EQ(std::to_string(r->body.size()), r->get_header_value("Content-Length")) << c.ce;
        }
        auto head = client.Head(target.c_str());
        ASSERT_TRUE(head);
        EXPECT_EQ(c.known, head->has_header("Content-Length")) << c.ce;
    }
    // A body larger than the piece held back streams with its length too.
    auto big = client.Get("/failing.dat?big");
    ASSERT_TRUE(big);
    EXPECT_EQ(std::to_string(big->body.size()), big->get_header_value("Content-Length"));
    EXPECT_GT(big->body.size(), 16000000u);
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


const char kDdsRequest[] = "GET /demo.dds HTTP/1.1\r\nHost: t\r\n\r\n";

// Resident memory of this process, in bytes.
size_t resident() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, rss = 0;
    statm >> pages >> rss;
    return rss * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Connections that are idle, or that send their head a byte at a time, hold
// no worker: with two workers, a normal client is answered at once beside
// hundreds of them.
TEST(HttpCore, SlowAndIdleClientsAtOnce) {
    HttpOptions o = quiet();
    o.threads = 2;
    o.head_seconds = 60;
    o.keep_alive_seconds = 60;
    Running r(o);
    std::vector<std::unique_ptr<Raw>> idle, slow;
    for (int i = 0; i < 64; ++i) {
        idle.emplace_back(new Raw(r.port));
        ASSERT_TRUE(idle.back()->send_all(kDdsRequest));
        ASSERT_NE(std::string::npos, idle.back()->receive(5, "} demo;\n").find("200 OK"));
    }
    for (int i = 0; i < 300; ++i) {
        slow.emplace_back(new Raw(r.port));
        ASSERT_TRUE(slow.back()->send_all("GET /demo.dds HTTP/1.1\r\nHo"));
    }
    httplib::Client client("127.0.0.1", r.port);
    client.set_read_timeout(5, 0);
    client.set_connection_timeout(5, 0);
    for (int i = 0; i < 20; ++i) {
        auto res = client.Get("/demo.dds");
        ASSERT_TRUE(res) << "request " << i;
        EXPECT_EQ(200, res->status);
    }
    // The idle ones were kept: each still answers.
    ASSERT_TRUE(idle.front()->send_all(kDdsRequest));
    EXPECT_NE(std::string::npos, idle.front()->receive(5, "} demo;\n").find("200 OK"));
}

// What a read-only server does not take is refused before it is read: other
// methods, bodies, heads past the limit; the refusals come with their
// statuses while the client is still sending, and memory does not grow.
TEST(HttpCore, BodiesAndFloodsAreRefusedUnread) {
    HttpOptions o = quiet();
    o.max_ce = 1000;  // heads up to 16 KiB + 3000 bytes
    Running r(o);
    const struct {
        std::string head;
        const char* status;
        const char* also;
        bool closes = true;
    } cases[] = {
        {"POST /demo.dds HTTP/1.1\r\nHost: t\r\nContent-Length: 1073741824\r\n\r\n", "405 Method Not Allowed",
         "Allow: GET, HEAD\r\n"},
        {"PUT /demo.dds HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", "405 Method Not Allowed",
         "GET and HEAD only"},
        {"GET /demo.dds HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", "413 Payload Too Large",
         "carries no body"},
        {"GET /demo.dds HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "413 Payload Too Large", "carries no body"},
        {"GET /demo.dds?" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", "414 URI Too Long", "URL is longer"},
        {"GET /demo.dds HTTP/1.1\r\nno colon here\r\n\r\n", "400 Bad Request", "not HTTP"},
        {"GET /demo.dds?%ff HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request", "byte 0xFF, which is not ASCII", false},
        {"BREW /pot HTTP/1.1\r\n\r\n", "405 Method Not Allowed", "GET and HEAD only"},
    };
    for (const auto& c : cases) {
        Raw raw(r.port);
        ASSERT_TRUE(raw.send_all(c.head));
        const std::string got = raw.receive(5, "};\n");
        EXPECT_EQ(0u, got.find(std::string("HTTP/1.1 ") + c.status)) << got;
        EXPECT_NE(std::string::npos, got.find(c.also)) << got;
        EXPECT_EQ(c.closes, got.find("Connection: close\r\n") != std::string::npos) << got;
    }
    // Header fields without end: 64 MiB offered, refused at the limit with
    // 431, and the server stops reading.
    const size_t before = resident();
    Raw flood(r.port);
    ASSERT_TRUE(flood.send_all("GET /demo.dds HTTP/1.1\r\n"));
    const std::string field = "X-Flood: " + std::string(1014, 'f') + "\r\n";
    size_t sent = 0;
    while (sent < (64u << 20) && flood.send_all(field)) sent += field.size();
    const std::string got = flood.receive(5, "};\n");
    EXPECT_EQ(0u, got.find("HTTP/1.1 431 Request Header Fields Too Large")) << got.substr(0, 200);
    EXPECT_LT(sent, 64u << 20);
    EXPECT_LT(resident(), before + (32u << 20));
}

// Requests sent back to back on one connection are answered in order.
TEST(HttpCore, PipelinedRequestsAnsweredInOrder) {
    Running r(quiet());
    Raw raw(r.port);
    ASSERT_TRUE(raw.send_all(std::string("GET /version HTTP/1.1\r\nHost: t\r\n\r\n") + kDdsRequest +
                             "GET /nosuch.dds HTTP/1.1\r\nHost: t\r\n\r\n"
                             "HEAD /demo.das HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    const std::string got = raw.receive(5);
    const size_t a = got.find("HTTP/1.1 200 OK"), b = got.find("protocol 2.0"), c = got.find("HTTP/1.1 200 OK", b),
                 d = got.find("} demo;"), e = got.find("HTTP/1.1 404 Not Found"), f = got.find("No such dataset: nosuch"),
                 g = got.find("HTTP/1.1 200 OK", f);
    EXPECT_TRUE(a < b && b < c && c < d && d < e && e < f && f < g && g != std::string::npos) << got;
    EXPECT_TRUE(raw.closed(5));
}

// Range is not honoured on generated responses: the whole body with 200,
// never a 206 without Content-Range.
TEST(HttpCore, RangeOnGeneratedResponsesIsIgnored) {
    Running r(quiet());
    httplib::Client client("127.0.0.1", r.port);
    auto whole = client.Get("/demo.dat?sst[0][0:9][0:9]");
    auto ranged = client.Get("/demo.dat?sst[0][0:9][0:9]", {{"Range", "bytes=0-9"}});
    ASSERT_TRUE(whole && ranged);
    EXPECT_EQ(200, ranged->status);
    EXPECT_EQ(whole->body, ranged->body);
    EXPECT_FALSE(ranged->has_header("Content-Range"));
}

// Without a netCDF writer (the serving library alone) .nc is 501; a dataset
// that is not a file has no file to send.
TEST(HttpCore, NetcdfWithoutWriterAndDatasetsWithoutFile) {
    Running r(quiet());
    httplib::Client client("127.0.0.1", r.port);
    auto nc = client.Get("/demo.nc?sst[0][0:1][0:1]");
    ASSERT_TRUE(nc);
    EXPECT_EQ(501, nc->status);
    EXPECT_EQ(0u, nc->body.find("Error {"));
    for (const char* target : {"/demo", "/demo.nc", "/nosuch.nc"}) {
        auto file = client.Get(target, {{"Range", "bytes=0-9"}});
        ASSERT_TRUE(file) << target;
        EXPECT_EQ(std::string(target) == "/demo.nc" ? 501 : 404, file->status) << target;
    }
}

// A second server on a port in use fails with the reason; the first keeps it.
TEST(HttpCore, BusyPortIsRefused) {
    Running r(quiet());
    HttpOptions o = quiet();
    o.port = r.port;
    HttpServer second(Running::s_source, o);
    EXPECT_ERROR(second.bind(), zezavu::cannot_read_file, "Address already in use");
    httplib::Client client("127.0.0.1", r.port);
    auto res = client.Get("/version");
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status);
}

// Past the connection limits (overall, from one address), a connection is
// answered 503 at once, without its request being read; others go on.
TEST(HttpCore, ConnectionCapsAnswer503) {
    HttpOptions o = quiet();
    o.max_connections_per_client = 2;
    o.max_connections = 3;
    Running r(o);
    Raw a(r.port), b(r.port);
    ASSERT_TRUE(a.send_all(kDdsRequest) && b.send_all(kDdsRequest));
    ASSERT_NE(std::string::npos, a.receive(5, "} demo;\n").find("200 OK"));
    ASSERT_NE(std::string::npos, b.receive(5, "} demo;\n").find("200 OK"));
    Raw third(r.port);  // nothing sent
    std::string got = third.receive(5, "};\n");
    EXPECT_EQ(0u, got.find("HTTP/1.1 503 Service Unavailable")) << got;
    EXPECT_NE(std::string::npos, got.find("as many connections as it takes")) << got;
    // Another address still has room, up to the overall limit.
    Raw other(r.port, "127.0.0.2"), fourth(r.port, "127.0.0.3");
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.send_all(kDdsRequest));
    EXPECT_NE(std::string::npos, other.receive(5, "} demo;\n").find("200 OK"));
    got = fourth.receive(5, "};\n");
    EXPECT_EQ(0u, got.find("HTTP/1.1 503")) << got;
}

// HEAD reads no values; a client that hangs up stops the reading at the next
// piece; a data response streams in bounded memory.
TEST(HttpCore, HeadAndGoneClientsCostNoFullRead) {
    Running r(quiet());
    std::atomic<long>& rows = TestSource::rows_read();
    rows = 0;
    httplib::Client client("127.0.0.1", r.port);
    auto head = client.Head("/failing.dat?many");
    ASSERT_TRUE(head);
    EXPECT_EQ(200, head->status);
    EXPECT_EQ(0, rows.load());
    {
        Raw raw(r.port);
        ASSERT_TRUE(raw.send_all("GET /failing.dat?many HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_EQ(0u, raw.receive(5, "", 65536).find("HTTP/1.1 200 OK"));
    }
    // The worker notices at its next piece, a few hundred thousand rows on.
    for (int i = 0; i < 100 && rows.load() != 0; ++i) {
        const long seen = rows.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (rows.load() == seen) break;
    }
    EXPECT_LT(rows.load(), TestSource::kManyRows / 10);
}

// stop() lets a large download and a request in flight finish, closes idle
// keep-alive connections and takes no new ones.
TEST(HttpCore, StopFinishesResponsesInFlight) {
    std::unique_ptr<Running> r(new Running(quiet()));
    const int port = r->port;
    Raw idle(port);
    ASSERT_TRUE(idle.send_all(kDdsRequest));
    ASSERT_NE(std::string::npos, idle.receive(5, "} demo;\n").find("200 OK"));
    // 16 MB read slowly: far more than the server runs ahead of a client.
    Raw download(port);
    ASSERT_TRUE(download.send_all("GET /failing.dat?big HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string body = download.receive(5, "", 100000);
    ASSERT_EQ(0u, body.find("HTTP/1.1 200 OK")) << body.substr(0, 200);
    std::thread stopper([&r] { r.reset(); });
    EXPECT_TRUE(idle.closed(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Raw late(port);
    EXPECT_FALSE(late.connected());
    const size_t length = std::stoul(body.substr(body.find("Content-Length: ") + 16));
    const size_t start = body.find("\r\n\r\n") + 4;
    while (body.size() < start + length) {
        const std::string more = download.receive(30, "", start + length - body.size());
        if (more.empty()) break;
        body += more;
    }
    stopper.join();
    // The body arrived whole, then the connection closed.
    EXPECT_EQ(start + length, body.size());
    EXPECT_GT(length, 16000000u);
    EXPECT_TRUE(download.closed(5));
}

// A client that takes nothing of a large response holds the worker reading
// for it only for the stall time, not until the deadline: with one worker,
// the next data request is answered soon after.
TEST(HttpCore, StalledClientsFreeTheirWorker) {
    HttpOptions o = quiet();
    o.threads = 1;
    o.deadline_seconds = 60;
    o.stall_seconds = 0.5;
    Running r(o);
    Raw stalled(r.port);
    ASSERT_TRUE(stalled.send_all("GET /failing.dat?big HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    httplib::Client client("127.0.0.1", r.port);
    client.set_read_timeout(10, 0);
    auto res = client.Get("/failing.dat?rows");  // read by a worker (and failing on its fourth row)
    ASSERT_TRUE(res);
    EXPECT_EQ(500, res->status);
    // The stalled response was cut short: the connection ends before its body.
    const std::string got = stalled.receive(10);
    EXPECT_TRUE(stalled.closed(1));
    EXPECT_LT(got.size(), 16000000u);
}

// One address holds half the workers at most: a client that reads nothing
// of two large responses (and is never cut off for it) ties up one of two
// workers, and another client is still answered. The address is the
// connection's, or behind a trusted proxy the one X-Forwarded-For gives.
// The stalled client's further requests wait their turn, then get 503 once
// it has half of the waiting places.
TEST(HttpCore, OneClientHoldsItsShareOfTheWorkers) {
    for (bool proxied : {false, true}) {
        SCOPED_TRACE(proxied ? "behind a proxy" : "direct");
        HttpOptions o = quiet();
        o.threads = 2;
        o.max_waiting = 2;
        o.stall_seconds = 0;
        o.deadline_seconds = 60;
        o.drain_seconds = 1;
        o.trust_proxy = proxied;
        Running r(o);
        auto request = [proxied](const char* target, const char* client) {
            return std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\n" +
                   (proxied ? std::string("X-Forwarded-For: ") + client + "\r\n" : std::string()) + "\r\n";
        };
        const char* a = proxied ? "198.51.100.1" : "127.0.0.1";
        const char* b = proxied ? "198.51.100.2" : "127.0.0.2";
        auto first = std::make_unique<Raw>(r.port);
        Raw second(r.port), third(r.port);
        Raw other(r.port, proxied ? nullptr : b);
        ASSERT_TRUE(first->send_all(request("/failing.dat?big", a)));
        ASSERT_EQ(0u, first->receive(10, "\r\n\r\n").find("HTTP/1.1 200"));  // its worker is running
        ASSERT_TRUE(second.send_all(request("/failing.dat?big", a)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(third.send_all(request("/failing.dat?big", a)));
        EXPECT_EQ(0u, third.receive(10, "\r\n\r\n").find("HTTP/1.1 503"));
        ASSERT_TRUE(other.send_all(request("/failing.dat?rows", b)));  // read by a worker, failing on its fourth row
        EXPECT_EQ(0u, other.receive(10, "\r\n\r\n").find("HTTP/1.1 500"));
        EXPECT_EQ("", second.receive(0.2));  // still waiting its turn
        first.reset();  // gone: its worker stops at its next piece and takes the waiting request
        EXPECT_EQ(0u, second.receive(10, "\r\n\r\n").find("HTTP/1.1 200"));
    }
}

// Slow readers on many addresses, each of which holds its own share of the
// workers and never trips the stall clock: their responses wait without a
// worker, so that with two workers and six of them another client is still
// answered at once, and each of them then gets its response whole.
TEST(HttpCore, SlowReadersOnManyAddressesHoldNoWorkerAtOnce) {
    HttpOptions o = quiet();
    o.threads = 2;
    o.stall_seconds = 0;
    o.deadline_seconds = 60;
    o.drain_seconds = 1;
    Running r(o);
    std::vector<std::unique_ptr<Raw>> slow;
    std::vector<std::string> got;
    for (int i = 0; i < 6; ++i) {
        const std::string from = "127.0.0." + std::to_string(10 + i);
        slow.emplace_back(new Raw(r.port, from.c_str()));
        ASSERT_TRUE(slow.back()->send_all("GET /failing.dat?big HTTP/1.1\r\nHost: t\r\n\r\n"));
        got.push_back(slow.back()->receive(10, "\r\n\r\n"));
        ASSERT_EQ(0u, got.back().find("HTTP/1.1 200")) << got.back().substr(0, 200);
    }
    httplib::Client client("127.0.0.1", r.port);
    client.set_read_timeout(5, 0);
    for (int i = 0; i < 10; ++i) {
        auto res = client.Get("/demo.dat?sst[0][0][0:3]");  // read by a worker
        ASSERT_TRUE(res) << "request " << i;
        EXPECT_EQ(200, res->status);
    }
    for (size_t i = 0; i < slow.size(); ++i) {
        std::string& body = got[i];
        const size_t length = std::stoul(body.substr(body.find("Content-Length: ") + 16));
        const size_t whole = body.find("\r\n\r\n") + 4 + length;
        while (body.size() < whole) {
            const std::string more = slow[i]->receive(30, "", whole - body.size());
            if (more.empty()) break;
            body += more;
        }
        EXPECT_EQ(whole, body.size()) << "reader " << i;
    }
}

// A netCDF file that takes longer than the stall time to write, then is
// read by a client steadily but slower than the server sends: the stall
// clock runs only while bytes wait for the client, so the response arrives
// whole.
class SlowFile : public FileFormat {
public:
    static constexpr uint64_t kBytes = 16u << 20;
    uint64_t size_of(Answer&, const FileOptions&) const override { return kBytes; }
    void write(Answer&, const FileOptions&, const std::string& path) const override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::ofstream out(path, std::ios::binary);
        const std::string block(1 << 20, 'n');
        for (uint64_t i = 0; i < kBytes / block.size(); ++i) out << block;
    }
};

TEST(HttpCore, StallClockRunsOnlyWhileBytesWait) {
    HttpOptions o = quiet();
    o.stall_seconds = 0.5;
    o.deadline_seconds = 60;
    SlowFile file;
    o.netcdf = &file;
    Running r(o);
    Raw reader(r.port);
    ASSERT_TRUE(reader.send_all("GET /demo.nc HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string body = reader.receive(10, "\r\n\r\n");
    ASSERT_EQ(0u, body.find("HTTP/1.1 200")) << body.substr(0, 200);
    const size_t whole = body.find("\r\n\r\n") + 4 + SlowFile::kBytes;
    // 512 KiB every 50 ms: 10 MB/s, never idle for the stall time.
    while (body.size() < whole) {
        const std::string more = reader.receive(5, "", std::min<size_t>(512 * 1024, whole - body.size()));
        if (more.empty()) break;
        body += more;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(whole, body.size());
}

// A client that reads slowly but never stops is not cut, though the
// kernel's send buffer (megabytes on loopback) lets no write of the server
// end for far longer than the stall time. (A cut response would still
// arrive for a while from that buffer: the access log tells.)
TEST(HttpCore, SteadySlowReaderIsNotCut) {
    std::unique_ptr<FILE, int (*)(FILE*)> log(tmpfile(), fclose);
    ASSERT_TRUE(log);
    HttpOptions o = quiet();
    o.access_log = log.get();
    o.stall_seconds = 0.5;
    o.deadline_seconds = 60;
    o.drain_seconds = 1;
    Running r(o);
    Raw reader(r.port, nullptr, 4096);
    ASSERT_TRUE(reader.send_all("GET /failing.dat?big HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(0u, reader.receive(10, "\r\n\r\n").find("HTTP/1.1 200"));
    // 3,200 bytes every 100 ms for 4 s: 32 KB/s.
    size_t taken = 0;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string more = reader.receive(1, "", 3200);
        ASSERT_FALSE(more.empty()) << "cut after " << taken << " bytes";
        taken += more.size();
    }
    // Nothing logged: the response is still under way.
    EXPECT_EQ(0, ftell(log.get()));
}

// A request sent on a kept connection as the server begins to stop (before
// the client can know) is answered, with Connection: close, and only then
// is the connection closed.
TEST(HttpCore, RequestArrivingAsTheServerStopsIsAnswered) {
    HttpOptions o = quiet();
    o.drain_seconds = 5;
    std::unique_ptr<Running> r(new Running(o));
    Raw kept(r->port);
    ASSERT_TRUE(kept.send_all(kDdsRequest));
    ASSERT_NE(std::string::npos, kept.receive(5, "} demo;\n").find("200 OK"));
    std::thread stopper([&r] { r.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(kept.send_all(kDdsRequest));
    const std::string answer = kept.receive(5, "} demo;\n");
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK")) << answer;
    EXPECT_NE(std::string::npos, answer.find("Connection: close")) << answer;
    EXPECT_TRUE(kept.closed(5));
    stopper.join();
}

// The access log: one line per request with the client's address, escaped
// text, status, bytes, seconds and how the response ended.
TEST(HttpCore, AccessLogLines) {
    FILE* log = tmpfile();
    ASSERT_NE(nullptr, log);
    {
        HttpOptions o;
        o.access_log = log;
        o.deadline_seconds = 2;
        Running r(o);
        httplib::Client client("127.0.0.1", r.port);
        ASSERT_TRUE(client.Get("/demo.dds?%22%5C%01"));
        Raw quoted(r.port);
        ASSERT_TRUE(quoted.send_all("GET /x\"y\\z HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(quoted.closed(5));
        Raw bad(r.port);
        ASSERT_TRUE(bad.send_all("NOT HTTP\r\n\r\n"));
        EXPECT_TRUE(bad.closed(5));
        // Cut by the deadline: the client reads nothing for longer.
        Raw stalled(r.port);
        ASSERT_TRUE(stalled.send_all("GET /failing.dat?big HTTP/1.1\r\nHost: t\r\n\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        stalled.receive(10);
        {
            Raw gone(r.port);
            ASSERT_TRUE(gone.send_all("GET /failing.dat?many HTTP/1.1\r\nHost: t\r\n\r\n"));
            gone.receive(5, "", 1000);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    {
        HttpOptions o;
        o.access_log = log;
        o.trust_proxy = true;
        Running r(o);
        httplib::Client client("127.0.0.1", r.port);
        ASSERT_TRUE(client.Get("/version", {{"X-Forwarded-For", "198.51.100.1, 192.0.2.7"}}));
    }
    rewind(log);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, log)) > 0) text.append(buf, n);
    fclose(log);
    // Each line is written when its response ends, so lines of different
    // connections may come in any order.
    std::vector<std::string> lines;
    std::istringstream split(text);
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    const std::vector<std::vector<const char*>> want = {
        {"127.0.0.1 - - [", "] \"GET /demo.dds?%22%5C%01 HTTP/1.1\" 400 ", " complete"},
        {"127.0.0.1 - - [", "] \"-\" 400 "},
        {"127.0.0.1 - - [", "] \"GET /failing.dat?big HTTP/1.1\" 200 ", " cut"},
        {"127.0.0.1 - - [", "] \"GET /failing.dat?many HTTP/1.1\" 200 ", " gone"},
        {"192.0.2.7 - - [", "] \"GET /version HTTP/1.1\" 200 ", " complete"},
    };
    for (const auto& fragments : want) {
        bool found = false;
        for (const std::string& line : lines) {
            size_t at = 0;
            bool all = true;
            for (const char* f : fragments) {
                at = line.find(f, at);
                if (at == std::string::npos) {
                    all = false;
                    break;
                }
            }
            found = found || all;
        }
        EXPECT_TRUE(found) << fragments[1] << "\nin:\n" << text;
    }
    // A quote or backslash never reaches the log as it is.
    EXPECT_EQ(std::string::npos, text.find("x\"y")) << text;
    EXPECT_NE(std::string::npos, text.find("/x\\x22y\\x5cz HTTP/1.1\" 404 ")) << text;
}

// Lines are written in batches, off the requests' path: every line of a
// request answered is there once the server has stopped, the last included,
// stopped at once after it.
TEST(HttpCore, AccessLogHoldsTheLastLinesAtStop) {
    std::unique_ptr<FILE, int (*)(FILE*)> log(tmpfile(), fclose);
    ASSERT_TRUE(log);
    const int kRequests = 40;
    {
        HttpOptions o;
        o.access_log = log.get();
        Running r(o);
        Raw kept(r.port);
        for (int i = 0; i < kRequests; ++i) {
            ASSERT_TRUE(kept.send_all(kDdsRequest));
            ASSERT_EQ(0u, kept.receive(5, "} demo;\n").find("HTTP/1.1 200 OK")) << i;
        }
    }
    rewind(log.get());
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, log.get())) > 0;) text.append(buf, n);
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("] \"GET /demo.dds HTTP/1.1\" 200 ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(static_cast<size_t>(kRequests), lines) << text;
    EXPECT_EQ(static_cast<size_t>(kRequests), static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
}

#ifdef ZEZAVU_TOOL

// `zezavu serve ARGS...` started with its standard error in log_path;
// returns its port (0 when it did not say) and sets pid.
int StartServe(const std::vector<std::string>& args, char* log_path, pid_t& pid) {
    const int fd = mkstemp(log_path);
    if (fd < 0) return 0;
    pid = fork();
    if (pid < 0) return 0;
    if (pid == 0) {
        dup2(fd, 2);
        std::vector<char*> argv{const_cast<char*>(ZEZAVU_TOOL), const_cast<char*>("serve")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ZEZAVU_TOOL, argv.data());
        _exit(127);
    }
    close(fd);
    // The address it listens on comes first on its standard error.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream log(log_path);
        std::string line;
        if (std::getline(log, line) && line.find("listening on http://127.0.0.1:") != std::string::npos)
            return atoi(line.c_str() + line.rfind(':') + 1);
    }
    return 0;
}

// The program's own server, stopped by SIGTERM, and its client.
TEST(HttpTool, ServeAndGet) {
    char log_path[] = "/tmp/zezavu_serve_XXXXXX";
    pid_t pid = 0;
    const int port = StartServe({"--port", "0"}, log_path, pid);
    ASSERT_GT(pid, 0);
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
    EXPECT_EQ(0u, got.find("zezavu get: warning: stations.tmp names no variable")) << got;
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

// SIGTERM lets a download in flight finish (here one that the client does
// not read, so the drain lasts); a second SIGTERM exits at once.
TEST(HttpTool, SecondSignalStopsAtOnce) {
    // 64 MiB of values: far more than the sockets between hold.
    char dir[] = "/tmp/zezavu_big_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string file = std::string(dir) + "/big.nc";
    int nc, x, v;
    ASSERT_EQ(NC_NOERR, nc_create(file.c_str(), NC_CLOBBER | NC_64BIT_OFFSET, &nc));
    ASSERT_EQ(NC_NOERR, nc_def_dim(nc, "x", 16u << 20, &x));
    ASSERT_EQ(NC_NOERR, nc_def_var(nc, "v", NC_FLOAT, 1, &x, &v));
    ASSERT_EQ(NC_NOERR, nc_close(nc));
    char log_path[] = "/tmp/zezavu_serve_XXXXXX";
    pid_t pid = 0;
    const int port = StartServe({"--port", "0", "--drain", "60", file}, log_path, pid);
    ASSERT_GT(pid, 0);
    ASSERT_NE(0, port);
    Raw stalled(port);
    ASSERT_TRUE(stalled.send_all("GET /big.nc.dat?v HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(0u, stalled.receive(5, "", 1000).find("HTTP/1.1 200 OK"));
    kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    EXPECT_EQ(0, waitpid(pid, &status, WNOHANG));  // still draining
    kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_EQ(pid, done);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::ifstream log(log_path);
    std::stringstream all;
    all << log.rdbuf();
    EXPECT_NE(std::string::npos, all.str().find("again, stopping at once")) << all.str();
    unlink(log_path);
    unlink(file.c_str());
    rmdir(dir);
}

#endif

}  // namespace
