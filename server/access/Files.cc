// The password, tokens and _access files, read again once they change, and
// the limit on failed sign-ins.
#include "access/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

#include <zezavu.h>

namespace zezavu_server {
namespace access {

namespace fs = std::filesystem;

// The name `rules_of` appends to a folder path to find that folder's rules file.
const char kAccessFile[] = "_access";

namespace {

// The words of a line, blanks and tabs between them; a # starts a comment.
std::vector<std::string> words_of(const std::string& line) {
    // Text from the first # on is dropped before splitting, so "read alice # staff" gives read and
    // alice. A blank or comment-only line gives no words, which every caller takes as a line to
    // skip.
    std::vector<std::string> out;
    std::istringstream in(line.substr(0, line.find('#')));
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Keeps empty fields, including one after a trailing separator: "a::b" gives a, empty, b; "" gives
// one empty field; "x\n" gives x and an empty field. The loop runs while start is at most the size
// so that last field is pushed.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t end = std::min(s.find(sep, start), s.size());
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Makes the path absolute and lexically normal, or only normal when absolute() fails, then strips
// trailing slashes except for a lone "/": "/srv/data/./x/" becomes "/srv/data/x". Roots and
// requested paths both pass through here, so their prefixes compare.
std::string normal(const std::string& path) {
    std::error_code ec;
    std::string p = fs::absolute(path, ec).lexically_normal().string();
    if (ec) p = fs::path(path).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

// An empty path or a failed stat yields the default stamp with size -1, which callers read as no
// file; two missing files therefore compare equal.
FileStamp stamp_of(const std::string& path) {
    FileStamp s;
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = static_cast<long long>(st.st_size);
    // Folded into nanoseconds so a rewrite within the same second still changes the stamp.
    s.mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return s;
}

// On a failed open, text is left untouched; otherwise it is cleared and filled to end of file, and
// a read error returns false with what was read so far.
bool read_text(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buf[8192];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried instead of ending the file early.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

Credentials::Credentials(std::string users_file, std::string tokens_file, Log log)
    : d_users_file(std::move(users_file)), d_tokens_file(std::move(tokens_file)), d_log(std::move(log)) {}

// Fails at start-up with an error when a configured file cannot be read, then parses both; an
// empty name means that file is not used.
void Credentials::load_now() {
    std::string text;
    for (const std::string* f : {&d_users_file, &d_tokens_file})
        if (!f->empty() && !read_text(*f, text))
            throw zezavu::Error(zezavu::cannot_read_file, "Could not read " + *f + ": " + strerror(errno));
    refresh();
}

// A file is parsed only when its stamp differs from the last one seen or it was never read. The
// stamp is stored even when the read fails, so an unreadable file is not tried again until it
// changes, and the maps keep their last contents.
void Credentials::refresh() const {
    // d_mutex held.
    if (!d_users_file.empty()) {
        const FileStamp s = stamp_of(d_users_file);
        std::string text;
        if ((s != d_users_stamp || !d_users_read) && read_text(d_users_file, text)) {
            std::map<std::string, User> users;
            int line_no = 0;
            for (const std::string& line : split(text, '\n')) {
                ++line_no;
                if (words_of(line).empty()) continue;
                std::vector<std::string> f = split(line, ':');
                // Only leading blanks and tabs come off the name: "  alice:h" is user alice.
                std::string name = f[0];
                name.erase(0, name.find_first_not_of(" \t"));
                // Two or three colon fields pass: "bob:h" and "bob:h:staff,ops" do, "bob" and
                // "a:b:c:d" are logged and skipped.
                if (f.size() < 2 || f.size() > 3 || name.empty()) {
                    if (d_log) d_log("access: " + d_users_file + " line " + std::to_string(line_no) +
                                     " is not user:hash[:groups]; left out");
                    continue;
                }
                User u;
                u.hash = f[1];
                while (!u.hash.empty() && (u.hash.back() == '\r' || u.hash.back() == ' ')) u.hash.pop_back();
                // Groups split on commas and then on blanks, so "staff, ops" yields staff and ops.
                if (f.size() == 3)
                    for (const std::string& g : split(f[2], ','))
                        for (const std::string& w : words_of(g)) u.groups.push_back(w);
                // A repeated name replaces the earlier line's entry.
                users[name] = std::move(u);
            }
            // The new map is built aside and swapped in only after the whole file is parsed.
            d_users.swap(users);
            // Bumped on every successful reread, even if the contents are unchanged.
            ++d_generation;
            d_users_read = true;
        }
        d_users_stamp = s;
    }
    if (!d_tokens_file.empty()) {
        const FileStamp s = stamp_of(d_tokens_file);
        std::string text;
        if ((s != d_tokens_stamp || !d_tokens_read) && read_text(d_tokens_file, text)) {
            std::unordered_map<std::string, Token> tokens;
            int line_no = 0;
            for (const std::string& line : split(text, '\n')) {
                ++line_no;
                const std::vector<std::string> w = words_of(line);
                if (w.empty()) continue;
                char* end = nullptr;
                const long long expires = w.size() == 3 ? strtoll(w[2].c_str(), &end, 10) : 0;
                // A line needs a 64-character digest, the length of `sha256_hex` output, and an
                // expiry that strtoll consumes entirely; end stays null when there are not three
                // words, which is rejected too.
                if (w.size() != 3 || w[0].size() != 64 || !end || *end) {
                    if (d_log) d_log("access: " + d_tokens_file + " line " + std::to_string(line_no) +
                                     " is not DIGEST USER EXPIRY; left out");
                    continue;
                }
                // A repeated digest keeps the later line.
                tokens[w[0]] = Token{w[1], expires};
            }
            d_tokens.swap(tokens);
            d_tokens_read = true;
        }
        d_tokens_stamp = s;
    }
}

bool Credentials::user(const std::string& name, User& out) const {
    std::lock_guard<std::mutex> l(d_mutex);
    refresh();
    auto u = d_users.find(name);
    if (u == d_users.end()) return false;
    out = u->second;
    return true;
}

bool Credentials::token_user(const std::string& token, std::string& user) const {
    // The tokens file holds digests only, so the lookup key is the digest of what the client sent,
    // computed before taking the lock.
    const std::string digest = sha256_hex(token);
    std::lock_guard<std::mutex> l(d_mutex);
    refresh();
    auto t = d_tokens.find(digest);
    // An expiry equal to the current second already counts as expired.
    if (t == d_tokens.end() || t->second.expires <= static_cast<long long>(time(nullptr))) return false;
    user = t->second.user;
    return true;
}

unsigned long long Credentials::users_generation() const {
    std::lock_guard<std::mutex> l(d_mutex);
    refresh();
    return d_generation;
}

FolderRules::FolderRules(const std::vector<std::string>& roots, Log log) : d_log(std::move(log)) {
    for (const std::string& r : roots) d_roots.push_back(normal(r));
}

// A broken rules file admits nobody. "*" admits any identity that is not anonymous, "@name"
// members of group name, and any other word only the user of that name.
bool FolderRules::Rules::admits(const Identity& who) const {
    if (broken) return false;
    for (const std::string& r : readers) {
        if (r == "*" && !who.anonymous()) return true;
        if (r[0] == '@' && std::find(who.groups.begin(), who.groups.end(), r.substr(1)) != who.groups.end())
            return true;
        if (!who.anonymous() && r == who.user) return true;
    }
    return false;
}

bool FolderRules::rules_of(const std::string& folder, Rules& out) const {
    // "/" gives "/_access"; any other folder gets a separating slash.
    const std::string file = folder + (folder == "/" ? "" : "/") + kAccessFile;
    const FileStamp s = stamp_of(file);
    {
        std::lock_guard<std::mutex> l(d_mutex);
        auto k = d_kept.find(folder);
        // A cache hit needs the file's stamp unchanged, a still missing file included.
        if (k != d_kept.end() && k->second.stamp == s) {
            out = k->second.rules;
            return s.size >= 0;
        }
    }
    // Parsing runs without the lock; two threads may parse the same file and the later store wins.
    Rules rules;
    std::string text;
    if (s.size >= 0) {
        // An _access file that exists but cannot be read shuts everyone out rather than being
        // passed over.
        if (!read_text(file, text)) {
            rules.broken = true;
            if (d_log) d_log("access: " + file + " cannot be read (" + strerror(errno) + "): nobody may read below it");
        }
        int line_no = 0;
        for (const std::string& line : split(text, '\n')) {
            ++line_no;
            const std::vector<std::string> w = words_of(line);
            if (w.empty()) continue;
            // Each word after "read" is a reader; a bare "read" adds none.
            if (w[0] == "read" || w[0] == "read:") {
                rules.readers.insert(rules.readers.end(), w.begin() + 1, w.end());
                continue;
            }
            // Any other line breaks the whole folder, not just that line.
            rules.broken = true;
            if (d_log)
                d_log("access: " + file + " line " + std::to_string(line_no) + " is not 'read NAME...': nobody may read below it");
        }
    }
    std::lock_guard<std::mutex> l(d_mutex);
    // Dropped wholesale at 100000 folders to bound memory.
    if (d_kept.size() >= 100000) d_kept.clear();
    d_kept[folder] = Kept{s, rules};
    out = std::move(rules);
    // False means no _access file, so the folder adds no restriction.
    return s.size >= 0;
}

// A file takes its containing folder's rules, a folder its own, and each folder from the deepest
// matching root down must admit who if it has an _access file.
bool FolderRules::may_read(const Identity& who, const std::string& path, bool folder) const {
    std::string dir = normal(path);
    if (!folder) dir = fs::path(dir).parent_path().string();
    if (dir.empty()) dir = "/";
    // The deepest served root holding the folder: the rules from there
    // down count.
    const std::string* root = nullptr;
    // A root matches when dir is it or lies under it at a slash: "/srv/data" matches "/srv/data/a"
    // but not "/srv/database". The longest match wins.
    for (const std::string& r : d_roots)
        if ((dir == r || (dir.compare(0, r.size(), r) == 0 && (r == "/" || dir[r.size()] == '/'))) &&
            (!root || r.size() > root->size()))
            root = &r;
    std::vector<std::string> chain;
    // Outside every root only the folder's own rules count.
    if (!root) {
        chain.push_back(dir);
    }
    else {
        chain.push_back(*root);
        // Root "/srv/data" and dir "/srv/data/a/b" give "/srv/data", "/srv/data/a",
        // "/srv/data/a/b"; with root "/" the scan starts at index 1.
        for (size_t at = root->size() + (*root == "/" ? 0 : 1); at < dir.size();) {
            const size_t slash = std::min(dir.find('/', at), dir.size());
            chain.push_back(dir.substr(0, slash));
            at = slash + 1;
        }
    }
    Rules rules;
    for (const std::string& f : chain)
        if (rules_of(f, rules) && !rules.admits(who)) return false;
    return true;
}

// A new address starts full. A bucket gains elapsed seconds times rate, capped at burst: with
// burst 5 and 0.1 per second, 2 tokens become 4 after twenty seconds.
FailureLimit::Bucket& FailureLimit::bucket(const std::string& client) {
    const auto now = std::chrono::steady_clock::now();
    auto b = d_buckets.find(client);
    if (b == d_buckets.end()) {
        // Bounded: addresses that have since earned all their tokens back
        // are forgotten first.
        if (d_buckets.size() >= 100000) {
            // Each bucket's refill is only estimated here, not stored.
            for (auto i = d_buckets.begin(); i != d_buckets.end();) {
                const double back = std::chrono::duration<double>(now - i->second.at).count() * d_rate;
                i = i->second.tokens + back >= d_burst ? d_buckets.erase(i) : std::next(i);
            }
            // When no bucket was full enough to forget, every address is dropped and starts again
            // full.
            if (d_buckets.size() >= 100000) d_buckets.clear();
        }
        b = d_buckets.emplace(client, Bucket{d_burst, now}).first;
    }
    Bucket& k = b->second;
    k.tokens = std::min(d_burst, k.tokens + std::chrono::duration<double>(now - k.at).count() * d_rate);
    k.at = now;
    return k;
}

bool FailureLimit::allowed(const std::string& client) {
    std::lock_guard<std::mutex> l(d_mutex);
    // Checking refills but takes nothing; at least one whole token is needed.
    return bucket(client).tokens >= 1;
}

void FailureLimit::failed(const std::string& client) {
    std::lock_guard<std::mutex> l(d_mutex);
    Bucket& b = bucket(client);
    // Floored at zero, so failures at zero do not lengthen the wait.
    b.tokens = std::max(0.0, b.tokens - 1);
}

}  // namespace access
}  // namespace zezavu_server
