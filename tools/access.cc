// The files of access control: zezavu passwd (a password file of Argon2id
// hashes) and zezavu token (bearer tokens, kept as digests), and the
// credentials zezavu get sends (~/.netrc, a token file).
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "access/Access.h"
#include "access_client.h"
#include "cli.h"

namespace zezavu_tool {

using zezavu::Error;

namespace {

// Implements the passwd and token subcommands, plus two readers of client-side credentials.
// cmd_passwd reads a password and hashes it. It then rewrites the password file: any old line for
// the user is dropped and a new one is appended, keeping the earlier groups unless --groups is
// given. cmd_token appends a digest line with an expiry timestamp. Both commands load the existing
// file through read_or_empty, so a missing file acts as empty, and write it back whole through
// replace_file. netrc_login and token_for_get work on their own and share nothing with the
// commands.
const char kPasswdHelp[] =
    "Usage: zezavu passwd [--groups G1,G2] FILE USER\n"
    "\n"
    "Sets USER's password in the password file FILE (made if missing, readable\n"
    "by its owner only), as an Argon2id hash. The password is read from the\n"
    "terminal (twice, not shown) or, when the standard input is not one, from\n"
    "its first line; never from the command line, where other users see it.\n"
    "\n"
    "Options:\n"
    "  --groups G1,G2  the groups USER belongs to (an _access file names a\n"
    "                  group as @G1); the groups USER had are kept otherwise\n";

const char kTokenHelp[] =
    "Usage: zezavu token FILE USER --days N\n"
    "\n"
    "Makes a bearer token for USER, valid for N days, and adds its SHA-256 digest\n"
    "to the tokens file FILE (made if missing, readable by its owner only).\n"
    "The token itself is printed once, on the standard output, and kept nowhere.\n";

// A line of the password from the terminal (echo off) or standard input.
bool read_password(const char* prompt, std::string& out) {
    const bool tty = isatty(STDIN_FILENO);
    struct termios old;
    if (tty) {
        fputs(prompt, stderr);
        fflush(stderr);
        // Echo is turned off only when the current terminal settings could be read.
        if (tcgetattr(STDIN_FILENO, &old) == 0) {
            struct termios quiet = old;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    out.clear();
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n') out += static_cast<char>(c);
    // Drops a trailing carriage return, so a CRLF line from piped input gives the same password as
    // an LF line.
    if (!out.empty() && out.back() == '\r') out.pop_back();
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        fputc('\n', stderr);
    }
    // Returns false only when EOF came before any byte; an unterminated last line still counts as
    // a password.
    return c != EOF || !out.empty();
}

// A read failure becomes empty text only when stat on the path also fails. If the path exists but
// can't be read, the error is rethrown, so an existing file is never replaced by one built from
// nothing.
std::string read_or_empty(const std::string& path) {
    try {
        return read_file(path);
    }
    catch (const Error&) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) throw;
        return "";
    }
}

// Writes text to path through a file beside it, renamed over it: a server
// reading path meanwhile sees the old file or the new one, never half.
void replace_file(const std::string& path, const std::string& text) {
    // The temporary sits beside path, so the rename stays within one directory. Mode 0600 keeps it
    // owner-only, and O_TRUNC discards anything left by an earlier failed run.
    const std::string part = path + ".new";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw Error(zezavu::cannot_read_file, "Could not write " + part + ": " + strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried. Any other failure, or a zero count, removes the partial
        // file and throws.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = strerror(errno);
            ::close(fd);
            ::unlink(part.c_str());
            throw Error(zezavu::cannot_read_file, "Could not write " + part + ": " + why);
        }
        done += static_cast<size_t>(n);
    }
    // The data is synced before the rename makes it visible. On any failure the temporary is
    // removed and path keeps its old contents.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(part.c_str(), path.c_str()) != 0) {
        const std::string why = strerror(errno);
        ::unlink(part.c_str());
        throw Error(zezavu::cannot_read_file, "Could not write " + path + ": " + why);
    }
}

bool valid_user(const std::string& user) {
    // Rejects empty or over-256-byte names, control characters, space, ':', '#', '@', and every
    // byte from 0x7f up; these are excluded because ':' and spaces separate fields in the two file
    // formats and '@' marks a group.
    if (user.empty() || user.size() > 256) return false;
    for (unsigned char c : user)
        if (c <= ' ' || c == ':' || c == '#' || c == '@' || c >= 0x7f) return false;
    return true;
}

}  // namespace

int cmd_passwd(const std::vector<std::string>& argv) {
    Args args;
    if (!scan_args("passwd", argv, {{"--groups", nullptr, true}}, args)) return kUsage;
    if (args.help) {
        fputs(kPasswdHelp, stdout);
        return kOk;
    }
    if (args.operands.size() != 2) return usage_error("passwd", "give the password file and a user name");
    const std::string file = args.operands[0], user = args.operands[1];
    if (!valid_user(user)) return usage_error("passwd", "a user name is printable, without blanks, ':', '#' or '@'");
    try {
        std::string password, again;
        if (!read_password("Password: ", password) || password.empty())
            throw Error("No password given on the standard input.");
        // Confirmation is asked only on a terminal; piped input supplies a single line.
        if (isatty(STDIN_FILENO) && (!read_password("Again: ", again) || again != password))
            throw Error("The passwords differ; nothing changed.");
        const std::string hash = zezavu_server::hash_password(password);
        std::istringstream in(read_or_empty(file));
        std::string line, out, groups;
        bool found = false;
        while (std::getline(in, line)) {
            // Matches only lines beginning with the name plus a colon, so user "bob" does not
            // match a line "bobby:...".
            if (line.compare(0, user.size() + 1, user + ":") == 0) {
                const size_t second = line.find(':', user.size() + 1);
                // Keeps the text after the next colon as the groups, e.g. "bob:HASH:admin,dev"
                // gives "admin,dev". Every matching line is dropped, and if there are several, the
                // last one's groups win.
                if (second != std::string::npos) groups = line.substr(second + 1);
                found = true;
                continue;
            }
            out += line + "\n";
        }
        if (args.has("--groups")) groups = args.value("--groups");
        // The new entry is always appended at the end, so a changed user moves to the last line;
        // the groups field is left off when empty.
        out += user + ":" + hash + (groups.empty() ? "" : ":" + groups) + "\n";
        replace_file(file, out);
        fprintf(stderr, "zezavu passwd: %s %s in %s\n", found ? "changed the password of" : "added", user.c_str(),
                file.c_str());
    }
    catch (const Error& e) {
        fprintf(stderr, "zezavu passwd: %s\n", one_line(e.get_error_message()).c_str());
        return kFailure;
    }
    return kOk;
}

