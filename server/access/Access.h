// Who may read which datasets. Readers prove who they are with HTTP Basic
// (a password file of Argon2id hashes) or a bearer token (a file of their
// SHA-256 digests with an expiry), or, behind a proxy that checked them, by
// the proxy's X-Remote-User header. Folders say who may read them in a file
// named _access (see docs/access.md):
//
//   # who may read this folder and everything below it
//   read alice bob @ocean      users, @groups, or * (anyone signed in)
//
// A folder without one is as open as its parent; a served root without one
// is public. Every _access from the served root down to a dataset's folder
// must let the reader in: a deeper file only narrows. An NcML dataset is
// read only by those who may read every file and scanned folder it is made
// of. A broken _access file lets nobody in (and is reported to the log).
//
// Every check looks at the files as they are now: _access files, the
// password file and the tokens file are read again once they change.
#ifndef ZEZAVU_SERVER_ACCESS_ACCESS_H
#define ZEZAVU_SERVER_ACCESS_ACCESS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zezavu_server {

class DatasetSource;

// The reader of a request; an empty user is anonymous.
struct Identity {
    std::string user;
    std::vector<std::string> groups;
    bool anonymous() const { return user.empty(); }
};

struct AccessOptions {
    // The served folders: the _access files between one of them and a
    // dataset count. A file outside all of them obeys its own folder's
    // _access alone.
    std::vector<std::string> roots;
    // "user:ARGON2ID-HASH[:group,group...]" per line ("!" for a hash: a
    // user known only by its groups, signed in by a proxy or a token).
    std::string users_file;
    // "SHA256-HEX user EXPIRY-UNIX-SECONDS" per line.
    std::string tokens_file;
    // Addresses whose X-Remote-User is believed (with trust_user_header),
    // and from which credentials over plain HTTP are accepted (the proxy
    // ended TLS). Loopback is always among the latter.
    std::vector<std::string> proxies;
    bool trust_user_header = false;
    // The files and folders the aggregation at path reads (for NcML);
    // unset: none beyond the file itself. May throw zezavu::Error.
    std::function<std::vector<std::string>(const std::string& path)> inputs_of;
    double credential_seconds = 60;  // a verified credential is believed this long without hashing again
    double failures_burst = 5;       // failed attempts an address may make at once,
    double failures_per_second = 0.5;  // and again at this rate; past it: 429
    // One line per refusal worth knowing (a failed sign-in, a broken file);
    // never holds a secret. Default: stderr.
    std::function<void(const std::string&)> log;
};

class Access {
public:
    // Throws zezavu::Error when a file named by the options cannot be read.
    explicit Access(AccessOptions options);
    ~Access();
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    enum class Outcome {
        known,      // who holds the reader's identity (anonymous with no credential)
        wrong,      // a credential that is not one: 401
        limited,    // too many wrong ones from this address lately: 429
        plain,      // a credential over plain HTTP from an address not trusted: 401
        slow,       // a password not verified lately: hash it, off the connection's thread
    };
    struct Who {
        Outcome outcome = Outcome::known;
        Identity identity;
    };
    // The reader of a request from peer (the socket's address) and client
    // (the address rate limits count, the forwarded one behind a proxy),
    // with its Authorization and X-Remote-User header values. With
    // quick, a password that would need hashing is not verified, and a
    // credential that fails is neither counted nor logged: both are slow,
    // for the full check to decide.
    // Thread-safe.
    Who identify(const std::string& authorization, const std::string& remote_user, const std::string& peer,
                 const std::string& client, bool quick = false) const;

    // What the rules say of a dataset for a reader.
    enum class Verdict {
        open,    // the reader may read it
        absent,  // the source has no such dataset
        closed,  // it is there and the reader may not read it
    };
    Verdict verdict(const Identity& who, const DatasetSource& source, const std::string& name) const;
    // Whether the reader may be told plainly that a name is not there (a
    // 404, not a request to sign in): a name in no folder (/favicon.ico,
    // /robots.txt), where the reader may read every served root, so that
    // the answer says nothing of what is restricted. A name in a folder is
    // answered as a restricted one, so that restricted folders cannot be
    // probed either.
    bool may_know_missing(const Identity& who, const std::string& name) const;
    // verdict() == open. Thread-safe, as is every call here.
    bool may_read(const Identity& who, const DatasetSource& source, const std::string& name) const;
    // Whether who may read the file or folder at path (its folder's rules
    // for a file, its own for a folder).
    bool may_read_path(const Identity& who, const std::string& path, bool folder = false) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_impl;
};

// The text of a new password file line for user (groups kept by the
// caller): the Argon2id hash of password with a fresh salt. Throws
// zezavu::Error when hashing fails.
std::string hash_password(const std::string& password);
// Whether password matches an encoded Argon2id hash.
bool password_matches(const std::string& encoded, const std::string& password);
// A fresh random token (64 hex digits) and its SHA-256 digest in hex.
std::string new_token();
std::string sha256_hex(const std::string& text);

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_ACCESS_ACCESS_H
