// Access control: the _access rules of folders (inherited, narrowing,
// broken files), the password and tokens files (Argon2id, expiry, reloads,
// the limit on failed attempts), and a served folder asked on every path by
// every kind of reader, NcML aggregations over restricted members included.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netcdf.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DataFiles.h"
#include "HttpServer.h"
#include "Ncml.h"
#include "access/Access.h"
#include "test_util.h"

using namespace zezavu_server;

namespace {

namespace fs = std::filesystem;
using zezavu_test::TempDir;

void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Moves a file's modification time on, so that a rewrite within the same
// clock tick still counts as a change.
void Touch(const std::string& path, int seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) + seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string Basic(const std::string& user, const std::string& password) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string in = user + ":" + password;
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < in.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? digits[v & 63] : '=';
    }
    return "Basic " + out;
}

// A member file for aggregations: x[2] of doubles.
void MakeMember(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    int nc, dim, var;
    ASSERT_EQ(NC_NOERR, nc_create(path.c_str(), NC_CLOBBER, &nc));
    ASSERT_EQ(NC_NOERR, nc_def_dim(nc, "n", 2, &dim));
    ASSERT_EQ(NC_NOERR, nc_def_var(nc, "x", NC_DOUBLE, 1, &dim, &var));
    ASSERT_EQ(NC_NOERR, nc_enddef(nc));
    const double v[2] = {1, 2};
    ASSERT_EQ(NC_NOERR, nc_put_var_double(nc, var, v));
    ASSERT_EQ(NC_NOERR, nc_close(nc));
}

// A 2 x 3 latitude/longitude field t, a map layer of its own.
void MakeField(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    int nc, dims[2], lat, lon, t;
    ASSERT_EQ(NC_NOERR, nc_create(path.c_str(), NC_CLOBBER, &nc));
    ASSERT_EQ(NC_NOERR, nc_def_dim(nc, "lat", 2, &dims[0]));
    ASSERT_EQ(NC_NOERR, nc_def_dim(nc, "lon", 3, &dims[1]));
    ASSERT_EQ(NC_NOERR, nc_def_var(nc, "lat", NC_DOUBLE, 1, &dims[0], &lat));
    ASSERT_EQ(NC_NOERR, nc_def_var(nc, "lon", NC_DOUBLE, 1, &dims[1], &lon));
    ASSERT_EQ(NC_NOERR, nc_def_var(nc, "t", NC_FLOAT, 2, dims, &t));
    ASSERT_EQ(NC_NOERR, nc_put_att_text(nc, lat, "units", 13, "degrees_north"));
    ASSERT_EQ(NC_NOERR, nc_put_att_text(nc, lon, "units", 12, "degrees_east"));
    ASSERT_EQ(NC_NOERR, nc_enddef(nc));
    const double la[2] = {-10, 10}, lo[3] = {0, 10, 20};
    const float v[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(NC_NOERR, nc_put_var_double(nc, lat, la));
    ASSERT_EQ(NC_NOERR, nc_put_var_double(nc, lon, lo));
    ASSERT_EQ(NC_NOERR, nc_put_var_float(nc, t, v));
    ASSERT_EQ(NC_NOERR, nc_close(nc));
}

// The lines the access code logs, kept for the test to read.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& l) {
            std::lock_guard<std::mutex> g(mutex);
            lines.push_back(l);
        };
    }
    std::string all() {
        std::lock_guard<std::mutex> g(mutex);
        std::string out;
        for (const std::string& l : lines) out += l + "\n";
        return out;
    }
};

const char kAlicePassword[] = "correct horse battery";
const char kBobPassword[] = "bob's own secret";

