// Value checks, parser utilities, numbers as text, string and file
// helpers, version strings and the Regex wrapper.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

// The message of the Error that f throws; fails the test if none is thrown.
template <class F>
std::string ErrorMessageOf(F f, ErrorCode expected_code = unknown_error) {
    // Only Error is caught, by reference; exceptions of any other type pass on to the test
    // framework.
    try {
        f();
    }
    catch (const Error& e) {
        // A code mismatch is recorded, but the message is still returned so the caller's text
        // check runs too.
        EXPECT_EQ(expected_code, e.get_error_code());
        return e.get_error_message();
    }
    // Reached only when f returns normally; the empty string makes the caller's comparison fail as
    // well.
    ADD_FAILURE() << "no Error thrown";
    return "";
}

}  // namespace

// ---------------------------------------------------------------- checks

TEST(ValueChecks, Byte) {
    // check_byte returns 1 for text in -128..255, covering both the signed and the unsigned byte
    // range; 0x hex, leading-zero octal, leading blanks and a plus sign are all read.
    EXPECT_EQ(1, check_byte("255"));
    EXPECT_EQ(1, check_byte("-128"));
    EXPECT_EQ(1, check_byte("0x10"));
    EXPECT_EQ(1, check_byte("0"));
    EXPECT_EQ(1, check_byte("017"));  // octal
    EXPECT_EQ(1, check_byte("  12"));  // leading white space
    EXPECT_EQ(1, check_byte("+12"));
    // Rejections cover both ends of the range and any text left after the number; "0x100" is 256,
    // one past the top.
    EXPECT_EQ(0, check_byte("256"));
    EXPECT_EQ(0, check_byte("-129"));
    EXPECT_EQ(0, check_byte("0x100"));
    EXPECT_EQ(0, check_byte("12abc"));
    // Empty input and a lone sign give no digits, so they count as invalid.
    EXPECT_EQ(0, check_byte(""));
    EXPECT_EQ(0, check_byte("abc"));
    EXPECT_EQ(0, check_byte("12 "));  // trailing spaces count as something left
    EXPECT_EQ(0, check_byte("1.5"));
    EXPECT_EQ(0, check_byte("-"));
    EXPECT_EQ(0, check_byte("08"));  // not an octal digit: "0" then "8" left
}

// The range is -32768..32767, and "0x7fff" is exactly the top value.
TEST(ValueChecks, Int16) {
    EXPECT_EQ(1, check_int16("32767"));
    EXPECT_EQ(1, check_int16("-32768"));
    EXPECT_EQ(1, check_int16("0x7fff"));
    EXPECT_EQ(0, check_int16("32768"));
    EXPECT_EQ(0, check_int16("-32769"));
    // Integer reading stops at 'e', so "1e3" leaves text behind and fails.
    EXPECT_EQ(0, check_int16("1e3"));
    EXPECT_EQ(0, check_int16(""));
}

// "-1" fails here, so a negative value is not wrapped into the unsigned range.
TEST(ValueChecks, UInt16) {
    EXPECT_EQ(1, check_uint16("0"));
    EXPECT_EQ(1, check_uint16("65535"));
    EXPECT_EQ(0, check_uint16("-1"));
    EXPECT_EQ(0, check_uint16("65536"));
    EXPECT_EQ(0, check_uint16("x"));
}

// These two only check that the whole text is a number: "99999999999" is past both 32-bit ranges
// yet passes, and "-1" passes the unsigned check.
TEST(ValueChecks, Int32AndUInt32HaveNoRangeTest) {
    EXPECT_EQ(1, check_int32("2147483647"));
    EXPECT_EQ(1, check_int32("-2147483648"));
    EXPECT_EQ(1, check_int32("99999999999"));
    EXPECT_EQ(1, check_int32("0x7fffffff"));
    EXPECT_EQ(0, check_int32("12abc"));
    EXPECT_EQ(0, check_int32(""));
    EXPECT_EQ(0, check_int32("1.0"));
    EXPECT_EQ(1, check_uint32("-1"));
    EXPECT_EQ(1, check_uint32("4294967295"));
    EXPECT_EQ(1, check_uint32("99999999999"));
    EXPECT_EQ(0, check_uint32("four"));
    // A lone space has no digits once the blank is skipped, so it fails.
    EXPECT_EQ(0, check_uint32(" "));
}

