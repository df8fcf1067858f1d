// Search over the catalogue: words ranked by where they are found, the box
// and time filters (across the antimeridian, 0..360 longitudes, open ends),
// the parameters refused, and, over HTTP, an index that follows files added
// and changed in a served folder and a page that shows the words typed as text.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netcdf.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DataFiles.h"
#include "Harvest.h"
#include "HttpServer.h"
#include "SearchIndex.h"
#include "Serve.h"
#include "test_util.h"

namespace {

using namespace zezavu;
using namespace zezavu_server;
namespace fs = std::filesystem;
using zezavu_test::TempDir;

using Summaries = std::vector<std::shared_ptr<const DatasetSummary>>;

// Builds a summary with only the name, title and summary text; every other field keeps its
// default.
std::shared_ptr<DatasetSummary> Summary(const std::string& name, const std::string& title = "",
                                        const std::string& summary = "") {
    auto s = std::make_shared<DatasetSummary>();
    s->name = name;
    s->title = title;
    s->summary = summary;
    return s;
}

// Longitudes are stored as given, 0..360 or not. Time is set only when t0 is given, so summaries
// without it carry no time extent.
std::shared_ptr<DatasetSummary> Box(const std::string& name, double lon0, double lon1, double lat0, double lat1,
                                    const std::string& t0 = "", const std::string& t1 = "") {
    auto s = Summary(name);
    s->has_lon = s->has_lat = true;
    s->lon_min = lon0;
    s->lon_max = lon1;
    s->lat_min = lat0;
    s->lat_max = lat1;
    if (!t0.empty()) {
        s->has_time = true;
        s->time_start = t0;
        s->time_end = t1;
    }
    return s;
}

// Hit names in result order, which is the order the searches rank them.
std::vector<std::string> Names(const SearchResults& r) {
    std::vector<std::string> out;
    for (const SearchHit& h : r.hits) out.push_back(h.summary->name);
    return out;
}

TEST(SearchIndexSearch, TitleAndVariableNamesRankAboveSummary) {
    auto in_title = Summary("a.nc", "Sea surface temperature, daily",
                            "Gridded analysis from satellites and buoys, made every day.");
    auto in_standard_name = Summary("b.nc", "Daily analysis", "Gridded fields made every day.");
    // The variable's standard name and units count as searchable words, as the "kelvin" case below
    // shows.
    in_standard_name->measured.push_back({"analysed_field", "", "sea_surface_temperature", "kelvin"});
    auto in_summary = Summary("c.nc", "Buoy records",
                              "Records of buoys: wind, sea surface temperature and pressure, kept hourly.");
    auto elsewhere = Summary("d.nc", "Sea ice", "Concentration of sea ice.");
    SearchIndex index;
    index.update({in_summary, elsewhere, in_standard_name, in_title});

    SearchQuery q;
    // Mixed case and the plural "Temperatures" still match the three files that say "temperature".
    q.q = "Sea Surface Temperatures";
    const SearchResults r = index.search(q);
    EXPECT_EQ(3u, r.total);
    EXPECT_EQ((std::vector<std::string>{"a.nc", "b.nc", "c.nc"}), Names(r));
    // A match in the standard name scores above a match only in the summary.
    EXPECT_GT(r.hits[1].score, r.hits[2].score);

    // Every word must be found; units, keywords and variable names are words too.
    const struct {
        const char* q;
        std::vector<std::string> names;
    } cases[] = {
        {"sea ice", {"d.nc"}},
        {"kelvin", {"b.nc"}},
        {"temperature pressure", {"c.nc"}},
        {"temperature salinity", {}},
        {"", {"c.nc", "d.nc", "b.nc", "a.nc"}},  // no words: every dataset, in catalogue order
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        q.q = c.q;
        EXPECT_EQ(c.names, Names(index.search(q)));
    }
}

TEST(SearchIndexSearch, BoxAndTimeFilters) {
    SearchIndex index;
    index.update({
        Box("pacific360.nc", 160, 200, -10, 10, "2023-01-01T00:00:00Z", "2023-01-07T00:00:00Z"),
        Box("pacific.nc", -179, -150, -5, 5, "2023-03-01T00:00:00Z", "2023-03-31T00:00:00Z"),
        Box("atlantic.nc", -60, -10, 20, 50, "2022-06-01T00:00:00Z", "2022-06-30T00:00:00Z"),
        Box("global.nc", 0, 359.5, -89.5, 89.5),
        Summary("no_extent.csv"),
    });
    const struct {
        const char* query;
        std::vector<std::string> names;
    } cases[] = {
        {"bbox=-50,30,-40,40", {"atlantic.nc", "global.nc"}},
        // Across the antimeridian, as west above east or as 0..360.
        {"bbox=170,-1,-170,1", {"pacific360.nc", "pacific.nc", "global.nc"}},
        {"bbox=170,-1,190,1", {"pacific360.nc", "pacific.nc", "global.nc"}},
        {"bbox=-175,-1,-170,1", {"pacific360.nc", "pacific.nc", "global.nc"}},
        {"bbox=10,-1,20,1", {"global.nc"}},
        {"bbox=-60,60,-10,70", {"global.nc"}},
        {"time=2023-01-01/2023-01-07", {"pacific360.nc"}},
        {"time=2023-01-07", {"pacific360.nc"}},  // a day: the last one of the dataset
        {"time=2023-01-08/2023-02-28", {}},      // between two datasets: none
        {"time=2023", {"pacific360.nc", "pacific.nc"}},
        {"time=../2022-12", {"atlantic.nc"}},
        {"time=2023-03-31T00:00:00Z/..", {"pacific.nc"}},
        {"time=2023&bbox=100,-20,179,20", {"pacific360.nc"}},
        {"bbox=-60,-90,-10,-80&time=2022", {}},
        {"limit=2&offset=1", {"pacific.nc", "atlantic.nc"}},
        {"limit=0", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const SearchResults r = index.search(parse_search_query(c.query));
        std::vector<std::string> names = Names(r);
        EXPECT_EQ(c.names, names);
    }
    // total counts every match, even when the limit returns none.
    EXPECT_EQ(5u, index.search(parse_search_query("limit=0")).total);
}

TEST(SearchQueryParse, FormEncodingAndRefusals) {
    // "+" and %20 decode to spaces, %26 to a literal "&", and an unknown parameter is ignored.
    const SearchQuery q = parse_search_query("q=sea+surface%20temperature%26more&limit=5&unknown=1");
    EXPECT_EQ("sea surface temperature&more", q.q);
    EXPECT_EQ(5u, q.limit);
    const struct {
        const char* query;
        const char* says;
    } refused[] = {
        {"bbox=1,2,3", "bbox=1,2,3"},
        {"bbox=1,2,3,4,5", "WEST,SOUTH,EAST,NORTH"},
        {"bbox=0,10,5,-10", "south not above north"},
        {"bbox=0,-95,5,10", "bbox="},
        {"bbox=a,1,2,3", "bbox="},
        {"time=2023-13-01", "time=2023-13-01"},
        {"time=2023-02-29", "ISO 8601"},
        {"time=2023-02-01/2023-01-01", "not before"},
        {"time=../..", "open end"},
        {"limit=101", "0 to 100"},
        {"limit=-1", "limit=-1"},
        {"offset=x", "offset=x"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.query);
        EXPECT_ERROR(parse_search_query(c.query), malformed_expression, c.says);
    }
}

// iso_interval turns a text into a span [from, to) in seconds from the epoch, as long as the
// text's precision. A bare year is 365 days, a leap February is 19783 - 19754 = 29 days, and a
// tenth of a second is 10.5..10.6. Dates before the epoch give negative seconds.
TEST(SearchIsoInterval, PrecisionNamesTheInterval) {
    const struct {
        const char* text;
        double from, to;
    } cases[] = {
        {"1970", 0, 365 * 86400.0},
        {"2024-02", 19754 * 86400.0, 19783 * 86400.0},  // a leap February
        {"1970-01-02", 86400, 2 * 86400},
        {"1970-01-01T01", 3600, 7200},
        {"1970-01-01T00:01Z", 60, 120},
        {"1970-01-01 00:00:10", 10, 11},
        {"1970-01-01T00:00:10.5Z", 10.5, 10.6},
        {"1969-12-31", -86400, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        double from = -1, to = -1;
        ASSERT_TRUE(iso_interval(c.text, from, to));
        EXPECT_DOUBLE_EQ(c.from, from);
        EXPECT_NEAR(c.to, to, 1e-6);
    }
    // Refused: a two-digit year, an unpadded month, hour 25, trailing text, and a decimal point
    // with no digits.
    for (const char* bad : {"", "70", "2023-1-01", "2023-01-01T25", "2023-01-01X", "2023-01-01T10:00:00.Z"}) {
        double from, to;
        EXPECT_FALSE(iso_interval(bad, from, to)) << bad;
    }
}

void Write(const fs::path& path, const std::string& text) {
    // Binary mode writes the bytes of text unchanged.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string Das(const std::string& title, const std::string& summary = "") {
    // The title goes in unescaped, so a test can pass raw markup through to the server.
    return "Attributes { NC_GLOBAL { String title \"" + title + "\";" +
           (summary.empty() ? "" : " String summary \"" + summary + "\";") + " } }\n";
}

// A grid of one time step on a box of longitudes (as given, 0..360 or not)
// and latitudes, with a title.
void MakeGrid(const fs::path& path, const std::string& title, double lon0, double lon1, double day) {
    // A failed ASSERT in a void helper returns from it alone. The test goes on with whatever file
    // was written.
    int nc, t, la, lo, vt, vla, vlo, v;
    ASSERT_EQ(NC_NOERR, nc_create(path.c_str(), NC_CLOBBER, &nc));
    nc_put_att_text(nc, NC_GLOBAL, "title", title.size(), title.c_str());
    nc_def_dim(nc, "time", 1, &t);
    nc_def_dim(nc, "lat", 2, &la);
    nc_def_dim(nc, "lon", 2, &lo);
    nc_def_var(nc, "time", NC_DOUBLE, 1, &t, &vt);
    // The lengths passed match the strings exactly, with no terminating NUL stored; for example,
    // "days since" text of 21 characters.
    nc_put_att_text(nc, vt, "units", 21, "days since 2023-01-01");
    nc_def_var(nc, "lat", NC_DOUBLE, 1, &la, &vla);
    nc_put_att_text(nc, vla, "units", 13, "degrees_north");
    nc_def_var(nc, "lon", NC_DOUBLE, 1, &lo, &vlo);
    nc_put_att_text(nc, vlo, "units", 12, "degrees_east");
    const int dims[] = {t, la, lo};
    nc_def_var(nc, "sst", NC_FLOAT, 3, dims, &v);
    // The standard name makes the grid's variable searchable by its words.
    nc_put_att_text(nc, v, "standard_name", 23, "sea_surface_temperature");
    ASSERT_EQ(NC_NOERR, nc_enddef(nc));
    // The sst values cover one time step, 2 latitudes by 2 longitudes, four in all.
    const double lats[] = {-10, 10}, lons[] = {lon0, lon1};
    const float values[] = {1, 2, 3, 4};
    nc_put_var_double(nc, vt, &day);
    nc_put_var_double(nc, vla, lats);
    nc_put_var_double(nc, vlo, lons);
    nc_put_var_float(nc, v, values);
    ASSERT_EQ(NC_NOERR, nc_close(nc));
}

// Files written into dir before start() are there when the folder source and server are built. dir
// is declared first, so it is destroyed last, after the server is gone.
struct ServedFolder {
    TempDir dir;
    std::unique_ptr<FolderSource> folder;
    std::unique_ptr<HttpServer> server;
    int port = 0;
    std::thread thread;

    void start() {
        folder.reset(new FolderSource({dir.path()}, [](const std::string&) {}));
        HttpOptions o;
        // Port 0 lets bind choose a free port, which it returns.
        o.port = 0;
        o.access_log = nullptr;
        server.reset(new HttpServer(*folder, o));
        port = server->bind();
        thread = std::thread([this] { server->run(); });
    }
    ~ServedFolder() {
        // stop comes before join, so the run loop can end and the join can return.
        if (server) server->stop();
        if (thread.joinable()) thread.join();
    }
    std::string get(const std::string& target) {
        httplib::Client client("127.0.0.1", port);
        auto r = client.Get(target);
        // The status comes first, so callers can test for a prefix such as "400\n"; "no answer"
        // means the request failed.
        return r ? std::to_string(r->status) + "\n" + r->body : "no answer";
    }
    // Asks until the answer holds text, for at most 30 s: the index catches
    // up with the folder within a walk and a refresh.
    bool eventually(const std::string& target, const std::string& text, bool holds = true) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            // With holds false, this waits instead for the text to disappear.
            if ((get(target).find(text) != std::string::npos) == holds) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

TEST(SearchServe, FollowsFilesAddedAndChanged) {
    ServedFolder s;
    MakeGrid(s.dir / "pacific.nc", "Sea surface temperature of the Pacific", 160, 200, 3);
    Write(s.dir / "kelp.csv", "site,cover\nA,3\n");
    Write(s.dir / "kelp.csv.das", Das("Kelp forest survey"));
    Write(s.dir / "buoys.csv", "station,wind\nA,3\n");
    Write(s.dir / "buoys.csv.das", Das("Buoy records", "Hourly wind, sea surface temperature and pressure."));
    s.start();

    // The title that says it above the summary that mentions it.
    const std::string ranked = s.get("/search.json?q=sea%20surface%20temperature");
    EXPECT_NE(std::string::npos, ranked.find("\"total\": 2")) << ranked;
    EXPECT_LT(ranked.find("\"name\": \"pacific.nc\""), ranked.find("\"name\": \"buoys.csv\"")) << ranked;

    // The box crosses the antimeridian, and the time filter names the day of the grid's single
    // time step, which the hit reports as its start.
    const std::string first = s.get("/search.json?q=sea+surface+temperature&bbox=170,-1,-170,1&time=2023-01-04");
    EXPECT_NE(std::string::npos, first.find("\"total\": 1")) << first;
    EXPECT_NE(std::string::npos, first.find("\"name\": \"pacific.nc\"")) << first;
    EXPECT_NE(std::string::npos, first.find("\"start\": \"2023-01-04T00:00:00Z\"")) << first;
    EXPECT_NE(std::string::npos, s.get("/search.json?q=kelp").find("\"name\": \"kelp.csv\""));
    // A month with no data at all matches nothing.
    EXPECT_NE(std::string::npos, s.get("/search.json?q=sea&time=2023-02").find("\"total\": 0"));

    // A file added, and a sidecar changed: each found by its new words.
    MakeGrid(s.dir / "atlantic.nc", "Sea surface temperature of the Atlantic", -60, -10, 40);
    Write(s.dir / "kelp.csv.das", Das("Seagrass meadow survey"));
    EXPECT_TRUE(s.eventually("/search.json?q=atlantic", "\"name\": \"atlantic.nc\""));
    EXPECT_TRUE(s.eventually("/search.json?q=seagrass", "\"name\": \"kelp.csv\""));
    // After the sidecar changed, its old title words no longer find the file.
    EXPECT_NE(std::string::npos, s.get("/search.json?q=kelp+forest").find("\"total\": 0"));
    const std::string both = s.get("/search.json?q=sea%20surface%20temperature&limit=1");
    // Three files now match. With limit=1, the "next" link repeats the query with offset=1.
    EXPECT_NE(std::string::npos, both.find("\"total\": 3")) << both;
    EXPECT_NE(std::string::npos, both.find("\"next\": \"/search.json?q=sea%20surface%20temperature&limit=1&offset=1\""))
        << both;
    // A malformed box answers with status 400.
    EXPECT_EQ(0u, s.get("/search.json?bbox=1,2,3").find("400\n"));
}

TEST(SearchServe, WordsAndTitlesShownAsText) {
    ServedFolder s;
    Write(s.dir / "x.csv", "a\n1\n");
    Write(s.dir / "x.csv.das", Das("</script><script>alert(1)</script>"));
    s.start();
    const std::string evil = "<script>alert(1)";
    // Markup in the typed words and in a title must never appear unescaped, whether on the search
    // page, the dataset page or the root listing.
    for (const char* target : {"/search?q=%3Cscript%3Ealert(1)%3C/script%3E", "/search?q=alert", "/x.csv.html", "/"}) {
        SCOPED_TRACE(target);
        const std::string page = s.get(target);
        EXPECT_EQ(0u, page.find("200\n")) << page.substr(0, 300);
        EXPECT_EQ(std::string::npos, page.find(evil)) << page;
    }
    EXPECT_NE(std::string::npos,
              s.get("/search?q=%3Cscript%3E%22").find("value=\"&lt;script&gt;&quot;\""));
    // The dataset's page carries its JSON-LD, the title's markup escaped.
    EXPECT_NE(std::string::npos, s.get("/x.csv.html").find("\"name\": \"\\u003c/script>\\u003cscript>alert(1)"));
}

}  // namespace

// A folder's STAC extent is the least span of longitudes holding every
// item's, whether the files give 0..360 or -180..180: the circle less its
// widest gap, across the antimeridian where that is shorter.
TEST(StacCollection, ExtentIsTheLeastSpanOfItsItems) {
    struct Case {
        std::vector<std::pair<double, double>> lons;  // each item's lon_min, lon_max as its file has them
        const char* bbox;
    };
    const Case cases[] = {
        {{{-60, -10}}, "[[-60, -10, -10, 10]]"},
        {{{200, 220}, {-170, -150}}, "[[-170, -10, -140, 10]]"},
        {{{10, 20}, {350, 355}}, "[[-10, -10, 20, 10]]"},
        {{{170, 180}, {-180, -170}}, "[[170, -10, -170, 10]]"},
        {{{160, 200}, {-170, -150}}, "[[160, -10, -150, 10]]"},
        {{{0, 360}, {10, 20}}, "[[-180, -10, 180, 10]]"},
        {{{-170, -100}, {-50, 60}, {100, 170}}, "[[-50, -10, -100, 10]]"},
    };
    // The span is the circle less its widest gap. For example, with items at -170..-100, -50..60
    // and 100..170, the gaps measure 50, 40 and 20, so the widest, -100..-50, is removed and the
    // box runs from -50 east to -100. An item spanning 0..360 covers the whole circle and gives
    // -180..180.
    for (const Case& c : cases) {
        Summaries all;
        for (size_t k = 0; k < c.lons.size(); ++k) {
            auto s = std::make_shared<DatasetSummary>();
            s->name = "f/d" + std::to_string(k) + ".nc";
            s->has_lat = s->has_lon = true;
            s->lat_min = -10;
            s->lat_max = 10;
            s->lon_min = c.lons[k].first;
            s->lon_max = c.lons[k].second;
            s->modified = "Mon, 14 Dec 2026 10:00:00 GMT";
            all.push_back(s);
        }
        const std::string json = stac_collection(all, "f", "");
        SCOPED_TRACE(json.substr(0, 300));
        // Only the bbox text is checked; latitudes stay -10..10 for every case.
        EXPECT_NE(std::string::npos, json.find(std::string("\"bbox\": ") + c.bbox));
    }
}

