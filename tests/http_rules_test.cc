// HTTP's own rules as the server reads them: byte ranges, validators and
// dates, the target's escapes, the access log's text and gzip, each checked
// alone, without a server in between.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "http/Rules.h"
#include "test_util.h"

using namespace zezavu_server;

namespace {

// The whole of a gzip stream inflated, or "<bad>" when zlib refuses it.
std::string gunzipped(const std::string& in) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    // Adding 16 to the window size of 15 makes inflate expect a gzip header and trailer rather
    // than a zlib wrapper, so a stream that gzipped writes without them is refused.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return "<bad>";
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string out;
    int rc = Z_OK;
    // The loop ends on Z_STREAM_END or on any error, including the buffer error inflate gives when
    // the input runs out before the trailer.
    while (rc == Z_OK) {
        char buf[16384];
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // Only the part of buf that inflate filled is kept: its size less what avail_out still
        // holds.
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    // Only a stream that reached its trailer counts, so a cut-off stream gives "<bad>" even when
    // some bytes came out.
    return rc == Z_STREAM_END ? out : "<bad>";
}

}  // namespace

TEST(HttpByteRange, ReadsOneRangeAndTakesTheWholeForTheRest) {
    struct Case {
        const char* header;
        uint64_t size;
        RangeAsk ask;
        uint64_t first, last;
    };
    // An end past the size is cut to the last byte, so 95-200 of 100 bytes is 95 to 99, and a
    // suffix counts back from the end, so -10 is 90 to 99. A start at or past the size, or an
    // empty file, cannot be met. Anything else the parser does not take, such as two ranges,
    // another unit or a number too big, falls back to the whole body.
    const Case kCases[] = {
        {"bytes=0-9", 100, RangeAsk::part, 0, 9},
        {" bytes= 5 - 6 ", 100, RangeAsk::part, 5, 6},
        {"bytes=90-", 100, RangeAsk::part, 90, 99},
        {"bytes=95-200", 100, RangeAsk::part, 95, 99},
        {"bytes=-10", 100, RangeAsk::part, 90, 99},
        {"bytes=-200", 100, RangeAsk::part, 0, 99},
        {"bytes=100-", 100, RangeAsk::unsatisfiable, 0, 0},
        {"bytes=-0", 100, RangeAsk::unsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeAsk::unsatisfiable, 0, 0},
        {"bytes=0-9,20-29", 100, RangeAsk::whole, 0, 0},
        {"items=0-9", 100, RangeAsk::whole, 0, 0},
        {"bytes=9-0", 100, RangeAsk::whole, 0, 0},
        {"bytes=a-9", 100, RangeAsk::whole, 0, 0},
        {"bytes=5", 100, RangeAsk::whole, 0, 0},
        {"bytes=99999999999999999999-", 100, RangeAsk::whole, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.header);
        uint64_t first = 0, last = 0;
        EXPECT_EQ(c.ask, byte_range(c.header, c.size, first, last));
        // first and last are only checked for a part, since the other answers say nothing of them.
        if (c.ask == RangeAsk::part) {
            EXPECT_EQ(c.first, first);
            EXPECT_EQ(c.last, last);
        }
    }
}

TEST(HttpValidator, TagsCompareWeaklyAndDatesAsDates) {
    const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct Case {
        const char* if_none_match;
        const char* if_modified_since;
        const char* etag;
        bool fresh;
    };
    const Case kCases[] = {
        {"\"a\"", "", "\"a\"", true},
        {"W/\"a\"", "", "\"a\"", true},
        {"\"a\"", "", "W/\"a\"", true},
        {"\"b\" , \"a\"", "", "\"a\"", true},
        {"*", "", "\"a\"", true},
        {"\"b\"", "", "\"a\"", false},
        {"\"a\"", "", "", false},
        // If-None-Match, when sent, decides alone.
        {"\"b\"", "Sun, 06 Nov 1994 08:49:37 GMT", "\"a\"", false},
        {"", "Sun, 06 Nov 1994 08:49:37 GMT", "\"a\"", true},
        {"", "Sunday, 06-Nov-94 08:49:37 GMT", "\"a\"", true},
        {"", "Sun Nov  6 08:49:37 1994", "\"a\"", true},
        {"", "Mon, 07 Nov 1994 00:00:00 GMT", "\"a\"", true},
        {"", "Sun, 06 Nov 1994 08:49:36 GMT", "\"a\"", false},
        {"", "yesterday", "\"a\"", false},
        {"", "", "\"a\"", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.if_none_match) + " | " + c.if_modified_since + " | " + c.etag);
        // A date in If-Modified-Since equal to or later than modified counts as fresh, whichever
        // of the three forms it uses.
        EXPECT_EQ(c.fresh, still_fresh(c.if_none_match, c.if_modified_since, c.etag, modified));
    }
}

TEST(HttpDate, ReadsTheThreeFormsAndWritesTheFirst) {
    EXPECT_EQ(784111777, http_date_seconds("Sun, 06 Nov 1994 08:49:37 GMT"));
    EXPECT_EQ(784111777, http_date_seconds("Sunday, 06-Nov-94 08:49:37 GMT"));
    EXPECT_EQ(784111777, http_date_seconds("Sun Nov  6 08:49:37 1994"));
    // Text after a complete date makes the whole value unreadable rather than being ignored.
    EXPECT_EQ(-1, http_date_seconds("Sun, 06 Nov 1994 08:49:37 GMT and more"));
    EXPECT_EQ(-1, http_date_seconds(""));
    EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", http_date_of(784111777));
    // What http_date writes for now must read back as a date.
    EXPECT_NE(-1, http_date_seconds(http_date()));
}

TEST(HttpTargetDecode, EscapesDecodedAndBrokenOnesKept) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case kCases[] = {{"a%20b", "a b"}, {"%41%4a%4A", "AJJ"}, {"100%", "100%"},
                           {"%zz", "%zz"},   {"%4", "%4"},         {"%%41", "%A"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, percent_decoded(c.in));
    }
    // A quote, a backslash, a control byte and a byte above 0x7f are each written as \x and two
    // hex digits, while a plain printable byte such as ~ stays as it is.
    EXPECT_EQ("a\\x22b\\x5cc\\x0a\\xff~", log_text("a\"b\\c\n\xff~"));
}

TEST(HttpGzip, PiecesMakeOneStream) {
    std::string body;
    // The body grows past 300000 bytes, so the 65536-byte pieces below make five puts, the last
    // one shorter.
    for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i * 7919u) + ',';
    EXPECT_EQ(body, gunzipped(gzipped(body)));
    // Streamed, a piece at a time, as a response is.
    Gzip z(kGzipStream);
    std::string out;
    const size_t piece = 65536;
    for (size_t at = 0; at < body.size(); at += piece) {
        const size_t n = std::min(piece, body.size() - at);
        // The finishing flag is set only on the last piece, so the output ends with one trailer
        // and inflates as a single stream.
        z.put(body.data() + at, n, at + n == body.size(), out);
    }
    EXPECT_EQ(body, gunzipped(out));
    // Empty input must still give a whole gzip stream that inflates to nothing.
    EXPECT_EQ("", gunzipped(gzipped("")));
}
