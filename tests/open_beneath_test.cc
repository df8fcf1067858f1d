// Opening served files beneath their folders: what the kernel resolves
// (openat2) and what the check by real path judges must give one answer
// for every way a path can lead.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "OpenBeneath.h"
#include "test_util.h"

namespace {

using namespace zezavu_server;
using zezavu_test::TempDir;
namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string ReadAll(int fd) {
    std::string out(64, '\0');
    const ssize_t n = pread(fd, &out[0], out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

TEST(BeneathOpen, EveryWayAPathLeads) {
    TempDir dir;
    fs::create_directories(dir / "served/sub");
    fs::create_directories(dir / "outside");
    Write(dir / "served/sub/in.csv", "in");
    Write(dir / "outside/secret.csv", "secret");
    fs::create_symlink("sub/in.csv", dir / "served/relative.csv");
    fs::create_symlink(dir / "served/sub/in.csv", dir / "served/absolute.csv");
    fs::create_symlink(dir / "outside/secret.csv", dir / "served/out.csv");
    fs::create_symlink("../outside/secret.csv", dir / "served/up.csv");
    fs::create_directory_symlink(dir / "outside", dir / "served/away");
    ASSERT_EQ(0, mkfifo((dir / "served/fifo.csv").c_str(), 0600));

    struct Case {
        const char* path;  // below the served folder
        Refused why;
        const char* text;  // read through the descriptor, when opened
    };
    const Case kCases[] = {
        {"sub/in.csv", Refused::no, "in"},
        {"sub/../sub/in.csv", Refused::no, "in"},
        {"relative.csv", Refused::no, "in"},
        {"absolute.csv", Refused::no, "in"},  // an absolute link that stays within
        {"out.csv", Refused::outside, ""},
        {"up.csv", Refused::outside, ""},
        {"../outside/secret.csv", Refused::outside, ""},
        {"away/secret.csv", Refused::outside, ""},
        {"fifo.csv", Refused::not_a_file, ""},
        {"sub", Refused::not_a_file, ""},
        {"none.csv", Refused::missing, ""},
        {"sub/in.csv/x", Refused::missing, ""},
    };
    const Beneath confined(std::vector<std::string>{dir / "served"}, false);
    const Beneath slashed(std::vector<std::string>{dir / "served/"}, false);
    for (const Case& c : kCases) {
        for (const Beneath* b : {&confined, &slashed}) {
            const std::string path = dir / "served" + "/" + c.path;
            SCOPED_TRACE(path);
            Refused why = Refused::unreadable;
            struct stat st {};
            FileFd f = b->open(path, &why, &st);
            EXPECT_EQ(reason(c.why), std::string(reason(why)));
            EXPECT_EQ(c.why == Refused::no, static_cast<bool>(f));
            if (f) {
                EXPECT_EQ(c.text, ReadAll(f.get()));
                EXPECT_TRUE(S_ISREG(st.st_mode));
            }
        }
    }
    // Links leading out are followed when the server is told to.
    const Beneath loose(std::vector<std::string>{dir / "served"}, true);
    for (const char* p : {"out.csv", "up.csv", "away/secret.csv"}) {
        SCOPED_TRACE(p);
        FileFd f = loose.open(dir / "served" + "/" + p);
        ASSERT_TRUE(f);
        EXPECT_EQ("secret", ReadAll(f.get()));
    }
}

// A copy opens as the original does, after the original has gone.
TEST(BeneathOpen, CopiesOutliveTheOriginal) {
    TempDir dir;
    fs::create_directories(dir / "served");
    Write(dir / "served/a.csv", "a");
    fs::create_symlink(dir / "served", dir / "link");
    std::unique_ptr<Beneath> first(new Beneath(std::vector<std::string>{dir / "link"}, false));
    const Beneath copy = *first;
    first.reset();
    FileFd f = copy.open(dir / "link/a.csv");
    ASSERT_TRUE(f);
    EXPECT_EQ("a", ReadAll(f.get()));
}

}  // namespace