// A served folder with rules: pub.csv is public; team/ is for alice and
// @ocean; team/inner/ narrows that to bob (who is not of @ocean: nobody);
// broken/ has an _access that does not parse; agg.ncml (public folder)
// aggregates team/m.nc, open.ncml aggregates pub_m.nc.
class Restricted : public testing::Test {
protected:
    void SetUp() override {
        Write(dir / "pub.csv", "x,y\n1,2\n");
        Write(dir / "team/a.csv", "x,y\n3,4\n");
        Write(dir / "team/_access", "# the team's data\nread alice @ocean\n");
        Write(dir / "team/inner/b.csv", "x\n5\n");
        Write(dir / "team/inner/_access", "read bob\n");
        Write(dir / "broken/c.csv", "x\n6\n");
        Write(dir / "broken/_access", "allow everyone\n");
        MakeMember(dir / "team/m.nc");
        MakeMember(dir / "pub_m.nc");
        MakeField(dir / "team/g.nc");
        const std::string head = "<?xml version=\"1.0\"?>\n"
                                 "<netcdf xmlns=\"http://www.unidata.ucar.edu/namespaces/netcdf/ncml-2.2\">\n";
        Write(dir / "agg.ncml", head + "<aggregation type=\"union\"><netcdf location=\"team/m.nc\"/></aggregation></netcdf>\n");
        Write(dir / "open.ncml", head + "<aggregation type=\"union\"><netcdf location=\"pub_m.nc\"/></aggregation></netcdf>\n");
        Write(users, std::string("alice:") + hash_password(kAlicePassword) + "\nbob:" + hash_password(kBobPassword) +
                         ":sea\ncarol:!:ocean\n");
        alice_token = new_token();
        expired_token = new_token();
        Write(tokens, sha256_hex(alice_token) + " alice " + std::to_string(time(nullptr) + 3600) + "\n" +
                          sha256_hex(expired_token) + " alice " + std::to_string(time(nullptr) - 10) + "\n");
    }

    AccessOptions options() {
        AccessOptions o;
        o.roots = {dir.path()};
        o.users_file = users;
        o.tokens_file = tokens;
        o.log = log.sink();
        // The tests' own addresses stand for clients behind this proxy.
        o.proxies = {"127.0.0.1"};
        const std::vector<std::string> roots = o.roots;
        o.inputs_of = [roots](const std::string& path) {
            std::vector<NcmlInput> inputs;
            open_ncml(path, "x", roots, nullptr, nullptr, -1, &inputs);
            std::vector<std::string> out;
            for (const NcmlInput& in : inputs) out.push_back(in.path + (fs::is_directory(in.path) ? "/" : ""));
            return out;
        };
        return o;
    }

    TempDir dir;
    TempDir secrets;
    const std::string users = secrets / "users", tokens = secrets / "tokens";
    std::string alice_token, expired_token;
    Lines log;
};

Identity Who(const std::string& user, std::vector<std::string> groups = {}) { return Identity{user, groups}; }

