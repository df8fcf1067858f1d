// The first open of a file in a child process: the verdict of each way the
// child can end (returning, an Error, a crash, too much memory, too much
// time), verdicts kept per version of a file, a damaged netCDF-4 file, and
// threads asking for the same file at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netcdf.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DataFiles.h"
#include "netcdf/Probe.h"
#include "netcdf_lock.h"
#include "test_util.h"

using namespace zezavu;
using namespace zezavu_server;
using zezavu_test::TempDir;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

// The limits for one test, and back to those before it at its end.
class ScopedLimits {
public:
    explicit ScopedLimits(uint64_t memory, double seconds) : d_before(probe_limits()) {
        ProbeLimits l;
        l.memory = memory;
        l.seconds = seconds;
        set_probe_limits(l);
    }
    ~ScopedLimits() { set_probe_limits(d_before); }

private:
    ProbeLimits d_before;
};

// A file of the test's, open for reading. Verdicts are kept per device,
// inode, size and modification time for the whole run, and a removed
// file's inode comes back for the next: each file gets a modification time
// of its own.
class ProbedFile {
public:
    ProbedFile(const std::string& path, const std::string& bytes) : d_path(path) {
        FILE* f = fopen(path.c_str(), "wb");
        if (f) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        d_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        stamp();
    }
    ~ProbedFile() {
        if (d_fd >= 0) close(d_fd);
    }
    ProbedFile(const ProbedFile&) = delete;
    ProbedFile& operator=(const ProbedFile&) = delete;

    // A new modification time (a new version of the file).
    void stamp() {
        static std::atomic<long> next{1};
        const struct timespec t[2] = {{0, UTIME_OMIT}, {1000000000L + next++, 0}};
        futimens(d_fd, t);
    }
    // A byte more (a new size, the same modification time).
    void grow() {
        struct stat st;
        fstat(d_fd, &st);
        FILE* f = fopen(d_path.c_str(), "ab");
        if (f) {
            fputc('+', f);
            fclose(f);
        }
        const struct timespec t[2] = {{0, UTIME_OMIT}, st.st_mtim};
        futimens(d_fd, t);
    }
    int fd() const { return d_fd; }
    std::string probe(const std::function<void(int)>& open_here) const {
        struct stat st;
        if (fstat(d_fd, &st) != 0) return "fstat failed";
        return probe_first_open(d_fd, st, open_here);
    }

private:
    std::string d_path;
    int d_fd = -1;
};

// A pipe each open_here writes a byte into: how many ran, counted here.
class RunCount {
public:
    RunCount() {
        if (pipe(d_ends) == 0) fcntl(d_ends[0], F_SETFL, O_NONBLOCK);
    }
    ~RunCount() {
        close(d_ends[0]);
        close(d_ends[1]);
    }
    RunCount(const RunCount&) = delete;
    RunCount& operator=(const RunCount&) = delete;
    void ran() const {
        const char c = 'x';
        if (write(d_ends[1], &c, 1) != 1) _exit(1);
    }
    // The runs since the last call.
    int taken() const {
        char buf[256];
        int n = 0;
        ssize_t k;
        while ((k = read(d_ends[0], buf, sizeof buf)) > 0) n += static_cast<int>(k);
        return n;
    }

private:
    int d_ends[2] = {-1, -1};
};

TEST(ProbeFirstOpen, EachEndGivesItsVerdict) {
    struct Case {
        const char* what;
        std::function<void(int)> open_here;
        const char* verdict;  // the verdict, or its start when it ends with '('
    };
    const Case cases[] = {
        {"returns", [](int) {}, ""},
        {"reads through its descriptor",
         [](int fd) {
             char c[4] = {};
             if (read(fd, c, 3) != 3 || strcmp(c, "abc") != 0) throw Error(cannot_read_file, "f.nc: read back");
         },
         ""},
        {"throws an Error", [](int) { throw Error(cannot_read_file, "f.nc: not a readable netCDF file: bad"); },
         "f.nc: not a readable netCDF file: bad"},
        {"segfaults", [](int) { raise(SIGSEGV); }, "the netCDF library crashed reading it (signal SIGSEGV)"},
        {"divides by zero", [](int) { raise(SIGFPE); }, "the netCDF library crashed reading it (signal SIGFPE)"},
        {"aborts", [](int) { abort(); }, "the netCDF library crashed reading it (signal SIGABRT)"},
        {"leaves the process", [](int) { _exit(3); }, "the netCDF library ended the process opening it (exit status 3)"},
        {"probes the file itself (opens what probes it)",
         [](int fd) {
             struct stat st;
             if (fstat(fd, &st) != 0 || !probe_first_open(fd, st, [](int) { raise(SIGSEGV); }).empty())
                 throw Error("probed twice");
         },
         ""},
        {"writes to the standard output",
         [](int) {
             printf("into the program's output\n");
             fflush(stdout);
         },
         ""},
    };
    TempDir dir;
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProbedFile file(dir / ("f" + std::to_string(i++)), "abc");
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.verdict, file.probe(c.open_here));
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
    }
}

