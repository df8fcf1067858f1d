// Opening served files beneath their folders.
#include "OpenBeneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace zezavu_server {

namespace {

// The real path of a folder, "" when it cannot be resolved (not there yet).
std::string real_folder(const std::string& folder) {
    std::unique_ptr<char, decltype(&free)> real(realpath(folder.c_str(), nullptr), &free);
    return real ? std::string(real.get()) : std::string();
}

// O_NONBLOCK so that a FIFO put where a file was cannot hold the open;
// it is refused as not a file. On a regular file the flag changes nothing,
// so it is left set.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Cleared once the kernel has said it has no openat2.
std::atomic<bool> g_openat2{true};

bool under(const std::string& real, const std::string& root) {
    if (root.empty() || real.compare(0, root.size(), root) != 0) return false;
    return real.size() == root.size() || root.back() == '/' || real[root.size()] == '/';
}

}  // namespace

const char* reason(Refused why) {
    switch (why) {
        case Refused::no: return "opened";
        case Refused::missing: return "no such file";
        case Refused::outside: return "a link to outside the served folders";
        case Refused::not_a_file: return "not a file";
        case Refused::unreadable: return "cannot be read";
    }
    return "cannot be read";
}

Beneath::Beneath(const std::vector<std::string>& folders, bool follow_links)
    : d_folders(folders), d_anywhere(follow_links || folders.empty()) {
    for (const std::string& f : d_folders) d_real.push_back(real_folder(f));
    if (d_anywhere) return;
    auto roots = std::make_shared<std::vector<FileFd>>();
    for (const std::string& r : d_real)
        roots->emplace_back(r.empty() ? -1 : ::open(r.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    d_roots = std::move(roots);
}

bool Beneath::open_below(const std::string& path, FileFd& f) const {
#ifdef SYS_openat2
    if (!d_roots || !g_openat2.load(std::memory_order_relaxed)) return false;
    for (size_t i = 0; i < d_folders.size(); ++i) {
        const std::string& folder = d_folders[i];
        const int root = (*d_roots)[i].get();
        if (root < 0 || folder.empty() || path.compare(0, folder.size(), folder) != 0) continue;
        size_t at = folder.size();
        if (folder.back() != '/' && (at >= path.size() || path[at] != '/')) continue;
        while (at < path.size() && path[at] == '/') ++at;
        if (at == path.size()) return false;
        open_how how{};
        how.flags = kOpenFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd;
        do fd = syscall(SYS_openat2, root, path.c_str() + at, &how, sizeof how);
        while (fd < 0 && (errno == EINTR || errno == EAGAIN));
        if (fd >= 0) {
            f.reset(static_cast<int>(fd));
            return true;
        }
        if (errno == ENOSYS) g_openat2 = false;
        // A step out of the folder, through an absolute or a magic link, or
        // a kernel that takes no such call: the check by real path judges.
        // Anything else (no such file, no right to read it) plain open
        // would say too.
        return errno != ENOSYS && errno != EXDEV && errno != ELOOP && errno != EINVAL && errno != E2BIG &&
               errno != EPERM;
    }
#endif
    (void)path;
    (void)f;
    return false;
}

std::string real_path_of(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buf[PATH_MAX + 1];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf - 1) return "";
    return std::string(buf, static_cast<size_t>(n));
}

bool Beneath::holds(const std::string& real) const {
    if (d_anywhere) return true;
    if (real.empty() || real[0] != '/') return false;
    for (size_t i = 0; i < d_folders.size(); ++i) {
        // A folder made after the server started is resolved when first met.
        if (under(real, d_real[i].empty() ? real_folder(d_folders[i]) : d_real[i])) return true;
    }
    return false;
}

FileFd Beneath::open(const std::string& path, Refused* why, struct stat* st_out) const {
    Refused scratch;
    Refused& w = why ? *why : scratch;
    w = Refused::no;
    FileFd f;
    const bool below = !d_anywhere && open_below(path, f);
    if (!below) f.reset(::open(path.c_str(), kOpenFlags));
    if (!f) {
        w = errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Refused::missing : Refused::unreadable;
        return FileFd();
    }
    struct stat st;
    if (fstat(f.get(), &st) != 0) {
        w = Refused::unreadable;
        return FileFd();
    }
    if (!S_ISREG(st.st_mode)) {
        w = Refused::not_a_file;
        return FileFd();
    }
    if (!d_anywhere && !below && !holds(real_path_of(f.get()))) {
        w = Refused::outside;
        return FileFd();
    }
    if (st_out) *st_out = st;
    return f;
}

}  // namespace zezavu_server
