// The serving API: answering each kind of request for a dataset source onto a
// stream, error objects in place of failed responses (also late failures),
// the CSV listing, and reading data responses back on the client side.
#include <cmath>
#include <sstream>
#include <string>

#include "Catalog.h"
#include "DemoSource.h"
#include "Serve.h"
#include "test_source.h"
#include "test_util.h"
#include "zezavu.h"

namespace {

using namespace zezavu;
using namespace zezavu_server;
using zezavu_test::CaptureFile;
using zezavu_test::ReadGolden;

std::string Answered(const DatasetSource& source, const std::string& name, RequestKind kind, const std::string& ce,
                     bool* ok = nullptr, Error* failure = nullptr) {
    std::ostringstream out;
    const bool answered = answer(source, name, kind, ce, out, failure);
    if (ok) *ok = answered;
    return out.str();
}

using zezavu_test::TestSource;

TEST(Serve, DescriptionsMatchTheProgramsGoldens) {
    const DemoSource demo;
    const struct {
        RequestKind kind;
        const char* ce;
        const char* golden;
    } cases[] = {
        {RequestKind::dds, "", "tool/demo_dds.txt"},
        {RequestKind::das, "", "tool/demo_das.txt"},
        {RequestKind::ddx, "", "tool/demo_ddx.txt"},
    };
    for (const auto& c : cases) {
        bool ok = false;
        EXPECT_EQ(ReadGolden(c.golden), Answered(demo, "demo", c.kind, c.ce, &ok)) << c.golden;
        EXPECT_TRUE(ok);
    }
}

TEST(Serve, DataReadsBackThroughBothReaders) {
    const DemoSource demo;
    const std::string body = Answered(demo, "demo", RequestKind::data, "sst[1][2:3][4:6],metadata.year");
    ASSERT_EQ(0u, body.find("Dataset {")) << body;

    std::istringstream in(body);
    DataResponse r = read_data(in, "zezavu/3.8.2", "2.0");
    EXPECT_EQ(3, r.dds->get_version_major());
    Grid* sst = dynamic_cast<Grid*>(r.dds->var("sst"));
    ASSERT_NE(nullptr, sst);
    Array* a = dynamic_cast<Array*>(sst->array_var());
    ASSERT_EQ(6, a->length());
    std::vector<vorn_float32> v(6);
    a->value(v.data());
    const double pi = 3.14159265358979323846;  // lat 85, lon 9, time index 1
    EXPECT_NEAR(20 * std::cos(85 * pi / 180) + 2 * std::sin((9 + 30) * pi / 180), v[0], 1e-5);
    Int32* year = dynamic_cast<Int32*>(r.dds->var("metadata.year"));
    ASSERT_NE(nullptr, year);
    EXPECT_EQ(2026, year->value());

    zezavu_test::TextFile file(body);
    DataResponse again = read_data(file.get());
    EXPECT_NE(nullptr, again.dds->var("sst"));

    // Cut short, or with bytes after the last value: refused.
    std::istringstream cut(body.substr(0, body.size() - 3));
    EXPECT_ERROR(read_data(cut), unknown_error, "");
    std::istringstream longer(body + "x");
    EXPECT_ERROR(read_data(longer), unknown_error, "goes on after");
}

// A response of arrays of every number type (of several dimensions, and an
// odd count of bytes), and of strings, made by hand.
std::string ArraysResponse() {
    BaseTypeFactory factory;
    DDS dds(&factory, "arrays");
    auto add = [&](BaseType* proto, const std::string& name, std::vector<int> shape, auto values) {
        Array a(name, proto);
        for (size_t d = 0; d < shape.size(); ++d) a.append_dim(shape[d], "d" + std::to_string(d));
        a.set_value(values, static_cast<int>(values.size()));
        dds.add_var(&a);
        delete proto;
    };
    add(new Byte("b"), "bytes", {5}, std::vector<vorn_byte>{0, 1, 127, 128, 255});
    add(new Int16("s"), "shorts", {2, 3}, std::vector<vorn_int16>{-32768, -1, 0, 1, 2, 32767});
    add(new UInt16("us"), "ushorts", {3}, std::vector<vorn_uint16>{0, 1, 65535});
    add(new Int32("i"), "ints", {2, 2, 2}, std::vector<vorn_int32>{-2147483647 - 1, -1, 0, 1, 2, 3, 4, 2147483647});
    add(new UInt32("u"), "uints", {2}, std::vector<vorn_uint32>{0, 4294967295u});
    add(new Float32("f"), "floats", {1, 4}, std::vector<vorn_float32>{-0.0f, 1.5f, 3.4e38f, 1e-45f});
    add(new Float64("d"), "doubles", {2}, std::vector<vorn_float64>{-2.5e-300, 1.0 / 3});
    add(new Str("t"), "texts", {2}, std::vector<std::string>{"a \"b\"", ""});
    std::ostringstream out;
    dds.print(out);
    out << "Data:\n";
    XDRStreamMarshaller m(out);
    ConstraintEvaluator eval;
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) (*i)->serialize("arrays", eval, dds, m, false);
    return out.str();
}