TEST_F(Restricted, FolderRulesInheritAndNarrow) {
    Access access(options());
    struct Case {
        const char* path;
        Identity who;
        bool readable;
    };
    const Case cases[] = {
        {"pub.csv", Who(""), true},
        {"team/a.csv", Who(""), false},
        {"team/a.csv", Who("alice"), true},
        {"team/a.csv", Who("dave", {"ocean"}), true},
        {"team/a.csv", Who("bob", {"sea"}), false},
        // A deeper file narrows: bob is named there but not above.
        {"team/inner/b.csv", Who("bob"), false},
        {"team/inner/b.csv", Who("alice"), false},
        {"team/inner/b.csv", Who("bob", {"ocean"}), true},
        // A broken file lets nobody in.
        {"broken/c.csv", Who("alice"), false},
        {"broken/c.csv", Who(""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " as '" + c.who.user + "'");
        EXPECT_EQ(c.readable, access.may_read_path(c.who, dir / c.path));
    }
    EXPECT_NE(std::string::npos, log.all().find("broken/_access line 1")) << log.all();
}

TEST_F(Restricted, RulesFileChangesAreSeen) {
    Access access(options());
    EXPECT_FALSE(access.may_read_path(Who("bob"), dir / "team/a.csv"));
    Write(dir / "team/_access", "read alice bob\n");
    Touch(dir / "team/_access", 5);
    EXPECT_TRUE(access.may_read_path(Who("bob"), dir / "team/a.csv"));
    fs::remove(dir / "team/_access");
    EXPECT_TRUE(access.may_read_path(Who(""), dir / "team/a.csv"));
}

TEST_F(Restricted, AggregationNeedsEveryMember) {
    FolderSource source({dir.path()}, [](const std::string&) {});
    Access access(options());
    EXPECT_EQ(Access::Verdict::closed, access.verdict(Who(""), source, "agg.ncml"));
    EXPECT_EQ(Access::Verdict::closed, access.verdict(Who("bob", {"sea"}), source, "agg.ncml"));
    EXPECT_EQ(Access::Verdict::open, access.verdict(Who("alice"), source, "agg.ncml"));
    EXPECT_EQ(Access::Verdict::open, access.verdict(Who(""), source, "open.ncml"));
    EXPECT_EQ(Access::Verdict::absent, access.verdict(Who("alice"), source, "nothing.csv"));
}

TEST_F(Restricted, CredentialsIdentifyTheirUser) {
    Access access(options());
    struct Case {
        std::string authorization;
        Access::Outcome outcome;
        const char* user;
    };
    const Case cases[] = {
        {"", Access::Outcome::known, ""},
        {Basic("alice", kAlicePassword), Access::Outcome::known, "alice"},
        {Basic("alice", "guess-1234"), Access::Outcome::wrong, ""},
        {Basic("nobody", kAlicePassword), Access::Outcome::wrong, ""},
        // A user of no password signs in by a proxy or a token only.
        {Basic("carol", "!"), Access::Outcome::wrong, ""},
        {"Bearer " + alice_token, Access::Outcome::known, "alice"},
        {"Bearer " + expired_token, Access::Outcome::wrong, ""},
        {"Bearer " + new_token(), Access::Outcome::wrong, ""},
        {"Digest x", Access::Outcome::wrong, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authorization);
        // Each from an address of its own: the wrong ones do not add up.
        const std::string client = "10.0.0." + std::to_string(++n);
        const Access::Who w = access.identify(c.authorization, "", "127.0.0.1", client);
        EXPECT_EQ(c.outcome, w.outcome);
        EXPECT_EQ(c.user, w.identity.user);
    }
    // Groups come from the password file, also for a token's user.
    EXPECT_EQ(std::vector<std::string>{"sea"},
              access.identify(Basic("bob", kBobPassword), "", "127.0.0.1", "x").identity.groups);
    // Credentials over plain HTTP from another machine are refused unread.
    EXPECT_EQ(Access::Outcome::plain, access.identify(Basic("alice", kAlicePassword), "", "192.0.2.1", "192.0.2.1").outcome);
    // A verified password is kept: asked quick, it needs no hashing; one
    // never verified does.
    EXPECT_EQ(Access::Outcome::known,
              access.identify(Basic("alice", kAlicePassword), "", "127.0.0.1", "y", true).outcome);
    EXPECT_EQ(Access::Outcome::slow, access.identify(Basic("bob", "guess"), "", "127.0.0.1", "y", true).outcome);
    // Asked quick, a credential that fails is left to the full check: it is
    // neither counted (the address is not limited after many) nor logged.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Access::Outcome::slow, access.identify("Bearer not-a-token", "", "127.0.0.1", "z", true).outcome);
    EXPECT_EQ(Access::Outcome::known, access.identify("Bearer " + alice_token, "", "127.0.0.1", "z").outcome);
    // The failures are logged with the user and address, never the secret.
    const std::string logged = log.all();
    EXPECT_EQ(std::string::npos, logged.find("from z")) << logged;
    EXPECT_NE(std::string::npos, logged.find("wrong password for user 'alice' from 10.0.0.3")) << logged;
    EXPECT_EQ(std::string::npos, logged.find("guess-1234")) << logged;
    EXPECT_EQ(std::string::npos, logged.find(kAlicePassword)) << logged;
    EXPECT_EQ(std::string::npos, logged.find(expired_token)) << logged;
}

TEST_F(Restricted, ProxyUserHeaderOnlyFromTheProxy) {
    AccessOptions o = options();
    o.trust_user_header = true;
    o.proxies = {"127.0.0.2"};
    Access access(o);
    const Access::Who proxied = access.identify("", "carol", "127.0.0.2", "198.51.100.7");
    EXPECT_EQ("carol", proxied.identity.user);
    EXPECT_EQ(std::vector<std::string>{"ocean"}, proxied.identity.groups);
    EXPECT_TRUE(access.identify("", "carol", "127.0.0.1", "127.0.0.1").identity.anonymous());
    AccessOptions untrusting = options();
    untrusting.proxies = {"127.0.0.2"};
    EXPECT_TRUE(Access(untrusting).identify("", "carol", "127.0.0.2", "x").identity.anonymous());
}

TEST_F(Restricted, PasswordAndTokenFilesReloadWhenChanged) {
    Access access(options());
    EXPECT_EQ("alice", access.identify(Basic("alice", kAlicePassword), "", "127.0.0.1", "a").identity.user);
    Write(users, std::string("alice:") + hash_password("a new one") + "\n");
    Touch(users, 5);
    // The password verified before is no longer believed.
    EXPECT_EQ(Access::Outcome::wrong, access.identify(Basic("alice", kAlicePassword), "", "127.0.0.1", "b").outcome);
    EXPECT_EQ("alice", access.identify(Basic("alice", "a new one"), "", "127.0.0.1", "c").identity.user);
    Write(tokens, "");
    Touch(tokens, 5);
    EXPECT_EQ(Access::Outcome::wrong, access.identify("Bearer " + alice_token, "", "127.0.0.1", "d").outcome);
}

TEST_F(Restricted, BruteForceIsRefusedPastTheBurst) {
    Access access(options());
    int wrong = 0, limited = 0;
    for (int i = 0; i < 30; ++i) {
        const Access::Outcome o = access.identify(Basic("alice", "guess" + std::to_string(i)), "", "127.0.0.1", "203.0.113.9").outcome;
        wrong += o == Access::Outcome::wrong;
        limited += o == Access::Outcome::limited;
    }
    EXPECT_GE(limited, 20);
    EXPECT_LE(wrong, 10);
    // Even the right password waits its turn; another address does not.
    EXPECT_EQ(Access::Outcome::limited,
              access.identify(Basic("alice", kAlicePassword), "", "127.0.0.1", "203.0.113.9").outcome);
    EXPECT_EQ(Access::Outcome::known,
              access.identify(Basic("alice", kAlicePassword), "", "127.0.0.1", "203.0.113.10").outcome);
}

TEST_F(Restricted, ThreadsIdentifyWhileFilesChange) {
    Access access(options());
    FolderSource source({dir.path()}, [](const std::string&) {});
    // A password verified once, so that the threads mostly meet the kept
    // credential and the files' reloads, not Argon2.
    ASSERT_EQ("alice", access.identify(Basic("alice", kAlicePassword), "", "127.0.0.1", "a").identity.user);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const Access::Who w = access.identify(t % 2 ? "Bearer " + alice_token : Basic("alice", kAlicePassword), "",
                                                      "127.0.0.1", "c" + std::to_string(t), true);
                if (w.outcome != Access::Outcome::known && w.outcome != Access::Outcome::slow) ++wrong;
                access.may_read(w.identity, source, "team/a.csv");
                access.may_read(Who(""), source, "agg.ncml");
            }
        });
    for (int i = 0; i < 20; ++i) {
        Write(dir / "team/_access", i % 2 ? "read alice\n" : "read alice bob\n");
        Touch(dir / "team/_access", i + 2);
        // Replaced whole, as zezavu token does: a reader sees the old file
        // or the new one.
        Write(tokens + ".new", sha256_hex(alice_token) + " alice " + std::to_string(time(nullptr) + 3600) + "\n");
        Touch(tokens + ".new", i + 2);
        fs::rename(tokens + ".new", tokens);
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, wrong.load());
}

