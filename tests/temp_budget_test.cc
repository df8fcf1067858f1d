// The temporary files of .nc answers, on the program itself: a budget of
// bytes over all answers, a full folder, and the leftovers of a server that
// died mid-write.
#include "test_util.h"

#ifdef ZEZAVU_TOOL

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netcdf.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using zezavu_test::TempDir;

// A netCDF file of two 16 MiB variables, v and w.
void MakeLarge(const std::string& path) {
    int nc = -1, dims[2], v = -1, w = -1;
    ASSERT_EQ(NC_NOERR, nc_create(path.c_str(), NC_CLOBBER | NC_64BIT_OFFSET, &nc));
    ASSERT_EQ(NC_NOERR, nc_def_dim(nc, "y", 2048, &dims[0]));
    ASSERT_EQ(NC_NOERR, nc_def_dim(nc, "x", 2048, &dims[1]));
    ASSERT_EQ(NC_NOERR, nc_def_var(nc, "v", NC_FLOAT, 2, dims, &v));
    ASSERT_EQ(NC_NOERR, nc_def_var(nc, "w", NC_FLOAT, 2, dims, &w));
    ASSERT_EQ(NC_NOERR, nc_enddef(nc));
    const std::vector<float> values(size_t(2048) * 2048, 1.5f);
    ASSERT_EQ(NC_NOERR, nc_put_var_float(nc, v, values.data()));
    ASSERT_EQ(NC_NOERR, nc_put_var_float(nc, w, values.data()));
    ASSERT_EQ(NC_NOERR, nc_close(nc));
}

// A CSV file of 100000 rows, 1.6 MB of values: its netCDF file's size is
// known only as it is written.
void MakeRows(const std::string& path) {
    std::ofstream rows(path);
    rows << "x,y,z\n";
    for (int i = 0; i < 100000; ++i) rows << i << "," << i * 0.5 << "," << i % 7 << "\n";
}

// The entries of a folder, "." and ".." left out.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// `zezavu serve` on folder, with TMPDIR=tmp and setup, when given, run in
// the child first; stopped by SIGKILL when this goes.
class Server {
public:
    Server(const TempDir& dir, const std::string& tmp, std::vector<std::string> args,
           const std::function<bool()>& setup = {})
        : d_log(dir / ("serve" + std::to_string(++d_count) + ".log")) {
        d_pid = fork();
        if (d_pid < 0) return;
        if (d_pid == 0) {
            if (!freopen(d_log.c_str(), "w", stderr)) _exit(127);
            setenv("TMPDIR", tmp.c_str(), 1);
            if (setup && !setup()) _exit(kNoSetup);
            std::vector<char*> argv{const_cast<char*>(ZEZAVU_TOOL), const_cast<char*>("serve"),
                                    const_cast<char*>("--port"), const_cast<char*>("0"),
                                    const_cast<char*>("--no-demo")};
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(ZEZAVU_TOOL, argv.data());
            _exit(127);
        }
        for (int i = 0; i < 200 && d_port == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int status = 0;
            if (waitpid(d_pid, &status, WNOHANG) == d_pid) {
                d_pid = -1;
                d_skipped = WIFEXITED(status) && WEXITSTATUS(status) == kNoSetup;
                return;
            }
            std::ifstream log(d_log);
            std::string line;
            while (std::getline(log, line))
                if (line.find("listening on http://127.0.0.1:") != std::string::npos)
                    d_port = atoi(line.c_str() + line.rfind(':') + 1);
        }
    }
    ~Server() { stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return d_port; }
    // The setup could not be done here.
    bool skipped() const { return d_skipped; }
    pid_t pid() const { return d_pid; }
    void stop() {
        if (d_pid <= 0) return;
        kill(d_pid, SIGKILL);
        waitpid(d_pid, nullptr, 0);
        d_pid = -1;
    }

private:
    static constexpr int kNoSetup = 77;
    static int d_count;
    std::string d_log;
    pid_t d_pid = -1;
    int d_port = 0;
    bool d_skipped = false;
};

int Server::d_count = 0;

