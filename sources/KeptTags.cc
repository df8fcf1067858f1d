#include "KeptTags.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zezavu_server {

namespace {

// Whatever changes a folder's entries, their contents or their times.
constexpr uint32_t kChanges = IN_ATTRIB | IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

bool is_link(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

KeptTags::KeptTags() = default;

KeptTags::~KeptTags() {
    if (d_fd >= 0) close(d_fd);
}

void KeptTags::read_events() {
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = read(d_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // EAGAIN: nothing more queued
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
            if (e->mask & IN_Q_OVERFLOW)
                ++d_overflows;
            else
                ++d_changes[e->wd];
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        }
    }
}

bool KeptTags::watch(const std::string& path, const std::string& root, std::vector<std::pair<int, uint64_t>>& out) {
    std::string top = root;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    const size_t last = path.find_last_of('/');
    std::string dir = last == std::string::npos ? "." : last == 0 ? "/" : path.substr(0, last);
    for (;;) {
        const int wd = inotify_add_watch(d_fd, dir.c_str(), kChanges | IN_ONLYDIR);
        if (wd < 0) return false;  // out of watches, say: such files are checked each time
        out.emplace_back(wd, d_changes[wd]);
        if (dir.size() <= top.size()) break;
        const size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos) break;
        dir.erase(slash == 0 ? 1 : slash);
    }
    return true;
}

bool KeptTags::current(const Kept& k, std::chrono::steady_clock::time_point now) const {
    if (now - k.made >= kRecheck || k.overflows != d_overflows) return false;
    for (const auto& w : k.watches) {
        auto c = d_changes.find(w.first);
        if (c == d_changes.end() || c->second != w.second) return false;
    }
    return true;
}

std::string KeptTags::tag(const std::string& path, const std::string& root,
                          const std::function<std::string()>& make) {
    const auto now = std::chrono::steady_clock::now();
    Kept fresh;
    bool keep = false;
    {
        std::lock_guard<std::mutex> l(d_mutex);
        // Made at the first tag asked for: a process has few of these (128
        // by default), and many sources are never asked.
        if (d_fd == kNotYet) d_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (d_fd >= 0) {
            read_events();
            auto k = d_kept.find(path);
            if (k != d_kept.end()) {
                if (k->second.root == root && current(k->second, now)) return k->second.tag;
                d_kept.erase(k);
            }
            // Watched before the stats that make the tag: a change after
            // them is an event, and the tag is made again.
            keep = !is_link(path) && !is_link(path + ".das") && watch(path, root, fresh.watches);
            fresh.overflows = d_overflows;
        }
    }
    if (!keep) return make();
    fresh.tag = make();
    fresh.root = root;
    fresh.made = now;
    std::string tag = fresh.tag;
    std::lock_guard<std::mutex> l(d_mutex);
    if (d_kept.size() >= kMaxTags) d_kept.clear();
    d_kept[path] = std::move(fresh);
    return tag;
}

}  // namespace zezavu_server
