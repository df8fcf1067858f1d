// Who the reader of a request is, and whether the rules let it read a
// dataset.
#include "access/Access.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <zezavu.h>

#include "DatasetSource.h"
#include "access/Files.h"

namespace zezavu_server {

using namespace access;
using Clock = std::chrono::steady_clock;

namespace {

bool loopback(const std::string& a) {
    return a == "::1" || a.compare(0, 4, "127.") == 0 || a.compare(0, 11, "::ffff:127.") == 0;
}

bool base64_decode(const std::string& in, std::string& out) {
    out.clear();
    unsigned value = 0;
    int bits = 0;
    for (char c : in) {
        int d;
        if (c >= 'A' && c <= 'Z') d = c - 'A';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
        else if (c >= '0' && c <= '9') d = c - '0' + 52;
        else if (c == '+') d = 62;
        else if (c == '/') d = 63;
        else if (c == '=') break;
        else return false;
        value = (value << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return true;
}

// A user name as it may appear in a log line: printable, short.
std::string loggable(const std::string& user) {
    std::string out;
    for (unsigned char c : user.substr(0, 64)) out += c < 0x20 || c >= 0x7f || c == '\'' ? '?' : static_cast<char>(c);
    return out;
}

bool ends_with(const std::string& s, const char* tail) {
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

struct Access::Impl {
    explicit Impl(AccessOptions o)
        : options(std::move(o)),
          credentials(options.users_file, options.tokens_file, options.log),
          rules(options.roots, options.log),
          limit(options.failures_burst, options.failures_per_second) {}

    AccessOptions options;
    Credentials credentials;
    FolderRules rules;
    FailureLimit limit;

    // Credentials verified lately, by the SHA-256 of their header value
    // (never the password itself); invalid once the password file is read
    // again or their time is up. Bounded by count.
    struct Verified {
        Identity who;
        unsigned long long generation;
        Clock::time_point until;
    };
    std::mutex mutex;  // guards what follows
    std::unordered_map<std::string, Verified> verified;
    // The inputs of aggregations, by path, kept a second while the file
    // is the same (a scanned folder may gain files).
    struct Inputs {
        FileStamp stamp;
        Clock::time_point at;
        bool ok = false;
        std::vector<std::string> paths;
    };
    std::unordered_map<std::string, Inputs> inputs;
    // A hash to verify against for an unknown user, so that a wrong user
    // name costs the time a wrong password does.
    std::once_flag decoy_made;
    std::string decoy;

    void log(const std::string& line) const {
        if (options.log)
            options.log(line);
        else
            fprintf(stderr, "zezavu serve: %s\n", line.c_str());
    }

    bool trusted(const std::string& peer) const {
        for (const std::string& p : options.proxies)
            if (p == peer) return true;
        return false;
    }

    Identity identity_of(const std::string& user) const {
        Identity who;
        who.user = user;
        User u;
        if (credentials.user(user, u)) who.groups = u.groups;
        return who;
    }

    bool inputs_of(const std::string& path, std::vector<std::string>& out) {
        const FileStamp s = stamp_of(path);
        const auto now = Clock::now();
        {
            std::lock_guard<std::mutex> l(mutex);
            auto k = inputs.find(path);
            if (k != inputs.end() && k->second.stamp == s && now - k->second.at < std::chrono::seconds(1)) {
                out = k->second.paths;
                return k->second.ok;
            }
        }
        Inputs got;
        got.stamp = s;
        got.at = now;
        try {
            got.paths = options.inputs_of(path);
            got.ok = true;
        }
        catch (const zezavu::Error&) {
        }
        catch (const std::exception&) {
        }
        std::lock_guard<std::mutex> l(mutex);
        if (inputs.size() >= 10000) inputs.clear();
        out = got.paths;
        inputs[path] = std::move(got);
        return inputs[path].ok;
    }
};

Access::Access(AccessOptions options) : d_impl(new Impl(std::move(options))) { d_impl->credentials.load_now(); }

Access::~Access() = default;

Access::Who Access::identify(const std::string& authorization, const std::string& remote_user, const std::string& peer,
                             const std::string& client, bool quick) const {
    Impl& m = *d_impl;
    Who w;
    if (m.options.trust_user_header && !remote_user.empty() && m.trusted(peer)) {
        w.identity = m.identity_of(remote_user);
        return w;
    }
    if (authorization.empty()) return w;
    // A credential crosses plain HTTP only on this machine, or from a proxy
    // that ended TLS.
    if (!loopback(peer) && !m.trusted(peer)) {
        w.outcome = Outcome::plain;
        return w;
    }
    // Behind a trusted proxy the forwarded address counts; elsewhere a
    // forwarded address is anyone's to make up.
    const std::string& counted = m.trusted(peer) && !client.empty() ? client : peer;
    if (!m.limit.allowed(counted)) {
        w.outcome = Outcome::limited;
        return w;
    }
    auto failed = [&](const std::string& why) {
        // Asked quick, a failure is left to the full check, which counts
        // and logs it once.
        if (quick) {
            w.outcome = Outcome::slow;
            return w;
        }
        m.limit.failed(counted);
        m.log("access: " + why + " from " + counted);
        w.outcome = Outcome::wrong;
        return w;
    };
    const size_t space = authorization.find(' ');
    const std::string scheme = authorization.substr(0, space);
    const size_t start = space == std::string::npos ? std::string::npos : authorization.find_first_not_of(' ', space);
    const std::string value = start == std::string::npos ? "" : authorization.substr(start);
    if (strcasecmp(scheme.c_str(), "Bearer") == 0) {
        std::string user;
        if (value.empty() || !m.credentials.token_user(value, user)) return failed("an unknown or expired token");
        w.identity = m.identity_of(user);
        return w;
    }
    if (strcasecmp(scheme.c_str(), "Basic") != 0) return failed("a credential of scheme '" + loggable(scheme) + "'");
    const std::string key = sha256_hex(authorization);
    const unsigned long long generation = m.credentials.users_generation();
    {
        std::lock_guard<std::mutex> l(m.mutex);
        auto v = m.verified.find(key);
        if (v != m.verified.end()) {
            if (v->second.generation == generation && Clock::now() < v->second.until) {
                w.identity = v->second.who;
                return w;
            }
            m.verified.erase(v);
        }
    }
    if (quick) {
        w.outcome = Outcome::slow;
        return w;
    }
    std::string pair;
    if (!base64_decode(value, pair) || pair.find(':') == std::string::npos) return failed("a malformed Basic credential");
    const std::string user = pair.substr(0, pair.find(':'));
    const std::string password = pair.substr(pair.find(':') + 1);
    User u;
    if (!m.credentials.user(user, u)) {
        std::call_once(m.decoy_made, [&m] { m.decoy = hash_password("decoy"); });
        password_matches(m.decoy, password);
        return failed("a wrong password for the unknown user '" + loggable(user) + "'");
    }
    if (!password_matches(u.hash, password)) return failed("a wrong password for user '" + loggable(user) + "'");
    w.identity.user = user;
    w.identity.groups = u.groups;
    std::lock_guard<std::mutex> l(m.mutex);
    if (m.verified.size() >= 10000) m.verified.clear();
    m.verified[key] = Impl::Verified{w.identity, generation,
                                     Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(m.options.credential_seconds))};
    return w;
}

bool Access::may_read_path(const Identity& who, const std::string& path, bool folder) const {
    return d_impl->rules.may_read(who, path, folder);
}

Access::Verdict Access::verdict(const Identity& who, const DatasetSource& source, const std::string& name) const {
    std::string path;
    try {
        path = source.file_of(name);
        if (path.empty()) {
            // A dataset of no file (the demo's) has no folder to be
            // restricted by.
            std::string tag;
            return source.validator(name, tag) ? Verdict::open : Verdict::absent;
        }
    }
    catch (...) {
        return Verdict::absent;
    }
    if (!may_read_path(who, path)) return Verdict::closed;
    if (ends_with(path, ".ncml") && d_impl->options.inputs_of) {
        // An aggregation that does not open now is left to fail as it
        // opens: its errors name only what its own file says.
        std::vector<std::string> inputs;
        d_impl->inputs_of(path, inputs);
        for (const std::string& in : inputs) {
            const bool folder = !in.empty() && in.back() == '/';
            if (!may_read_path(who, folder ? in.substr(0, in.size() - 1) : in, folder)) return Verdict::closed;
        }
    }
    return Verdict::open;
}

bool Access::may_know_missing(const Identity& who, const std::string& name) const {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    for (const std::string& root : d_impl->options.roots)
        if (!may_read_path(who, root, true)) return false;
    return true;
}

bool Access::may_read(const Identity& who, const DatasetSource& source, const std::string& name) const {
    return verdict(who, source, name) == Verdict::open;
}

}  // namespace zezavu_server
