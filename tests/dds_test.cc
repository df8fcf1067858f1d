/*
 * Tests the parsing of DDS text into a DDS and what the parsed DDS then offers: printing, lookup,
 * marking, deletion, copying and semantic checks. Parsed pairs a factory with a DDS built on it,
 * and ParseText and Printed feed text in and read text out. Many tests therefore parse, print and
 * compare with literal or golden text, or parse the printed form again. Other tests cover
 * malformed, hostile and binary input, long and escaped names, and deep nesting. The rest cover
 * concurrent parsing, the time-out's use of the process alarm, DataDDS version strings and
 * attaching DAS attributes to variables.
 */
#include <csignal>
#include <memory>
#include <stack>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

// factory is declared first, so it is built before dds, which is given its address, and destroyed
// after it.
struct Parsed {
    BaseTypeFactory factory;
    DDS dds{&factory, ""};
};

// in stays alive for the whole parse, which reads from the FILE* it hands out.
void ParseText(DDS& dds, const std::string& text) {
    TextFile in(text);
    dds.parse(in.get());
}

// The file and stream printers must agree, and their text is returned for comparison.
std::string Printed(DDS& dds) {
    return PrintBoth([&](FILE* f) { dds.print(f); }, [&](std::ostream& o) { dds.print(o); });
}

}  // namespace

TEST(DdsParse, EveryTypeRoundTrips) {
    const std::string text = ReadGolden("dds/every_type.txt");
    Parsed p;
    ParseText(p.dds, text);
    EXPECT_EQ("my data", p.dds.get_dataset_name());
    // The golden text declares 15 top-level variables.
    EXPECT_EQ(15, p.dds.num_var());
    ExpectPrintsGolden([&](FILE* f) { p.dds.print(f); }, [&](std::ostream& o) { p.dds.print(o); },
                       "dds/every_type.txt");

    // Parsing the printed form again must give the same text, and the reparsed tree must pass
    // check_semantics.
    Parsed again;
    ParseText(again.dds, Printed(p.dds));
    EXPECT_EQ(text, Printed(again.dds));
    EXPECT_TRUE(again.dds.check_semantics(true));
}

TEST(DdsParse, AcceptedForms) {
    struct Case {
        const char* text;
        const char* printed;
    } const kCases[] = {
        {"Dataset { } x;", "Dataset {\n} x;\n"},
        {"DATASET {Int32 i;} d;", "Dataset {\n    Int32 i;\n} d;\n"},
        {"dataset {int32 i;} d;", "Dataset {\n    Int32 i;\n} d;\n"},
        {"Dataset { Int32 Int32; } d;", "Dataset {\n    Int32 Int32;\n} d;\n"},
        {"Dataset { Int32 a[3][4]; } d;", "Dataset {\n    Int32 a[3][4];\n} d;\n"},
        {"Dataset { Structure { Byte b; } s[10]; } d;",
         "Dataset {\n    Structure {\n        Byte b;\n    } s[10];\n} d;\n"},
        {"Dataset { Grid { ARRAY: Int16 a[x = 2]; MAPS: Int32 x[x = 2]; } g; } d;",
         "Dataset {\n    Grid {\n      Array:\n        Int16 a[x = 2];\n      Maps:\n        Int32 x[x = 2];\n    } g;\n} d;\n"},
        {"Dataset { Int32 i; # comment\n Byte b#1; } d;", "Dataset {\n    Int32 i;\n    Byte b%231;\n} d;\n"},
        {"Dataset { Int32 i; } a; Dataset { Byte b; } b;", "Dataset {\n    Int32 i;\n    Byte b;\n} b;\n"},
        {"Dataset { Int32 i; Int32 i; } d;", "Dataset {\n    Int32 i;\n    Int32 i;\n} d;\n"},
        {"Dataset { Int32 i; } Dataset;", "Dataset {\n    Int32 i;\n} Dataset;\n"},
        {"Dataset { Int32 i; } d;\nData:\nnot { a DDS at all", "Dataset {\n    Int32 i;\n} d;\n"},
        {"Dataset { Int32 i; } d;\r\nData:\r\n\x01\x02\xff", "Dataset {\n    Int32 i;\n} d;\n"},
    };
    // Keywords and type names accept all upper or all lower case, and a type name may also name a
    // variable. A # after a declaration starts a comment, but inside a word it is kept and printed
    // as %23. A second Dataset block adds its variables and gives the dataset its name. Duplicate
    // names parse, and anything after a Data: line is ignored.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        Parsed p;
        ParseText(p.dds, c.text);
        EXPECT_EQ(c.printed, Printed(p.dds));
    }
}

