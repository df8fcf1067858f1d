/*
 * Tests the DAS text parser and printer: what valid text keeps, how bad values and errors are
 * reported, how aliases and repeated containers resolve, and that printed output reads back to the
 * same tables. Parse feeds a string to the parser, Printed hands both print overloads to
 * PrintBoth, and Values joins an attribute's values with '|' so a whole list compares as one
 * string. Further tests cover the parse entry points, hostile and truncated input, parsing on
 * several threads and the table calls of DAS.
 */
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "test_util.h"

using namespace zezavu;
using namespace std::string_literals;
using namespace zezavu_test;

namespace {

void Parse(DAS& das, const std::string& text) {
    TextFile in(text);
    das.parse(in.get());
}

std::string Printed(DAS& das, bool dereference = false) {
    return PrintBoth([&](FILE* f) { das.print(f, dereference); },
                     [&](std::ostream& o) { das.print(o, dereference); });
}

std::string Values(AttrTable* t, const std::string& name) {
    std::vector<std::string>* v = t ? t->get_attr_vector(name) : nullptr;
    if (!v) return "<none>";
    std::string s;
    for (size_t i = 0; i < v->size(); ++i) s += (i ? "|" : "") + (*v)[i];
    return s;
}

// Every kind of entry the text form has; printed it gives
// das/roundtrip.txt.
const char kFullText[] =
    "# A dataset with every kind of entry\n"
    "Attributes {\n"
    "    NC_GLOBAL {\n"
    "        String title \"Sea surface, daily\", \"say \\\"hi\\\"\";\n"
    "        Url source http://example.org/data%20set;\n"
    "        String history \"line one\n"
    "line two\";\n"
    "    }\n"
    "    sst {\n"
    "        Byte b 0, 255, -128;\n"
    "        Int16 i -32768, 0x10;\n"
    "        UInt16 u 65535;\n"
    "        Int32 i32 2147483647;\n"
    "        UInt32 u32 4294967295;\n"
    "        Float32 f32 3.4e38, 0;\n"
    "        Float64 f64 1.5, 2, -3e10;\n"
    "        Byte bad 256;\n"
    "        Int16 bad16 \"40000\";\n"
    "        String units \"degC\";\n"
    "        Alias sst_units units;\n"
    "        coords {\n"
    "            Float64 lat 10.5;\n"
    "        }\n"
    "        Alias c coords;\n"
    "    }\n"
    "    sea%20level {\n"
    "        Alias t .sst.units;\n"
    "        String \"quoted name\" x;\n"
    "    }\n"
    "    Alias global NC_GLOBAL;\n"
    "}\n"
    "attributes {\n"
    "    sst {\n"
    "        Float64 f64 4;\n"
    "        coords { Float64 lat 11; }\n"
    "    }\n"
    "}\n";

}  // namespace

TEST(DasParse, EmptyInputsLeaveTheDasEmpty) {
    // Empty text, an empty block, a comment alone and two empty blocks in other letter cases all
    // leave no tables.
    for (const char* text : {"", "Attributes { }", "  # only a comment", "attributes {}\nATTRIBUTES {\n}\n"}) {
        SCOPED_TRACE(text);
        DAS das;
        Parse(das, text);
        EXPECT_EQ(0u, das.get_size());
        EXPECT_EQ("Attributes {\n}\n", Printed(das));
    }
}