TEST(Serve, PrintedAsTheValuesArriveAsWhenReadWhole) {
    const DemoSource demo;
    const std::string responses[] = {
        Answered(demo, "demo", RequestKind::data, ""),  // sst goes in several pieces
        Answered(demo, "demo", RequestKind::data, "sst.lat,sst.sst[0][0:3][0:2],metadata.year,elevation[3:4][0:6]"),
        ArraysResponse(),
    };
    for (const std::string& body : responses) {
        SCOPED_TRACE(body.substr(0, 200));
        zezavu_test::TextFile whole(body), streamed(body), checked(body);
        const DataResponse r = read_data(whole.get());
        const std::string expected = CaptureFile([&](FILE* f) {
            for (DDS::Vars_iter i = r.dds->var_begin(); i != r.dds->var_end(); ++i) (*i)->print_val(f, "", true);
        });
        EXPECT_EQ(expected, CaptureFile([&](FILE* f) { print_data(streamed.get(), f); }));
        print_data(checked.get(), nullptr);
    }
    // Cut anywhere among the values, or longer: refused as read_data refuses.
    const std::string body = ArraysResponse();
    const size_t values = body.find("Data:\n") + 6;
    for (size_t cut = values; cut < body.size(); ++cut) {
        zezavu_test::TextFile in(body.substr(0, cut));
        std::string message;
        try {
            CaptureFile([&](FILE* f) { print_data(in.get(), f); });
        }
        catch (const Error& e) {
            message = e.get_error_message();
        }
        EXPECT_NE(std::string::npos, message.find("Network I/O")) << cut << ": " << message;
    }
    zezavu_test::TextFile longer(body + "x");
    EXPECT_ERROR(print_data(longer.get(), nullptr), unknown_error, "goes on after");
    std::string wrong = body;
    wrong[values + 3] = 9;  // the first count, no longer the declared 5
    zezavu_test::TextFile mismatched(wrong);
    EXPECT_ERROR(print_data(mismatched.get(), nullptr), internal_error, "mismatched sizes");
}