TEST(ProbeFirstOpen, ReadsOwnOffset) {
    // The child reads through a file description of its own: the caller's
    // offset stays where it was.
    TempDir dir;
    ProbedFile file(dir / "f", "abcdef");
    EXPECT_EQ("", file.probe([](int fd) {
        char c[6];
        if (read(fd, c, 6) != 6) throw Error("short");
    }));
    EXPECT_EQ(0, lseek(file.fd(), 0, SEEK_CUR));
}

TEST(ProbeFirstOpen, MemoryPastTheLimit) {
    ScopedLimits limits(uint64_t(64) << 20, 20);
    TempDir dir;
    // Allocated in pieces, and touched; a piece the system refuses is
    // std::bad_alloc.
    auto hungry = [](int) {
        std::vector<char*> kept;
        for (int i = 0; i < 4096; ++i) {
            char* p = new char[1 << 20];
            memset(p, i, 1 << 20);
            kept.push_back(p);
        }
    };
    // The same through malloc, whose null goes unchecked, as a C library's
    // might: the child crashes once its memory ran out.
    auto careless = [](int) {
        for (int i = 0; i < 4096; ++i) {
            char* p = static_cast<char*>(malloc(1 << 20));
            memset(p, i, 1 << 20);
        }
    };
    int i = 0;
    for (const auto& open_here : {std::function<void(int)>(hungry), std::function<void(int)>(careless)}) {
        ProbedFile file(dir / ("f" + std::to_string(i++)), "abc");
        const std::string verdict = file.probe(open_here);
        SCOPED_TRACE(verdict);
        // A sanitizer's allocator may abort instead of failing.
        if (kAsan && verdict.find("crashed") != std::string::npos) continue;
        EXPECT_EQ("needed more than 64 MiB to open", verdict);
    }
}

TEST(ProbeFirstOpen, TimePastTheLimit) {
    ScopedLimits limits(uint64_t(1) << 30, 1);
    TempDir dir;
    ProbedFile sleeps(dir / "sleeps", "abc"), spins(dir / "spins", "abc");
    EXPECT_EQ("took more than 1 s to open", sleeps.probe([](int) { sleep(60); }));
    EXPECT_EQ("took more than 1 s to open", spins.probe([](int) {
        for (volatile unsigned long i = 0;; i = i + 1) {
        }
    }));
}

TEST(ProbeFirstOpen, VerdictKeptPerVersion) {
    TempDir dir;
    RunCount runs;
    ProbedFile good(dir / "good", "abc"), bad(dir / "bad", "abc");
    auto opens = [&](int) { runs.ran(); };
    auto fails = [&](int) {
        runs.ran();
        throw Error(cannot_read_file, "bad: damaged");
    };

    EXPECT_EQ("", good.probe(opens));
    EXPECT_EQ(1, runs.taken());
    EXPECT_EQ("", good.probe(fails));
    EXPECT_EQ(0, runs.taken());

    EXPECT_EQ("bad: damaged", bad.probe(fails));
    EXPECT_EQ("bad: damaged", bad.probe(opens));
    EXPECT_EQ(1, runs.taken());

    // A new modification time, then a new size: a new version each.
    good.stamp();
    EXPECT_EQ("bad: damaged", good.probe(fails));
    EXPECT_EQ(1, runs.taken());
    good.grow();
    EXPECT_EQ("", good.probe(opens));
    EXPECT_EQ(1, runs.taken());
}

TEST(ProbeFirstOpen, ChildOfAThreadedProcess) {
    // Other threads hold locks of their own while the child is made; the
    // child takes none of them.
    TempDir dir;
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 2; ++t)
        busy.emplace_back([&] {
            while (!stop) {
                std::string s(1000, 'x');
                fprintf(stderr, "%s", "");
            }
        });
    for (int i = 0; i < 20; ++i) {
        ProbedFile file(dir / ("f" + std::to_string(i)), "abc");
        EXPECT_EQ("", file.probe([](int) {
            std::vector<std::string> v(1000, "piece");
            try {
                throw Error("thrown and caught");
            }
            catch (const Error&) {
            }
        }));
    }
    stop = true;
    for (std::thread& t : busy) t.join();
}

// A small netCDF-4 file, made under the netCDF lock.
void MakeNetcdf4(const std::string& path) {
    NetcdfLock lock;
    int nc, x, v;
    ASSERT_EQ(NC_NOERR, nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &nc));
    ASSERT_EQ(NC_NOERR, nc_def_dim(nc, "x", 100, &x));
    ASSERT_EQ(NC_NOERR, nc_def_var(nc, "v", NC_FLOAT, 1, &x, &v));
    ASSERT_EQ(NC_NOERR, nc_put_att_text(nc, v, "units", 1, "K"));
    ASSERT_EQ(NC_NOERR, nc_put_att_text(nc, NC_GLOBAL, "title", 5, "probe"));
    std::vector<float> values(100, 1.5f);
    ASSERT_EQ(NC_NOERR, nc_put_var_float(nc, v, values.data()));
    ASSERT_EQ(NC_NOERR, nc_close(nc));
}