// Finite values whose magnitude lies between the smallest normal float (1.1754943508222875e-38)
// and the largest (3.4028234663852886e38) pass, as does zero of either sign.
TEST(ValueChecks, Float32) {
    EXPECT_EQ(1, check_float32("0"));
    EXPECT_EQ(1, check_float32("0.0"));
    EXPECT_EQ(1, check_float32("-0"));
    EXPECT_EQ(1, check_float32("3.14"));
    EXPECT_EQ(1, check_float32("-1e10"));
    EXPECT_EQ(1, check_float32("3.4028234663852886e38"));
    EXPECT_EQ(1, check_float32("1.1754943508222875e-38"));
    EXPECT_EQ(1, check_float32("  1.5"));
    EXPECT_EQ(1, check_float32("12"));
    // 3.5e38 is above the float maximum in either sign, so it fails even though a double can hold
    // it.
    EXPECT_EQ(0, check_float32("3.5e38"));
    EXPECT_EQ(0, check_float32("-3.5e38"));
    EXPECT_EQ(0, check_float32("1e-40"));  // denormal for the type
    // 1.17e-38 is just under the smallest normal float, so it fails like 1e-40.
    EXPECT_EQ(0, check_float32("1.17e-38"));
    // The infinity and NaN spellings are rejected even though they parse as numbers.
    EXPECT_EQ(0, check_float32("inf"));
    EXPECT_EQ(0, check_float32("nan"));
    EXPECT_EQ(0, check_float32("1.5x"));
    // A trailing blank counts as leftover text, unlike the leading blanks accepted above.
    EXPECT_EQ(0, check_float32("1.5 "));
    EXPECT_EQ(0, check_float32(""));
    EXPECT_EQ(0, check_float32("x"));
}

// The same checks use the double range, so 1e-40 and 3.5e38, both rejected for float32, pass here.
TEST(ValueChecks, Float64) {
    EXPECT_EQ(1, check_float64("0"));
    EXPECT_EQ(1, check_float64("1e-40"));
    EXPECT_EQ(1, check_float64("3.5e38"));
    EXPECT_EQ(1, check_float64("1.7976931348623157e308"));
    EXPECT_EQ(1, check_float64("2.2250738585072014e-308"));
    EXPECT_EQ(1, check_float64("-2.5"));
    EXPECT_EQ(0, check_float64("1e-400"));  // underflow to zero sets ERANGE
    EXPECT_EQ(0, check_float64("1e-310"));  // denormal
    EXPECT_EQ(0, check_float64("1e309"));   // overflow to infinity
    EXPECT_EQ(0, check_float64("-inf"));
    EXPECT_EQ(0, check_float64("NaN"));
    EXPECT_EQ(0, check_float64("1.0e"));
    EXPECT_EQ(0, check_float64(""));
}

// check_url accepts every string, the empty one included.
TEST(ValueChecks, Url) {
    EXPECT_EQ(1, check_url(""));
    EXPECT_EQ(1, check_url("http://x.y/z?a=b"));
    EXPECT_EQ(1, check_url("anything at all"));
}

// ---------------------------------------------------------------- parser support

TEST(ParserArg, FieldsAndAccessors) {
    // A new parser_arg holds the given object pointer, a status of 1 and a null Error pointer.
    int obj = 0;
    parser_arg arg(&obj);
    EXPECT_EQ(&obj, arg.object());
    EXPECT_EQ(nullptr, arg.error());
    EXPECT_EQ(1, arg.status());
    int other = 0;
    arg.set_object(&other);
    EXPECT_EQ(&other, arg.object());
    // Status 0 is also the value the recording form of parse_error stores.
    arg.set_status(0);
    EXPECT_EQ(0, arg.status());
    Error e(unknown_error, "x");
    arg.set_error(&e);
    EXPECT_EQ(&e, arg.error());
    // Cleared so that arg no longer holds the address of the stack Error e.
    arg.set_error(nullptr);
}

// With a line above zero and a context, the text is the "on line N at or near: CONTEXT" header, a
// newline, the message and a final newline.
TEST(ParseError, TextWithLineAndContext) {
    EXPECT_EQ("Error parsing the text on line 3 at or near: Int32\nsyntax error\n",
              ErrorMessageOf([] { parse_error("syntax error", 3, "Int32"); }));
}

// Without a context, the " at or near:" part is left out.
TEST(ParseError, TextWithLineOnly) {
    EXPECT_EQ("Error parsing the text on line 12\nbad thing\n",
              ErrorMessageOf([] { parse_error("bad thing", 12); }));
}

