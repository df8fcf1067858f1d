// Name escaping.

#include <string>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

const std::string kWebSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-+_/.\\*";

}  // namespace

TEST(Escaping, WebSafeSetIsTheSpecifiedLiteral) {
    EXPECT_EQ(kWebSafe, std::string(web_safe_chars));
    EXPECT_EQ(69u, kWebSafe.size());
}

TEST(Escaping, Hexstring) {
    EXPECT_EQ("00", hexstring(0));
    EXPECT_EQ("09", hexstring(0x09));
    EXPECT_EQ("0a", hexstring(0x0a));
    EXPECT_EQ("20", hexstring(' '));
    EXPECT_EQ("e9", hexstring(0xE9));
    EXPECT_EQ("ff", hexstring(0xFF));
}

TEST(Escaping, Unhexstring) {
    EXPECT_EQ("A", unhexstring("41"));
    EXPECT_EQ(" ", unhexstring("20"));
    EXPECT_EQ("/", unhexstring("2F"));
    EXPECT_EQ("/", unhexstring("2f"));
    EXPECT_EQ(std::string(1, '\xe9'), unhexstring("e9"));
    // Only the low eight bits count.
    EXPECT_EQ("A", unhexstring("141"));
    // Leading white space is skipped; reading stops at a non-digit.
    EXPECT_EQ("A", unhexstring("  41"));
    EXPECT_EQ("\x04", unhexstring("4z"));
    // A code of zero is the empty string, not a NUL character.
    EXPECT_EQ("", unhexstring("00"));
    EXPECT_EQ("", unhexstring("100"));
    EXPECT_EQ("", unhexstring("zz"));
    EXPECT_EQ("", unhexstring(""));
}

TEST(Escaping, Octstring) {
    EXPECT_EQ("000", octstring(0));
    EXPECT_EQ("001", octstring(0x01));
    EXPECT_EQ("010", octstring(8));
    EXPECT_EQ("011", octstring('\t'));
    EXPECT_EQ("177", octstring(0x7F));
    EXPECT_EQ("377", octstring(0xFF));
}

TEST(Escaping, Unoctstring) {
    EXPECT_EQ("A", unoctstring("101"));
    EXPECT_EQ("\t", unoctstring("011"));
    EXPECT_EQ(std::string(1, '\xff'), unoctstring("377"));
    EXPECT_EQ("A", unoctstring("501"));  // 0x141: low eight bits
    EXPECT_EQ("\x01", unoctstring("18"));  // stops at 8
    EXPECT_EQ("", unoctstring("000"));
    EXPECT_EQ("", unoctstring("400"));
    EXPECT_EQ("", unoctstring("x"));
}

TEST(Escaping, Id2wwwEscapesCharactersOutsideTheSet) {
    EXPECT_EQ("a%20b", id2www("a b"));
    EXPECT_EQ("x%25y", id2www("x%y"));
    EXPECT_EQ("%e9t%e9", id2www("\xe9t\xe9"));
    EXPECT_EQ("%22q%22", id2www("\"q\""));
    EXPECT_EQ("%00", id2www(std::string(1, '\0')));
    EXPECT_EQ("%09%0a", id2www("\t\n"));
    EXPECT_EQ("", id2www(""));
    EXPECT_EQ("%20%20", id2www("  "));
    // A name made only of the web-safe set comes back unchanged.
    EXPECT_EQ(kWebSafe, id2www(kWebSafe));
    EXPECT_EQ("lat.lon_2-x+y/z\\w*", id2www("lat.lon_2-x+y/z\\w*"));
}

TEST(Escaping, Id2wwwWithCallerSet) {
    // Characters of the caller's set pass; all others are escaped.
    EXPECT_EQ("a b", id2www("a b", std::string(" ab") + "0123456789abcdef"));
    EXPECT_EQ("%41%42c", id2www("ABc", "c0123456789abcdef"));
    EXPECT_EQ("%2e", id2www(".", "0123456789abcdef"));
}

TEST(Escaping, Id2wwwWithASetLackingHexDigitsEnds) {
    // The project decided that a set without the digits id2www writes does
    // not make it loop: the digits written are not examined again.
    EXPECT_EQ("a%20b", id2www("a b", "ab"));
    EXPECT_EQ("%20", id2www(" ", ""));
    EXPECT_EQ("%61%62", id2www("ab", ""));
    EXPECT_EQ("%41%20", id2www("A ", "%"));
    EXPECT_EQ("x%2ey", id2www("x.y", "xy"));
}

