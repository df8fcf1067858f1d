// The first open of a file in a child process: the fork, what the child
// does and limits, how the parent waits for it and reads its end, and the
// verdicts kept per version of a file.
#include "netcdf/Probe.h"

#include "Error.h"
#include "FileFd.h"
#include "netcdf_lock.h"

#include <fcntl.h>
#include <netcdf.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>

#if defined(__SANITIZE_ADDRESS__)
#define ZEZAVU_PROBE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEZAVU_PROBE_ASAN 1
#endif
#endif

#ifdef ZEZAVU_PROBE_ASAN
// AddressSanitizer's allocator interface (gcc ships no header of it).
extern "C" {
size_t __sanitizer_get_current_allocated_bytes();
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace zezavu_server {

namespace {

// Verdicts kept; past this the oldest go (a few hundred bytes each).
constexpr size_t kMaxVerdicts = 4096;
// Children at once: together they may take this many times the memory limit.
constexpr size_t kMaxChildren = 4;

// What the child writes to its pipe: one byte saying how open_here ended,
// then the message (cut to fit), then a NUL. At most PIPE_BUF bytes, so one
// write() puts it there whole.
constexpr char kOpened = 'o', kFailed = 'e', kStarved = 'm';
constexpr size_t kMaxReport = PIPE_BUF;

std::mutex g_limits_mutex;
ProbeLimits g_limits;

// Set in the child: there the file is being probed already, and a probe
// asked for by what open_here calls (open_netcdf itself) is answered at once.
bool g_in_child = false;


// Field index (0: the whole address space, 1: what is resident) of
// /proc/self/statm, in bytes; 0 when it cannot be read. Plain open() and
// read(), no stdio and no allocation: the child calls it.
uint64_t statm_bytes(int index) {
    const int f = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (f < 0) return 0;
    char text[256];
    ssize_t n;
    do n = ::read(f, text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    ::close(f);
    if (n <= 0) return 0;
    ssize_t i = 0;
    for (int field = 0; field < index; ++field) {
        while (i < n && text[i] != ' ') ++i;
        ++i;
    }
    uint64_t pages = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) pages = pages * 10 + static_cast<uint64_t>(text[i] - '0');
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

#ifdef ZEZAVU_PROBE_ASAN
// Under AddressSanitizer an allocation that the address-space limit refuses
// makes the sanitizer itself fail, and it may hang reporting that: there
// the child counts its allocations, and the first past the limit ends it
// with its report. The address-space limit stays, with room above.
int g_child_report = -1;
size_t g_child_allowed = 0;

void count_allocation(const volatile void*, size_t) {
    if (__sanitizer_get_current_allocated_bytes() <= g_child_allowed) return;
    const char starved[2] = {kStarved, '\0'};
    if (::write(g_child_report, starved, sizeof starved) < 0) _exit(1);
    _exit(0);
}

void count_free(const volatile void*) {}
#endif

// Lowers the soft limit of resource to value (never above the hard one).
void limit(int resource, uint64_t value) {
    struct rlimit r;
    if (getrlimit(resource, &r) != 0) return;
    if (r.rlim_max != RLIM_INFINITY && value > r.rlim_max) value = r.rlim_max;
    r.rlim_cur = static_cast<rlim_t>(value);
    setrlimit(resource, &r);
}

// The child. It was forked from a process with other threads, of which
// only the forking one goes on here: a lock another thread held at the fork
// (our own mutexes, the verdicts' among them, an iostream's, a locale's)
// stays locked for good, and what that thread was changing stays half
// changed (a stdio stream's buffer). glibc makes malloc, the dynamic loader
// and so the throwing of exceptions usable after fork, and the netCDF lock
// was held across the fork, so that no thread was inside netCDF or HDF5:
// open_here may use them. The child does nothing else: it sets its limits,
// runs open_here, writes its report into the pipe with write() and leaves
// with _exit(), which runs no atexit handler, no destructor of its copy of
// the parent's objects, no stdio flush and no sanitizer's exit check (no
// leak report of what open_here left). Other descriptors (the server's
// sockets among them) are left alone, never read nor written.

[[noreturn]] void child(int report, int fd, pid_t parent, const ProbeLimits& limits,
                        const std::function<void(int)>& open_here) {
    netcdf_lock_off_in_child();
    g_in_child = true;
    // A child whose parent thread is gone has no one to report to.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);

    // A fault ends the child with its signal, whatever handler the program
    // installed; a crashing file leaves no core dump.
    sigset_t faults;
    sigemptyset(&faults);
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ}) {
        sigaction(s, &plain, nullptr);
        sigaddset(&faults, s);
    }
    sigprocmask(SIG_UNBLOCK, &faults, nullptr);
    limit(RLIMIT_CORE, 0);

    // Whatever the libraries print to the standard output goes nowhere,
    // never into the program's own output.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && null != STDOUT_FILENO) {
        dup2(null, STDOUT_FILENO);
        ::close(null);
    }

    // An open file description of its own: what open_here reads moves no
    // offset of the parent's.
    char path[32] = "/proc/self/fd/";
    {
        char digits[16];
        int n = 0;
        for (unsigned v = static_cast<unsigned>(fd); n == 0 || v > 0; v /= 10) digits[n++] = char('0' + v % 10);
        size_t at = strlen(path);
        while (n > 0) path[at++] = digits[--n];
        path[at] = '\0';
    }
    const int own = ::open(path, O_RDONLY | O_CLOEXEC);

    // The child starts with its parent's whole address space (under a
    // sanitizer, terabytes of reserved shadow): the limit is what it may
    // add to that. CPU time is bounded as well, in case the parent's
    // deadline is never kept.
    struct rlimit space_before;
    const bool space_known = getrlimit(RLIMIT_AS, &space_before) == 0;
    const uint64_t start = statm_bytes(0);
    uint64_t room = limits.memory;
#ifdef ZEZAVU_PROBE_ASAN
    g_child_report = report;
    g_child_allowed = __sanitizer_get_current_allocated_bytes() + limits.memory;
    __sanitizer_install_malloc_and_free_hooks(count_allocation, count_free);
    room = limits.memory < UINT64_MAX / 4 ? 2 * limits.memory + (uint64_t(256) << 20) : limits.memory;
#endif
    if (start > 0 && room < UINT64_MAX - start) limit(RLIMIT_AS, start + room);
    limit(RLIMIT_CPU, static_cast<uint64_t>(std::ceil(limits.seconds)) + 1);

    char out[kMaxReport];
    size_t length = 1;
    // One line, the NUL that ends it its own.
    auto say = [&](const char* text, size_t n) {
        n = std::min(n, kMaxReport - 2);
        for (size_t i = 0; i < n; ++i) out[1 + i] = text[i] == '\n' || text[i] == '\0' ? ' ' : text[i];
        length = 1 + n;
    };
    out[0] = kOpened;
    try {
        open_here(own >= 0 ? own : fd);
    }
    catch (const std::bad_alloc&) {
        out[0] = kStarved;
    }
    catch (const zezavu::Error& e) {
        out[0] = kFailed;
        try {
            const std::string message = e.get_error_message();
            // The netCDF library's own words for a failed allocation.
            if (message.find(nc_strerror(NC_ENOMEM)) != std::string::npos) out[0] = kStarved;
            say(message.data(), message.size());
        }
        catch (const std::bad_alloc&) {
            out[0] = kStarved;
        }
    }
    catch (const std::exception& e) {
        out[0] = kFailed;
        say(e.what(), strlen(e.what()));
    }
    catch (...) {
        out[0] = kFailed;
        const char unknown[] = "the netCDF library failed reading it";
        say(unknown, sizeof unknown - 1);
    }
    if (space_known) setrlimit(RLIMIT_AS, &space_before);
    out[length++] = '\0';
    ssize_t written;
    do written = ::write(report, out, length);
    while (written < 0 && errno == EINTR);
    _exit(0);
}

std::string seconds_text(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGPIPE: return "SIGPIPE";
    default: return nullptr;
    }
}