TEST(ParseError, TextWithoutLine) {
    EXPECT_EQ("Parse error.\nbad thing\n", ErrorMessageOf([] { parse_error("bad thing", 0); }));
    EXPECT_EQ("Parse error. at or near: x\nbad thing\n", ErrorMessageOf([] { parse_error("bad thing", 0, "x"); }));
}

TEST(ParseError, StringForm) {
    EXPECT_EQ("Error parsing the text on line 7 at or near: ;\nmsg\n",
              ErrorMessageOf([] { parse_error(std::string("msg"), 7, ";"); }));
    // Line -2 still gets the "on line" header, so among the cases shown only 0 selects the short
    // header.
    EXPECT_EQ("Error parsing the text on line -2\nmsg\n",
              ErrorMessageOf([] { parse_error(std::string("msg"), -2); }));
}

// The parser_arg form records the failure instead of throwing: status becomes 0 and error points
// to a new Error carrying the same text as the throwing form.
TEST(ParseError, ParserArgFormRecordsAndDoesNotThrow) {
    parser_arg arg(nullptr);
    EXPECT_NO_THROW(parse_error(&arg, "syntax error", 3, "Int32"));
    EXPECT_EQ(0, arg.status());
    ASSERT_NE(nullptr, arg.error());
    // The unique_ptr lets the test free the Error when it is done with it.
    std::unique_ptr<Error> err(arg.error());
    EXPECT_EQ(unknown_error, err->get_error_code());
    EXPECT_EQ("Error parsing the text on line 3 at or near: Int32\nsyntax error\n", err->get_error_message());
}

TEST(ParseError, ParserArgFormDefaults) {
    parser_arg arg(nullptr);
    parse_error(&arg, "oops");
    EXPECT_EQ(0, arg.status());
    ASSERT_NE(nullptr, arg.error());
    std::unique_ptr<Error> err(arg.error());
    EXPECT_EQ("Parse error.\noops\n", err->get_error_message());
}

TEST(ParseError, ParserArgFormTwiceKeepsTheLastError) {
    parser_arg arg(nullptr);
    parse_error(&arg, "first", 1);
    parse_error(&arg, "second", 2);
    ASSERT_NE(nullptr, arg.error());
    std::unique_ptr<Error> err(arg.error());
    EXPECT_EQ("Error parsing the text on line 2\nsecond\n", err->get_error_message());
}

// buf is first filled with 'x', so a missing terminator would show up in the comparison.
TEST(SaveStr, CopiesUpTo255Characters) {
    char buf[ID_MAX];
    memset(buf, 'x', sizeof buf);
    save_str(buf, "token", 1);
    EXPECT_STREQ("token", buf);

    // 255 characters plus the NUL exactly fill the 256-byte buffer; this is the longest word
    // accepted.
    const std::string w255(255, 'a');
    memset(buf, 'x', sizeof buf);
    save_str(buf, w255.c_str(), 1);
    EXPECT_EQ(w255, std::string(buf));
    EXPECT_EQ('\0', buf[255]);

    save_str(buf, "", 1);
    EXPECT_STREQ("", buf);
}

TEST(SaveStr, TooLongWordThrows) {
    EXPECT_EQ(256, ID_MAX);
    const std::string w256(256, 'b');
    char buf[ID_MAX];
    EXPECT_EQ("Error parsing the text on line 42\nThe word `" + w256 +
                  "' is too long (it should be no longer than 256).\n",
              ErrorMessageOf([&] { save_str(buf, w256.c_str(), 42); }));
    const std::string w1000(1000, 'c');
    EXPECT_NE(std::string::npos,
              ErrorMessageOf([&] { save_str(buf, w1000.c_str(), 0); }).find("is too long"));
}

// The std::string form replaces dst's old content and accepts any length.
TEST(SaveStr, StringFormHasNoLimit) {
    std::string dst = "old";
    const std::string w1000(1000, 'c');
    save_str(dst, w1000.c_str(), 1);
    EXPECT_EQ(w1000, dst);
    save_str(dst, "", 1);
    EXPECT_EQ("", dst);
}

// Only the first argument is lower-cased and stripped of leading blanks; the second is compared as
// given.
TEST(IsKeyword, LowerCasesAndPrunesSpaces) {
    EXPECT_TRUE(is_keyword("Attributes", "attributes"));
    EXPECT_TRUE(is_keyword("ALIAS", "alias"));
    EXPECT_TRUE(is_keyword("  dataset", "dataset"));
    EXPECT_FALSE(is_keyword("dataset  ", "dataset"));  // only leading spaces go
    EXPECT_FALSE(is_keyword("Attributes", "Attributes"));  // compared after lower-casing
    EXPECT_FALSE(is_keyword("attr", "attributes"));
    // An empty word matches only an empty keyword.
    EXPECT_FALSE(is_keyword("", "x"));
    EXPECT_TRUE(is_keyword("", ""));
}

