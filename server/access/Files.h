// The files access is decided by, each read again once it changes: the
// password and tokens files (Credentials) and the _access files of the
// served folders (FolderRules); and the count of failed sign-ins of each
// address (FailureLimit). Internal to server/access.
#ifndef ZEZAVU_SERVER_ACCESS_FILES_H
#define ZEZAVU_SERVER_ACCESS_FILES_H

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "access/Access.h"

namespace zezavu_server {
namespace access {

using Log = std::function<void(const std::string&)>;

// What tells a file's versions apart; size -1 when it is not there.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    long long size = -1;
    long long mtime = 0;  // ns
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};
FileStamp stamp_of(const std::string& path);
// The whole file, or false when it cannot be read.
bool read_text(const std::string& path, std::string& text);

struct User {
    std::string hash;  // "!" or empty: signs in by no password
    std::vector<std::string> groups;
};

// The password and tokens files. Each call looks at the files' stamps and
// reads again the one that changed; a file that cannot be read or parsed
// is reported once per change and keeps its last good contents.
class Credentials {
public:
    Credentials(std::string users_file, std::string tokens_file, Log log);
    // Throws zezavu::Error when a file given cannot be read now.
    void load_now();
    bool user(const std::string& name, User& out) const;
    // The user of a token whose digest is listed and has not expired.
    bool token_user(const std::string& token, std::string& user) const;
    // Grows whenever the password file is read again: verified passwords
    // of an earlier reading are no longer believed.
    unsigned long long users_generation() const;

private:
    void refresh() const;

    const std::string d_users_file, d_tokens_file;
    const Log d_log;
    mutable std::mutex d_mutex;  // guards what follows
    mutable FileStamp d_users_stamp, d_tokens_stamp;
    mutable bool d_users_read = false, d_tokens_read = false;
    mutable unsigned long long d_generation = 0;
    mutable std::map<std::string, User> d_users;
    struct Token {
        std::string user;
        long long expires = 0;  // Unix seconds
    };
    mutable std::unordered_map<std::string, Token> d_tokens;  // by digest
};

// Who may read each folder, from its _access file.
class FolderRules {
public:
    FolderRules(const std::vector<std::string>& roots, Log log);
    bool may_read(const Identity& who, const std::string& path, bool folder) const;

private:
    struct Rules {
        bool broken = false;
        std::vector<std::string> readers;  // names, @groups, *
        bool admits(const Identity& who) const;
    };
    struct Kept {
        FileStamp stamp;
        Rules rules;
    };
    // The rules of one folder: false when it has no _access file.
    bool rules_of(const std::string& folder, Rules& out) const;

    std::vector<std::string> d_roots;  // absolute, normal, without a trailing slash
    const Log d_log;
    mutable std::mutex d_mutex;
    mutable std::unordered_map<std::string, Kept> d_kept;  // by folder
};

// A token bucket of failed attempts per address: each failure takes one,
// they come back at a steady rate, and an address with none left is
// refused without its credential being looked at.
class FailureLimit {
public:
    FailureLimit(double burst, double per_second) : d_burst(burst), d_rate(per_second) {}
    bool allowed(const std::string& client);
    void failed(const std::string& client);

private:
    struct Bucket {
        double tokens;
        std::chrono::steady_clock::time_point at;
    };
    Bucket& bucket(const std::string& client);  // d_mutex held; refilled

    const double d_burst, d_rate;
    std::mutex d_mutex;
    std::unordered_map<std::string, Bucket> d_buckets;
};

// The name of a folder's rules file.
extern const char kAccessFile[];  // "_access"

}  // namespace access
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_ACCESS_FILES_H
