// What an operator relies on when the server is deployed: CORS, caching
// headers and dates, /healthz while stopping, /metrics after a known mix of
// requests, links under a prefix, the catalogue's fields (and their cache
// under a changed file), two folders with one name, links out of the
// served folders, and how often unknown names make a folder be walked.
#include <httplib.h>
#include <netcdf.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Catalog.h"
#include "DataFiles.h"
#include "DemoSource.h"
#include "HttpServer.h"
#include "test_util.h"
#include "zezavu.h"

namespace {

using namespace zezavu;
using namespace zezavu_server;
namespace fs = std::filesystem;

using zezavu_test::TempDir;

// Writes text to path, then sets both the access and modification times to mtime; an mtime of 0
// keeps the times the write gave. The inner block closes the stream before utimes, so no later
// flush or close can move the modification time again.
void Write(const std::string& path, const std::string& text, time_t mtime = 0) {
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    if (mtime) {
        // The first timeval is the access time and the second the modification time, both whole
        // seconds.
        const struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
        utimes(path.c_str(), times);
    }
}

// ASSERT_EQ returns from the enclosing function when a call fails, so NC fits only functions that
// return void, such as MakeGridded. On failure the message carries netCDF's text for the error.
#define NC(call) ASSERT_EQ(NC_NOERR, (call)) << nc_strerror(call)

// A file with a title and summary and time, lat and lon coordinates whose
// values start at first.
void MakeGridded(const std::string& path, double first) {
    // The file has dimensions time 3, lat 2 and lon 4. NC_CLOBBER replaces an existing file, which
    // the catalogue test relies on when it rewrites the same path.
    int nc, time, lat, lon, vtime, vlat, vlon, vsst;
    NC(nc_create(path.c_str(), NC_CLOBBER, &nc));
    NC(nc_def_dim(nc, "time", 3, &time));
    NC(nc_def_dim(nc, "lat", 2, &lat));
    NC(nc_def_dim(nc, "lon", 4, &lon));
    NC(nc_def_var(nc, "time", NC_DOUBLE, 1, &time, &vtime));
    NC(nc_def_var(nc, "lat", NC_FLOAT, 1, &lat, &vlat));
    NC(nc_def_var(nc, "lon", NC_FLOAT, 1, &lon, &vlon));
    const int dims[] = {time, lat, lon};
    NC(nc_def_var(nc, "sst", NC_FLOAT, 3, dims, &vsst));
    // The angle brackets in the title let the HTML catalogue check that they are escaped. The time
    // units make first count days from 2020-01-01: first 0 gives 2020-01-01 to 2020-01-03, and
    // first 31 gives 2020-02-01 to 2020-02-03.
    const std::string title = "Sea <surface> temperature", summary = "Three days of a small grid.",
                      units = "days since 2020-01-01 00:00:00";
    NC(nc_put_att_text(nc, NC_GLOBAL, "title", title.size(), title.c_str()));
    NC(nc_put_att_text(nc, NC_GLOBAL, "summary", summary.size(), summary.c_str()));
    NC(nc_put_att_text(nc, vtime, "units", units.size(), units.c_str()));
    // The lengths 13 and 12 are those of "degrees_north" and "degrees_east", with no terminating
    // NUL.
    NC(nc_put_att_text(nc, vlat, "units", 13, "degrees_north"));
    NC(nc_put_att_text(nc, vlon, "units", 12, "degrees_east"));
    // Leaves define mode; variable values can only be written after this.
    NC(nc_enddef(nc));
    const double t[] = {first, first + 1, first + 2};
    // These values make the catalogue's extents lat -10 to 30 and lon 100 to 130.
    const float la[] = {-10, 30}, lo[] = {100, 110, 120, 130};
    NC(nc_put_var_double(nc, vtime, t));
    NC(nc_put_var_float(nc, vlat, la));
    NC(nc_put_var_float(nc, vlon, lo));
    NC(nc_close(nc));
}

// A server on a free port for one test.
class Served {
public:
    // access_log: where the server logs each request (after counting it),
    // or none.
    Served(const DatasetSource& source, HttpOptions o, FILE* access_log = nullptr)
        : d_server(source, with_port(o, access_log)), d_port(d_server.bind()) {
        // Members are built in declaration order. The server exists before bind() picks the free
        // port, and the port is known before run() starts on its own thread.
        d_thread = std::thread([this] { d_server.run(); });
    }
    // stop() must come before join(), or run() would not return and join would wait for ever.
    ~Served() {
        d_server.stop();
        d_thread.join();
    }
    // Each call gives a fresh client on the bound port. With decompression off, bodies and their
    // sizes are what the server sent, which the byte count in the metrics test depends on.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", d_port);
        c.set_decompress(false);
        return c;
    }
    // Gives tests the running server, for stop() or metrics_port().
    HttpServer& server() { return d_server; }

private:
    // Static because it runs in the member initializer before the object exists. It forces port 0
    // (any free port) and the given access log onto a copy of the caller's options.
    static HttpOptions with_port(HttpOptions o, FILE* access_log) {
        o.port = 0;
        o.access_log = access_log;
        return o;
    }
    HttpServer d_server;
    int d_port;
    std::thread d_thread;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits (up to 10 s) until an access log holds n lines. A request is logged
// once its last write has completed on the server, which may be a moment
// after the client has read the response, and just after it is counted.
bool Logged(FILE* log, size_t n) {
    // 1000 tries 10 ms apart make the 10 s limit. Each try recounts newlines from offset 0 with
    // pread, which reads the descriptor without moving the offset the server's writes use.
    for (int i = 0; i < 1000; ++i) {
        size_t lines = 0;
        char buf[4096];
        off_t at = 0;
        for (ssize_t got; (got = pread(fileno(log), buf, sizeof buf, at)) > 0; at += got)
            lines += static_cast<size_t>(std::count(buf, buf + got, '\n'));
        if (lines >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Three settings: no CORS sends no origin header and refuses OPTIONS with 405; "*" answers any
// origin; a single origin is echoed back and adds Vary: Origin.
TEST(DeployCors, HeadersAndPreflight) {
    const DemoSource demo;
    const struct {
        const char* cors;
        const char* origin_header;  // "" when no CORS header is sent
        int preflight;
    } cases[] = {{"", "", 405}, {"*", "*", 204}, {"https://maps.example.org", "https://maps.example.org", 204}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cors);
        HttpOptions o;
        o.cors = c.cors;
        Served served(demo, o);
        auto client = served.client();
        auto get = client.Get("/demo.dds", {{"Origin", "https://maps.example.org"}});
        ASSERT_TRUE(get);
        EXPECT_EQ(200, get->status);
        EXPECT_EQ(c.origin_header, get->get_header_value("Access-Control-Allow-Origin"));
        // Any non-empty setting must expose the XNEV header to scripts.
        if (*c.cors) {
            EXPECT_TRUE(Has(get->get_header_value("Access-Control-Expose-Headers"), "XNEV"));
        }
        // True only for a setting longer than one character, that is neither "" nor "*". Vary is
        // looked for in the first two Vary headers, since it may be sent more than once.
        const bool one_origin = std::string(c.cors).size() > 1;
        EXPECT_EQ(one_origin, get->get_header_value("Vary").find("Origin") != std::string::npos ||
                                  get->get_header_value("Vary", 1).find("Origin") != std::string::npos);
        // The preflight names the header in lower case; the answer is expected to list it as
        // If-None-Match.
        auto pre = client.Options("/demo.dat?sst[0]", {{"Origin", "https://maps.example.org"},
                                                       {"Access-Control-Request-Method", "GET"},
                                                       {"Access-Control-Request-Headers", "if-none-match"}});
        ASSERT_TRUE(pre);
        EXPECT_EQ(c.preflight, pre->status);
        if (c.preflight == 204) {
            EXPECT_EQ(c.origin_header, pre->get_header_value("Access-Control-Allow-Origin"));
            EXPECT_TRUE(Has(pre->get_header_value("Access-Control-Allow-Methods"), "GET"));
            EXPECT_TRUE(Has(pre->get_header_value("Access-Control-Allow-Headers"), "If-None-Match"));
            EXPECT_TRUE(pre->body.empty());
        }
        else {
            EXPECT_EQ("GET, HEAD", pre->get_header_value("Allow"));
        }
    }
    // An origin holding CR LF would add a header of its own. The constructor must refuse it with
    // an error that mentions a control character.
    HttpOptions bad;
    bad.cors = "https://a.example\r\nSet-Cookie: x=1";
    EXPECT_ERROR(HttpServer(demo, bad), unknown_error, "control character");
}

// Dataset responses carry max-age; the catalogue carries no-cache, and a 404 carries no
// Cache-Control at all.
TEST(DeployCaching, CacheControlAndModifiedSinceAsDates) {
    TempDir dir;
    const time_t when = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
    Write(dir / "t.csv", "x\n1\n", when);
    FolderSource folder({dir.path()}, [](const std::string&) {});
    HttpOptions o;
    o.max_age = 300;
    Served served(folder, o);
    auto client = served.client();

    auto dds = client.Get("/t.csv.dds");
    ASSERT_TRUE(dds);
    EXPECT_EQ("max-age=300", dds->get_header_value("Cache-Control"));
    EXPECT_EQ("Tue, 14 Nov 2023 22:13:20 GMT", dds->get_header_value("Last-Modified"));
    auto catalogue = client.Get("/catalog.json");
    ASSERT_TRUE(catalogue);
    EXPECT_EQ("no-cache", catalogue->get_header_value("Cache-Control"));
    auto missing = client.Get("/nothing.csv.dds");
    ASSERT_TRUE(missing);
    EXPECT_EQ(404, missing->status);
    EXPECT_FALSE(missing->has_header("Cache-Control")) << "errors are not to be kept";

    // A date at or after Last-Modified gives 304 in each of the three HTTP date forms. A date one
    // second earlier, or text that is not a date, gives the full 200. Both the DDS and the data
    // response are checked.
    const struct {
        const char* since;
        int status;
    } cases[] = {
        {"Tue, 14 Nov 2023 22:13:20 GMT", 304},    // the same date
        {"Wed, 15 Nov 2023 08:00:00 GMT", 304},    // later
        {"Tuesday, 14-Nov-23 22:13:20 GMT", 304},  // RFC 850 form
        {"Tue Nov 14 22:13:20 2023", 304},         // asctime form
        {"Tue, 14 Nov 2023 22:13:19 GMT", 200},    // a second earlier
        {"not a date", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since);
        for (const char* target : {"/t.csv.dds", "/t.csv.dat"}) {
            auto r = client.Get(target, {{"If-Modified-Since", c.since}});
            ASSERT_TRUE(r);
            EXPECT_EQ(c.status, r->status) << target;
        }
    }
    // If-None-Match wins over the date.
    auto tagged = client.Get("/t.csv.dds", {{"If-Modified-Since", "Wed, 15 Nov 2023 08:00:00 GMT"},
                                            {"If-None-Match", "\"other\""}});
    ASSERT_TRUE(tagged);
    EXPECT_EQ(200, tagged->status);
}

// With a 1.5 s drain notice, stop() on another thread makes /healthz answer 503 at once, while
// data requests are still served until the notice ends.
TEST(DeployHealth, AnswersServiceUnavailableOnceStopping) {
    const DemoSource demo;
    HttpOptions o;
    o.drain_notice_seconds = 1.5;
    Served served(demo, o);
    auto client = served.client();
    auto before = client.Get("/healthz");
    ASSERT_TRUE(before);
    EXPECT_EQ(200, before->status);
    EXPECT_EQ("no-store", before->get_header_value("Cache-Control"));
    std::thread stopping([&] { served.server().stop(); });
    int status = 0;
    // Polls up to 100 times 10 ms apart, about 1 s, which fits inside the 1.5 s notice. That
    // leaves time for the data request that follows.
    for (int i = 0; i < 100 && status != 503; ++i) {
        auto r = served.client().Get("/healthz");
        // A failed connection counts as -1, so the loop keeps polling.
        status = r ? r->status : -1;
        if (status != 503) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(503, status);
    auto data = served.client().Get("/demo.dat?metadata.year");
    ASSERT_TRUE(data) << "requests are still served during the notice";
    EXPECT_EQ(200, data->status);
    stopping.join();
}

// The eight requests are expected to count as: dds 200 three times (/demo.dds, ?sst, ?metadata),
// dds 404 twice (?nosuch and /nothing.dds), das 200 once, dat 200 once, and the root page as
// catalog 200 once. Together they give a histogram count of 8.
TEST(DeployMetrics, CountAKnownMixOfRequests) {
    const DemoSource demo;
    HttpOptions o;
    o.metrics = true;
    std::unique_ptr<FILE, int (*)(FILE*)> log(tmpfile(), fclose);
    Served served(demo, o, log.get());
    auto client = served.client();
    size_t bytes = 0;
    for (const char* target : {"/demo.dds", "/demo.dds?sst", "/demo.dds?metadata", "/demo.dds?nosuch",
                               "/demo.das", "/demo.dat?metadata.year", "/nothing.dds", "/"}) {
        auto r = client.Get(target);
        ASSERT_TRUE(r) << target;
        // Decompression is off, so this sum must equal zezavu_response_bytes_total exactly.
        bytes += r->body.size();
    }
    // Each request is logged only after it is counted. Waiting for eight log lines ensures all
    // eight counts are in place before the scrape.
    ASSERT_TRUE(Logged(log.get(), 8));
    auto m = client.Get("/metrics");
    ASSERT_TRUE(m);
    EXPECT_EQ(200, m->status);
    EXPECT_TRUE(Has(m->get_header_value("Content-Type"), "text/plain; version=0.0.4"));
    const std::string& t = m->body;
    for (const std::string& line : std::vector<std::string>{
             "zezavu_requests_total{kind=\"dds\",status=\"200\"} 3\n", "zezavu_requests_total{kind=\"dds\",status=\"404\"} 2\n",
          "zezavu_requests_total{kind=\"das\",status=\"200\"} 1\n", "zezavu_requests_total{kind=\"dat\",status=\"200\"} 1\n",
          "zezavu_requests_total{kind=\"catalog\",status=\"200\"} 1\n", "zezavu_response_bytes_total " + std::to_string(bytes) + "\n",
          std::string("zezavu_response_seconds_count 8\n"), std::string("zezavu_response_seconds_bucket{le=\"+Inf\"} 8\n"),
          std::string("zezavu_requests_in_flight 1\n"),  // the scrape itself
          std::string("zezavu_responses_cut_total 0\n"), std::string("zezavu_datasets 1\n"),
          std::string("# TYPE zezavu_response_seconds histogram\n")})
        EXPECT_TRUE(Has(t, line)) << line << t;

    // With metrics left off, /metrics is an unknown path and answers 404.
    HttpOptions off;
    Served quiet(demo, off);
    auto none = quiet.client().Get("/metrics");
    ASSERT_TRUE(none);
    EXPECT_EQ(404, none->status);

    // On a listener of their own: there only, and nothing else there.
    HttpOptions apart;
    // Port 0 puts the metrics on a listener of their own on a free port, reported by
    // metrics_port(). Metrics and /healthz answer there; datasets answer only on the main port.
    apart.metrics_port = 0;
    std::unique_ptr<FILE, int (*)(FILE*)> split_log(tmpfile(), fclose);
    Served split(demo, apart, split_log.get());
    const int port = split.server().metrics_port();
    ASSERT_GT(port, 0);
    httplib::Client side("127.0.0.1", port);
    auto data = split.client().Get("/demo.dds");
    auto main_metrics = split.client().Get("/metrics");
    // Waits until both main-port requests are counted. The side listener should then show one dds
    // 200; the main port's /metrics 404 is not counted as dds.
    ASSERT_TRUE(Logged(split_log.get(), 2));
    auto side_metrics = side.Get("/metrics");
    auto side_health = side.Get("/healthz");
    auto side_data = side.Get("/demo.dds");
    ASSERT_TRUE(data && main_metrics && side_metrics && side_health && side_data);
    EXPECT_EQ(404, main_metrics->status);
    EXPECT_EQ(200, side_metrics->status);
    EXPECT_TRUE(Has(side_metrics->body, "zezavu_requests_total{kind=\"dds\",status=\"200\"} 1\n")) << side_metrics->body;
    EXPECT_EQ(200, side_health->status);
    EXPECT_EQ(404, side_data->status);
}

// X-Forwarded-Prefix is used only with trust_proxy, loses its trailing slash ("/data/" gives
// "/data"), and is ignored when it is not a plain path. A base_url takes precedence over the
// header and applies without trust.
TEST(DeployLinks, PrefixFromBaseUrlOrTrustedProxy) {
    const DemoSource demo;
    const struct {
        bool trust;
        const char* base_url;
        const char* header;
        const char* prefix;
    } cases[] = {
        {false, "", "/data", ""},                   // not trusted: ignored
        {true, "", "/data/", "/data"},              // trusted
        {true, "", "/x\"><script>", ""},            // not a plain path: ignored
        {true, "https://example.org/nev/", "/data", "https://example.org/nev"},  // the option wins
        {false, "/sub", "", "/sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base_url) + " " + c.header);
        HttpOptions o;
        o.trust_proxy = c.trust;
        o.base_url = c.base_url;
        Served served(demo, o);
        auto client = served.client();
        httplib::Headers h;
        if (*c.header) h.emplace("X-Forwarded-Prefix", c.header);
        auto html = client.Get("/", h);
        auto json = client.Get("/catalog.json", h);
        ASSERT_TRUE(html && json);
        const std::string p = c.prefix;
        EXPECT_TRUE(Has(html->body, "href=\"" + p + "/demo.html\"")) << html->body;
        EXPECT_TRUE(Has(html->body, "href=\"" + p + "/demo.dat\""));
        EXPECT_TRUE(Has(html->body, "href=\"" + p + "/catalog.json\""));
        EXPECT_TRUE(Has(json->body, "\"dds\": \"" + p + "/demo.dds\"")) << json->body;
        // No case may let markup from the header reach the page.
        EXPECT_FALSE(Has(html->body, "<script>"));
    }
}

// The catalogue combines the demo with a folder source holding one gridded file under ocean/ and
// one plain CSV at the top.
TEST(DeployCatalogue, FieldsGroupedByFolderAndKeptPerFile) {
    TempDir dir;
    fs::create_directories(dir / "ocean");
    MakeGridded(dir / "ocean/sst.nc", 0);
    Write(dir / "plain.csv", "x,y\n1,2\n");
    FolderSource folder({dir.path()}, [](const std::string&) {});
    Catalog catalog;
    catalog.add(std::make_shared<DemoSource>());
    // The folder lives on the stack, so the shared_ptr gets a deleter that does nothing; the
    // catalogue must not delete it.
    catalog.add(std::shared_ptr<const DatasetSource>(&folder, [](const DatasetSource*) {}), "files");
    Served served(catalog, HttpOptions());
    auto client = served.client();

    auto json = client.Get("/catalog.json");
    ASSERT_TRUE(json);
    // The expected text stops at the start of "modified", since that value is the write time.
    // plain.csv's size of 8 is the byte count of "x,y\n1,2\n".
    const long long size = static_cast<long long>(fs::file_size(dir / "ocean/sst.nc"));
    EXPECT_TRUE(Has(json->body,
                    "{\"name\": \"ocean/sst.nc\", \"folder\": \"ocean\", \"title\": \"Sea <surface> temperature\", "
                    "\"summary\": \"Three days of a small grid.\", \"variables\": [\"Float64 time[time=3]\", "
                    "\"Float32 lat[lat=2]\", \"Float32 lon[lon=4]\", \"Grid sst[time=3][lat=2][lon=4]\"], "
                    "\"time\": {\"start\": \"2020-01-01T00:00:00Z\", \"end\": \"2020-01-03T00:00:00Z\"}, "
                    "\"lat\": {\"min\": -10, \"max\": 30}, \"lon\": {\"min\": 100, \"max\": 130}, \"size\": " +
                        std::to_string(size) + ", \"modified\": \""))
        << json->body;
    EXPECT_TRUE(Has(json->body, "{\"name\": \"plain.csv\", \"folder\": \"\", \"title\": \"\", \"summary\": \"\", "
                                "\"variables\": [\"Sequence plain\"], \"size\": 8, "))
        << json->body;
    EXPECT_TRUE(Has(json->body, "\"name\": \"demo\", \"folder\": \"\", \"title\": \"zezavu demo dataset\""));

    auto html = client.Get("/");
    ASSERT_TRUE(html);
    const std::string& page = html->body;
    EXPECT_TRUE(Has(page, "<h2>ocean/</h2>")) << page;
    EXPECT_TRUE(Has(page, "<a href=\"/ocean/sst.nc.html\">Sea &lt;surface&gt; temperature</a>")) << page;
    EXPECT_TRUE(Has(page, "<p>Three days of a small grid.</p>"));
    EXPECT_TRUE(Has(page, "time 2020-01-01T00:00:00Z to 2020-01-03T00:00:00Z &middot; lat -10 to 30 &middot; "
                          "lon 100 to 130"))
        << page;
    // The top folder's heading "/" comes before the "ocean/" heading.
    EXPECT_LT(page.find("<h2>/</h2>"), page.find("<h2>ocean/</h2>"));

    // The file changes under the kept summary: the new extents show.
    MakeGridded(dir / "ocean/sst.nc", 31);
    // The modification time is moved 5 s ahead so it differs from the first write's, even when
    // both writes fall in the same second.
    const struct timeval later[2] = {{time(nullptr) + 5, 0}, {time(nullptr) + 5, 0}};
    utimes((dir / "ocean/sst.nc").c_str(), later);
    auto again = client.Get("/catalog.json");
    ASSERT_TRUE(again);
    EXPECT_TRUE(Has(again->body, "\"time\": {\"start\": \"2020-02-01T00:00:00Z\", \"end\": \"2020-02-03T00:00:00Z\"}"))
        << again->body;
}

// Both sources are added under the name "a". The second becomes "a-2" and its file is served under
// that prefix, while the first's file keeps no prefix.
TEST(DeployCatalogue, SameNameInTwoFoldersBothServed) {
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    Write(dir / "a/t.csv", "x\n1\n");
    Write(dir / "b/t.csv", "x\n2\n");
    auto quiet = [](const std::string&) {};
    Catalog catalog;
    catalog.add(std::make_shared<FolderSource>(std::vector<std::string>{dir / "a"}, quiet), "a");
    catalog.add(std::make_shared<FolderSource>(std::vector<std::string>{dir / "b"}, quiet), "a");  // becomes a-2
    EXPECT_EQ(std::vector<std::string>({"t.csv", "a-2/t.csv"}), catalog.names());
    Served served(catalog, HttpOptions());
    auto client = served.client();
    auto first = client.Get("/t.csv.csv");
    auto second = client.Get("/a-2/t.csv.csv");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(200, second->status);
    EXPECT_TRUE(Has(first->body, "1")) << first->body;
    EXPECT_TRUE(Has(second->body, "2")) << second->body;
}

// The program: two folders of the same name, --no-demo.
#ifdef ZEZAVU_TOOL

TEST(DeployCatalogue, ProgramServesTwoFoldersWithoutTheDemo) {
    // Runs the program itself, with two folders both named data, one given with a trailing slash.
    // The second is expected to appear as data-2, and the demo must be absent.
    TempDir dir;
    fs::create_directories(dir / "one/data");
    fs::create_directories(dir / "two/data");
    Write(dir / "one/data/t.csv", "x\n1\n");
    Write(dir / "two/data/t.csv", "x\n2\n");
    const std::string log_path = dir / "serve.log";
    const std::string a = dir / "one/data", b = dir / "two/data/";
    // The child sends its standard error to the log and execs the program on port 0. It leaves
    // with _exit(127) if freopen or exec fails, so no test code runs twice.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!freopen(log_path.c_str(), "w", stderr)) _exit(127);
        execl(ZEZAVU_TOOL, ZEZAVU_TOOL, "serve", "--port", "0", "--no-demo", a.c_str(), b.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int port = 0;
    // Polls the log up to 200 times 50 ms apart, about 10 s, for the listening line. The port is
    // the number after its last colon.
    for (int i = 0; i < 200 && port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream log(log_path);
        std::string line;
        while (std::getline(log, line))
            if (Has(line, "listening on http://127.0.0.1:")) port = atoi(line.c_str() + line.rfind(':') + 1);
    }
    if (port) {
        httplib::Client client("127.0.0.1", port);
        auto json = client.Get("/catalog.json");
        ASSERT_TRUE(json);
        EXPECT_TRUE(Has(json->body, "\"name\": \"t.csv\"")) << json->body;
        EXPECT_TRUE(Has(json->body, "\"name\": \"data-2/t.csv\"")) << json->body;
        EXPECT_FALSE(Has(json->body, "\"name\": \"demo\"")) << json->body;
        auto second = client.Get("/data-2/t.csv.csv");
        ASSERT_TRUE(second);
        EXPECT_TRUE(Has(second->body, "2")) << second->body;
    }
    // The server is killed and reaped before the port is asserted, so a failed start still leaves
    // no child running.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_NE(0, port);

    // Nothing to serve is a usage error.
    const std::string nothing = std::string("'") + ZEZAVU_TOOL + "' serve --no-demo 2>&1";
    FILE* p = popen(nothing.c_str(), "r");
    char buf[512] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    EXPECT_EQ(2, WEXITSTATUS(pclose(p)));
    EXPECT_TRUE(Has(std::string(buf, n), "--no-demo leaves nothing to serve")) << buf;
}

#endif

// Without follow_links, links leading out of the served folder are left out and cannot be opened.
// A link to a file inside is followed, and a link back to a parent folder is not walked again.
TEST(DeployFolders, LinksOutsideTheServedFoldersNeedFollowLinks) {
    TempDir dir;
    fs::create_directories(dir / "served/sub");
    fs::create_directories(dir / "outside/deep");
    Write(dir / "served/sub/in.csv", "x\n1\n");
    Write(dir / "outside/secret.csv", "x\n2\n");
    Write(dir / "outside/deep/d.csv", "x\n3\n");
    fs::create_symlink(dir / "outside/secret.csv", dir / "served/secret.csv");
    fs::create_directory_symlink(dir / "outside/deep", dir / "served/deep");
    fs::create_symlink(dir / "served/sub/in.csv", dir / "served/again.csv");  // within: followed
    fs::create_directory_symlink(dir / "served", dir / "served/sub/loop");    // a parent: no loop
    std::vector<std::string> log;
    FolderSource strict({dir / "served"}, [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(std::vector<std::string>({"again.csv", "sub/in.csv"}), strict.names());
    EXPECT_ERROR(strict.open("secret.csv"), no_such_file, "secret.csv");
    // A second walk must not report the same links again: the log holds two entries, one for
    // secret.csv and one for deep.
    strict.names();
    EXPECT_EQ(2u, log.size()) << "each link left out is reported once";
    FolderOptions follow;
    follow.follow_links = true;
    // With follow_links, the links that lead out are listed under their names inside the served
    // folder.
    FolderSource loose({dir / "served"}, [](const std::string&) {}, follow);
    EXPECT_EQ(std::vector<std::string>({"again.csv", "deep/d.csv", "secret.csv", "sub/in.csv"}), loose.names());
}

// With a 0.3 s interval, 200 unknown names in a row cause a single extra rescan.
TEST(DeployFolders, UnknownNamesRescanAtMostOncePerInterval) {
    TempDir dir;
    Write(dir / "t.csv", "x\n1\n");
    FolderOptions o;
    o.rescan_seconds = 0.3;
    FolderSource folder({dir.path()}, [](const std::string&) {}, o);
    folder.names();
    const unsigned long long before = folder.rescans();
    for (int i = 0; i < 200; ++i) EXPECT_ERROR(folder.open("nothing" + std::to_string(i) + ".csv"), no_such_file, "");
    EXPECT_EQ(before + 1, folder.rescans());
    // After the interval a new file is found by its name.
    Write(dir / "new.csv", "x\n2\n");
    // Waiting 350 ms passes the 0.3 s interval. The next unknown name, new.csv, then causes one
    // more rescan, which finds the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ("new.csv", folder.open("new.csv").dds->get_dataset_name());
    EXPECT_EQ(before + 2, folder.rescans());
}

}  // namespace