// ---------------------------------------------------------------- numbers

TEST(Numbers, LongToString) {
    // A negative value gives a minus sign followed by the magnitude's digits; digits above 9 are
    // upper-case letters, so 35 in base 36 is 'Z'.
    EXPECT_EQ("0", long_to_string(0));
    EXPECT_EQ("42", long_to_string(42));
    EXPECT_EQ("-42", long_to_string(-42));
    EXPECT_EQ("-FF", long_to_string(-255, 16));
    EXPECT_EQ("FF", long_to_string(255, 16));
    EXPECT_EQ("101", long_to_string(5, 2));
    EXPECT_EQ("Z", long_to_string(35, 36));
    EXPECT_EQ("10", long_to_string(36, 36));
    EXPECT_EQ("777", long_to_string(511, 8));
    // The largest long and its negation are both written in full.
    EXPECT_EQ("9223372036854775807", long_to_string(9223372036854775807L));
    EXPECT_EQ("-9223372036854775807", long_to_string(-9223372036854775807L));
}

// Bases 1, 37, 0 and -10 each throw std::invalid_argument; the valid bases shown run from 2 to 36.
TEST(Numbers, BadBaseThrowsInvalidArgument) {
    EXPECT_THROW(long_to_string(1, 1), std::invalid_argument);
    EXPECT_THROW(long_to_string(1, 37), std::invalid_argument);
    EXPECT_THROW(long_to_string(1, 0), std::invalid_argument);
    EXPECT_THROW(long_to_string(1, -10), std::invalid_argument);
    // ADD_FAILURE runs only if the call returns; the catch then checks the exact what() text of
    // the appending form.
    try {
        std::string s;
        append_long_to_string(1, 37, s);
        ADD_FAILURE();
    }
    catch (const std::invalid_argument& e) {
        EXPECT_STREQ("The parameter base has an invalid value.", e.what());
    }
}

TEST(Numbers, AppendLongToString) {
    // append_long_to_string adds to the end of s and keeps what was already there.
    std::string s = "x=";
    append_long_to_string(-10, 10, s);
    EXPECT_EQ("x=-10", s);
    // 10 in base 16 is "A", appended right after "-10" with no separator.
    append_long_to_string(10, 16, s);
    EXPECT_EQ("x=-10A", s);
    // A bad base leaves the string alone.
    EXPECT_THROW(append_long_to_string(-5, 99, s), std::invalid_argument);
    EXPECT_EQ("x=-10A", s);
}

// Results follow printf's %g: six significant digits, so 123456.789 rounds to 123457, while
// 1234567 needs exponent 6 and becomes 1.23457e+06.
TEST(Numbers, DoubleToString) {
    EXPECT_EQ("3.14159", double_to_string(3.14159265));
    EXPECT_EQ("0", double_to_string(0.0));
    EXPECT_EQ("1e+10", double_to_string(1e10));
    EXPECT_EQ("-2.5", double_to_string(-2.5));
    EXPECT_EQ("123457", double_to_string(123456.789));
    EXPECT_EQ("1.23457e+06", double_to_string(1234567.0));
    EXPECT_EQ("1e-05", double_to_string(0.00001));
    std::string s = "v ";
    append_double_to_string(0.5, s);
    EXPECT_EQ("v 0.5", s);
}

// ---------------------------------------------------------------- strings

TEST(Strings, Downcase) {
    // downcase works in place and leaves digits, spaces and underscores as they are.
    std::string s = "MiXeD 123 CASE_";
    downcase(s);
    EXPECT_EQ("mixed 123 case_", s);
    std::string e;
    downcase(e);
    EXPECT_EQ("", e);
}

// The first and last characters are removed only when both are double quotes; quotes inside the
// string stay.
TEST(Strings, RemoveQuotes) {
    EXPECT_EQ("abc", remove_quotes("\"abc\""));
    EXPECT_EQ("", remove_quotes("\"\""));
    EXPECT_EQ("", remove_quotes("\""));  // one quote is both the first and the last
    EXPECT_EQ("", remove_quotes(""));
    EXPECT_EQ("\"abc", remove_quotes("\"abc"));
    EXPECT_EQ("abc\"", remove_quotes("abc\""));
    EXPECT_EQ("abc", remove_quotes("abc"));
    EXPECT_EQ("a\"b", remove_quotes("\"a\"b\""));
}

