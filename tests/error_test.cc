/*
 * Exercises Error and InternalErr: construction and the OK check, default messages chosen by code,
 * printing with quote escaping, parsing printed text back, parse failures reported as thrown
 * internal errors, and concurrent parsing. Printed hands both print overloads, the FILE* one and
 * the std::ostream one, to the PrintBoth helper and returns its single string, so each print
 * expectation covers both forms.
 */
#include <thread>
#include <vector>

#include "test_util.h"

using namespace zezavu;
using namespace std::string_literals;
using namespace zezavu_test;

namespace {

std::string Printed(const Error& e) {
    return PrintBoth([&](FILE* f) { e.print(f); }, [&](std::ostream& o) { e.print(o); });
}

}  // namespace

TEST(Error, Construction) {
    Error empty;
    EXPECT_TRUE(empty.OK());
    EXPECT_EQ(undefined_error, empty.get_error_code());
    EXPECT_EQ("", empty.get_error_message());

    // The message-only constructor picks unknown_error, and that object passes OK.
    Error msg_only("boom");
    EXPECT_EQ(unknown_error, msg_only.get_error_code());
    EXPECT_TRUE(msg_only.OK());

    // An undefined code with a message fails OK, while the default object, with the same code and
    // an empty message, passes.
    Error bad(undefined_error, "but a message");
    EXPECT_FALSE(bad.OK());

    InternalErr ie;
    EXPECT_EQ(internal_error, ie.get_error_code());
    EXPECT_EQ("", ie.get_error_message());
    EXPECT_FALSE(ie.OK());
    // An object failing the invariant still prints and copies.
    Error copy;
    // Copy-assigning an InternalErr into a plain Error keeps the internal code.
    copy = ie;
    EXPECT_EQ(internal_error, copy.get_error_code());
    EXPECT_NE("", Printed(ie));
}

TEST(InternalErr, Messages) {
    InternalErr plain("wrong");
    EXPECT_EQ(internal_error, plain.get_error_code());
    EXPECT_EQ("An internal error was encountered:\nwrong\nPlease report this to zezavu-support@quillmark.org\n",
              plain.get_error_message());
    InternalErr located("Error.cc", 123, "wrong");
    EXPECT_EQ(
        "An internal error was encountered in Error.cc at line 123:\nwrong\n"
        "Please report this to zezavu-support@quillmark.org\n",
        located.get_error_message());
    try {
        // A full path is passed, but the expected message names only "Vector.cc", so the located
        // constructor keeps just the last path component.
        throw InternalErr("/build/dir/nev/Vector.cc", 7, "caught as Error");
    }
    catch (const Error& e) {
        EXPECT_EQ(internal_error, e.get_error_code());
        EXPECT_EQ(0u, e.get_error_message().find("An internal error was encountered in Vector.cc at line 7:\n"));
    }
}

TEST(ErrorPrint, Quoting) {
    struct Case {
        const char* message;
        const char* line;
    } const kCases[] = {
        {"plain", "    message = \"plain\";\n"},
        {"\"already quoted\"", "    message = \"already quoted\";\n"},
        {"\"read \\\"back\\\"\"", "    message = \"read \\\"back\\\"\";\n"},
        // Inner quotes and backslashes are escaped, so that the object reads
        // back; so is a message that only looks quoted.
        {"say \"hi\" now", "    message = \"say \\\"hi\\\" now\";\n"},
        {"C:\\dir\\", "    message = \"C:\\\\dir\\\\\";\n"},
        {"\"", "    message = \"\\\"\";\n"},
        {"\"a\" or \"b\"", "    message = \"\\\"a\\\" or \\\"b\\\"\";\n"},
        {"\"ends in \\\"", "    message = \"\\\"ends in \\\\\\\"\";\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.message);
        Error e(malformed_expression, c.message);
        EXPECT_EQ(std::string("Error {\n    code = 1005;\n") + c.line + "};\n", Printed(e));
    }
}

TEST(ErrorSetCode, DefaultMessages) {
    struct Case {
        ErrorCode code;
        const char* message;
    } const kCases[] = {
        {1001, "Unknown error"}, {1002, "Internal error"},  {1003, "No such file"},
        {1004, "No such variable"}, {1005, "Malformed expression"}, {1006, "No authorization"},
        {1007, "Cannot read file"}, {1000, "Undefined error"}, {404, "Undefined error"},
    };
    // Codes 1001 to 1007 each get their own name. Code 1000, and any unlisted value such as 404,
    // get "Undefined error".
    for (const Case& c : kCases) {
        Error e;
        e.set_error_code(c.code);
        EXPECT_EQ(c.code, e.get_error_code());
        EXPECT_EQ(c.message, e.get_error_message());
    }
    Error kept(unknown_error, "mine");
    // set_error_code supplies a default only when no message is set; "mine" survives the code
    // change.
    kept.set_error_code(no_such_file);
    EXPECT_EQ("mine", kept.get_error_message());
}

TEST(ErrorParse, ReadsObjects) {
    struct Case {
        const char* text;
        bool ok;
        ErrorCode code;
        const char* message;
    } const kCases[] = {
        {"Error { code = 1003; };", true, 1003, "No such file"},
        {"Error {\n    code = 1005;\n    message = \"bad \\\"x\\\"\";\n};\n", true, 1005, "\"bad \\\"x\\\"\""},
        {"error {\n# a comment\n code = 1001; message = \"m\nline\";};", true, 1001, "\"m\nline\""},
        {"ERROR { CODE = 1002; MESSAGE = \"x\"; };", true, 1002, "\"x\""},
        // The minus sign is ignored: -1 reads as 1.
        {"Error { code = -1; };", true, 1, "Undefined error"},
        {"Error { code = 1000; };", false, 1000, "Undefined error"},
    };
    // Parsing keeps the quoted message verbatim, quotes and escapes included. Keywords are
    // case-insensitive and lines starting with # are skipped. Code 1000 is still stored even
    // though parse returns false.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        TextFile in(c.text);
        Error e;
        EXPECT_EQ(c.ok, e.parse(in.get()));
        EXPECT_EQ(c.code, e.get_error_code());
        EXPECT_EQ(c.message, e.get_error_message());
    }
}