TEST(DdsParse, LongWordIsCut) {
    Parsed p;
    // The 300 characters are cut to the 255 that name() returns.
    ParseText(p.dds, "Dataset { Int32 " + std::string(300, 'w') + "; } d;");
    ASSERT_EQ(1, p.dds.num_var());
    EXPECT_EQ(std::string(255, 'w'), p.dds.get_var_index(0)->name());
}

// A name is cut once decoded: a 255-character name full of characters that
// print escaped (`#' as %23) prints longer than 255 and must read back whole,
// for variables, dimensions and the dataset. A plain word is cut at 255.
TEST(DdsParse, LongEscapedNamesReadBackWhole) {
    // name is 255 decoded characters, and escaped spells the same name in 1 + 254 * 3 = 763. The
    // dataset name adds %41, which decodes to 256 characters and is cut back to name.
    const std::string name = "a" + std::string(254, '#');
    const std::string escaped = "a" + [] {
        std::string e;
        for (int i = 0; i < 254; ++i) e += "%23";
        return e;
    }();
    Parsed p;
    ParseText(p.dds, "Dataset { Int32 " + escaped + "[" + escaped + " = 2]; } " + escaped + "%41;");
    ASSERT_EQ(1, p.dds.num_var());
    Array* a = dynamic_cast<Array*>(p.dds.get_var_index(0));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(name, a->name());
    EXPECT_EQ(name, a->dimension_name(a->dim_begin()));
    EXPECT_EQ(name, p.dds.get_dataset_name());

    Parsed again;
    const std::string printed = Printed(p.dds);
    ParseText(again.dds, printed);
    // The printed form, far longer than 255 characters, must parse back to the same text and the
    // whole name.
    EXPECT_EQ(printed, Printed(again.dds));
    EXPECT_EQ(name, again.dds.get_var_index(0)->name());

    Parsed plain;
    // 800 w plus an escaped # decodes to 801 characters and is cut to 255 w.
    ParseText(plain.dds, "Dataset { Int32 " + std::string(800, 'w') + "%23; } d;");
    EXPECT_EQ(std::string(255, 'w'), plain.dds.get_var_index(0)->name());
}

// Each structure goes to its container as parsed; the tree must still be
// whole: parents, the dotted path of every level, printing.
TEST(DdsParse, DeepNestOfStructures) {
    // path becomes s0.s1. up to s499., so path + x reaches the one Int32 through all 500 levels.
    const int n = 500;
    std::string text = "Dataset {\n", path;
    for (int i = 0; i < n; ++i) {
        text += "Structure {\n";
        path += "s" + std::to_string(i) + ".";
    }
    text += "Int32 x;\n";
    for (int i = n - 1; i >= 0; --i) text += "} s" + std::to_string(i) + ";\n";
    text += "} d;\n";
    Parsed p;
    ParseText(p.dds, text);
    std::stack<BaseType*> s;
    BaseType* x = p.dds.var(path + "x", s);
    ASSERT_NE(nullptr, x);
    // The stack holds only the 500 structures, not the DDS, with the innermost on top; the upward
    // walk below pops them in step with get_parent.
    EXPECT_EQ(static_cast<size_t>(n), s.size());
    EXPECT_EQ(x, p.dds.var("x"));
    BaseType* v = x;
    for (int i = n - 1; i >= 0; --i) {
        v = v->get_parent();
        ASSERT_NE(nullptr, v);
        EXPECT_EQ("s" + std::to_string(i), v->name());
        EXPECT_EQ(v, s.top());
        s.pop();
    }
    EXPECT_EQ(nullptr, v->get_parent());
    EXPECT_EQ(v, p.dds.var("s0"));
    EXPECT_EQ(nullptr, p.dds.var(path + "y"));
    // Levels given out of order do not resolve.
    EXPECT_EQ(nullptr, p.dds.var("s0.s2.s1"));
    // A copy of the deep DDS must print the same text.
    EXPECT_EQ(Printed(p.dds), Printed(*std::make_unique<DDS>(p.dds)));
}