TEST(Strings, PruneSpaces) {
    // From "  f?   a,b", the two leading blanks and the three after '?' are dropped.
    EXPECT_EQ("f?a,b", prune_spaces("  f?   a,b"));
    EXPECT_EQ("nospace", prune_spaces("nospace"));
    EXPECT_EQ("nospace?x", prune_spaces("nospace?x"));
    EXPECT_EQ("http://x/y?a", prune_spaces("   http://x/y?a"));
    // Only leading spaces and those right after the first '?' go.
    EXPECT_EQ("a b?c d", prune_spaces("a b?  c d"));
    EXPECT_EQ("a b", prune_spaces("a b"));
    EXPECT_EQ("a ", prune_spaces(" a "));
    // Only the first '?' counts, so the blank after the second one stays.
    EXPECT_EQ("f?x? y", prune_spaces("f? x? y"));
    // All the blanks after the '?' go, leaving "f?".
    EXPECT_EQ("f?", prune_spaces(" f?   "));
}

// The cases fit the rule that sz must be nonzero and nelem must be below 4294967295 / sz in
// integer division; for sz 8 that bound is 536870911, so 536870910 passes and 536870911 fails.
TEST(Strings, SizeOk) {
    EXPECT_TRUE(size_ok(1, 0));
    EXPECT_TRUE(size_ok(4, 1000));
    EXPECT_FALSE(size_ok(0, 1));
    // A zero element size fails even with zero elements.
    EXPECT_FALSE(size_ok(0, 0));
    EXPECT_TRUE(size_ok(1, 4294967294U));
    EXPECT_FALSE(size_ok(1, 4294967295U));
    EXPECT_TRUE(size_ok(8, 536870910U));   // 4294967295 / 8 = 536870911
    EXPECT_FALSE(size_ok(8, 536870911U));
    EXPECT_FALSE(size_ok(4294967295U, 1));
    // Zero elements pass even with the largest size.
    EXPECT_TRUE(size_ok(4294967295U, 0));
}

// In the true mode, blanks, ';' and '$' fail, while letters, digits, '/', '_', '.', '-' and
// everything in 'A'..'z' pass.
TEST(Strings, PathnameOk) {
    EXPECT_TRUE(pathname_ok("a/b_c.d", true));
    EXPECT_TRUE(pathname_ok("/data/file-1.nc"));
    EXPECT_TRUE(pathname_ok("x[1]^`\\"));  // the range A-z includes these
    EXPECT_FALSE(pathname_ok("a b", true));
    EXPECT_FALSE(pathname_ok("a;b", true));
    EXPECT_FALSE(pathname_ok("a$b", true));
    EXPECT_FALSE(pathname_ok("", true));
    // In the false mode, spaces, ';' and '$' pass but a tab still fails.
    EXPECT_FALSE(pathname_ok("a\tb", false));
    EXPECT_TRUE(pathname_ok("a b;$", false));
    EXPECT_FALSE(pathname_ok("", false));
    // Length 255 passes; 256 and the empty string fail in both modes.
    EXPECT_TRUE(pathname_ok(std::string(255, 'a'), true));
    EXPECT_FALSE(pathname_ok(std::string(256, 'a'), true));
    EXPECT_FALSE(pathname_ok(std::string(256, 'a'), false));
}

// The result is the text after the last '/', or the whole string when there is none; a trailing
// slash gives "".
TEST(Strings, PathToFilename) {
    EXPECT_EQ("file.nc", path_to_filename("/data/dir/file.nc"));
    EXPECT_EQ("file.nc", path_to_filename("file.nc"));
    EXPECT_EQ("", path_to_filename("/data/dir/"));
    EXPECT_EQ("x", path_to_filename("/x"));
    EXPECT_EQ("", path_to_filename(""));
}

// ---------------------------------------------------------------- files

