// Options and temporary files of the file outputs.
#include "FileOutput.h"

#include <zezavu.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace zezavu_server {

using zezavu::Error;

// Peels clauses off the end: each pass takes the text after the last '&', applies it if it is
// format= or deflate=, and cuts it off, and the first clause that is neither ends the loop.
// "sst[0:3]&format=nc3&deflate=4" sets deflate 4, then format nc3, and leaves ce "sst[0:3]". An
// option left of a non-option clause stays in ce, and of two "&deflate=1&deflate=5" the leftmost
// is applied last, so deflate ends at 1.
void split_file_options(const std::string& query, std::string& ce, FileOptions& options) {
    ce = query;
    for (;;) {
        const size_t amp = ce.rfind('&');
        // The text before the first '&' is never read as an option, so a query "format=nc4" is all
        // constraint.
        if (amp == std::string::npos) return;
        const std::string clause = ce.substr(amp + 1);
        if (clause.compare(0, 7, "format=") == 0) {
            const std::string v = clause.substr(7);
            if (v == "nc4")
                options.format = FileOptions::Format::nc4;
            else if (v == "nc3")
                options.format = FileOptions::Format::nc3;
            else if (v == "cdf5")
                options.format = FileOptions::Format::cdf5;
            else
                throw Error(zezavu::malformed_expression,
                            "Unknown file format '" + v +
                                "': give format=nc4 (netCDF-4), format=nc3 (netCDF-3, 64-bit offset) or format=cdf5 "
                                "(netCDF-3, 64-bit data), or leave it out.");
        }
        else if (clause.compare(0, 8, "deflate=") == 0) {
            const std::string v = clause.substr(8);
            // Exactly one digit: "10" and "" both fail here.
            if (v.size() != 1 || v[0] < '0' || v[0] > '9')
                throw Error(zezavu::malformed_expression, "The deflate level '" + v + "' is not one of 0 to 9.");
            options.deflate = v[0] - '0';
        }
        else {
            return;
        }
        // Erasing from amp drops the '&' with its clause, so the next rfind sees the clause before
        // it.
        ce.erase(amp);
    }
}