TEST(Escaping, Id2wwwCe) {
    EXPECT_EQ("a%20b", id2www_ce("a b"));
    EXPECT_EQ(id2www("a b.c", "abc0123456789"), id2www_ce("a b.c", "abc0123456789"));
    EXPECT_EQ("a%2eb", id2www_ce("a.b", "ab0123456789abcdef"));
}

TEST(Escaping, Www2idDecodes) {
    EXPECT_EQ("a b", www2id("a%20b"));
    EXPECT_EQ("a/b", www2id("a%2Fb"));
    EXPECT_EQ("a/b", www2id("a%2fb"));
    EXPECT_EQ("no escapes here", www2id("no escapes here"));
    EXPECT_EQ("", www2id(""));
    EXPECT_EQ("\xe9t\xe9", www2id("%e9t%e9"));
    // %00 decodes to nothing.
    EXPECT_EQ("", www2id("%00"));
    EXPECT_EQ("ab", www2id("a%00b"));
    // Several escapes in a row.
    EXPECT_EQ("   ", www2id("%20%20%20"));
}

TEST(Escaping, Www2idDecodedEscapeStartsAFurtherEscape) {
    // %25 is '%', which with the 41 behind it is decoded again.
    EXPECT_EQ("A", www2id("%2541"));
    EXPECT_EQ("xAy", www2id("x%2541y"));
    // ... and again.
    EXPECT_EQ("A", www2id("%252541"));
    // A decoded % with no digits behind it stays.
    EXPECT_EQ("%", www2id("%25"));
    EXPECT_EQ("%zz", www2id("%25zz"));
}

TEST(Escaping, Www2idLeavesAnEscapeWithoutTwoHexDigits) {
    // The project decided: an escape character not followed by two
    // hexadecimal digits is left as it is, with what follows it.
    EXPECT_EQ("50%", www2id("50%"));
    EXPECT_EQ("a%zz", www2id("a%zz"));
    EXPECT_EQ("%", www2id("%"));
    EXPECT_EQ("%4", www2id("%4"));
    EXPECT_EQ("a%4", www2id("a%4"));
    EXPECT_EQ("%4g", www2id("%4g"));
    EXPECT_EQ("%g4", www2id("%g4"));
    EXPECT_EQ("% 1", www2id("% 1"));
    EXPECT_EQ("%-1", www2id("%-1"));
    EXPECT_EQ("%%", www2id("%%"));
    // A bad escape followed by a good one: the good one is decoded.
    EXPECT_EQ("%A", www2id("%%41"));
    EXPECT_EQ("%zz b", www2id("%zz%20b"));
    EXPECT_EQ("100% sure", www2id("100%%20sure"));
}

TEST(Escaping, Www2idWithOtherEscapeAndExcept) {
    EXPECT_EQ("a b", www2id("a#20b", "#"));
    EXPECT_EQ("a%20b", www2id("a%20b", "#"));
    EXPECT_EQ("a b c", www2id("a%20b#20c", "%#"));
    // Three characters equal to except are skipped, the others decoded.
    EXPECT_EQ("x%20y/z", www2id("x%20y%2Fz", "%", "%20"));
    EXPECT_EQ("%20%20", www2id("%20%20", "%", "%20"));
    // An except longer than three characters never equals three of them.
    EXPECT_EQ("a b c", www2id("a%20b%20c", "%", "%20b"));
    // At the end of the string fewer than three characters are compared.
    EXPECT_EQ("a%2", www2id("a%2", "%", "%2"));
    // A decoded escape character is compared with except like any other.
    EXPECT_EQ("%20", www2id("%2520", "%", "%20"));
    EXPECT_EQ("%41", www2id("%%341"));
}

TEST(Escaping, Www2idOfId2wwwRoundTrips) {
    const std::string names[] = {"a b", "x%y", "\xe9t\xe9", "tab\there", "100%", "q\"uote", ""};
    for (const std::string& n : names) EXPECT_EQ(n, www2id(id2www(n))) << n;
    // Not for a name whose % is followed by an escape: the decoded % starts
    // a further escape.
    EXPECT_EQ("%252541", id2www("%2541"));
    EXPECT_EQ("A", www2id(id2www("%2541")));
}