TEST(Files, GetTempFileAndFileToString) {
    // get_temp_file overwrites the six X's in the caller's array, which the next two checks
    // confirm.
    char name[] = "/tmp/zezavu_util_testXXXXXX";
    FILE* fp = get_temp_file(name);
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ(std::string::npos, std::string(name).find("XXXXXX"));
    EXPECT_EQ(0, access(name, F_OK));
    fputs("line one\n", fp);
    fputs("line two", fp);
    // Content including a NUL byte comes back whole.
    fputc('\0', fp);
    fputs("end", fp);
    // The stream must be flushed after writing before it is read back.
    fflush(fp);
    // Reading goes from the start to the end by byte count, so the embedded NUL does not cut the
    // text short.
    EXPECT_EQ(std::string("line one\nline two") + '\0' + "end", file_to_string(fp));
    // It rewinds each time.
    EXPECT_EQ(std::string("line one\nline two") + '\0' + "end", file_to_string(fp));
    // Opened for appending: writes go to the end.
    fputs("!", fp);
    fflush(fp);
    EXPECT_EQ(std::string("line one\nline two") + '\0' + "end!", file_to_string(fp));
    // Closing and unlinking remove the file the test created.
    fclose(fp);
    unlink(name);
}

TEST(Files, FileToStringOfEmptyFile) {
    // tmpfile gives an empty file that is removed when it is closed.
    FILE* fp = tmpfile();
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ("", file_to_string(fp));
    fclose(fp);
}

TEST(Files, GetTempFileFailure) {
    // Both a template without the trailing X's and a directory that does not exist give null
    // rather than an exception.
    char bad_template[] = "/tmp/no_x_at_end";
    EXPECT_EQ(nullptr, get_temp_file(bad_template));
    char bad_dir[] = "/nonexistent_dir_zezavu/fXXXXXX";
    EXPECT_EQ(nullptr, get_temp_file(bad_dir));
}

TEST(Files, Systime) {
    // The result is the current time in the ctime layout, without a trailing newline.
    const std::string t = systime();
    EXPECT_FALSE(t.empty());
    EXPECT_NE('\n', t.back());
    // The ctime form: "Thu Jan  1 00:00:00 1970".
    EXPECT_TRUE(std::regex_match(t, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] "
                                               "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4,}")))
        << t;
    time_t now = time(nullptr);
    std::string expect = ctime(&now);
    // pop_back removes ctime's newline; only the first ten characters, which are the weekday,
    // month and day of month, are compared.
    expect.pop_back();
    // Same up to the minute unless the clock ticked over in between.
    EXPECT_EQ(expect.substr(0, 10), t.substr(0, 10));
}

// ---------------------------------------------------------------- versions

TEST(Version, NamesAndVersion) {
    // The leading :: selects the global-namespace functions over anything the using directives
    // bring in.
    EXPECT_STREQ("zezavu", ::zezavu_name());
    EXPECT_STREQ("3.8.2", ::zezavu_version());
    EXPECT_STREQ("/usr", zezavu_root());
}