// The server over the folder, its access log in a file.
class Served : public Restricted {
protected:
    void SetUp() override {
        Restricted::SetUp();
        AccessOptions o = options();
        o.failures_burst = 1e6;  // the wrong credentials of the tables are no attack
        access.reset(new Access(o));
        source.reset(new FolderSource({dir.path()}, [](const std::string&) {}));
        access_log = fopen((secrets / "access.log").c_str(), "w+");
        ASSERT_TRUE(access_log);
        HttpOptions h;
        h.port = 0;
        h.access_log = access_log;
        h.access = access.get();
        server.reset(new HttpServer(*source, h));
        port = server->bind();
        thread = std::thread([this] { server->run(); });
    }
    void TearDown() override {
        if (server) {
            server->stop();
            thread.join();
        }
        server.reset();
        if (access_log) fclose(access_log);
    }
    httplib::Result Get(const std::string& target, const std::string& authorization = "",
                        httplib::Headers more = {}) {
        httplib::Client c("127.0.0.1", port);
        if (!authorization.empty()) more.emplace("Authorization", authorization);
        return c.Get(target.c_str(), more);
    }

    std::unique_ptr<Access> access;
    std::unique_ptr<FolderSource> source;
    FILE* access_log = nullptr;
    std::unique_ptr<HttpServer> server;
    int port = 0;
    std::thread thread;
};