TEST(Escaping, Esc2underscore) {
    EXPECT_EQ("a_b", esc2underscore("a%20b"));
    EXPECT_EQ("a_b_c", esc2underscore("a%20b%2Fc"));
    EXPECT_EQ("plain", esc2underscore("plain"));
    EXPECT_EQ("", esc2underscore(""));
    // Up to two characters after the % go with it.
    EXPECT_EQ("a_", esc2underscore("a%2"));
    EXPECT_EQ("a_", esc2underscore("a%"));
    EXPECT_EQ("__", esc2underscore("%%%%%%"));
    EXPECT_EQ("_c", esc2underscore("%%%c"));
}

TEST(Escaping, EscattrPasses) {
    // A double quote and a backslash.
    EXPECT_EQ("\\\"\\\\", escattr("\"\\"));
    EXPECT_EQ("a\\\"b\\\"", escattr("a\"b\""));
    EXPECT_EQ("a\\\\b", escattr("a\\b"));
    // Non-printable bytes: backslash and octal, and the backslash is doubled.
    EXPECT_EQ("\\\\001", escattr("\x01"));
    EXPECT_EQ("\\\\011", escattr("\t"));
    EXPECT_EQ("a\\\\012b", escattr("a\nb"));
    EXPECT_EQ("\\\\177", escattr("\x7f"));
    EXPECT_EQ("\\\\351t\\\\351", escattr("\xe9t\xe9"));
    EXPECT_EQ("\\\\377", escattr("\xff"));
    EXPECT_EQ("\\\\000", escattr(std::string(1, '\0')));
    // The printable set passes unchanged, apart from backslash and quote.
    std::string printable;
    for (int c = 0x20; c <= 0x7e; ++c)
        if (c != '\\' && c != '"') printable += static_cast<char>(c);
    EXPECT_EQ(printable, escattr(printable));
    EXPECT_EQ("", escattr(""));
}

TEST(Escaping, UnescattrPasses) {
    EXPECT_EQ("\"", unescattr("\\\""));
    EXPECT_EQ("\\", unescattr("\\\\"));
    EXPECT_EQ("A", unescattr("\\\\101"));
    EXPECT_EQ("A", unescattr("\\101"));
    EXPECT_EQ("plain text", unescattr("plain text"));
    EXPECT_EQ("", unescattr(""));
    // A run of backslashes collapses to one.
    EXPECT_EQ("a\\b", unescattr("a\\\\\\\\b"));
    EXPECT_EQ("a\\b", unescattr("a\\\\\\b"));
    // Octal codes above 0377 are not escapes; the first digit is 0-3.
    EXPECT_EQ("\\477", unescattr("\\477"));
    EXPECT_EQ("\\18", unescattr("\\18"));
    // A code of zero removes the four characters.
    EXPECT_EQ("ab", unescattr("a\\000b"));
    // Pass order: the quote pass runs after backslashes collapse, so an
    // escaped backslash before a quote decodes to a quote.
    EXPECT_EQ("\"", unescattr("\\\\\""));
    // Each search restarts at the beginning: \134 is a backslash, which with
    // the digits behind it forms a further escape.
    EXPECT_EQ("A", unescattr("\\134101"));
}

TEST(Escaping, UnescattrOfEscattrRoundTripsWithoutBackslashes) {
    std::string all;
    for (int c = 1; c < 256; ++c)
        if (c != '\\') all += static_cast<char>(c);
    EXPECT_EQ(all, unescattr(escattr(all)));
    const std::string samples[] = {"say \"hi\"", "tab\tand\nnewline", "\xe9t\xe9", "", "quote\"", "\x01\x02\x7f"};
    for (const std::string& s : samples) EXPECT_EQ(s, unescattr(escattr(s))) << s;
    // With a backslash, not always: a backslash before three octal digits
    // is decoded.
    EXPECT_EQ("A", unescattr(escattr("\\101")));
}