// How a probe ended, and whether that says something about the file.
struct Outcome {
    std::string reason;
    bool keep = true;
};

// What the child's end says: its report when it made one; otherwise how it
// died. A child that died or stopped without a report after its resident
// memory grew by half the limit or more most likely met the limit (a
// library that does not check malloc crashes on the null it got; a
// sanitizer's allocator aborts), and is said to have.
Outcome judge(const std::string& report, bool killed, bool reaped, int status, uint64_t grown,
              const ProbeLimits& limits) {
    Outcome o;
    const std::string starved = "needed more than " + size_text(limits.memory) + " to open";
    const std::string slow = "took more than " + seconds_text(limits.seconds) + " to open";
    if (!report.empty()) {
        if (report[0] == kOpened) return o;
        if (report[0] == kStarved) o.reason = starved;
        else o.reason = report.substr(1, report.find('\0') - 1);
        while (!o.reason.empty() && o.reason.back() == ' ') o.reason.pop_back();
        if (o.reason.empty()) o.reason = "the netCDF library failed reading it";
        return o;
    }
    if (killed) {
        o.reason = slow;
        return o;
    }
    if (!reaped) {
        o.reason = "the process opening it could not be waited for";
        o.keep = false;
        return o;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) {
        o.reason = slow;
        return o;
    }
    if (grown >= limits.memory / 2) {
        o.reason = starved;
        return o;
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = signal_name(sig);
        const std::string said = "signal " + (name ? std::string(name) : std::to_string(sig));
        // Signals sent from outside (a stop of the program, an operator)
        // say nothing of the file: the next call tries again.
        if (sig == SIGKILL || sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT) {
            o.reason = "the process opening it was stopped (" + said + ")";
            o.keep = false;
            return o;
        }
        o.reason = "the netCDF library crashed reading it (" + said + ")";
        return o;
    }
    o.reason = "the netCDF library ended the process opening it (exit status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status) + ")";
    return o;
}

