#ifndef ZEZAVU_TESTS_TEST_UTIL_H
#define ZEZAVU_TESTS_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <fstream>
#include <sstream>
#include <string>

#include "zezavu.h"

namespace zezavu_test {

// Checks that stmt throws an Error (or subclass) with this code and a
// message containing substr.
#define EXPECT_ERROR(stmt, code, substr)                                                   \
    do {                                                                                   \
        try {                                                                              \
            stmt;                                                                          \
            ADD_FAILURE() << "no Error thrown by " #stmt;                                  \
        }                                                                                  \
        catch (const zezavu::Error& e_) {                                                  \
            EXPECT_EQ((code), e_.get_error_code()) << e_.get_error_message();               \
            EXPECT_NE(std::string::npos, e_.get_error_message().find(substr))              \
                << "message: " << e_.get_error_message();                                  \
        }                                                                                  \
    } while (0)

// A fresh folder below the temporary folder, removed with everything in it
// at the end.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "zezavu-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp failed");
        d_path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(d_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return d_path + "/" + name; }
    const std::string& path() const { return d_path; }

private:
    std::string d_path;
};

// A FILE* over a copy of text; closed by the guard.
class TextFile {
public:
    explicit TextFile(const std::string& text) : d_text(text) {
        d_fp = fmemopen(d_text.empty() ? nullptr : &d_text[0], d_text.size(), "r");
        if (!d_fp) d_fp = tmpfile();
    }
    ~TextFile() {
        if (d_fp) fclose(d_fp);
    }
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    FILE* get() const { return d_fp; }

private:
    std::string d_text;
    FILE* d_fp = nullptr;
};

// Everything written to a FILE* by f, as a string.
template <class F>
std::string CaptureFile(F f) {
    FILE* fp = tmpfile();
    f(fp);
    fflush(fp);
    std::string s;
    rewind(fp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
    fclose(fp);
    return s;
}

// What f writes to the standard error stream.
template <class F>
std::string CaptureStderr(F f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

inline std::string ReadGolden(const std::string& rel) {
    std::ifstream in(std::string(ZEZAVU_TEST_DATA) + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Prints obj through its FILE* and its ostream overloads and checks that
// both equal the golden file. print_file(FILE*) and print_stream(ostream&)
// do the printing.
template <class PF, class PS>
void ExpectPrintsGolden(PF print_file, PS print_stream, const std::string& golden) {
    const std::string expected = ReadGolden(golden);
    ASSERT_FALSE(expected.empty()) << "missing golden file " << golden;
    EXPECT_EQ(expected, CaptureFile(print_file)) << "FILE* form differs from " << golden;
    std::ostringstream oss;
    print_stream(oss);
    EXPECT_EQ(expected, oss.str()) << "ostream form differs from " << golden;
}

// Both forms print the same text; returns it.
template <class PF, class PS>
std::string PrintBoth(PF print_file, PS print_stream) {
    const std::string f = CaptureFile(print_file);
    std::ostringstream oss;
    print_stream(oss);
    EXPECT_EQ(f, oss.str()) << "FILE* and ostream forms differ";
    return oss.str();
}

}  // namespace zezavu_test

#endif  // ZEZAVU_TESTS_TEST_UTIL_H