TEST_F(Served, EveryPathAsEveryReader) {
    const std::string alice = Basic("alice", kAlicePassword), bob = Basic("bob", kBobPassword);
    const std::string wrong = Basic("alice", "not it"), token = "Bearer " + alice_token;
    const std::string paths[] = {"/team/a.csv",      "/team/a.csv.dds", "/team/a.csv.das", "/team/a.csv.ddx",
                                 "/team/a.csv.dat",  "/team/a.csv.csv", "/team/a.csv.json", "/team/a.csv.html",
                                 "/agg.ncml.dds",    "/agg.ncml.dat",   "/team/m.nc",       "/team/m.nc.dds",
                                 "/team/g.nc.png?t", "/team/g.nc.html"};
    struct Reader {
        const char* name;
        std::string authorization;
        int restricted;  // the status of every path above
        int missing;     // of a dataset that is not there
        int open;        // of a public one
        int top_missing;  // of a name in no folder that is not there
    };
    const Reader readers[] = {
        {"anonymous", "", 401, 401, 200, 404},
        {"wrong password", wrong, 401, 401, 401, 401},
        {"bob, not of the team", bob, 403, 403, 200, 404},
        {"alice", alice, 200, 403, 200, 404},
        {"alice's token", token, 200, 403, 200, 404},
        {"an expired token", "Bearer " + expired_token, 401, 401, 401, 401},
    };
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.name);
        for (const std::string& p : paths) {
            SCOPED_TRACE(p);
            auto res = Get(p, r.authorization);
            ASSERT_TRUE(res);
            EXPECT_EQ(r.restricted, res->status) << res->body;
            if (res->status == 401) {
                EXPECT_EQ("Basic realm=\"zezavu\", Bearer realm=\"zezavu\"", res->get_header_value("WWW-Authenticate"));
            }
            if (res->status == 200) {
                EXPECT_EQ(0u, res->get_header_value("Cache-Control").find("private")) << p;
            }
        }
        // A missing dataset in a folder and the rules file are answered as
        // a restricted one.
        for (const char* p : {"/team/none.csv.dds", "/team/_access", "/team/inner/b.csv.dds", "/nofolder/x.csv.dds"}) {
            SCOPED_TRACE(p);
            auto res = Get(p, r.authorization);
            ASSERT_TRUE(res);
            EXPECT_EQ(r.missing, res->status) << res->body;
            EXPECT_EQ(std::string::npos, res->body.find("read alice")) << res->body;
        }
        // A name in no folder, where the root is open, is plainly missing:
        // a browser's /favicon.ico asks nobody to sign in.
        for (const char* p : {"/favicon.ico", "/nothing.csv", "/nothing.csv.dat", "/_access"}) {
            SCOPED_TRACE(p);
            auto res = Get(p, r.authorization);
            ASSERT_TRUE(res);
            EXPECT_EQ(r.top_missing, res->status) << res->body;
            if (res->status == 404) {
                EXPECT_EQ("", res->get_header_value("WWW-Authenticate"));
            }
        }
        for (const char* p : {"/pub.csv.dds", "/pub.csv", "/open.ncml.dds", "/"}) {
            SCOPED_TRACE(p);
            auto res = Get(p, r.authorization);
            ASSERT_TRUE(res);
            EXPECT_EQ(r.open, res->status) << res->body;
        }
    }
    // Bodies of a missing and a restricted dataset differ only in the name.
    auto missing = Get("/team/none.csv.dds"), restricted = Get("/team/a.csv.dds");
    ASSERT_TRUE(missing && restricted);
    EXPECT_EQ(missing->body.size() - std::string("none").size(), restricted->body.size() - std::string("a").size());
    // The public answers to the anonymous stay cacheable by anyone.
    auto pub = Get("/pub.csv.dds");
    ASSERT_TRUE(pub);
    EXPECT_EQ(std::string::npos, pub->get_header_value("Cache-Control").find("private"));
    // Where the root itself is restricted, every missing name is answered
    // as a restricted one again.
    Write(dir / "_access", "read alice\n");
    auto icon = Get("/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(401, icon->status);
    auto alices = Get("/favicon.ico", alice);
    ASSERT_TRUE(alices);
    EXPECT_EQ(404, alices->status);
}