TEST(Escaping, Id2xml) {
    EXPECT_EQ("a&lt;b &amp; &apos;c&apos;", id2xml("a<b & 'c'"));
    EXPECT_EQ("&gt;&lt;&amp;&apos;&quot;", id2xml("><&'\""));
    EXPECT_EQ("&amp;amp;", id2xml("&amp;"));
    EXPECT_EQ("plain", id2xml("plain"));
    EXPECT_EQ("", id2xml(""));
    // Only the characters in the caller's set are replaced.
    EXPECT_EQ("a<b &amp; c", id2xml("a<b & c", "&"));
    EXPECT_EQ("a&lt;b", id2xml("a<b", "<>"));
}

TEST(Escaping, Id2xmlUnrecognizedCharacterThrows) {
    try {
        id2xml("x", "x");
        ADD_FAILURE() << "no InternalErr";
    }
    catch (const InternalErr& e) {
        EXPECT_EQ(internal_error, e.get_error_code());
        EXPECT_NE(std::string::npos, e.get_error_message().find("Unrecognized character."))
            << e.get_error_message();
    }
    // A character of the set that does not occur is no error.
    EXPECT_EQ("abc", id2xml("abc", "x"));
    // A known character before the unknown one does not save it.
    EXPECT_THROW(id2xml("<x", "<x"), InternalErr);
    // After "&" is replaced the search goes on behind it, over "amp;", so
    // a set that holds ';' fails on the entity's own semicolon.
    EXPECT_THROW(id2xml("&", "&;"), InternalErr);
    EXPECT_EQ("&lt;", id2xml("<", "<&"));
}

TEST(Escaping, Xml2id) {
    EXPECT_EQ("a<b & 'c'", xml2id("a&lt;b &amp; &apos;c&apos;"));
    EXPECT_EQ("><&'\"", xml2id("&gt;&lt;&amp;&apos;&quot;"));
    EXPECT_EQ("plain &unknown; text", xml2id("plain &unknown; text"));
    EXPECT_EQ("", xml2id(""));
    // The ampersand pass is third: an escaped less-than entity stays the
    // entity text, an escaped quote entity goes on to a double quote.
    EXPECT_EQ("&lt;", xml2id("&amp;lt;"));
    EXPECT_EQ("&gt;", xml2id("&amp;gt;"));
    EXPECT_EQ("\"", xml2id("&amp;quot;"));
    EXPECT_EQ("'", xml2id("&amp;apos;"));
    // The search continues at the replaced character.
    EXPECT_EQ("&", xml2id("&amp;amp;"));
}

TEST(Escaping, Xml2idOfId2xmlRoundTrips) {
    const std::string samples[] = {"a<b & 'c'", "\"quoted\"", "x>y", "&amp;", "&lt;", "plain", ""};
    for (const std::string& s : samples) {
        if (s == "&amp;" || s == "&lt;") continue;  // entity text in the input is decoded further
        EXPECT_EQ(s, xml2id(id2xml(s))) << s;
    }
}

TEST(Escaping, MungeErrorMessage) {
    EXPECT_EQ("\"oops\"", munge_error_message("oops"));
    EXPECT_EQ("\"say \\\"hi\\\" now\"", munge_error_message("say \"hi\" now"));
    // Already quoted with escaped inner quotes: unchanged.
    EXPECT_EQ("\"say \\\"hi\\\"\"", munge_error_message("\"say \\\"hi\\\"\""));
    // Quotes added only where missing.
    EXPECT_EQ("\"oops\"", munge_error_message("\"oops"));
    EXPECT_EQ("\"oops\"", munge_error_message("oops\""));
    EXPECT_EQ("\"a\\\"b\"", munge_error_message("\"a\"b\""));
    // Two quotes in a row both get a backslash.
    EXPECT_EQ("\"a\\\"\\\"b\"", munge_error_message("a\"\"b"));
    EXPECT_EQ("\"\"", munge_error_message("\"\""));
}

TEST(Escaping, MungeErrorMessageDegenerateInputs) {
    // The empty message and a lone quote become an empty quoted string.
    EXPECT_EQ("\"\"", munge_error_message(""));
    EXPECT_EQ("\"\"", munge_error_message("\""));
}

TEST(Escaping, NoNameOrValueStateIsKept) {
    // Every function returns a new string and leaves its argument alone.
    const std::string in = "a b<c>";
    EXPECT_EQ("a%20b%3cc%3e", id2www(in));
    EXPECT_EQ("a b&lt;c&gt;", id2xml(in));
    EXPECT_EQ("a b<c>", in);
}