// Forks a child that runs open_here(fd) and waits for its end, at most the
// time limit (then kills it); the child is always reaped.
Outcome run_probe(int fd, const std::function<void(int)>& open_here, const ProbeLimits& limits) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return {std::string("could not start a process to open it: ") + strerror(errno), false};
    FileFd in(ends[0]), out(ends[1]);
    const pid_t parent = getpid();
    uint64_t resident = 0;
    pid_t pid;
    {
        NetcdfLock lock;
        resident = statm_bytes(1);
        pid = fork();
        if (pid == 0) child(out.get(), fd, parent, limits, open_here);
    }
    const int fork_error = errno;
    // Only the child writes: its end of the pipe closing (or the child
    // ending) is seen here.
    out.reset();
    if (pid < 0) return {std::string("could not start a process to open it: ") + strerror(fork_error), false};

    using clock = std::chrono::steady_clock;
    const clock::time_point deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(limits.seconds));
    std::string report;
    bool complete = false, closed = false, killed = false, reaped = false;
    int status = 0;
    struct rusage usage = {};
    auto take = [&] {
        char buf[kMaxReport];
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n > 0) {
            report.append(buf, static_cast<size_t>(n));
            complete = report.find('\0') != std::string::npos;
        }
        else if (n == 0) {
            closed = true;
        }
        return n > 0;
    };
    // The child's end is watched through a pidfd (readable once the child
    // has ended), not through the pipe alone: another probe's child,
    // forked meanwhile, may hold a copy of this pipe's write end. Where
    // there is no pidfd, waitpid is asked every few milliseconds.
#ifdef SYS_pidfd_open
    FileFd ended(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    FileFd ended;
#endif
    while (!reaped) {
        const clock::time_point now = clock::now();
        if (now >= deadline) {
            kill(pid, SIGKILL);
            killed = !complete;
            break;
        }
        long wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (ended.get() < 0) wait_ms = std::min(wait_ms, complete || closed ? 1L : 10L);
        struct pollfd p[2] = {{complete || closed ? -1 : in.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(std::min<long>(wait_ms, INT_MAX))) > 0 && p[0].revents) take();
        const pid_t r = wait4(pid, &status, WNOHANG, &usage);
        if (r == pid) reaped = true;
        else if (r < 0 && errno == ECHILD) break;
    }
    if (!reaped) {
        pid_t r;
        do r = wait4(pid, &status, 0, &usage);
        while (r < 0 && errno == EINTR);
        reaped = r == pid;
    }
    // A report written just before the child's end is still in the pipe.
    for (struct pollfd p = {in.get(), POLLIN, 0}; !complete && !closed && poll(&p, 1, 0) > 0 && take();) {
    }
    if (!complete) report.clear();
    const uint64_t peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    return judge(report, killed, reaped, status, peak > resident ? peak - resident : 0, limits);
}