TEST_F(Served, CatalogueListsWhatTheReaderMayRead) {
    auto names = [&](const std::string& authorization) {
        auto res = Get("/catalog.json", authorization);
        EXPECT_TRUE(res);
        std::string listed;
        for (const char* n : {"pub.csv", "team/a.csv", "team/inner/b.csv", "broken/c.csv", "agg.ncml", "open.ncml"})
            if (res && res->body.find(std::string("\"name\": \"") + n + "\"") != std::string::npos)
                listed += std::string(listed.empty() ? "" : " ") + n;
        return listed;
    };
    EXPECT_EQ("pub.csv open.ncml", names(""));
    EXPECT_EQ("pub.csv open.ncml", names(Basic("bob", kBobPassword)));
    EXPECT_EQ("pub.csv team/a.csv agg.ncml open.ncml", names(Basic("alice", kAlicePassword)));
    auto page = Get("/", Basic("alice", kAlicePassword));
    ASSERT_TRUE(page);
    EXPECT_NE(std::string::npos, page->body.find("team/a.csv"));
    EXPECT_EQ("private, no-cache", page->get_header_value("Cache-Control"));
    auto anonymous_page = Get("/");
    ASSERT_TRUE(anonymous_page);
    EXPECT_EQ(std::string::npos, anonymous_page->body.find("team/a.csv"));
}