TEST(ProbeFirstOpen, DamagedNetcdf4File) {
    TempDir dir;
    MakeNetcdf4(dir / "whole.nc");
    std::string bytes;
    {
        FILE* f = fopen((dir / "whole.nc").c_str(), "rb");
        ASSERT_TRUE(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        fclose(f);
    }
    ASSERT_GT(bytes.size(), 1000u);
    auto open_here = [](int fd) { open_netcdf("", "f.nc", fd); };

    ProbedFile whole(dir / "copy.nc", bytes), cut(dir / "cut.nc", bytes.substr(0, bytes.size() / 2));
    EXPECT_EQ("", whole.probe(open_here));
    EXPECT_NE(std::string::npos, cut.probe(open_here).find("f.nc: not a readable netCDF file"));

    // Damage of every part of the file, in turn: whatever the libraries
    // do with it, this process goes on and gets a verdict, a sentence.
    int damaged = 0;
    for (size_t at = 0; at + 48 <= bytes.size(); at += bytes.size() / 24) {
        std::string b = bytes;
        for (size_t i = at; i < at + 48; ++i) b[i] = static_cast<char>(b[i] ^ 0xA5);
        ProbedFile file(dir / ("damaged" + std::to_string(at) + ".nc"), b);
        const std::string verdict = file.probe(open_here);
        SCOPED_TRACE(verdict);
        if (!verdict.empty()) ++damaged;
        EXPECT_EQ(std::string::npos, verdict.find('\n'));
    }
    EXPECT_GT(damaged, 0);
}

TEST(ProbeFirstOpen, SameFileAtOnce) {
    // Two files, four threads each: each file's open_here runs once, and
    // every thread gets its verdict.
    TempDir dir;
    RunCount runs;
    ProbedFile good(dir / "good", "abc"), bad(dir / "bad", "abc");
    std::vector<std::string> verdicts(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const ProbedFile& file = t % 2 ? bad : good;
            verdicts[t] = file.probe([&, t](int) {
                runs.ran();
                usleep(200000);
                if (t % 2) throw Error(cannot_read_file, "bad: damaged");
            });
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(t % 2 ? "bad: damaged" : "", verdicts[t]) << t;
    EXPECT_EQ(2, runs.taken());
}

}  // namespace

namespace {

// Where the helper's children say whose children they are.
int g_parent_pipe = -1;

// A child's behaviour by the file's first byte.
void helped_open(int fd) {
    const pid_t parent = getppid();
    if (write(g_parent_pipe, &parent, sizeof parent) != sizeof parent) _exit(1);
    char first = 0;
    if (pread(fd, &first, 1, 0) != 1) throw Error(cannot_read_file, "f: empty");
    if (first == 'S') raise(SIGSEGV);
    if (first == 'E') throw Error(cannot_read_file, "f: not a readable netCDF file: refused");
    if (first == 'T') for (;;) pause();
}

}  // namespace

// A helper started while the program is small forks the children in its
// place, with the same verdicts; other functions still fork the program.
TEST(ProbeHelper, ForksTheChildrenInPlaceOfTheProgram) {
    TempDir dir;
    int ends[2];
    ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
    g_parent_pipe = ends[1];
    // In place of the one every test process starts.
    stop_probe_helper();
    start_probe_helper(helped_open);
    ScopedLimits limits(64 << 20, 1);
    struct Case {
        const char* bytes;
        const char* verdict;
    };
    const Case cases[] = {
        {"ok", ""},
        {"Segfault", "the netCDF library crashed reading it (signal SIGSEGV)"},
        {"Error", "f: not a readable netCDF file: refused"},
        {"Time", "took more than 1 s to open"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        ProbedFile file(dir / ("f" + std::to_string(n++)), c.bytes);
        EXPECT_EQ(c.verdict, file.probe(helped_open));
        pid_t parent = 0;
        ASSERT_EQ(static_cast<ssize_t>(sizeof parent), read(ends[0], &parent, sizeof parent));
        EXPECT_NE(getpid(), parent);
        // The same function as a lambda goes another way: this program's child.
        file.stamp();
        EXPECT_EQ(c.verdict, file.probe([](int fd) { helped_open(fd); }));
        ASSERT_EQ(static_cast<ssize_t>(sizeof parent), read(ends[0], &parent, sizeof parent));
        EXPECT_EQ(getpid(), parent);
    }
    stop_probe_helper();
    start_netcdf_probe_helper();
    close(ends[0]);
    close(ends[1]);
}