TEST(DasParse, ValuesKeepTheirText) {
    DAS das;
    Parse(das,
          "Attributes {\n"
          "    x {\n"
          "        String s \"a, b\", \"q\\\"uote\", plain;\n"
          "        Float64 f 1.5, 2, -3e10;\n"
          "        Int32 hex 0x1A;\n"
          "        String a#b c#d; #a comment { ; }\n"
          "        Int32 Attributes 1;\n"
          "        String Alias \"named by a keyword\";\n"
          "        Byte byte [7];\n"
          "    }\n"
          "}\n");
    AttrTable* x = das.get_table("x");
    ASSERT_NE(nullptr, x);
    // Values are kept as written, quotes and escapes included.
    EXPECT_EQ("\"a, b\"|\"q\\\"uote\"|plain", Values(x, "s"));
    EXPECT_EQ("1.5|2|-3e10", Values(x, "f"));
    EXPECT_EQ("0x1A", Values(x, "hex"));
    // A # inside a word is part of it, while the # that starts a new word begins a comment to the
    // end of the line, braces and all.
    EXPECT_EQ("c#d", Values(x, "a#b"));
    // Keywords can name attributes when they follow a type.
    EXPECT_EQ("1", Values(x, "Attributes"));
    EXPECT_EQ("\"named by a keyword\"", Values(x, "Alias"));
    EXPECT_EQ("7", Values(x, "byte"));
    // Seven attributes: the comment added none.
    EXPECT_EQ(7u, x->get_size());
}

// Accepted spellings include all-lowercase, all-uppercase and a few mixed ones such as Uint16,
// each mapped to its canonical type name.
TEST(DasParse, TypeKeywordSpellings) {
    struct Case {
        const char* keyword;
        const char* type;
    } const kCases[] = {
        {"Byte", "Byte"},       {"byte", "Byte"},       {"BYTE", "Byte"},         {"int16", "Int16"},
        {"Uint16", "UInt16"},   {"UINT16", "UInt16"},   {"INT32", "Int32"},       {"Uint32", "UInt32"},
        {"uint32", "UInt32"},   {"float32", "Float32"}, {"FLOAT64", "Float64"},   {"string", "String"},
        {"URL", "Url"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.keyword);
        DAS das;
        Parse(das, std::string("Attributes { x { ") + c.keyword + " v 1; } }");
        EXPECT_EQ(c.type, das.get_table("x")->get_type("v"));
    }
    // Other spellings are words, and a word starts a container.
    for (const char* text : {"Attributes { BYte v 1; }", "Attributes { Bytes v 1; }"}) {
        SCOPED_TRACE(text);
        DAS das;
        EXPECT_ERROR(Parse(das, text), unknown_error, "Expected an attribute type");
    }
    DAS das;
    // A mixed-case Attributes is not the keyword, so the parse ends with the null-object error.
    EXPECT_ERROR(Parse(das, "AttriBUTES { }"), unknown_error, "was null");
}