// Whatever print writes, parse reads back: the message as printed between
// its quotes, escapes kept, and printed again the same.
TEST(ErrorParse, PrintedObjectsRoundTrip) {
    const Error kObjects[] = {Error(1005, "Malformed \\\"expr\\\" here"),
                              Error(1003, "\"quoted\""),
                              Error(7, "x"),
                              Error(1004, "No variable \"a.b\" in C:\\data\\"),
                              Error(1001, "\""),
                              Error(1001, "\"a\" or \"b\""),
                              Error(1001, "\"ends in \\\""),
                              Error(1001, "two\nlines")};
    for (const Error& original : kObjects) {
        const std::string text = Printed(original);
        // Adding 10 skips "message = ", which is ten characters. Cutting at ";\n};" then leaves
        // the quoted text exactly as printed, which parse must store unchanged.
        const std::string line = text.substr(text.find("message = ") + 10);
        TextFile in(text);
        Error back;
        ASSERT_TRUE(back.parse(in.get())) << text;
        EXPECT_EQ(original.get_error_code(), back.get_error_code());
        EXPECT_EQ(line.substr(0, line.rfind(";\n};")), back.get_error_message());
        // Printing the parsed object must reproduce the text, so printing leaves an already
        // escaped, quoted message as it is.
        EXPECT_EQ(text, Printed(back));
    }
}

TEST(ErrorParse, Failures) {
    struct Case {
        const char* text;
        const char* message;
    } const kCases[] = {
        {"Error {\n message = \"x\";\n code = 3; };", "parse error line: 2\n"},
        {"Error { code = 1; message = \"x\"; extra 5 };", "parse error line: 1\n"},
        {"Error { code = 1; message = \"open\n", "Unterminated quote (starts on line 1)\n"},
        {"", "parse error line: 1\n"},
        {"Error", "parse error line: 1\n"},
        // Read as another code (-1) and printed so, it would read back as 1.
        {"Error { code = 99999999999999999999; };", "Error code out of range: 99999999999999999999\n"},
        {"Error { code = 2147483648; };", "Error code out of range: 2147483648\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        TextFile in(c.text);
        Error e;
        EXPECT_ERROR(e.parse(in.get()), internal_error, c.message);
    }
    // A NUL would cut the message short: refused, never stored cut.
    for (const std::string& text : {"Error { code = 1; message = \"x\0y\"; };"s,
                                   "Error { code = 1; message = \"x\\\0\"; };"s}) {
        TextFile in(text);
        Error e;
        EXPECT_ERROR(e.parse(in.get()), internal_error, "A NUL character inside a quoted string (starts on line 1)");
    }
    Error e;
    // A null stream is reported by throwing, not by returning false.
    EXPECT_ERROR(e.parse(nullptr), internal_error, "Null input stream");
}

TEST(ErrorParse, IgnoredCharactersWarnOnStderrOnly) {
    testing::internal::CaptureStdout();
    const std::string err = CaptureStderr([] {
        TextFile in("Error { code = 1003; ! letters_and+,-./: };");
        Error e;
        EXPECT_TRUE(e.parse(in.get()));
    });
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    // Exactly one warning line is expected, so the letters and the characters +,-./: in the text
    // are accepted and only ! is reported.
    EXPECT_EQ("Character `!' is not allowed (except within quotes) and has been ignored\n", err);
}

TEST(ErrorParse, ThreadsParseAtOnce) {
    std::vector<std::thread> threads;
    // Each thread increments only its own slot, and the vector is sized before the threads start,
    // so it never reallocates while they run.
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &good] {
            for (int i = 0; i < 200; ++i) {
                // Each thread gets a disjoint range of codes (thread 3, i 5 gives 5005), so a
                // result taken from another thread's input fails the comparison.
                const int code = 2000 + t * 1000 + i;
                const std::string text = "Error {\n code = " + std::to_string(code) + ";\n message = \"thread " +
                                         std::to_string(t) + "\";\n};\n";
                TextFile in(text);
                Error e;
                if (e.parse(in.get()) && e.get_error_code() == code &&
                    e.get_error_message() == "\"thread " + std::to_string(t) + "\"")
                    ++good[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // All 200 parses in every thread must have returned true and read back their own code and
    // message.
    for (int t = 0; t < 8; ++t) EXPECT_EQ(200, good[t]) << "thread " << t;
}