TEST(DdsParse, StopsBehindDataLine) {
    // The four bytes with embedded zeros need an explicit length. After parse, the stream must sit
    // just past the Data: line, so the next 8 bytes read are those bytes and rest.
    const std::string text = std::string("Dataset { Int32 i; } d;\nData:\n") + std::string("\x00\x00\x00\x07", 4) + "rest";
    BaseTypeFactory factory;
    DDS dds(&factory, "");
    FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    dds.parse(fp);
    char buf[8] = {};
    ASSERT_EQ(8u, fread(buf, 1, 8, fp));
    EXPECT_EQ(0, memcmp(buf, "\x00\x00\x00\x07rest", 8));
    fclose(fp);
}

TEST(DdsParse, Failures) {
    // The shared text of the declaration error, expected after the offending word in two of the
    // cases below.
    const std::string kBadDecl =
        "In the dataset descriptor object: Expected a variable declaration\n"
        "(e.g., Int32 i;). Make sure that the variable name is not the name\n"
        "of a datatype and that the Array: and Maps: sections of a Grid are\n"
        "labeled properly.";
    // Mixed-case DataSet is rejected, unlike the all-upper and all-lower forms accepted above.
    // Sizes fail when negative, too large, or multiplying to 65536 * 65536 cells. A grid fails
    // when its array has more dimensions than maps or when a map is not an array. Empty or cut-off
    // text fails too.
    struct Case {
        const char* text;
        std::string message;
    } const kCases[] = {
        {"DataSet { Int32 i; } d;",
         "Error parsing the text on line 1 at or near: DataSet\nThe descriptor object returned from the dataset was "
         "null.\nCheck that the URL is correct.\n"},
        {"Dataset {\n Int32 Dataset;\n} d;", "Error parsing the text on line 2 at or near: Dataset\n" + kBadDecl},
        {"Dataset {\n Int16 a[x];\n Int32 b;\n} d;",
         "Error parsing the text on line 2 at or near: x\nIn the dataset descriptor object:\nExpected an array "
         "subscript.\n\n"},
        {"Dataset {\n Grid { Array: Int16 a[x = 2]; Map: Int32 x[x = 2]; } g;\n} d;",
         "Error parsing the text on line 2 at or near: Map\n" + kBadDecl},
        {"Dataset {\n Grid { Array: Int16 a[x = 2][y = 3]; Maps: Int32 x[x = 2]; } g;\n} d;",
         "Error parsing the text on line 2\nIn the dataset descriptor object: `Grid g'\nis not a valid "
         "declaration.\n"},
        // A grid declared with dimensions is checked as the array's template.
        {"Dataset {\n Grid { Array: Int16 a[x = 2]; Maps: Int16 x; } g[3];\n} d;",
         "Error parsing the text on line 2\nIn the dataset descriptor object: `Grid g'\nis not a valid "
         "declaration.\n"},
        {"Dataset { Int32 i; } ;",
         "Error parsing the text on line 1 at or near: ;\nError parsing the dataset name.\nThe name may be missing "
         "or may contain an illegal character.\n"},
        {"Dataset { Int32 a[x = -1]; } d;", "Expected an array subscript."},
        {"Dataset { Int32 a[x = 99999999999]; } d;", "Expected an array subscript."},
        {"Dataset { Int32 a[65536][65536]; } d;", "Expected an array subscript."},
        {"Dataset { Int32 a[x = 65536][y = 65536]; } d;", "Expected an array subscript."},
        {"", "Error parsing the text on line 1 at or near: \nThe descriptor object returned from the dataset was null."},
        {"Dataset { Int32 i;", "Error parsing the text on line 1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        Parsed p;
        TextFile in(c.text);
        EXPECT_ERROR(p.dds.parse(in.get()), unknown_error, c.message);
    }
}

// The error is thrown only after parsing reaches the end, so the name d and the later variable b
// are both in place.
TEST(DdsParse, BadSubscriptStillParsesToTheEnd) {
    Parsed p;
    TextFile in("Dataset { Int16 a[x]; Int32 b; } d;");
    EXPECT_ERROR(p.dds.parse(in.get()), unknown_error, "Expected an array subscript.");
    EXPECT_EQ("d", p.dds.get_dataset_name());
    EXPECT_NE(nullptr, p.dds.var("b"));
}

TEST(DdsParse, OpenFailures) {
    Parsed p;
    // The FILE*, file-name and descriptor overloads each report their own error.
    EXPECT_ERROR(p.dds.parse(static_cast<FILE*>(nullptr)), internal_error, "Null input stream.");
    EXPECT_ERROR(p.dds.parse(std::string("/no/such/file.dds")), cannot_read_file, "Could not open: /no/such/file.dds");
    EXPECT_ERROR(p.dds.parse(-1), internal_error, "Could not access file.");
}

TEST(DdsParse, CharactersAreDroppedOrWarned) {
    // stdout is captured too, to show nothing is printed there. The parentheses and comma are
    // dropped silently and only ! draws a warning on stderr, while i is still declared.
    testing::internal::CaptureStdout();
    const std::string err = CaptureStderr([] {
        Parsed p;
        ParseText(p.dds, "Dataset { Int32 (i),; ! } d;");
        EXPECT_NE(nullptr, p.dds.var("i"));
    });
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("Character `!' is not allowed and has been ignored\n", err);
}

TEST(DdsParse, HostileInputFailsCleanly) {
    std::string deep = "Dataset { ";
    for (int i = 0; i < 20000; ++i) deep += "Structure { ";
    std::string binary = "Dataset { Int32 \x01\x02\xfe\xff; ";
    binary += std::string("\0\0\0", 3) + "} d;";
    const std::string kInputs[] = {
        deep,
        "Dataset { Int32 " + std::string(1 << 20, 'a') + "; } d;",
        binary,
        "Dataset { Grid { Array: ",
        "Dataset { Structure { Structure { Int32 x[",
        "}}}}}}};;;;[[[[",
    };
    // The test passes when each parse either returns or throws Error. The inputs are 20000
    // unclosed structures, a 1048576-character name, raw bytes with zeros, and text cut off inside
    // declarations or made only of closers.
    for (const std::string& text : kInputs) {
        Parsed p;
        TextFile in(text);
        try {
            p.dds.parse(in.get());
        }
        catch (const Error&) {
        }
    }
}

// Four threads each parse and print the golden text 50 times, each with its own Parsed. Each
// thread counts only into its own slot of good, so no two threads write the same element.
TEST(DdsParse, ThreadsParseAtOnce) {
    const std::string text = ReadGolden("dds/every_type.txt");
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                Parsed p;
                ParseText(p.dds, text);
                std::ostringstream oss;
                p.dds.print(oss);
                if (oss.str() == text) ++good[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(50, good[t]);
}

class DdsLookup : public testing::Test {
protected:
    // Each test gets a fresh parse: a structure a holding x, y and in.b, a top-level Float64
    // literally named a.b, and a sequence s holding name.
    void SetUp() override {
        ParseText(p.dds,
                  "Dataset {\n"
                  "  Structure { Int32 x; Int32 y; Structure { Byte b; } in; } a;\n"
                  "  Float64 a.b;\n"
                  "  Sequence { String name; } s;\n"
                  "} d;");
    }
    Parsed p;
};

TEST_F(DdsLookup, FindsByDottedEscapedAndLeafNames) {
    BaseType* x = p.dds.var("a.x");
    ASSERT_NE(nullptr, x);
    EXPECT_EQ("x", x->name());
    // %2E decodes to a dot, and a bare leaf name finds the member too.
    EXPECT_EQ(x, p.dds.var("a%2Ex"));
    EXPECT_EQ(x, p.dds.var("x"));
    // A top-level name with a dot wins over the dotted resolution.
    EXPECT_EQ(vorn_float64_c, p.dds.var("a.b")->type());
    EXPECT_EQ(vorn_byte_c, p.dds.var("a.in.b")->type());
    EXPECT_EQ(vorn_str_c, p.dds.var("name")->type());
    EXPECT_EQ(nullptr, p.dds.var("nope"));

    std::stack<BaseType*> s;
    // The stack holds b's two containers, with in on top.
    EXPECT_EQ(vorn_byte_c, p.dds.var("a.in.b", s)->type());
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ("in", s.top()->name());
}

TEST_F(DdsLookup, MarkSetsFieldAndEnclosingContainersOnly) {
    // Marking a.x also marks its container a but not its siblings y and in; an unknown name
    // returns false.
    EXPECT_TRUE(p.dds.mark("a.x", true));
    EXPECT_TRUE(p.dds.var("a")->send_p());
    EXPECT_TRUE(p.dds.var("a.x")->send_p());
    EXPECT_FALSE(p.dds.var("a.y")->send_p());
    EXPECT_FALSE(p.dds.var("a.in")->send_p());
    EXPECT_FALSE(p.dds.mark("nope", true));

    std::ostringstream oss;
    // Only marked variables print.
    p.dds.print_constrained(oss);
    EXPECT_EQ("Dataset {\n    Structure {\n        Int32 x;\n    } a;\n} d;\n", oss.str());

    // mark_all reaches nested members and the sequence.
    p.dds.mark_all(true);
    EXPECT_TRUE(p.dds.var("a.in.b")->send_p());
    EXPECT_TRUE(p.dds.var("s")->send_p());
}

TEST_F(DdsLookup, DeleteAndCopyOwnTheirVariables) {
    // Three top-level variables remain (a, a.b and s), and the copy made next still resolves a.x.
    p.dds.del_var("a.x");
    EXPECT_EQ(3, p.dds.num_var());
    DDS copy(p.dds);
    EXPECT_EQ(Printed(p.dds), Printed(copy));
    // Deleting a from the original does not touch the copy, which keeps its own a.
    p.dds.del_var("a");
    EXPECT_EQ(2, p.dds.num_var());
    EXPECT_NE(nullptr, copy.var("a.x"));
    copy.del_var(copy.var_begin(), copy.var_end());
    EXPECT_EQ(0, copy.num_var());

    Int32 i("i");
    p.dds.add_var(&i);
    // Renaming the local afterwards does not reach the DDS's variable, which is still found as i.
    i.set_name("changed");
    EXPECT_NE(nullptr, p.dds.var("i"));
    // A null pointer is refused with an internal error.
    EXPECT_ERROR(p.dds.add_var(nullptr), internal_error, "Trying to add a BaseType object with a NULL pointer.");
}

// Lookups go through an index of names; it must follow every rename,
// deletion and assignment, and keep the first of two equal names.
TEST_F(DdsLookup, LookupsFollowRenamesDeletesAndDuplicates) {
    BaseType* s = p.dds.var("s");
    // After a rename the old name fails and the new one resolves, while other entries such as the
    // sequence's member name still resolve.
    s->set_name("renamed");
    EXPECT_EQ(nullptr, p.dds.var("s"));
    EXPECT_EQ(s, p.dds.var("renamed"));
    EXPECT_EQ(vorn_str_c, p.dds.var("name")->type());

    BaseType* x = p.dds.var("a.x");
    x->set_name("x2");
    EXPECT_EQ(x, p.dds.var("a.x2"));
    EXPECT_EQ(x, p.dds.var("x2"));
    EXPECT_EQ(nullptr, p.dds.var("a.x"));
    // Assigning another Int32 onto a.y carries its name over too, so the member becomes a.other.
    Int32 other("other");
    *static_cast<Int32*>(p.dds.var("a.y")) = other;
    EXPECT_EQ(vorn_int32_c, p.dds.var("a.other")->type());
    EXPECT_EQ(nullptr, p.dds.var("a.y"));

    // A second variable named renamed is added, and lookup keeps the first. Deleting that name
    // removes the first, leaving the Int32.
    Int32 dup("renamed");
    p.dds.add_var(&dup);
    EXPECT_EQ(s, p.dds.var("renamed"));
    p.dds.del_var("renamed");
    ASSERT_NE(nullptr, p.dds.var("renamed"));
    EXPECT_EQ(vorn_int32_c, p.dds.var("renamed")->type());
    // Deleting the first variable, a, drops its members from lookup, while the top-level a.b
    // remains.
    p.dds.del_var(p.dds.var_begin());
    EXPECT_EQ(nullptr, p.dds.var("a"));
    EXPECT_EQ(nullptr, p.dds.var("x2"));
    EXPECT_EQ(vorn_float64_c, p.dds.var("a.b")->type());
}

TEST(DdsCheckSemantics, NamesAndDuplicates) {
    Parsed p;
    // Duplicate names parse but fail the semantic check; a DDS without a name also fails, with a
    // message on stderr.
    ParseText(p.dds, "Dataset { Int32 i; Int32 i; } d;");
    EXPECT_FALSE(p.dds.check_semantics());
    Parsed unnamed;
    EXPECT_EQ("A dataset must have a name\n", CaptureStderr([&] { EXPECT_FALSE(unnamed.dds.check_semantics()); }));
}

TEST(DdsTimeout, OffKeepsWhatWasLeft) {
    BaseTypeFactory f;
    DDS dds(&f, "d");
    dds.timeout_off();
    // With no time-out set, the time-out reads 0.
    EXPECT_EQ(0, dds.get_timeout());
    dds.set_timeout(10);
    dds.timeout_on();
    dds.timeout_off();
    // After 10 seconds is set and switched on then off, the time-out left is 9 or 10. alarm(0)
    // returning 0 shows that no alarm stayed pending.
    EXPECT_GE(dds.get_timeout(), 9);
    EXPECT_LE(dds.get_timeout(), 10);
    EXPECT_EQ(0u, alarm(0));
}

// With no time-out the DDS leaves the process alarm alone: an alarm the
// application set is neither cancelled nor taken over as a time-out.
TEST(DdsTimeout, WithoutATimeOutTheApplicationsAlarmStays) {
    BaseTypeFactory f;
    DDS dds(&f, "d");
    // The application's 1000-second alarm must survive with 990 to 1000 seconds left. alarm(0)
    // also cancels it, so no signal reaches later tests.
    alarm(1000);
    dds.timeout_on();
    dds.timeout_off();
    EXPECT_EQ(0, dds.get_timeout());
    const unsigned int left = alarm(0);
    EXPECT_GE(left, 990u);
    EXPECT_LE(left, 1000u);
}

TEST(DataDdsVersion, ParsesServerAndProtocol) {
    struct Case {
        const char* version;
        int major, minor;
    } const kVersions[] = {{"xyz/3.4", 3, 4}, {"3.4", 3, 4}, {"xyz/3", 0, 0}, {"xyz/3.0", 0, 0}, {"", 0, 0}, {"a/b.c", 0, 0}};
    BaseTypeFactory f;
    // Both name/major.minor and a bare major.minor parse, while xyz/3 and xyz/3.0 read as 0.0, as
    // do empty and non-numeric strings.
    for (const Case& c : kVersions) {
        DataDDS dds(&f, "d", c.version, "");
        EXPECT_EQ(c.major, dds.get_version_major()) << c.version;
        EXPECT_EQ(c.minor, dds.get_version_minor()) << c.version;
    }
    // The protocol falls back to 2.0 when it is empty, non-numeric or below 2, as 0.5 shows.
    const Case kProtocols[] = {{"", 2, 0}, {"3.0", 3, 0}, {"0.5", 2, 0}, {"3.2", 3, 2}, {"x", 2, 0}};
    for (const Case& c : kProtocols) {
        DataDDS dds(&f, "d", "", c.version);
        EXPECT_EQ(c.major, dds.get_protocol_major()) << c.version;
        EXPECT_EQ(c.minor, dds.get_protocol_minor()) << c.version;
    }
    DataDDS dds(&f, "d", "", "");
    // The setters parse their strings again.
    dds.set_protocol("3.1");
    EXPECT_EQ(3, dds.get_protocol_major());
    dds.set_version("s/1.2");
    EXPECT_EQ(1, dds.get_version_major());
}

TEST(DdsTransferAttributes, MatchesVariablesDimensionsAndGlobals) {
    Parsed p;
    ParseText(p.dds,
              "Dataset {\n"
              "  Int32 temp[x = 3];\n"
              "  Grid { Array: Int16 g[lat = 2]; Maps: Float64 lat[lat = 2]; } g;\n"
              "  Structure { Int32 m; } s;\n"
              "} d;");
    DAS das;
    // The DAS covers each way a container can match: a variable name, name_dim_N for an array's
    // dimension, a grid's dimension landing on its map, a structure member, NC_GLOBAL, an unknown
    // name, and attributes outside every container.
    TextFile in(
        "Attributes {\n"
        "  String history \"made\";\n"
        "  temp { String units \"m\"; }\n"
        "  temp_dim_0 { String name \"x\"; }\n"
        "  g_dim_0 { String units \"deg\"; }\n"
        "  s { m { Int32 scale 2; } String title \"st\"; }\n"
        "  NC_GLOBAL { String title \"demo\"; }\n"
        "  other { Int32 n 1; }\n"
        "  Float64 version 1.5, 2;\n"
        "}\n");
    das.parse(in.get());
    p.dds.transfer_attributes(&das);

    AttrTable& temp = p.dds.var("temp")->get_attr_table();
    // String attribute values come back with their quotes.
    EXPECT_EQ("\"m\"", temp.get_attr("units"));
    ASSERT_NE(nullptr, temp.find_container("dim_0"));
    // temp_dim_0 lands as the container dim_0 inside temp's table.
    EXPECT_EQ("\"x\"", temp.find_container("dim_0")->get_attr("name"));
    // g_dim_0 reaches the map lat, which is g's dimension 0.
    EXPECT_EQ("\"deg\"", p.dds.var("g.lat")->get_attr_table().get_attr("units"));
    EXPECT_EQ("2", p.dds.var("s.m")->get_attr_table().get_attr("scale"));
    EXPECT_EQ("\"st\"", p.dds.var("s")->get_attr_table().get_attr("title"));
    AttrTable* globals = p.dds.get_attr_table();
    ASSERT_NE(nullptr, globals->find_container("NC_GLOBAL"));
    EXPECT_EQ("\"demo\"", globals->find_container("NC_GLOBAL")->get_attr("title"));
    // An unmatched container such as other goes to the global table.
    EXPECT_EQ("1", globals->find_container("other")->get_attr("n"));
    // Values outside every container are the dataset's own.
    EXPECT_EQ("\"made\"", globals->get_attr("history"));
    // version keeps its declared type and both its values; index 1 is the second value, 2.
    EXPECT_EQ("Float64", globals->get_type("version"));
    EXPECT_EQ("2", globals->get_attr("version", 1));
}
