// The response kinds as the outputs register them: the names a URL or a
// command gives them, their media types and the names downloads take.
#include <sstream>
#include <string>

#include "DemoSource.h"
#include "Serve.h"
#include "test_util.h"
#include "zezavu.h"

namespace {

using namespace zezavu;
using namespace zezavu_server;

TEST(OutputsRegistration, EachKindIsNamedByItsSuffix) {
    const struct {
        RequestKind kind;
        const char* suffix;
        const char* type;
    } cases[] = {
        {RequestKind::dds, "dds", "text/plain; charset=utf-8"},
        {RequestKind::das, "das", "text/plain; charset=utf-8"},
        {RequestKind::ddx, "ddx", "text/xml; charset=utf-8"},
        {RequestKind::data, "dat", "application/octet-stream"},
        {RequestKind::csv, "csv", "text/csv; charset=utf-8"},
        {RequestKind::nc, "nc", "application/x-netcdf"},
        {RequestKind::json, "json", "application/json"},
        {RequestKind::png, "png", "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        EXPECT_STREQ(c.suffix, suffix_of(c.kind));
        EXPECT_STREQ(c.type, content_type(c.kind));
        RequestKind named = c.kind == RequestKind::dds ? RequestKind::das : RequestKind::dds;
        ASSERT_TRUE(kind_from_name(c.suffix, named));
        EXPECT_EQ(c.kind, named);
    }
    RequestKind named = RequestKind::dds;
    ASSERT_TRUE(kind_from_name("data", named));
    EXPECT_EQ(RequestKind::data, named);
    for (const char* word : {"", "html", "DDS", "nc4", "dat ", "datas"}) {
        SCOPED_TRACE(word);
        EXPECT_FALSE(kind_from_name(word, named));
    }
}

// A netCDF subset is named as the other outputs name theirs (the dataset,
// the variables, a digest of the expression), the whole dataset after the
// dataset alone; it never streams.
TEST(AnswerFileName, NetcdfSubsetIsNamedLikeTheOthers) {
    const struct {
        RequestKind kind;
        const char* ce;
        const char* name;  // a prefix when the digest of the expression follows
        const char* ends;
    } cases[] = {
        {RequestKind::nc, "", "demo.nc", ""},
        {RequestKind::nc, "sst[0][0:1][0:1]", "demo_sst_", ".nc"},
        {RequestKind::json, "", "demo.json", ""},
        {RequestKind::csv, "sst[0][0:1][0:1]", "demo_sst_", ".csv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(suffix_of(c.kind)) + "?" + c.ce);
        Answer a(DemoSource().open(kDemoName), c.kind, c.ce);
        const std::string name = a.file_name();
        if (*c.ends) {
            EXPECT_EQ(0u, name.find(c.name)) << name;
            EXPECT_EQ(c.ends, name.substr(name.size() - std::string(c.ends).size())) << name;
        }
        else {
            EXPECT_EQ(c.name, name);
        }
    }
    Answer nc(DemoSource().open(kDemoName), RequestKind::nc, "");
    std::ostringstream out;
    EXPECT_THROW(nc.write(out), Error);
    EXPECT_TRUE(out.str().empty());
}

}  // namespace
