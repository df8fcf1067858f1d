// A folder as a source: files opened where they are at each request (a file
// swapped for a link after a walk is not followed out of the served
// folders), requests answered while a walk is under way, and walks that read
// again only what changed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DataFiles.h"
#include "HttpServer.h"
#include "Serve.h"
#include "test_util.h"

namespace {

using namespace zezavu;
using namespace zezavu_server;
namespace fs = std::filesystem;
using zezavu_test::TempDir;

void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Moves a folder's time back, as if it had not changed for a while.
void Settle(const std::string& path) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - 100;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// A classic netCDF file with one variable of n values.
void MakeNetcdf(const std::string& path, int n) {
    int nc, dim, var;
    ASSERT_EQ(NC_NOERR, nc_create(path.c_str(), NC_CLOBBER, &nc));
    ASSERT_EQ(NC_NOERR, nc_def_dim(nc, "n", static_cast<size_t>(n), &dim));
    ASSERT_EQ(NC_NOERR, nc_def_var(nc, "v", NC_INT, 1, &dim, &var));
    ASSERT_EQ(NC_NOERR, nc_close(nc));
}

// Replaces the file at path with a link to target.
void SwapForLink(const std::string& path, const std::string& target) {
    fs::remove(path);
    fs::create_symlink(target, path);
}

const char kDefaults[] = "<?xml version=\"1.0\"?>\n"
                         "<netcdf xmlns=\"http://www.unidata.ucar.edu/namespaces/netcdf/ncml-2.2\">\n"
                         "  <attribute name=\"%s\" value=\"yes\"/>\n</netcdf>\n";

std::string Defaults(const std::string& attribute) {
    char text[512];
    snprintf(text, sizeof text, kDefaults, attribute.c_str());
    return text;
}

// A served folder and a folder outside it whose files are what links
// swapped in lead to: each names itself "secret" somewhere a client would
// see it.
struct SwapFixture {
    TempDir served, outside;
    SwapFixture() {
        MakeNetcdf(served / "swap.nc", 3);
        MakeNetcdf(outside / "secret.nc", 7);
        Write(served / "t.csv", "x\n1\n");
        Write(outside / "secret.csv", "secret\n2\n");
        Write(served / "s.csv", "x\n1\n");
        Write(served / "s.csv.das", "Attributes { NC_GLOBAL { String title \"plain\"; } }\n");
        Write(outside / "secret.das", "Attributes { NC_GLOBAL { String title \"secret\"; } }\n");
        Write(served / "sub/d.csv", "x\n1\n");
        Write(served / "sub/_folder.ncml", Defaults("plain"));
        Write(outside / "secret.ncml", Defaults("secret"));
    }
};

struct SwapCase {
    const char* name;     // the dataset
    const char* swapped;  // the file replaced by a link
    const char* target;   // what the link leads to, outside
    bool data_file;       // the dataset's own file: no such dataset, no raw file
    const char* shows;    // what the dataset says once the link is followed
};
const SwapCase kSwaps[] = {
    {"swap.nc", "swap.nc", "secret.nc", true, "n = 7"},
    {"t.csv", "t.csv", "secret.csv", true, "secret"},
    {"s.csv", "s.csv.das", "secret.das", false, "secret"},
    {"sub/d.csv", "sub/_folder.ncml", "secret.ncml", false, "secret"},
};

// What the named dataset says, whole: declarations and attributes.
std::string Described(const FolderSource& folder, const std::string& name) {
    std::ostringstream out;
    EXPECT_TRUE(answer(folder.open(name), RequestKind::dds, "", out));
    EXPECT_TRUE(answer(folder.open(name), RequestKind::das, "", out));
    return out.str();
}

TEST(FolderSourceLinks, SwappedInAfterTheWalkAreNotFollowed) {
    for (const SwapCase& c : kSwaps) {
        for (const bool follow : {false, true}) {
            SCOPED_TRACE(std::string(c.swapped) + (follow ? " followed" : ""));
            SwapFixture f;
            FolderOptions o;
            o.follow_links = follow;
            FolderSource folder({f.served.path()}, [](const std::string&) {}, o);
            ASSERT_EQ(std::vector<std::string>({"s.csv", "sub/d.csv", "swap.nc", "t.csv"}), folder.names());
            EXPECT_EQ(std::string::npos, Described(folder, c.name).find("secret"));
            SwapForLink(f.served / c.swapped, f.outside / c.target);
            if (follow) {
                EXPECT_NE(std::string::npos, Described(folder, c.name).find(c.shows));
                const int fd = folder.open_file(c.name);
                EXPECT_LE(0, fd);
                if (fd >= 0) close(fd);
                continue;
            }
            if (c.data_file) {
                EXPECT_ERROR(folder.open(c.name), no_such_file, c.name);
                EXPECT_EQ(-1, folder.open_file(c.name));
            }
            else {
                EXPECT_ERROR(folder.open(c.name), cannot_read_file, "a link to outside the served folders");
            }
        }
    }
}

// The same over HTTP: the dataset's responses and the file's own bytes.
TEST(FolderSourceLinks, SwappedFilesAreNotServedOverHttp) {
    SwapFixture f;
    FolderSource folder({f.served.path()}, [](const std::string&) {});
    HttpOptions o;
    o.port = 0;
    o.access_log = nullptr;
    HttpServer server(folder, o);
    const int port = server.bind();
    std::thread running([&] { server.run(); });
    httplib::Client client("127.0.0.1", port);
    auto before = client.Get("/catalog.json");
    ASSERT_TRUE(before);
    EXPECT_NE(std::string::npos, before->body.find("\"name\": \"swap.nc\"")) << before->body;
    for (const char* target : {"/swap.nc", "/t.csv", "/swap.nc.dds"}) {
        auto res = client.Get(target);
        ASSERT_TRUE(res) << target;
        EXPECT_EQ(200, res->status) << target;
    }
    for (const SwapCase& c : kSwaps) SwapForLink(f.served / c.swapped, f.outside / c.target);
    const struct {
        const char* target;
        int status;
    } cases[] = {
        {"/swap.nc", 404},     {"/swap.nc.dds", 404}, {"/swap.nc.das", 404}, {"/t.csv", 404},
        {"/t.csv.csv", 404},   {"/t.csv.dds", 404},   {"/s.csv.das", 500},   {"/s.csv.csv", 500},
        {"/sub/d.csv.das", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = client.Get(c.target);
        ASSERT_TRUE(res);
        EXPECT_EQ(c.status, res->status);
        EXPECT_EQ(std::string::npos, res->body.find("secret")) << res->body;
        EXPECT_EQ(std::string::npos, res->body.find("n = 7")) << res->body;
    }
    server.stop();
    running.join();
}

// A request for a dataset is answered while a walk is under way: the walk
// here waits in its log until the request is done, and names() has not
// answered by then.
TEST(FolderSourceWalk, RequestsAnsweredWhileAWalkRunsAtOnce) {
    TempDir dir;
    Write(dir / "a_bad.csv", "x,y\n1\n");
    Write(dir / "z.csv", "x\n1\n");
    std::mutex m;
    std::condition_variable cv;
    bool walking = false, released = false;
    FolderSource folder({dir.path()}, [&](const std::string&) {
        std::unique_lock<std::mutex> l(m);
        walking = true;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
    });
    std::atomic<bool> listed{false};
    std::vector<std::string> names;
    std::thread catalogue([&] {
        names = folder.names();
        listed = true;
    });
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return walking; });
    }
    EXPECT_EQ("z.csv", folder.open("z.csv").dds->get_dataset_name());
    std::string tag;
    EXPECT_TRUE(folder.validator("z.csv", tag));
    EXPECT_FALSE(tag.empty());
    EXPECT_EQ(dir / "z.csv", folder.file_of("z.csv"));
    EXPECT_ERROR(folder.open("nothing.csv"), no_such_file, "nothing.csv");
    EXPECT_FALSE(listed) << "names() waits for the first walk";
    {
        std::lock_guard<std::mutex> l(m);
        released = true;
        cv.notify_all();
    }
    catalogue.join();
    EXPECT_EQ(std::vector<std::string>({"z.csv"}), names);
    ASSERT_EQ(1u, folder.failing().size());
    EXPECT_EQ("a_bad.csv", folder.failing()[0].first);
}