// The helper: a process forked while the program was small, which forks
// the probes' children in its place. A child forked from the program itself
// copies the page tables of all the program holds (10 ms at 256 MiB) and
// then pays a copy-on-write fault for every page netCDF writes to, as does
// the program for every page it shares; a child of the small helper pays
// for little. The helper probes one file at a time, with the limits each
// request brings, and answers each on the socket the request gave.
struct HelperRequest {
    uint64_t memory;
    double seconds;
};

struct Helper {
    std::mutex mutex;
    std::shared_ptr<FileFd> requests;  // null: no helper (never started, or gone)
    pid_t pid = -1;
    void (*open_here)(int) = nullptr;
};

Helper& helper() {
    static Helper* h = new Helper;  // never destroyed: threads may probe until the end
    return *h;
}

// Sends fds (at most two) and data as one message.
bool send_with_fds(int sock, const void* data, size_t size, const int* fds, size_t nfds) {
    char control[CMSG_SPACE(2 * sizeof(int))] = {};
    struct iovec iov = {const_cast<void*>(data), size};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(nfds * sizeof(int));
    memcpy(CMSG_DATA(c), fds, nfds * sizeof(int));
    ssize_t n;
    do n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

// The helper's life: a request (the limits, the file's descriptor and the
// socket to answer on) at a time, until the program closes its end. Like a
// probe's child it was forked while the program held the netCDF lock, and
// uses nothing the program's other threads may have held; it reaps only its
// own children, one at a time, in run_probe.
[[noreturn]] void helper_main(int sock, pid_t parent, void (*open_here)(int)) {
    netcdf_lock_off_in_child();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    // Nothing in the helper probes again.
    g_in_child = true;
    const std::function<void(int)> open(open_here);
    for (;;) {
        HelperRequest rq = {};
        char control[CMSG_SPACE(2 * sizeof(int))] = {};
        struct iovec iov = {&rq, sizeof rq};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(0);
        int fds[2] = {-1, -1};
        size_t got = 0;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                const size_t k = std::min<size_t>(2 - got, (c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
                memcpy(fds + got, CMSG_DATA(c), k * sizeof(int));
                got += k;
            }
        FileFd file(fds[0]), answer(fds[1]);
        if (n != sizeof rq || got != 2) continue;
        ProbeLimits limits;
        limits.memory = rq.memory;
        limits.seconds = rq.seconds;
        Outcome o;
        try {
            o = run_probe(file.get(), open, limits);
        }
        catch (const std::exception& e) {
            o = {std::string("could not probe it: ") + e.what(), false};
        }
        std::string reply(1, o.keep ? 'k' : 'n');
        reply += o.reason;
        if (reply.size() > kMaxReport) reply.resize(kMaxReport);
        ssize_t w;
        do w = ::write(answer.get(), reply.data(), reply.size());
        while (w < 0 && errno == EINTR);
    }
}

// Stops a helper that no longer answers; later probes fork the program.
void helper_gone(const std::shared_ptr<FileFd>& requests) {
    Helper& h = helper();
    std::lock_guard<std::mutex> l(h.mutex);
    if (h.requests != requests || !h.requests) return;
    h.requests.reset();
    kill(h.pid, SIGKILL);
    waitpid(h.pid, nullptr, 0);
    h.pid = -1;
}

// The probe of fd made by the helper's child, when the helper runs and was
// started with the function open_here holds; false when the program must
// fork the child itself.
bool ask_helper(int fd, const std::function<void(int)>& open_here, const ProbeLimits& limits, Outcome& o) {
    Helper& h = helper();
    std::shared_ptr<FileFd> requests;
    {
        std::lock_guard<std::mutex> l(h.mutex);
        void (*const* target)(int) = open_here.target<void (*)(int)>();
        if (!h.requests || !target || *target != h.open_here) return false;
        requests = h.requests;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    FileFd mine(pair[0]), theirs(pair[1]);
    const HelperRequest rq = {limits.memory, limits.seconds};
    const int fds[2] = {fd, theirs.get()};
    if (!send_with_fds(requests->get(), &rq, sizeof rq, fds, 2)) {
        helper_gone(requests);
        return false;
    }
    theirs.reset();
    // The helper probes one file at a time: this one may wait for those
    // sent before it, as many as may run at once.
    const double wait = (limits.seconds + 2) * (kMaxChildren + 1);
    struct pollfd p = {mine.get(), POLLIN, 0};
    int ready;
    do ready = poll(&p, 1, static_cast<int>(std::min(wait * 1000, double(INT_MAX))));
    while (ready < 0 && errno == EINTR);
    char buf[kMaxReport];
    const ssize_t n = ready > 0 ? ::read(mine.get(), buf, sizeof buf) : -1;
    if (n <= 0) {
        helper_gone(requests);
        return false;
    }
    o.keep = buf[0] == 'k';
    o.reason.assign(buf + 1, static_cast<size_t>(n - 1));
    return true;
}

// A version of a file.
struct Key {
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t sec;
    long nsec;
    bool operator<(const Key& o) const {
        return std::tie(dev, ino, size, sec, nsec) < std::tie(o.dev, o.ino, o.size, o.sec, o.nsec);
    }
};

struct Entry {
    bool done = false;
    std::string reason;
};

// The verdicts, and the probes under way. Keyed on the file's device,
// inode, size and modification time; a change of any is a new version,
// probed anew; bounded by count (kMaxVerdicts), oldest out.
struct Verdicts {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<Key, Entry> entries;
    std::deque<Key> order;  // the keys of the verdicts found, oldest first
    size_t children = 0;    // probes under way
};

Verdicts& verdicts() {
    static Verdicts* v = new Verdicts;  // never destroyed: threads may probe until the end
    return *v;
}

}  // namespace

void set_probe_limits(const ProbeLimits& limits) {
    std::lock_guard<std::mutex> l(g_limits_mutex);
    g_limits = limits;
}

ProbeLimits probe_limits() {
    std::lock_guard<std::mutex> l(g_limits_mutex);
    return g_limits;
}

std::string size_text(uint64_t bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int u = 0;
    while (u < 5 && bytes > 0 && bytes % 1024 == 0) {
        bytes /= 1024;
        ++u;
    }
    return std::to_string(bytes) + " " + units[u];
}

bool in_probe_child() { return g_in_child; }

void start_probe_helper(void (*open_here)(int fd)) {
    Helper& h = helper();
    std::lock_guard<std::mutex> l(h.mutex);
    if (h.requests || g_in_child) return;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    auto requests = std::make_shared<FileFd>(pair[0]);
    FileFd theirs(pair[1]);
    const pid_t parent = getpid();
    pid_t pid;
    {
        NetcdfLock lock;
        pid = fork();
        if (pid == 0) {
            requests->reset();
            helper_main(theirs.get(), parent, open_here);
        }
    }
    if (pid < 0) return;
    h.requests = std::move(requests);
    h.pid = pid;
    h.open_here = open_here;
}

void stop_probe_helper() {
    std::shared_ptr<FileFd> requests;
    {
        std::lock_guard<std::mutex> l(helper().mutex);
        requests = helper().requests;
    }
    if (requests) helper_gone(requests);
}

std::string probe_first_open(int fd, const struct stat& st, const std::function<void(int fd)>& open_here) {
    // The child is where a file may hurt: what it opens it opens itself.
    if (g_in_child) return "";
    const Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    Verdicts& v = verdicts();
    std::unique_lock<std::mutex> l(v.mutex);
    for (;;) {
        auto it = v.entries.find(key);
        if (it == v.entries.end()) break;
        if (it->second.done) return it->second.reason;
        v.changed.wait(l);
    }
    v.entries.emplace(key, Entry());
    // Each child may take the whole memory limit: a few at once bound what
    // probes can take together, whatever a scan asks at the same time.
    v.changed.wait(l, [&v] { return v.children < kMaxChildren; });
    ++v.children;
    l.unlock();

    const ProbeLimits limits = probe_limits();
    Outcome o;
    try {
        if (!ask_helper(fd, open_here, limits, o)) o = run_probe(fd, open_here, limits);
    }
    catch (const std::exception& e) {
        o = {std::string("could not probe it: ") + e.what(), false};
    }

    l.lock();
    --v.children;
    if (o.keep) {
        Entry& e = v.entries[key];
        e.done = true;
        e.reason = o.reason;
        v.order.push_back(key);
        while (v.order.size() > kMaxVerdicts) {
            v.entries.erase(v.order.front());
            v.order.pop_front();
        }
    }
    else {
        v.entries.erase(key);
    }
    v.changed.notify_all();
    return o.reason;
}

}  // namespace zezavu_server