// Search, the harvesters' documents and the map service list and answer
// only what the reader may read, also after a reader who may has been
// answered (nothing kept for one is handed to another).
TEST_F(Served, SearchStacAndWmsShowWhatTheReaderMayRead) {
    const std::string alice = Basic("alice", kAlicePassword);
    const std::string capabilities = "/wms?SERVICE=WMS&REQUEST=GetCapabilities";
    const std::string map = "/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=team/g.nc/t&STYLES=&CRS=CRS:84"
                            "&BBOX=0,-10,20,10&WIDTH=8&HEIGHT=8&FORMAT=image/png";
    const struct {
        std::string path;
        const char* restricted;  // what alice's answer holds and the others' do not
    } kCases[] = {
        {"/search.json", "team/a.csv"},
        {"/stac/catalog.json", "team/"},
        {"/stac/team/collection.json", "team/a.csv"},
        {capabilities, "team/g.nc/t"},
    };
    for (int round = 0; round < 2; ++round)
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.path);
            auto theirs = Get(c.path, alice);
            ASSERT_TRUE(theirs);
            EXPECT_NE(std::string::npos, theirs->body.find(c.restricted)) << theirs->body;
            for (const std::string& who : {std::string(), Basic("bob", kBobPassword)}) {
                auto res = Get(c.path, who);
                ASSERT_TRUE(res);
                EXPECT_EQ(std::string::npos, res->body.find(c.restricted)) << res->body;
            }
        }
    auto drawn = Get(map, alice);
    ASSERT_TRUE(drawn);
    EXPECT_EQ("image/png", drawn->get_header_value("Content-Type")) << drawn->body;
    for (const std::string& who : {std::string(), Basic("bob", kBobPassword)}) {
        auto refused = Get(map, who);
        ASSERT_TRUE(refused);
        EXPECT_NE(std::string::npos, refused->body.find("LayerNotDefined")) << refused->body;
        auto etag = Get(map, who, {{"If-None-Match", drawn->get_header_value("ETag")}});
        ASSERT_TRUE(etag);
        EXPECT_NE(304, etag->status);
    }
    auto item = Get("/stac/team/g.nc.item.json");
    ASSERT_TRUE(item);
    EXPECT_EQ(401, item->status);
    EXPECT_EQ(403, Get("/stac/team/g.nc.item.json", Basic("bob", kBobPassword))->status);
}

TEST_F(Served, KeptAnswersAreNotHandedToOthers) {
    const std::string alice = Basic("alice", kAlicePassword);
    // Rendered and kept for alice, with its validator.
    auto first = Get("/team/a.csv.dds", alice);
    ASSERT_TRUE(first);
    ASSERT_EQ(200, first->status);
    ASSERT_EQ(200, Get("/team/a.csv.dds", alice)->status);
    const std::string tag = first->get_header_value("ETag");
    ASSERT_FALSE(tag.empty());
    // Answered on the connection's thread for the anonymous: still refused,
    // a validator included.
    EXPECT_EQ(401, Get("/team/a.csv.dds")->status);
    EXPECT_EQ(401, Get("/team/a.csv.dds", "", {{"If-None-Match", tag}})->status);
    EXPECT_EQ(401, Get("/team/a.csv", "", {{"Range", "bytes=0-3"}})->status);
    EXPECT_EQ(304, Get("/team/a.csv.dds", alice, {{"If-None-Match", tag}})->status);
}

TEST_F(Served, NoSecretInTheLogs) {
    for (int i = 0; i < 3; ++i) Get("/team/a.csv.dds", Basic("alice", "wrong-" + std::to_string(i)));
    Get("/team/a.csv.dds", Basic("alice", kAlicePassword));
    Get("/team/a.csv.dds", "Bearer " + alice_token);
    Get("/team/a.csv.dds", "Bearer " + expired_token);
    server->stop();
    thread.join();
    server.reset();
    fflush(access_log);
    std::ifstream in(secrets / "access.log");
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string all = written + log.all();
    EXPECT_NE(std::string::npos, written.find("GET /team/a.csv.dds")) << written;
    EXPECT_NE(std::string::npos, log.all().find("wrong password for user 'alice'")) << log.all();
    for (const std::string& secret : {std::string(kAlicePassword), std::string("wrong-0"), alice_token, expired_token,
                                      Basic("alice", kAlicePassword).substr(6)})
        EXPECT_EQ(std::string::npos, all.find(secret)) << secret;
}

TEST_F(Served, ProxyAuthCheck) {
    EXPECT_EQ(204, Get("/_auth")->status);
    auto signed_in = Get("/_auth", Basic("alice", kAlicePassword));
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(204, signed_in->status);
    EXPECT_EQ("alice", signed_in->get_header_value("X-Remote-User"));
    EXPECT_EQ(401, Get("/_auth", Basic("alice", "no"))->status);
    // Without --trust-proxy the header names nobody.
    EXPECT_EQ(401, Get("/team/a.csv.dds", "", {{"X-Remote-User", "alice"}})->status);
}

}  // namespace