TEST(DasParse, BadValuesGoToErrorsContainer) {
    struct Case {
        const char* type;
        const char* value;
        const char* explanation;
    } const kCases[] = {
        {"Byte", "300", "\"`300' is not a Byte value.\""},
        {"Int16", "40000", "\"`40000' is not an Int16 value.\""},
        {"UInt16", "-1", "\"`-1' is not an UInt16 value.\""},
        {"Int32", "12abc", "\"`12abc' is not an Int32 value.\""},
        {"Float32", "1e40", "\"`1e40' is not a Float32 value.\""},
        {"Float64", "1e-400", "\"`1e-400' is not a Float64 value.\""},
        {"Byte", "\"q\\\"\"", "\"`\\\"q\\\\\\\"\\\"' is not a Byte value.\""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        DAS das;
        // The first value 1 is valid and stays in v; the second moves to an errors container
        // inside x.
        Parse(das, std::string("Attributes { x { ") + c.type + " v 1, " + c.value + "; } }");
        AttrTable* x = das.get_table("x");
        EXPECT_EQ("1", Values(x, "v"));
        AttrTable* errors = das.get_table("x.x_vorn_errors");
        ASSERT_NE(nullptr, errors);
        // The errors entry keeps the attribute's type and raw text, and v_explanation holds the
        // quoted reason.
        EXPECT_EQ(c.type, errors->get_type("v"));
        EXPECT_EQ(c.value, Values(errors, "v"));
        EXPECT_EQ(c.explanation, Values(errors, "v_explanation"));
        // The printed DAS reads back to the same tables.
        DAS back;
        Parse(back, Printed(das));
        EXPECT_EQ(Printed(das), Printed(back));
    }

    DAS das;
    Parse(das,
          "Attributes {\n"
          "    Byte top 256;\n"
          "    x { Byte a 256; Byte b 257; }\n"
          "    x_vorn_errors { Byte c 258; }\n"
          "}\n");
    // A bad value at the top goes to a top-level _vorn_errors table.
    EXPECT_EQ("256", Values(das.get_table("_vorn_errors"), "top"));
    AttrTable* errors = das.get_table("x.x_vorn_errors");
    ASSERT_NE(nullptr, errors);
    // a and b each add a value and an explanation: four entries.
    EXPECT_EQ(4u, errors->get_size());
    // A table that is itself an errors container takes the value directly.
    EXPECT_EQ("258", Values(das.get_table("x_vorn_errors"), "c"));
    EXPECT_EQ(1u, das.get_table("x_vorn_errors")->get_size());
}

TEST(DasParse, RepeatedContainersMerge) {
    // Same-named blocks and tables merge their value lists; %20 decodes to a space, and x.y
    // reaches y inside x.
    DAS das;
    Parse(das,
          "Attributes { x { Byte b 1; y { } } a%20b { Byte c 1; } }\n"
          "Attributes { x { Byte b 2; } a%20b { Byte c 2; } x.y { Byte d 3; } }\n");
    EXPECT_EQ(2u, das.get_size());
    EXPECT_EQ("1|2", Values(das.get_table("x"), "b"));
    EXPECT_EQ("1|2", Values(das.get_table("a b"), "c"));
    EXPECT_EQ("3", Values(das.get_table("x.y"), "d"));

    // A second parse adds to what is there.
    Parse(das, "Attributes { x { Byte b 3; } }");
    EXPECT_EQ("1|2|3", Values(das.get_table("x"), "b"));
}

TEST(DasParse, Aliases) {
    DAS das;
    // .x.s starts from the top, near names the alias t in the same table, and in names x.inner.
    Parse(das,
          "Attributes {\n"
          "    x { String s \"one\"; inner { Byte i 1; } }\n"
          "    y { Alias t .x.s; Alias near t; Alias in x.inner; }\n"
          "    Alias z x;\n"
          "}\n"
          "Attributes { x { String s \"two\"; } }\n");
    AttrTable* y = das.get_table("y");
    ASSERT_NE(nullptr, y);
    // The alias shares the values of its source, later ones included.
    EXPECT_EQ("\"one\"|\"two\"", Values(y, "t"));
    EXPECT_EQ("\"one\"|\"two\"", Values(y, "near"));
    // An alias to a container yields the same table object, not a copy.
    EXPECT_EQ(das.get_table("x.inner"), y->get_attr_table("in"));
    EXPECT_EQ(das.get_table("x"), das.get_table("z"));
    // Printing keeps alias lines, a container alias shown only by its last name, inner.
    EXPECT_EQ(
        "Attributes {\n"
        "    x {\n"
        "        String s \"one\", \"two\";\n"
        "        inner {\n"
        "            Byte i 1;\n"
        "        }\n"
        "    }\n"
        "    y {\n"
        "        Alias t .x.s;\n"
        "        Alias near t;\n"
        "        Alias in inner;\n"
        "    }\n"
        "    Alias z x;\n"
        "}\n",
        Printed(das));
    EXPECT_EQ(
        "Attributes {\n"
        "    c {\n"
        "        Byte b 1;\n"
        "    }\n"
        "    d {\n"
        "        Byte b 1;\n"
        "    }\n"
        "}\n",
        [] {
            DAS small;
            Parse(small, "Attributes { c { Byte b 1; } Alias d c; }");
            return Printed(small, true);
        }());
}

TEST(DasParse, ErrorsCarryTheirLine) {
    const std::string kExpected =
        "Expected an attribute type (Byte, Int16, UInt16, Int32, UInt32, Float32,\n"
        "Float64, String or Url) followed by a name and value.\n";
    const std::string kNull = "The attribute object returned from the dataset was null\nCheck that the URL is correct.\n";
    struct Case {
        std::string text;
        std::string message;
    } const kCases[] = {
        {"Attributes {\n    Int32 i 1;\n    Float64 x;\n}\n",
         "Error parsing the text on line 3 at or near: x\n" + kExpected},
        {"Attributes {\n    Byte b 1;\n", "Error parsing the text on line 3 at or near: 1\n" + kExpected},
        {"Attributes {\n  x {\n    Int32 a 1;\n    Float64 a 2;\n  }\n}\n",
         "Error parsing the text on line 4\nAn attribute called `a' already exists but is of a different type\n"},
        {"Attributes {\n  String a \"v\";\n  a {\n  }\n}\n",
         "Error parsing the text on line 3\nThere already exists a container called `a' in this attribute table.\n"},
        {"Attributes {\n  x { Byte s 1; }\n  Alias t x.s;\n}\n",
         "Error parsing the text on line 3\nA value cannot be aliased to the top level of the DAS;\n"
         "Only containers may be present at that level of the DAS.\n"},
        {"Attributes {\n  x {\n    Alias t nowhere;\n  }\n}\n",
         "Error parsing the text on line 3\nCould not find the attribute `nowhere' in the attribute object.\n"},
        {"Attributes {\n  y { }\n  x { Byte b 1; Alias b y; }\n}\n",
         "Error parsing the text on line 3\nThere already exists a container called `b' in this attribute table.\n"},
        {"Attributes {\n  String s \"abc\n\ndef;\n}\n",
         "Error scanning DAS object text: Unterminated quote (starts on line 2)\n"},
        // A NUL would cut the value short: refused, never stored cut.
        {"Attributes {\n  x {\n    String s \"x\0y\";\n  }\n}\n"s,
         "Error scanning DAS object text: A NUL character inside a quoted string (starts on line 3)\n"},
        {"Attributes {\n  String s \"x\\\0\";\n}\n"s,
         "Error scanning DAS object text: A NUL character inside a quoted string (starts on line 2)\n"},
        {"Attributes { }\n\nnonsense\n", "Error parsing the text on line 3\n" + kNull},
        // An error thrown after one was recorded replaces it.
        {"junk\nAttributes {\n  ;\n}\n", "Error parsing the text on line 3 at or near: Attributes\n" + kExpected},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        DAS das;
        try {
            Parse(das, c.text);
            ADD_FAILURE() << "no Error thrown";
        }
        catch (const Error& e) {
            // Each case must throw an Error with unknown_error and exactly this message.
            EXPECT_EQ(unknown_error, e.get_error_code());
            EXPECT_EQ(c.message, e.get_error_message());
        }
    }
}

TEST(DasParse, EntriesBeforeAFailureStay) {
    DAS das;
    // Parsing goes on into the second block despite the junk, so a and b are both stored though
    // the call throws.
    EXPECT_ERROR(Parse(das, "Attributes { Byte a 1; } junk } Attributes { Byte b 2; }"), unknown_error, "was null");
    EXPECT_EQ("1", Values(&das, "a"));
    EXPECT_EQ("2", Values(&das, "b"));

    DAS partial;
    // b is stored before the stray ; makes the parse fail.
    EXPECT_ERROR(Parse(partial, "Attributes { Byte a 1; x { Byte b 2; ; } }"), unknown_error, "at or near: 2");
    EXPECT_EQ("2", Values(partial.get_table("x"), "b"));
}

TEST(DasParse, EntryPoints) {
    DAS das;
    // A null stream, a bad descriptor and a missing path fail with different codes.
    EXPECT_ERROR(das.parse(static_cast<FILE*>(nullptr)), internal_error, "Null input stream.");
    EXPECT_ERROR(das.parse(-1), internal_error, "Could not access file.");
    EXPECT_ERROR(das.parse(std::string("/nonexistent/x.das")), cannot_read_file, "Could not open: /nonexistent/x.das");

    char name[] = "/tmp/das_testXXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    const std::string text = "Attributes { Byte b 1; }\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    // Rewound so the parse starts at the text just written.
    ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
    das.parse(fd);
    // The caller's descriptor is still open.
    ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
    das.parse(fd);
    // Two parses by descriptor and one by name, each adding a 1 to b.
    das.parse(std::string(name));
    EXPECT_EQ("1|1|1", Values(&das, "b"));
    close(fd);
    unlink(name);

    // A stream that cannot be read is an Error, not the end of the program.
    FILE* out = fopen("/dev/null", "w");
    ASSERT_NE(nullptr, out);
    EXPECT_ERROR(das.parse(out), unknown_error, "Error scanning DAS object text: input in flex scanner failed");
    fclose(out);
}

TEST(DasParse, IgnoredCharactersWarnOnStderrOnly) {
    DAS das;
    testing::internal::CaptureStdout();
    // The disallowed characters are skipped with a warning and the values around them still parse.
    const std::string err = CaptureStderr([&] { Parse(das, "Attributes { Byte b [1]! ; Byte c \xe9 2; }"); });
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    // A byte that does not print is shown by its code.
    EXPECT_EQ("Character '!' (33) is not allowed.Character '\\xE9' (233) is not allowed.", err);
    EXPECT_EQ("1", Values(&das, "b"));
    EXPECT_EQ("2", Values(&das, "c"));
}

TEST(DasParse, LongWordsStayWhole) {
    // Lengths on either side of 256 and 512.
    for (size_t n : {255u, 256u, 257u, 512u, 513u, 1000u}) {
        SCOPED_TRACE(n);
        // The word starts with Byte but runs on, so it is read as a name, not the type keyword.
        std::string w = "Byte";
        while (w.size() < n) w += "a#1";
        w.resize(n);
        DAS das;
        // The same word serves as container name, attribute name and both values.
        Parse(das, "Attributes { " + w + " { String " + w + " " + w + "," + w + "; } }");
        EXPECT_EQ(w + "|" + w, Values(das.get_table(w), w));
        // A word that ends the input is still a whole word.
        EXPECT_ERROR(Parse(das, "Attributes { Byte " + w), unknown_error, "at or near: " + w + "\n");
    }
}

TEST(DasParse, HostileInputsFailCleanly) {
    std::string deep = "Attributes { ";
    // 50000 rounds open 100000 containers, which must end in an Error rather than ending the
    // program.
    for (int i = 0; i < 50000; ++i) deep += "a { b { ";
    DAS nested;
    EXPECT_ERROR(Parse(nested, deep), unknown_error, "nested too deeply (memory exhausted)");

    std::string fine = "Attributes { ";
    for (int i = 0; i < 500; ++i) fine += "a { b { ";
    // 500 rounds open 1000 containers; 1000 braces close them and the last closes the block,
    // leaving one top table.
    fine += "Byte x 1;" + std::string(1000, '}') + " }";
    DAS ok;
    Parse(ok, fine);
    EXPECT_EQ(1u, ok.get_size());

    const std::string word(1 << 20, 'w');
    DAS long_words;
    Parse(long_words, "Attributes { String " + word + " \"" + word + "\", " + word + "; }");
    // A quoted value with its quotes, the |, and a bare value: (n + 2) + 1 + n = 3 + 2n
    // characters.
    EXPECT_EQ(3 + 2 * word.size(), Values(&long_words, word).size());

    std::string binary;
    for (int c = 0; c < 256; ++c) binary += static_cast<char>(c);
    // Every byte value, the same bytes after an open container, and NULs before braces may each
    // parse or throw Error; warnings go to the captured stderr.
    for (const std::string& text : {binary, "Attributes { x " + binary, "\0\0\0{};"s}) {
        DAS das;
        CaptureStderr([&] {
            try {
                Parse(das, text);
            }
            catch (const Error&) {
            }
        });
    }

    // Every cut of a valid text either parses or throws an Error.
    const std::string full = kFullText;
    int failed = 0;
    // Every prefix of kFullText, from empty to all but the last character.
    for (size_t n = 0; n < full.size(); ++n) {
        DAS das;
        try {
            Parse(das, full.substr(0, n));
        }
        catch (const Error&) {
            ++failed;
        }
    }
    // At least one prefix must fail, so the loop does reach the error paths.
    EXPECT_GT(failed, 0);
}

TEST(DasPrint, RoundTrip) {
    DAS das;
    Parse(das, kFullText);
    ExpectPrintsGolden([&](FILE* f) { das.print(f); }, [&](std::ostream& o) { das.print(o); }, "das/roundtrip.txt");

    DAS back;
    Parse(back, Printed(das));
    // The reparsed text prints the same, plain and dereferenced.
    EXPECT_EQ(Printed(das), Printed(back));
    EXPECT_EQ(Printed(das, true), Printed(back, true));
    // The alias t gives the values of .sst.units, and a quoted name keeps its quotes.
    EXPECT_EQ("\"degC\"", Values(back.get_table("sea level"), "t"));
    EXPECT_EQ("x", Values(back.get_table("sea level"), "\"quoted name\""));
}

TEST(DasParse, ThreadsParseAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &good] {
            const std::string text = "Attributes {\n  t" + std::to_string(t) + " {\n    Int32 n " + std::to_string(t) +
                                     ";\n    String s \"thread, " + std::to_string(t) + "\";\n  }\n}\n";
            for (int i = 0; i < 100; ++i) {
                DAS das;
                Parse(das, text);
                AttrTable* at = das.get_table("t" + std::to_string(t));
                const bool read = at && at->get_attr("n") == std::to_string(t) &&
                                  at->get_attr("s") == "\"thread, " + std::to_string(t) + "\"";
                // Each parse counts its own lines.
                try {
                    Parse(das, "Attributes {\n\n  Byte b 1;\n  b {\n  }\n}\n");
                }
                catch (const Error& e) {
                    if (read && e.get_error_message().find("on line 4\n") != std::string::npos) ++good[t];
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(100, good[t]) << "thread " << t;
}

TEST(Das, TablesAndNames) {
    std::unique_ptr<AttrTable> at(new AttrTable);
    at->append_attr("units", "String", "\"m\"");
    // The table becomes the DAS's only container, named by the decoded name; the DAS's own name
    // stays empty.
    DAS das(at.release(), "sea%20level");
    EXPECT_EQ("", das.get_name());
    AttrTable::Attr_iter i = das.var_begin();
    ASSERT_NE(das.var_end(), i);
    EXPECT_EQ("sea level", das.get_name(i));
    AttrTable* sea = das.get_table(i);
    ASSERT_NE(nullptr, sea);
    EXPECT_EQ(sea, das.get_table("sea level"));
    EXPECT_EQ(sea, das.das_find(".sea level"));
    // The container's parent is the DAS.
    EXPECT_EQ(&das, sea->get_parent());

    std::unique_ptr<AttrTable> table(new AttrTable);
    AttrTable* other = das.add_table("other", table.release());
    EXPECT_EQ(other, das.get_table("other"));
    EXPECT_EQ(nullptr, das.das_find("missing"));
    // A second table named other is refused.
    EXPECT_ERROR(das.add_table("other", other), unknown_error, "There already exists a container called `other'");

    // A null table gives an empty DAS.
    DAS ignored(nullptr, 10u);
    EXPECT_EQ(0u, ignored.get_size());

    std::ostringstream dump;
    das.dump(dump);
    // dump begins with the DAS header and lists the tables below it, indented by four spaces.
    EXPECT_EQ(0u, dump.str().find("DAS::dump - ("));
    EXPECT_NE(std::string::npos, dump.str().find("    AttrTable::dump - ("));
}