TEST(Serve, FailuresBecomeErrorObjectsWithTheirStatus) {
    Catalog catalog;
    catalog.add(std::make_shared<DemoSource>());
    catalog.add(std::make_shared<TestSource>());
    EXPECT_EQ((std::vector<std::string>{"demo", "failing", "a b&c"}), catalog.names());
    const struct {
        const char* name;
        RequestKind kind;
        const char* ce;
        ErrorCode code;
        int status;
        const char* message;
    } cases[] = {
        {"nosuch", RequestKind::dds, "", no_such_file, 404, "No such dataset: nosuch"},
        {"demo", RequestKind::data, "nosuch", malformed_expression, 404, "No such identifier in dataset: nosuch"},
        {"demo", RequestKind::dds, "sst[", malformed_expression, 400, "Constraint expression parse error"},
        {"demo", RequestKind::csv, "sst[0][100][0]", malformed_expression, 400, "Invalid constraint parameters"},
        // A late failure: rows were written before the read failed.
        {"failing", RequestKind::data, "rows", cannot_read_file, 500, "The disk went away."},
        {"failing", RequestKind::csv, "rows", cannot_read_file, 500, "The disk went away."},
        // A mistake in a function's arguments is the request's, whatever the
        // function raised: an upside-down box, a date outside the time map,
        // a box beside the data.
        {"demo", RequestKind::data, "geogrid(sst,-10,-4,10,4)", malformed_expression, 400,
         "latitude indices appear to be reversed"},
        {"demo", RequestKind::dds, "grid(sst,\"time=2023-01-05\")", malformed_expression, 400,
         "its dates run from 2000-01-16 to 2000-12-11"},
        {"demo", RequestKind::csv, "geoarray(elevation,-90,10,-95,20,89,1,-89,359)", malformed_expression, 400,
         "does not intersect"},
        // A pattern that does not compile, found before the rows are read.
        {"demo", RequestKind::data, "stations.name&stations.name=~\"(\"", malformed_expression, 400,
         "Regex error: missing ): ("},
        // The location of an internal error stays in the server.
        {"failing", RequestKind::data, "broken", internal_error, 500, "Internal error: The array is gone."},
    };
    for (const auto& c : cases) {
        bool ok = true;
        Error failure;
        const std::string body = Answered(catalog, c.name, c.kind, c.ce, &ok, &failure);
        EXPECT_FALSE(ok) << c.ce;
        EXPECT_EQ(c.code, failure.get_error_code()) << c.ce;
        EXPECT_EQ(c.status, http_status(failure)) << c.ce;
        // The body is the error object alone, and a client reads it back.
        ASSERT_EQ(0u, body.find("Error {")) << body;
        std::istringstream in(body);
        try {
            read_data(in);
            ADD_FAILURE() << "no ServerError for " << c.ce;
        }
        catch (const ServerError& e) {
            EXPECT_EQ(c.code, e.get_error_code());
            EXPECT_NE(std::string::npos, e.get_error_message().find(c.message)) << e.get_error_message();
            EXPECT_EQ(std::string::npos, e.get_error_message().find("Numbers.cc")) << e.get_error_message();
            EXPECT_EQ(std::string::npos, e.get_error_message().find("Please report")) << e.get_error_message();
        }
    }
}

TEST(Serve, AnswerFailsBeforeTheBodyWherePossible) {
    const TestSource failing;
    // The expression fails in the constructor; values are read while
    // writing, so a failure to read them cuts the response short after its
    // declarations.
    EXPECT_ERROR(Answer(failing.open("failing"), RequestKind::data, "nosuch"), malformed_expression, "nosuch");
    for (const char* ce : {"broken", "rows"}) {
        Answer a(failing.open("failing"), RequestKind::data, ce);
        EXPECT_TRUE(a.reads_while_writing());
        std::ostringstream out;
        if (std::string(ce) == "broken")
            EXPECT_ERROR(a.write(out), internal_error, "The array is gone.");
        else
            EXPECT_ERROR(a.write(out), cannot_read_file, "The disk went away.");
        EXPECT_EQ(0u, out.str().find("Dataset {"));
    }
    // answer() holds the response back: the error object alone goes out.
    std::ostringstream whole;
    EXPECT_FALSE(answer(failing, "failing", RequestKind::data, "broken", whole));
    EXPECT_EQ(0u, whole.str().find("Error {")) << whole.str();

    Limits tight;
    tight.max_ce = 4;
    const DemoSource demo;
    EXPECT_ERROR(Answer(demo.open("demo"), RequestKind::dds, "metadata", tight), malformed_expression,
                 "longer than the 4 bytes");
    Limits late;
    late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    EXPECT_ERROR(Answer(demo.open("demo"), RequestKind::data, "sst", late), unknown_error, "longer than");
}

TEST(Serve, CsvListsSelectedValues) {
    const DemoSource demo;
    // Arrays and grids with a column per dimension, a structure as one row,
    // nested rows with their parent's columns.
    const char* requests[] = {
        "sst[0][0:1][0:2],elevation[1][2:3],metadata",
        "stations.name,stations.temp,stations.obs.hour&stations.wmo_id<10002&stations.obs.hour>6",
        "stations.name&stations.wmo_id=10003",
        // A map alone is one column; fill and missing values are empty fields.
        "sst.time[0:2],sst.lat[0:1],elevation[87:89][0:2]",
        "elevation[0][177:179]",
    };
    std::string all;
    for (const char* ce : requests) {
        bool ok = false;
        all += Answered(demo, "demo", RequestKind::csv, ce, &ok) + "--\n";
        EXPECT_TRUE(ok) << ce;
    }
    EXPECT_EQ(ReadGolden("serve/demo.csv"), all);
}

}  // namespace