// Names that a walk would never list are not opened directly either.
TEST(FolderSourceOpen, NamesOutsideTheWalksRulesAreNoDatasets) {
    TempDir dir;
    Write(dir / "sub/t.csv", "x\n1\n");
    Write(dir / ".hidden/h.csv", "x\n1\n");
    Write(dir / "sub/_folder.ncml", Defaults("plain"));
    Write(dir / "notes.txt", "x\n1\n");
    FolderSource folder({dir / "sub"}, [](const std::string&) {});
    for (const char* name : {"../notes.txt", "../sub/t.csv", ".hidden/h.csv", "/t.csv", "_folder.ncml", "",
                             "./t.csv", "sub//t.csv"}) {
        SCOPED_TRACE(name);
        EXPECT_ERROR(folder.open(name), no_such_file, "");
        EXPECT_EQ("", folder.file_of(name));
    }
    EXPECT_EQ("t.csv", folder.open("t.csv").dds->get_dataset_name());
}

// Files added, changed and removed are seen by the next names(); a folder
// whose time did not change is not read again, its files only looked at.
TEST(FolderSourceWalk, SeesChangesAndReadsOnlyChangedFolders) {
    TempDir dir;
    Write(dir / "one/a.csv", "x\n1\n");
    Write(dir / "two/b.csv", "x,y\n1\n");
    for (const char* folder : {"", "one", "two"}) Settle(dir / folder);
    std::vector<std::string> log;
    FolderSource folder({dir.path()}, [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(std::vector<std::string>({"one/a.csv"}), folder.names());
    const unsigned long long reads = folder.folder_reads();
    EXPECT_EQ(3u, reads);
    folder.names();
    EXPECT_EQ(reads, folder.folder_reads()) << "nothing changed";
    EXPECT_EQ(1u, log.size());

    // Rewritten in place: its folder keeps its time, the file is opened again.
    Write(dir / "two/b.csv", "x,y\n1,2\n");
    EXPECT_EQ(std::vector<std::string>({"one/a.csv", "two/b.csv"}), folder.names());
    EXPECT_EQ(reads, folder.folder_reads());

    Write(dir / "one/c.csv", "x\n1\n");
    EXPECT_EQ(std::vector<std::string>({"one/a.csv", "one/c.csv", "two/b.csv"}), folder.names());
    EXPECT_EQ(reads + 1, folder.folder_reads()) << "only the folder that changed";
    fs::remove(dir / "one/a.csv");
    EXPECT_EQ(std::vector<std::string>({"one/c.csv", "two/b.csv"}), folder.names());
    EXPECT_ERROR(folder.open("one/a.csv"), no_such_file, "one/a.csv");
    // A folder changed within the last moments is read again until its time
    // is settled: a file added in the same clock tick is not missed.
    Settle(dir / "one");
    folder.names();
    const unsigned long long settled = folder.folder_reads();
    folder.names();
    EXPECT_EQ(settled, folder.folder_reads());
    EXPECT_EQ(1u, log.size());
}


// A validator is kept between requests, yet follows a change to each file it
// depends on: the data file, its sidecar, and the folder defaults in its own
// folder and in the served root above it. Each change keeps the size and
// moves only the time on, the least a change can be.
TEST(FolderSourceValidator, FollowsEveryFileItDependsOn) {
    TempDir dir;
    Write(dir / "sub/a.csv", "x\n1\n");
    Write(dir / "sub/a.csv.das", "Attributes { a { x { String units \"m\"; } } }\n");
    Write(dir / "sub/_folder.ncml", Defaults("inner"));
    Write(dir / "_folder.ncml", Defaults("outer"));
    FolderSource source({dir.path()}, [](const std::string&) {});
    const char* const changed[] = {"sub/a.csv", "sub/a.csv.das", "sub/_folder.ncml", "_folder.ncml"};
    long long when = static_cast<long long>(time(nullptr));  // each change later than all before it
    for (const char* file : changed) {
        SCOPED_TRACE(file);
        std::string before, again;
        ASSERT_TRUE(source.validator("sub/a.csv", before));
        ASSERT_FALSE(before.empty());
        ASSERT_TRUE(source.validator("sub/a.csv", again));
        EXPECT_EQ(before, again);
        when += 1000;
        const struct timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (dir / file).c_str(), times, 0));
        // Seen at once here; the wait bounds what a file system without
        // change events would take.
        std::string after = before;
        for (int i = 0; i < 500 && after == before; ++i) {
            ASSERT_TRUE(source.validator("sub/a.csv", after));
            if (after == before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_NE(before, after);
    }
}

}  // namespace
