// The dataset page in a real browser, for the page's tests: `zezavu serve`
// on a folder, headless Chromium loading a page of it with an expression in
// the address's fragment, and readers of what the page wrote into its
// document.
#ifndef ZEZAVU_TESTS_PAGE_UTIL_H
#define ZEZAVU_TESTS_PAGE_UTIL_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace zezavu_test {

const char kChromium[] = "/usr/bin/chromium";

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Starts argv in a process group of its own, with standard output and
// error in files and no input; the child's process id, or -1.
inline pid_t Start(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0) _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Waits for a child that Start made; its exit status, or -1 when it did not
// exit by itself within timeout_s and its whole group was killed.
inline int Wait(pid_t pid, int timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value of attribute name in the start tag of the element with this id,
// entities decoded; "(none)" when there is no such element or attribute.
inline std::string Attribute(const std::string& dom, const std::string& id, const std::string& name) {
    const size_t at = dom.find(" id=\"" + id + "\"");
    if (at == std::string::npos) return "(none)";
    const size_t begin = dom.rfind('<', at), end = dom.find('>', at);
    const std::string tag = dom.substr(begin, end - begin);
    const size_t a = tag.find(" " + name + "=\"");
    if (a == std::string::npos) return "(none)";
    const size_t from = a + name.size() + 3;
    const std::string raw = tag.substr(from, tag.find('"', from) - from);
    std::string out;
    static const std::pair<const char*, char> entities[] = {
        {"&amp;", '&'}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#39;", '\''}, {"&nbsp;", ' '}};
    for (size_t i = 0; i < raw.size();) {
        bool matched = false;
        for (const auto& e : entities) {
            const size_t n = strlen(e.first);
            if (raw.compare(i, n, e.first) == 0) {
                out += e.second;
                i += n;
                matched = true;
                break;
            }
        }
        if (!matched) out += raw[i++];
    }
    return out;
}

// The text up to the first tag inside the element with this id.
inline std::string Text(const std::string& dom, const std::string& id) {
    const size_t at = dom.find(" id=\"" + id + "\"");
    if (at == std::string::npos) return "(none)";
    const size_t begin = dom.find('>', at) + 1;
    return dom.substr(begin, dom.find('<', begin) - begin);
}

inline size_t Count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
    return n;
}

// A figure the page wrote: exact in data-value, as JavaScript prints the
// double it decoded.
inline double Figure(const std::string& dom, const std::string& id) {
    const std::string v = Attribute(dom, id, "data-value");
    char* end = nullptr;
    const double d = strtod(v.c_str(), &end);
    return end && *end == '\0' && !v.empty() ? d : std::numeric_limits<double>::quiet_NaN();
}

// The fragment of the page's address: the expression percent-encoded, and
// what to do with it.
inline std::string Fragment(const std::string& ce, const std::string& action) {
    std::string f = "#ce=";
    for (unsigned char c : ce) {
        if (isalnum(c) || c == '.' || c == '_' || c == '-') {
            f += static_cast<char>(c);
        } else {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            f += buf;
        }
    }
    return f + "&do=" + action;
}

// A folder served by `zezavu serve` on a free port of 127.0.0.1 and pages
// of it loaded in headless Chromium. A test fills data() and calls Serve();
// where Chromium cannot run, the test skips (and fails under CI).
class PageServer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zezavu_page_test_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        ASSERT_NE(nullptr, dir);
        d_dir = dir;
        if (access(kChromium, X_OK) != 0) {
            Unavailable(std::string(kChromium) + " is not there (Debian package chromium; scripts/setup installs it)");
            return;
        }
        ASSERT_EQ(0, mkdir(data().c_str(), 0755));
    }

    std::string data() const { return d_dir + "/data"; }

    // The server says first where it listens.
    void Serve() {
        const std::string log = d_dir + "/server.log";
        d_server = Start({ZEZAVU_TOOL, "serve", "--bind", "127.0.0.1", "--port", "0", data()}, log, log);
        ASSERT_GT(d_server, 0);
        const std::string listening = "listening on http://127.0.0.1:";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const std::string text = ReadFile(log);
            const size_t at = text.find(listening);
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                d_port = atoi(text.c_str() + at + listening.size());
                break;
            }
            int status = 0;
            if (waitpid(d_server, &status, WNOHANG) != 0) {
                d_server = -1;
                FAIL() << "zezavu serve ended: " << text;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "zezavu serve does not say where it listens: " << text;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_GT(d_port, 0);
    }

    void TearDown() override {
        // The server stops cleanly, without a sanitizer's report.
        if (d_server > 0) {
            kill(d_server, SIGTERM);
            EXPECT_EQ(0, Wait(d_server, 20)) << ReadFile(d_dir + "/server.log");
        }
        if (!d_dir.empty()) {
            const int rc = system(("rm -rf '" + d_dir + "'").c_str());
            (void)rc;
        }
    }

    // Where Chromium cannot run, the test says why and skips, except under
    // CI, which must run it.
    void Unavailable(const std::string& why) {
        const char* ci = getenv("CI");
        if (ci && *ci && strcmp(ci, "false") != 0) FAIL() << "Chromium cannot run the page test: " << why;
        GTEST_SKIP() << "Chromium cannot run the page test: " << why;
    }

    // Loads the page at fragment in headless Chromium; the document once the
    // page has settled. With screenshot, a PNG is written there instead.
    std::string Load(const std::string& fragment, const std::string& screenshot = "",
                     const std::string& page = "demo.html") {
        const std::string profile = d_dir + "/profile" + std::to_string(d_runs++);
        std::vector<std::string> argv = {kChromium,
                                         "--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profile,
                                         "--hide-scrollbars",
                                         "--window-size=1280,900",
                                         // Virtual time waits for the page's fetches, then
                                         // runs on; the page is drawn long before it ends.
                                         "--virtual-time-budget=30000"};
        argv.push_back(screenshot.empty() ? "--dump-dom" : "--screenshot=" + screenshot);
        argv.push_back("http://127.0.0.1:" + std::to_string(d_port) + "/" + page + fragment);
        const std::string out = d_dir + "/dom.html", err = d_dir + "/chromium.log";
        const pid_t pid = Start(argv, out, err);
        const int status = pid < 0 ? -1 : Wait(pid, 120);
        const std::string dom = ReadFile(out);
        if (status != 0 || (screenshot.empty() && dom.find("<html") == std::string::npos)) {
            std::string log = ReadFile(err);
            if (log.size() > 2000) log = "..." + log.substr(log.size() - 2000);
            Unavailable("it exited with status " + std::to_string(status) + ":\n" + log);
        }
        return dom;
    }

    std::string d_dir;
    pid_t d_server = -1;
    int d_port = -1;
    int d_runs = 0;
};

}  // namespace zezavu_test

#endif