// A GET on a socket of its own that reads its response only when asked, so
// that the server holds the rest of it meanwhile.
class SlowReader {
public:
    SlowReader(int port, const std::string& target) {
        d_fd = socket(AF_INET, SOCK_STREAM, 0);
        // A small window: the response waits on the server's side.
        const int small = 4096;
        setsockopt(d_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const struct timeval limit = {30, 0};
        setsockopt(d_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(d_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        const std::string rq = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(d_fd, rq.data(), rq.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rq.size())) return;
    }
    ~SlowReader() { close(d_fd); }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    // Reads until text has come; false when the connection ends first.
    bool read_until(const std::string& text) {
        while (d_got.find(text) == std::string::npos)
            if (!read_some()) return false;
        return true;
    }
    // Reads to the end of the response.
    const std::string& read_all() {
        while (read_some()) {
        }
        return d_got;
    }

private:
    bool read_some() {
        char buf[65536];
        const ssize_t n = recv(d_fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        d_got.append(buf, static_cast<size_t>(n));
        return true;
    }
    int d_fd = -1;
    std::string d_got;
};

// Two answers that do not fit the budget together: while the first is held
// by its client, the second is told to come back, unwritten; once the first
// is sent its bytes are free again. One that passes the budget alone is
// refused for good.
TEST(TemporaryFilesReserve, AnswerPastTheBudgetWaitsForTheOneInFlight) {
    TempDir dir;
    const std::string data = dir / "data", tmp = dir / "tmp";
    ASSERT_EQ(0, mkdir(data.c_str(), 0700));
    ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
    MakeLarge(data + "/big.nc");
    Server server(dir, tmp, {"--max-temp", "24", "--nc-memory", "0", data});
    ASSERT_NE(0, server.port());

    SlowReader first(server.port(), "/big.nc.nc?v&format=nc4");
    // Its head comes once its file is written, and so reserved.
    ASSERT_TRUE(first.read_until("\r\n"));
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(30, 0);
    auto second = client.Get("/big.nc.nc?v&format=nc4");
    ASSERT_TRUE(second);
    EXPECT_EQ(503, second->status);
    EXPECT_EQ("5", second->get_header_value("Retry-After"));
    EXPECT_NE(std::string::npos, second->body.find("temporary space for netCDF files is taken")) << second->body;
    auto both = client.Get("/big.nc.nc?v,w&format=nc4");
    ASSERT_TRUE(both);
    EXPECT_EQ(413, both->status);
    EXPECT_NE(std::string::npos, both->body.find("of temporary space this server has")) << both->body;

    const std::string& whole = first.read_all();
    ASSERT_EQ(0u, whole.find("HTTP/1.1 200 ")) << whole.substr(0, 200);
    const size_t body = whole.find("\r\n\r\n") + 4;
    EXPECT_GT(whole.size() - body, size_t(16) << 20);
    EXPECT_EQ("\x89HDF", whole.substr(body, 4));
    // The first answer's bytes are given back as its last piece is queued,
    // a moment after its client may have read it.
    int status = 0;
    for (int i = 0; i < 100 && status != 200; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto again = client.Get("/big.nc.nc?v&format=nc4");
        status = again ? again->status : 0;
    }
    EXPECT_EQ(200, status);
    // Every file is gone, sent or not; the server's own folder stays empty.
    const std::vector<std::string> left = Entries(tmp);
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(0u, left[0].find("zezavu-serve-" + std::to_string(server.pid()) + "-")) << left[0];
    EXPECT_TRUE(Entries(tmp + "/" + left[0]).empty());
}

// netCDF-4 files the server may not write whole (a file size limit stands
// for a full disk here) are 507 with the reason, and leave nothing: those
// known to be too large before any value is read. Classic files, streamed,
// need no room there, a sequence's (whose rows are only counted as they
// are read) among them.
TEST(TemporaryFilesWrite, FullFolderIs507) {
    TempDir dir;
    const std::string data = dir / "data", tmp = dir / "tmp";
    ASSERT_EQ(0, mkdir(data.c_str(), 0700));
    ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
    MakeLarge(data + "/big.nc");
    MakeRows(data + "/rows.csv");
    Server server(dir, tmp, {"--max-temp", "1024", "--nc-memory", "0", data}, [] {
        const struct rlimit lim = {rlim_t(1) << 20, rlim_t(1) << 20};
        return setrlimit(RLIMIT_FSIZE, &lim) == 0;
    });
    ASSERT_NE(0, server.port());
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(60, 0);
    for (const char* target : {"/big.nc.nc?v&format=nc4", "/big.nc.nc?v&format=nc4&deflate=1"}) {
        SCOPED_TRACE(target);
        auto res = client.Get(target);
        ASSERT_TRUE(res);
        EXPECT_EQ(507, res->status);
        EXPECT_NE(std::string::npos, res->body.find("the server's temporary folder is full")) << res->body;
    }
    auto small = client.Get("/big.nc.nc?v[0:9][0:9]");
    ASSERT_TRUE(small);
    EXPECT_EQ(200, small->status);
    // Classic files are streamed, and take no room in the folder at all.
    for (const char* target : {"/big.nc.nc?v", "/big.nc.nc?v&format=nc3", "/rows.csv.nc?&format=nc3"}) {
        SCOPED_TRACE(target);
        auto res = client.Get(target);
        ASSERT_TRUE(res);
        EXPECT_EQ(200, res->status) << res->body.substr(0, 300);
        EXPECT_EQ(0u, res->body.find("CDF"));
    }
    const std::vector<std::string> left = Entries(tmp);
    ASSERT_EQ(1u, left.size());
    EXPECT_TRUE(Entries(tmp + "/" + left[0]).empty());
}

// A real full folder (a 1 MiB tmpfs, where the machine lets a child mount
// one): netCDF-4 files too large are 507, and so are those that fill it
// half-way. The bytes of a file that failed are given back, even
// where the netCDF library keeps it open, so that a small file fits again.
TEST(TemporaryFilesWrite, FullTmpfsIs507AndGivesItsSpaceBack) {
    TempDir dir;
    const std::string data = dir / "data", tmp = dir / "tmp";
    ASSERT_EQ(0, mkdir(data.c_str(), 0700));
    ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
    MakeLarge(data + "/big.nc");
    MakeRows(data + "/rows.csv");
    Server server(dir, tmp, {"--max-temp", "1024", "--nc-memory", "0", data}, [&tmp] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=1m") == 0;
    });
    if (server.skipped()) GTEST_SKIP() << "no tmpfs can be mounted here";
    ASSERT_NE(0, server.port());
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(60, 0);
    for (const char* target : {"/big.nc.nc?v&format=nc4", "/rows.csv.nc?&format=nc4", "/big.nc.nc?v,w&format=nc4",
                               "/rows.csv.nc?&format=nc4"}) {
        SCOPED_TRACE(target);
        auto res = client.Get(target);
        ASSERT_TRUE(res);
        EXPECT_EQ(507, res->status);
        EXPECT_NE(std::string::npos, res->body.find("the server's temporary folder is full")) << res->body;
        auto small = client.Get("/big.nc.nc?v[0:9][0:9]");
        ASSERT_TRUE(small);
        EXPECT_EQ(200, small->status) << small->body;
    }
}

// At start a server removes the folders of servers that are gone (killed
// mid-write), and nothing else: not a live server's, not what only looks
// like one of ours.
TEST(TemporaryFilesStart, RemovesTheFoldersOfDeadServersOnly) {
    TempDir dir;
    const std::string data = dir / "data", tmp = dir / "tmp";
    ASSERT_EQ(0, mkdir(data.c_str(), 0700));
    ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
    const std::string prefix = tmp + "/zezavu-serve-" + std::to_string(dead) + "-";
    ASSERT_EQ(0, mkdir((prefix + "a1b2c3").c_str(), 0700));
    std::ofstream(prefix + "a1b2c3/zezavu-Xy12Zw.nc") << "half a file";
    // Not ours: a plain file and names of another form.
    std::ofstream(prefix + "d4e5f6") << "a file";
    ASSERT_EQ(0, mkdir((tmp + "/zezavu-serve-notes").c_str(), 0700));
    ASSERT_EQ(0, mkdir((prefix + "toolongname").c_str(), 0700));

    Server live(dir, tmp, {data});
    ASSERT_NE(0, live.port());
    std::string live_folder;
    for (const std::string& e : Entries(tmp))
        if (e.find("zezavu-serve-" + std::to_string(live.pid()) + "-") == 0) live_folder = tmp + "/" + e;
    ASSERT_FALSE(live_folder.empty());
    EXPECT_FALSE(Exists(prefix + "a1b2c3"));
    std::ofstream(live_folder + "/zezavu-Ab34Cd.nc") << "being written";

    Server second(dir, tmp, {data});
    ASSERT_NE(0, second.port());
    EXPECT_TRUE(Exists(live_folder + "/zezavu-Ab34Cd.nc"));
    EXPECT_TRUE(Exists(prefix + "d4e5f6"));
    EXPECT_TRUE(Exists(tmp + "/zezavu-serve-notes"));
    EXPECT_TRUE(Exists(prefix + "toolongname"));

    live.stop();
    Server third(dir, tmp, {data});
    ASSERT_NE(0, third.port());
    EXPECT_FALSE(Exists(live_folder));
}

}  // namespace

#endif  // ZEZAVU_TOOL