namespace {

// Used both to name this server's folder and, by folder_pid, to know a leftover one.
const char kPrefix[] = "zezavu-serve-";

// Folders are made, locked and swept under this, so that a sweep never
// meets a folder of this process between its making and its lock.
std::mutex& folders_mutex() {
    static std::mutex m;
    return m;
}

// A descriptor opened here, closed when this goes.
struct Descriptor {
    // -1 (a failed open) means there is nothing to close.
    int fd;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// The PID of a name zezavu-serve-PID-XXXXXX (as mkdtemp makes it), or 0.
pid_t folder_pid(const std::string& name) {
    // sizeof counts the terminating NUL, so n is the prefix's length.
    const size_t n = sizeof kPrefix - 1;
    if (name.compare(0, n, kPrefix) != 0) return 0;
    size_t i = n;
    long long pid = 0;
    // Reading stops once pid reaches 2^31, so a long run of digits cannot overflow.
    while (i < name.size() && isdigit(static_cast<unsigned char>(name[i])) && pid < (1LL << 31))
        pid = pid * 10 + (name[i++] - '0');
    // At least one digit, a PID of 1 to 2^31-1, then '-' and exactly six characters:
    // "zezavu-serve-1234-Ab3dE9" gives 1234.
    if (i == n || pid <= 0 || pid >= (1LL << 31) || i + 7 != name.size() || name[i] != '-') return 0;
    for (size_t k = i + 1; k < name.size(); ++k)
        if (!isalnum(static_cast<unsigned char>(name[k]))) return 0;
    return static_cast<pid_t>(pid);
}

// Signal 0 only tests that the process exists; EPERM means it does, under another user.
bool running(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Removes the plain files of the folder open as dir (the names the server
// wrote); leaves anything else.
void remove_files(int dir) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a copy
    // and dir stays open for the caller.
    const int fd = dup(dir);
    if (fd < 0) return;
    std::unique_ptr<DIR, DirCloser> d(fdopendir(fd));
    if (!d) {
        close(fd);
        return;
    }
    while (const dirent* e = readdir(d.get())) {
        struct stat st;
        // With AT_SYMLINK_NOFOLLOW a link is judged as itself, never followed; anything but a
        // regular file stays, and then the folder's removal fails.
        if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) unlinkat(dir, e->d_name, 0);
    }
}

}  // namespace

// By default a format can only be written into a file.
std::unique_ptr<FileStream> FileFormat::stream(Answer&, const FileOptions&) const { return nullptr; }

bool FileFormat::streamed_length(Answer&, const FileOptions&, uint64_t&) const { return false; }

std::string temporary_parent() {
    const char* dir = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return dir && *dir ? dir : "/tmp";
}

uint64_t reserve_for(uint64_t size) {
    // 1 MiB plus 1/64 of size: 64 MiB reserves 67 MiB. A sum that would wrap gives UINT64_MAX.
    const uint64_t margin = (uint64_t(1) << 20) + size / 64;
    return size > UINT64_MAX - margin ? UINT64_MAX : size + margin;
}

uint64_t default_temporary_budget(const std::string& dir, uint64_t& free) {
    struct statvfs vfs;
    if (statvfs(dir.c_str(), &vfs) != 0) {
        free = 0;
        return uint64_t(1) << 30;
    }
    // f_bavail is the blocks free to an unprivileged user, f_frsize their size.
    free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return free / 2;
}

size_t remove_temporary_leftovers(const std::string& parent) {
    // Held for the whole sweep, so a folder that folder() has made but not yet locked is never met
    // here.
    std::lock_guard<std::mutex> l(folders_mutex());
    Descriptor top(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.fd < 0) return 0;
    std::vector<std::string> names;
    {
        const int fd = dup(top.fd);
        if (fd < 0) return 0;
        std::unique_ptr<DIR, DirCloser> d(fdopendir(fd));
        if (!d) {
            close(fd);
            return 0;
        }
        while (const dirent* e = readdir(d.get()))
            if (folder_pid(e->d_name) != 0) names.emplace_back(e->d_name);
    }
    size_t removed = 0;
    for (const std::string& name : names) {
        const pid_t pid = folder_pid(name);
        // A folder of this process is tried too: flock conflicts between open descriptions even
        // within one process, so a live folder of ours fails the lock below.
        if (pid != getpid() && running(pid)) continue;
        Descriptor dir(openat(top.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        // O_NOFOLLOW refuses a link in a folder's place, and a folder of another user is left
        // alone.
        if (dir.fd < 0 || fstat(dir.fd, &st) != 0 || st.st_uid != geteuid()) continue;
        // A server holds its folder locked as long as it runs; the lock goes
        // with the process, however it ends.
        if (flock(dir.fd, LOCK_EX | LOCK_NB) != 0) continue;
        remove_files(dir.fd);
        // Counted only when the folder could be removed, that is when it was left empty.
        if (unlinkat(top.fd, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
    return removed;
}

TemporaryFiles::TemporaryFiles(uint64_t limit, const std::string& parent) : d_limit(limit), d_parent(parent) {
    // The free bytes found are not kept; only the budget is.
    if (d_limit == 0) {
        uint64_t free;
        d_limit = default_temporary_budget(parent, free);
    }
    // Sweeping before folder() keeps old folders from counting against this server's room.
    remove_temporary_leftovers(parent);
    try {
        folder();
    }
    catch (const Error&) {
        // Said again by the first request that needs the folder.
    }
}

TemporaryFiles::~TemporaryFiles() {
    // No lock means the folder was never made.
    if (d_lock < 0) return;
    remove_files(d_lock);
    rmdir(d_folder.c_str());
    // The lock goes last, so no sweep can take the folder while it is still being emptied.
    close(d_lock);
}

uint64_t TemporaryFiles::reserved() const {
    std::lock_guard<std::mutex> l(d_mutex);
    return d_reserved;
}

bool TemporaryFiles::reserve(uint64_t bytes, Reservation& r) {
    // Released before d_mutex is taken, since release() takes its owner's mutex, which may be this
    // one.
    r.release();
    std::lock_guard<std::mutex> l(d_mutex);
    // Comparing bytes with d_limit first keeps d_limit - bytes from wrapping; with limit 100, 60
    // reserved and 50 asked, 60 > 50 refuses.
    if (bytes > d_limit || d_reserved > d_limit - bytes) return false;
    d_reserved += bytes;
    r.d_owner = this;
    r.d_bytes = bytes;
    return true;
}

void TemporaryFiles::Reservation::resize(uint64_t bytes) {
    if (!d_owner) return;
    std::lock_guard<std::mutex> l(d_owner->d_mutex);
    // No check against d_limit: the true size is taken as it is.
    d_owner->d_reserved = d_owner->d_reserved - d_bytes + bytes;
    d_bytes = bytes;
}

void TemporaryFiles::Reservation::release() {
    if (!d_owner) return;
    {
        std::lock_guard<std::mutex> l(d_owner->d_mutex);
        d_owner->d_reserved -= d_bytes;
    }
    d_owner = nullptr;
    d_bytes = 0;
}

std::string TemporaryFiles::folder() {
    std::lock_guard<std::mutex> l(d_mutex);
    // Made once; every later call returns the same path.
    if (!d_folder.empty()) return d_folder;
    // Taken inside d_mutex; the sweep takes only folders_mutex, so the two orders never cross.
    std::lock_guard<std::mutex> f(folders_mutex());
    std::string templ = d_parent + "/" + kPrefix + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw Error(zezavu::unknown_error,
                    "Could not make a folder for temporary files in " + d_parent + ": " + strerror(errno));
    const int fd = open(name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A folder that cannot be locked is removed, so no unlocked folder of this PID is left for a
    // sweep to mistake.
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (fd >= 0) close(fd);
        rmdir(name.data());
        throw Error(zezavu::unknown_error, std::string("Could not hold the folder for temporary files: ") + strerror(err));
    }
    d_lock = fd;
    d_folder = name.data();
    return d_folder;
}

std::string TemporaryFiles::no_room_for(uint64_t bytes) {
    struct statvfs vfs;
    // First the free space in the folder, then the process's file size limit.
    if (statvfs(folder().c_str(), &vfs) == 0 && static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < bytes)
        return strerror(ENOSPC);
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && bytes > lim.rlim_cur)
        return strerror(EFBIG);
    return "";
}

std::string TemporaryFiles::out_of_space(const std::string& path, int err, uint64_t expected) const {
    // These errors already say the write ran out of room.
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) return strerror(err);
    struct stat st;
    const uint64_t written = stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // At least 1 MiB: expected 10 MiB with 4 MiB written needs 6 MiB, with 12 MiB written it needs
    // 1 MiB.
    const uint64_t needed = std::max<uint64_t>(expected > written ? expected - written : 0, uint64_t(1) << 20);
    struct statvfs vfs;
    const std::string dir = path.substr(0, path.find_last_of('/') + 1);
    if (statvfs(dir.c_str(), &vfs) == 0 && static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < needed)
        return strerror(ENOSPC);
    struct rlimit lim;
    // A file that reached the limit, or one expected to, failed for its size.
    if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && std::max(written, expected) >= lim.rlim_cur)
        return strerror(EFBIG);
    return "";
}

TemporaryPath::TemporaryPath(const std::string& suffix) : TemporaryPath(temporary_parent(), suffix) {}

TemporaryPath::TemporaryPath(const std::string& folder, const std::string& suffix) {
    std::string templ = folder + "/zezavu-XXXXXX" + suffix;
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    // mkstemps reserves the name; the writer then creates the file anew
    // under it (the netCDF library insists on creating its own files).
    const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw Error(zezavu::unknown_error, std::string("Could not make a temporary file: ") + strerror(errno));
    // Only the name is kept; the writer opens the file itself.
    close(fd);
    d_path = name.data();
}

void TemporaryPath::discard() {
    // A file gone already, or never made, has nothing to give back.
    if (!d_path.empty()) static_cast<void>(truncate(d_path.c_str(), 0) == 0);
}

TemporaryPath::~TemporaryPath() {
    // Removes the name whatever state the file was left in.
    if (!d_path.empty()) unlink(d_path.c_str());
}

}  // namespace zezavu_server
