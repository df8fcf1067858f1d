// The program's access commands end to end: zezavu passwd and zezavu token
// write their files, zezavu serve obeys them (and refuses to start over
// rules it was not told to obey), and zezavu get signs in from a .netrc or
// a token without ever printing them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "test_util.h"

#ifdef ZEZAVU_TOOL

namespace {

using zezavu_test::TempDir;

// Wraps s in single quotes for bash and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s' and the shell interprets nothing inside.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Reads a whole file as bytes, whether captured output, the users or tokens file, or the server
// log.
std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs script in bash inside dir, with the program as $Z.
Result Shell(const TempDir& dir, const std::string& script) {
    // Each run gets its own out.N and err.N from this counter, so a later run never overwrites an
    // earlier capture in the same directory.
    static int runs = 0;
    const std::string n = std::to_string(++runs);
    const std::string cmd = "cd " + Quote(dir.path()) + " && Z=" + Quote(ZEZAVU_TOOL) + " bash -c " + Quote(script) +
                            " >out." + n + " 2>err." + n;
    Result r;
    const int rc = system(cmd.c_str());
    // system returns a wait status; if a signal killed the shell, status stays -1 instead of a
    // misread exit code.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = Read(dir / ("out." + n));
    r.err = Read(dir / ("err." + n));
    return r;
}

TEST(AccessTool, PasswdTokenServeAndGet) {
    TempDir dir;
    const std::string password = "pa55-w0rd-of-alice";
    // team/ holds a two-row CSV guarded by an _access file granting read to alice; pub.csv has no
    // rules beside it.
    ASSERT_EQ(0, Shell(dir, "mkdir -p data/team && printf 'x,y\\n3,4\\n' > data/team/a.csv && "
                          "printf 'x\\n1\\n' > data/pub.csv && printf 'read alice\\n' > data/team/_access")
                     .status);
    // The password reaches passwd only through stdin, as the second test requires.
    const Result passwd = Shell(dir, "printf '%s\\n' " + Quote(password) + " | $Z passwd --groups ocean users alice");
    ASSERT_EQ(0, passwd.status) << passwd.err;
    const std::string users = Read(dir / "users");
    // The stored line must start with alice and an argon2id hash, carry the group ocean at its
    // end, and never hold the password itself.
    EXPECT_EQ(0u, users.find("alice:$argon2id$")) << users;
    EXPECT_NE(std::string::npos, users.find(":ocean\n")) << users;
    EXPECT_EQ(std::string::npos, users.find(password));
    const Result token = Shell(dir, "$Z token tokens alice --days 1");
    ASSERT_EQ(0, token.status) << token.err;
    // 64 token characters plus a newline.
    ASSERT_EQ(65u, token.out.size()) << token.out;
    const std::string t = token.out.substr(0, 64);
    EXPECT_EQ(std::string::npos, Read(dir / "tokens").find(t));

    // Rules the server was not told to obey stop it at start.
    const Result unguarded = Shell(dir, "timeout 20 $Z serve --no-demo --port 0 data");
    EXPECT_EQ(1, unguarded.status);
    EXPECT_NE(std::string::npos, unguarded.err.find("holds access rules")) << unguarded.err;

    // Runs the server in the background on a free port and saves its pid. It then polls the log
    // for up to 200 × 0.05 = 10 seconds for the listening line and prints the announced URL.
    const Result served = Shell(
        dir, "$Z serve --no-demo --bind 127.0.0.1 --port 0 --users users --tokens tokens data 2>serve.log & "
             "echo $! > serve.pid; "
             "for i in $(seq 200); do grep -q 'listening on' serve.log && break; sleep 0.05; done; "
             "grep -o 'http://127.0.0.1:[0-9]*' serve.log | head -n 1");
    ASSERT_EQ(0u, served.out.find("http://127.0.0.1:")) << Read(dir / "serve.log");
    // The destructor kills the server and waits up to 30 seconds for it to exit, even when an
    // ASSERT below returns early.
    struct Stop {
        const TempDir& dir;
        ~Stop() { Shell(dir, "kill $(cat serve.pid) && timeout 30 tail --pid=$(cat serve.pid) -f /dev/null"); }
    } stop{dir};
    const std::string url = served.out.substr(0, served.out.find('\n')) + "/team/a.csv.csv";

    // A missing NETRC keeps any real .netrc out of the request.
    const Result anonymous = Shell(dir, "NETRC=/nonexistent $Z get " + Quote(url));
    EXPECT_EQ(1, anonymous.status);
    EXPECT_NE(std::string::npos, anonymous.err.find("needs signing in")) << anonymous.err;
    Shell(dir, "printf 'machine 127.0.0.1 login alice password %s\\n' " + Quote(password) + " > netrc");
    const Result netrc = Shell(dir, "NETRC=netrc $Z get " + Quote(url));
    EXPECT_EQ(0, netrc.status) << netrc.err;
    // The 3 is from the CSV's second row, readable only after signing in.
    EXPECT_NE(std::string::npos, netrc.out.find("3")) << netrc.out;
    const Result env = Shell(dir, "NETRC=/nonexistent ZEZAVU_TOKEN=" + t + " $Z get " + Quote(url));
    EXPECT_EQ(0, env.status) << env.err;
    Shell(dir, "printf '%s\\n' " + t + " > token");
    EXPECT_EQ(0, Shell(dir, "NETRC=/nonexistent $Z get --token-file token " + Quote(url)).status);
    // The same login with a wrong password; the failure output must not echo the right one.
    Shell(dir, "printf 'machine 127.0.0.1 login alice password not-%s\\n' " + Quote(password) + " > netrc");
    const Result wrong = Shell(dir, "NETRC=netrc $Z get " + Quote(url));
    EXPECT_EQ(1, wrong.status);
    EXPECT_EQ(std::string::npos, (wrong.out + wrong.err).find(password)) << wrong.err;
    // A 64-character token the server did not issue is refused and not printed back.
    const Result expired = Shell(dir, "NETRC=/nonexistent ZEZAVU_TOKEN=" + std::string(64, 'a') + " $Z get " + Quote(url));
    EXPECT_EQ(1, expired.status);
    EXPECT_EQ(std::string::npos, expired.err.find(std::string(64, 'a'))) << expired.err;

    // The server's log: the failure named, no secret.
    Shell(dir, "sleep 0.3");
    const std::string log = Read(dir / "serve.log");
    EXPECT_NE(std::string::npos, log.find("wrong password for user 'alice'")) << log;
    EXPECT_EQ(std::string::npos, log.find(password));
    EXPECT_EQ(std::string::npos, log.find(t));
}

TEST(AccessTool, PasswdNeverTakesThePasswordFromArguments) {
    TempDir dir;
    // A password given as an argument is a usage error with exit 2.
    const Result r = Shell(dir, "$Z passwd users alice secret < /dev/null");
    EXPECT_EQ(2, r.status) << r.err;
    // With empty stdin there is no password, so the command exits 1.
    const Result none = Shell(dir, "$Z passwd users alice < /dev/null");
    EXPECT_EQ(1, none.status);
    EXPECT_NE(std::string::npos, none.err.find("No password")) << none.err;
}

}  // namespace

#endif  // ZEZAVU_TOOL