TEST(Version, NevVersion) {
    // After the fixed prefix comes the build date and time, in the layout that __DATE__, a colon
    // and __TIME__ produce.
    const std::string v = nev_version();
    const std::string prefix = "Quillmark NEV/3.8.2: compiled on ";
    // ASSERT stops the test here, so substr below never gets a string shorter than the prefix.
    ASSERT_EQ(prefix, v.substr(0, prefix.size()));
    // "Mmm dd yyyy:hh:mm:ss", the compiler's date and time.
    EXPECT_TRUE(std::regex_match(v.substr(prefix.size()),
                                 std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] "
                                            "[0-9]{4}:[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << v;
}

// ------------------------------------------------- ignored characters

// Each parse reports the first 20 characters it ignores and then only their
// number, so a large hostile input cannot flood standard error.
TEST(IgnoredCharacters, WarningsAreCappedPerParse) {
    const std::string bangs(1000, '!');
    BaseTypeFactory factory;
    // Each entry gives a name for SCOPED_TRACE and a lambda that runs one parse of input
    // containing the 1000 '!' characters.
    const struct {
        const char* reader;
        std::function<void()> parse;
    } kReaders[] = {
        {"DAS", [&] { DAS das; TextFile in("Attributes {\n" + bangs + "}\n"); das.parse(in.get()); }},
        {"DDS", [&] { DDS dds(&factory); TextFile in("Dataset {\n" + bangs + "} x;\n"); dds.parse(in.get()); }},
        {"error object", [&] { Error e; TextFile in("Error { code = 1; " + bangs + " };"); e.parse(in.get()); }},
        {"constraint", [&] { DDS dds(&factory); ConstraintEvaluator ce; ce.parse_constraint(bangs, dds); }},
    };
    for (const auto& r : kReaders) {
        SCOPED_TRACE(r.reader);
        // Each reader parses twice under one capture, showing that the cap starts over with each
        // parse: 2 × 20 warnings and two summaries.
        const std::string err = CaptureStderr([&] {
            for (int parse = 0; parse < 2; ++parse) r.parse();
        });
        size_t warnings = 0;
        // at moves past each hit before the next find, so no occurrence is counted twice.
        for (size_t at = 0; (at = err.find("Character ", at)) != std::string::npos; ++at) ++warnings;
        EXPECT_EQ(40u, warnings);
        size_t summaries = 0;
        // 1000 ignored characters minus the 20 reported gives 980.
        const std::string summary = "980 more characters that are not allowed have been ignored.\n";
        for (size_t at = 0; (at = err.find(summary, at)) != std::string::npos; ++at) ++summaries;
        // On failure, the first 300 characters of the captured output are printed.
        EXPECT_EQ(2u, summaries) << err.substr(0, 300);
    }
}

// ---------------------------------------------------------------- Regex

TEST(RegexTest, SearchAndMatch) {
    // search returns the offset of the leftmost match and writes its length; match returns only
    // the length. In "aabbb", b+ starts at 2 and spans 3.
    Regex r("b+");
    int matchlen = -7;
    EXPECT_EQ(2, r.search("aabbb", 5, matchlen));
    EXPECT_EQ(3, matchlen);
    EXPECT_EQ(3, r.match("aabbb", 5));
}

// With no match, both calls return -1 and matchlen is left untouched.
TEST(RegexTest, NoMatchIsMinusOneAndLeavesMatchlen) {
    Regex r("z+");
    int matchlen = 99;
    EXPECT_EQ(-1, r.search("aabbb", 5, matchlen));
    EXPECT_EQ(99, matchlen);
    EXPECT_EQ(-1, r.match("aabbb", 5));
}

TEST(RegexTest, LengthBoundsTheSubject) {
    Regex r("b+");
    int matchlen = 0;
    // Only the first three characters are looked at.
    EXPECT_EQ(2, r.search("aabbb", 3, matchlen));
    // With len 3 the subject is "aab", so the match is the single 'b' at offset 2.
    EXPECT_EQ(1, matchlen);
    // With len 2 no 'b' is visible; matchlen keeps the 1 from the previous call.
    EXPECT_EQ(-1, r.search("aabbb", 2, matchlen));
    EXPECT_EQ(1, matchlen);
    // $ matches at len: with len 2 the 'b' ends the subject, with len 3 it does not.
    Regex end("b$");
    EXPECT_EQ(1, end.match("abc", 2));
    EXPECT_EQ(-1, end.match("abc", 3));
    // The text may go on after len without a NUL.
    const char raw[] = {'x', 'y', 'b', 'b'};
    // raw has no terminator; with len 2 the subject is "xy", and with len 4 the two b's count.
    EXPECT_EQ(-1, r.match(raw, 2));
    EXPECT_EQ(2, r.match(raw, 4));
    // A NUL inside the subject is an ordinary character.
    const char with_nul[] = {'a', '\0', 'b', 'b', '\0'};
    // The subject is a, NUL, b, b, so the b's are found at offset 2 with length 2.
    EXPECT_EQ(2, r.search(with_nul, 4, matchlen));
    EXPECT_EQ(2, matchlen);
}

TEST(RegexTest, PositionStartsTheSubject) {
    Regex r("b+");
    int matchlen = 0;
    // Counted from pos.
    EXPECT_EQ(1, r.search("aabbb", 5, matchlen, 1));
    EXPECT_EQ(3, matchlen);
    EXPECT_EQ(0, r.search("aabbb", 5, matchlen, 3));
    EXPECT_EQ(2, matchlen);
    EXPECT_EQ(2, r.match("aabbb", 5, 3));
    // The characters from pos are a string of their own: ^ matches at pos.
    Regex anchored("^b+");
    // At pos 0 the subject starts with 'a', so ^b+ has no match; from pos 2 it matches "bbb".
    EXPECT_EQ(-1, anchored.match("aabbb", 5));
    EXPECT_EQ(3, anchored.match("aabbb", 5, 2));
    EXPECT_EQ(0, anchored.search("aabbb", 5, matchlen, 2));
    EXPECT_EQ(3, matchlen);
    // An empty subject.
    Regex star("a*");
    // pos equal to len gives an empty subject, on which a* matches with length 0.
    EXPECT_EQ(0, star.match("aaa", 3, 3));
}

TEST(RegexTest, LeftmostLongestMatch) {
    Regex r("ab|abcd|c");
    int matchlen = 0;
    // Both "ab" and "abcd" start at 1; the longer one wins even though it is listed later.
    EXPECT_EQ(1, r.search("xabcd", 5, matchlen));
    EXPECT_EQ(4, matchlen);
    Regex groups("(a)(b)?c");
    // The optional group is absent, so "ac" is matched at 2 with length 2.
    EXPECT_EQ(2, groups.search("xxac", 4, matchlen));
    EXPECT_EQ(2, matchlen);
}

TEST(RegexTest, MatchIsTheLengthOfTheLeftmostMatchAnywhere) {
    // match does not require the match to start at the beginning.
    Regex r("[0-9]+");
    // The first run of digits wins even when a longer run, "45678", comes later.
    EXPECT_EQ(3, r.match("abc123def", 9));
    EXPECT_EQ(3, r.match("abc123def45678", 14));
}

TEST(RegexTest, ExtendedSyntax) {
    Regex r("(ab){2}[[:digit:]]?");
    // From pos 6 the subject is " abab7"; (ab){2} plus the optional digit matches "abab7", length
    // 5.
    EXPECT_EQ(5, r.match("ababa9 abab7", 12, 6));
    Regex alt("cat|dog");
    int matchlen = 0;
    // "dog" is found at offset 4 of "hot dog".
    EXPECT_EQ(4, alt.search("hot dog", 7, matchlen));
    EXPECT_EQ(3, matchlen);
}

TEST(RegexTest, SecondConstructorIgnoresItsInteger) {
    // With 12345 passed, b+ still matches the same three characters as with the one-argument form.
    Regex r("b+", 12345);
    EXPECT_EQ(3, r.match("aabbb", 5));
}

TEST(RegexTest, BadPatternThrows) {
    // A bad pattern throws an Error from the constructor; its message is "Regex error: " followed
    // by non-empty text with no NUL byte.
    const std::string m = ErrorMessageOf([] { Regex r("["); });
    EXPECT_EQ(0u, m.find("Regex error: ")) << m;
    EXPECT_GT(m.size(), std::string("Regex error: ").size());
    EXPECT_EQ(std::string::npos, m.find('\0'));
    // Reversed repeat bounds and an unclosed group also throw, with either constructor.
    EXPECT_THROW(Regex("a{2,1}", 0), Error);
    EXPECT_THROW(Regex("(a"), Error);
}

// Where the syntax differs from the C library's: no back-references; Perl's
// classes; ^ and $ only at the ends of the subject; . matches a newline.
TEST(RegexTest, LinearTimeEngineSyntax) {
    // A back-reference is rejected when the Regex is built.
    EXPECT_THROW(Regex("(a)\\1"), Error);
    EXPECT_EQ(3, Regex("\\d+").match("ab123", 5));
    // ^ does not match after a newline inside the subject, so ^b fails on "a\nb".
    EXPECT_EQ(-1, Regex("^b").match("a\nb", 3));
    EXPECT_EQ(3, Regex("a.b").match("a\nb", 3));
    const std::string with_nul("a\0b", 3);
    // A pattern built from a std::string keeps its embedded NUL and matches the same three bytes.
    EXPECT_EQ(3, Regex(with_nul).match(with_nul.data(), 3));
}

TEST(RegexTest, CacheCompilesAPatternOnce) {
    // cached_regex returns a reference to a compiled Regex kept per pattern text; after 20 lookups
    // of three other patterns, "b+" still returns the same object.
    Regex& first = internal::cached_regex("b+");
    for (int i = 0; i < 20; ++i) internal::cached_regex("p" + std::to_string(i % 3));
    EXPECT_EQ(&first, &internal::cached_regex("b+"));
    EXPECT_EQ(3, first.match("abbb", 4));
    // A bad pattern throws through the cache just as it does through the constructor.
    EXPECT_THROW(internal::cached_regex("("), Error);
}

TEST(RegexTest, BadPositionIsNoMatch) {
    Regex r("a");
    int matchlen = 5;
    // pos 4 is past len 3, and -1 is negative; both give -1 and leave matchlen at 5.
    EXPECT_EQ(-1, r.match("aaa", 3, 4));
    EXPECT_EQ(-1, r.search("aaa", 3, matchlen, -1));
    EXPECT_EQ(5, matchlen);
}

TEST(RegexTest, SearchTooLongForMatchRecords) {
    // len + 1 records of 8 bytes would not fit below 2^32.
    Regex r("a");
    int matchlen = 5;
    // 536870911 + 1 records of 8 bytes make exactly 2^32 bytes, so the search returns -1 and
    // matchlen stays 5.
    EXPECT_EQ(-1, r.search("a", 536870911, matchlen));
    EXPECT_EQ(5, matchlen);
}