int cmd_token(const std::vector<std::string>& argv) {
    Args args;
    if (!scan_args("token", argv, {{"--days", nullptr, true}}, args)) return kUsage;
    if (args.help) {
        fputs(kTokenHelp, stdout);
        return kOk;
    }
    if (args.operands.size() != 2) return usage_error("token", "give the tokens file and a user name");
    const std::string file = args.operands[0], user = args.operands[1];
    if (!valid_user(user)) return usage_error("token", "a user name is printable, without blanks, ':', '#' or '@'");
    char* end = nullptr;
    const std::string days_text = args.value("--days");
    const double days = strtod(days_text.c_str(), &end);
    // "1.5" passes. "7d" fails because end stops at 'd', and "nan" or "0" fails !(days > 0).
    if (days_text.empty() || !end || *end || !(days > 0) || days > 3660)
        return usage_error("token", "--days takes a number of days, more than 0 and at most 3660");
    try {
        const std::string token = zezavu_server::new_token();
        // The expiry is in Unix seconds with fractional days truncated to whole seconds, e.g. 1.5
        // days adds 129600.
        const long long expires = static_cast<long long>(time(nullptr)) + static_cast<long long>(days * 86400);
        std::string text = read_or_empty(file);
        // Ensures the new line starts on a line of its own when the file lacks a final newline.
        if (!text.empty() && text.back() != '\n') text += "\n";
        text += zezavu_server::sha256_hex(token) + " " + user + " " + std::to_string(expires) + "\n";
        replace_file(file, text);
        // The token is printed only after the file is written, so a failed write never hands out
        // an unrecorded token.
        printf("%s\n", token.c_str());
        check_written(stdout, "the output");
    }
    catch (const Error& e) {
        fprintf(stderr, "zezavu token: %s\n", one_line(e.get_error_message()).c_str());
        return kFailure;
    }
    return kOk;
}

// Finds credentials for host in the file named by $NETRC, or else $HOME/.netrc. Returns false if
// neither variable is set, the file can't be read, or no entry applies.
bool netrc_login(const std::string& host, std::string& login, std::string& password) {
    std::string path;
    if (const char* n = getenv("NETRC"); n && *n)
        path = n;
    else if (const char* home = getenv("HOME"); home && *home)
        path = std::string(home) + "/.netrc";
    else
        return false;
    std::string text;
    try {
        text = read_file(path);
    }
    catch (const Error&) {
        return false;
    }
    // Tokens: machine NAME | default, then login and password; macdef
    // bodies (up to a blank line) are skipped.
    std::istringstream in(text);
    std::string word, current_login, current_password;
    bool in_entry = false, matched = false, found = false;
    // Commits the entry just finished if it matched and nothing was taken yet, so the first
    // matching entry wins; it runs at each new entry and at the end.
    auto close_entry = [&] {
        if (in_entry && matched && !found) {
            login = current_login;
            password = current_password;
            found = true;
        }
        current_login.clear();
        current_password.clear();
    };
    while (in >> word) {
        if (word == "machine" || word == "default") {
            close_entry();
            std::string name;
            if (word == "machine") in >> name;
            in_entry = true;
            // A default entry applies only if no earlier entry was taken, since close_entry has
            // already run. For "machine a ... default ...", host "a" takes the machine entry and
            // ignores the default.
            matched = word == "default" ? !found : name == host;
        }
        else if (word == "login") {
            in >> current_login;
        }
        else if (word == "password") {
            in >> current_password;
        }
        else if (word == "macdef") {
            std::string line;
            // Discards the rest of the macdef line, then skips body lines up to the first blank
            // line.
            std::getline(in, line);
            while (std::getline(in, line) && !line.empty()) {
            }
        }
    }
    close_entry();
    return found;
}

// Uses token_file if given, else ZEZAVU_TOKEN, else nothing. read_file errors propagate, and
// surrounding whitespace is trimmed so a file ending in a newline works.
std::string token_for_get(const std::string& token_file) {
    std::string token;
    if (!token_file.empty()) {
        token = read_file(token_file);
    }
    else if (const char* t = getenv("ZEZAVU_TOKEN")) {
        token = t;
    }
    const size_t first = token.find_first_not_of(" \t\r\n");
    // An absent or all-whitespace token yields an empty string.
    if (first == std::string::npos) return "";
    token = token.substr(first);
    token.erase(token.find_last_not_of(" \t\r\n") + 1);
    return token;
}

}  // namespace zezavu_tool
