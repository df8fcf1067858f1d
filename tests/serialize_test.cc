/*
 * Checks that each variable type encodes to exact XDR bytes and decodes back to the same printed
 * value. Each check runs through both the FILE and the stream marshallers and both unmarshallers.
 * The Case table builds each variable twice: once with values for the sender, and once empty for
 * the reader. Encode requires the two encoders to agree, and DecodeBoth runs one reader callback
 * over each decoder. Other tests cover cut-short and contradictory input, missing storage, the
 * alarm after read failures, constraint selections, and a server-to-client round trip compared
 * with golden text.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

// Each int is cast to char, so values from 0x80 to 0xFF keep their bit pattern; for example,
// {0xFF, 0xC8} yields the two bytes FF and C8.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// Prints uppercase hex with a space after every 4 bytes, so each XDR word is one group; for
// example, bytes 0,0,0,7,0,0,0,3 print as "00000007 00000003". Expected byte strings are compared
// in this form so a mismatch shows which word differs.
std::string Hex(const std::string& s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i && i % 4 == 0) out += ' ';
        // The cast to unsigned char comes before the shift so a byte above 0x7F cannot sign-extend
        // into a negative index.
        out += digits[(static_cast<unsigned char>(s[i]) >> 4) & 0xF];
        out += digits[static_cast<unsigned char>(s[i]) & 0xF];
    }
    return out;
}

// Tests compare variables by this printed declaration-and-value text, produced by handing both the
// FILE and the ostream print_val paths to PrintBoth.
std::string Val(BaseType& v) {
    return PrintBoth([&](FILE* f) { v.print_val(f, "", true); }, [&](std::ostream& o) { v.print_val(o, "", true); });
}

typedef std::function<void(Marshaller&)> WriteFn;
typedef std::function<void(UnMarshaller&)> ReadFn;

// What write puts out through the FILE encoder; the stream encoder must
// agree byte for byte.
std::string Encode(const WriteFn& write) {
    // write is called twice, once per encoder, so it must not depend on state it changes itself.
    const std::string file = CaptureFile([&](FILE* fp) {
        XDRFileMarshaller m(fp);
        write(m);
    });
    std::ostringstream oss;
    {
        // The stream marshaller lives in its own block, so it is destroyed before oss.str() is
        // read.
        XDRStreamMarshaller m(oss);
        write(m);
    }
    // A mismatch records a failure but still returns the FILE bytes, so the caller's own
    // comparison also reports.
    EXPECT_EQ(Hex(file), Hex(oss.str())) << "the two encoders differ";
    return file;
}

// Runs read over bytes with the FILE and with the stream decoder.
void DecodeBoth(const std::string& bytes, const std::function<void(UnMarshaller&)>& read) {
    {
        // The trace names the decoder in any failure. Each decoder gets its own copy of bytes, and
        // read runs once per decoder, so read must build a fresh reader each time.
        SCOPED_TRACE("XDRFileUnMarshaller");
        TextFile in(bytes);
        XDRFileUnMarshaller um(in.get());
        read(um);
    }
    {
        SCOPED_TRACE("XDRStreamUnMarshaller");
        std::istringstream in(bytes);
        XDRStreamUnMarshaller um(in);
        read(um);
    }
}

// The variables of a test dataset, declared and loaded.
struct Fixture {
    BaseTypeFactory factory;
    // factory is declared before dds, so dds is constructed with a pointer to an already built
    // factory.
    DDS dds{&factory, "test"};
    ConstraintEvaluator eval;

    // With ce_eval false the selection in eval is not applied. The EXPECT_TRUE requires serialize
    // to report true even when it writes nothing.
    std::string Serialize(BaseType& v, bool ce_eval = false) {
        return Encode([&](Marshaller& m) { EXPECT_TRUE(v.serialize("test", eval, dds, m, ce_eval)); });
    }
};

// Gives array a one dimension x of the given length. set_length then forces the length to exactly
// that value, so the length-0 case encodes a count of 0 rather than the 1 a zero dimension would
// give.
std::unique_ptr<Array> NumberArray(BaseType&& templ, int length) {
    std::unique_ptr<Array> a(new Array("a", &templ));
    a->append_dim(length, "x");
    // A dimension of size 0 counts as 1 in the array's length.
    a->set_length(length);
    return a;
}

// A structure { String name; Byte b; } named s.
std::unique_ptr<Structure> NameByte(const std::string& name, vorn_byte b, bool values) {
    // name is added before b, and that order is the order on the wire: the string comes first,
    // then the byte as a 4-byte word.
    std::unique_ptr<Structure> s(new Structure("s"));
    Str n("name");
    Byte by("b");
    if (values) {
        n.set_value(name);
        by.set_value(b);
    }
    s->add_var(&n);
    s->add_var(&by);
    return s;
}

// One variable of each kind: built with values for the sender, and built
// again without values for the reader, both marked to send.
struct Case {
    // Labels the case in traces.
    const char* name;
    // Builds the variable; true fills in the values for the sender, false leaves them unset for
    // the reader.
    std::function<std::unique_ptr<BaseType>(bool values)> make;
    // The exact XDR encoding the sender must produce and the reader must accept.
    std::string bytes;
};

// Constructs a T named name, sets v only when values is true, and hands ownership to a BaseType
// pointer.
template <class T, class V>
std::unique_ptr<BaseType> Scalar(const char* name, V v, bool values) {
    std::unique_ptr<T> s(new T(name));
    if (values) s->set_value(v);
    return std::unique_ptr<BaseType>(s.release());
}

template <class V>
std::unique_ptr<BaseType> Numbers(BaseType&& templ, std::vector<V> v, bool values) {
    std::unique_ptr<Array> a = NumberArray(std::move(templ), static_cast<int>(v.size()));
    if (values) a->set_value(v, static_cast<int>(v.size()));
    return std::unique_ptr<BaseType>(a.release());
}

// Same as Numbers for string-valued elements, which set_value takes as a vector of std::string.
std::unique_ptr<BaseType> Strings(BaseType&& templ, std::vector<std::string> v, bool values) {
    std::unique_ptr<Array> a = NumberArray(std::move(templ), static_cast<int>(v.size()));
    if (values) a->set_value(v, static_cast<int>(v.size()));
    return std::unique_ptr<BaseType>(a.release());
}

// The template has no values. With values false the reader array holds no elements, so deserialize
// must create both from the stream.
std::unique_ptr<BaseType> StructArray(bool values) {
    std::unique_ptr<Structure> templ = NameByte("", 0, false);
    std::unique_ptr<Array> a(new Array("recs", templ.get()));
    a->append_dim(2, "n");
    if (values) {
        // Elements made by the server carry the projection of the template.
        std::unique_ptr<Structure> first = NameByte("ab", 1, true);
        std::unique_ptr<Structure> second = NameByte("c", 255, true);
        // Each element is marked to send on its own, as the comment above requires; otherwise the
        // elements would not carry the template's projection.
        first->set_send_p(true);
        second->set_send_p(true);
        a->set_vec(0, first.get());
        a->set_vec(1, second.get());
    }
    return std::unique_ptr<BaseType>(a.release());
}

// Holds a 2x2 Float32 data array with two maps, Int16 lat and Byte lon. The add_var order (array,
// then lat, then lon) is the order of their values on the wire.
std::unique_ptr<BaseType> TwoMapGrid(bool values) {
    std::unique_ptr<Grid> g(new Grid("g"));
    Array data("data", nullptr);
    Float32 t("data");
    data.add_var(&t);
    data.append_dim(2, "lat");
    data.append_dim(2, "lon");
    Array lat("lat", nullptr);
    Int16 lt("lat");
    lat.add_var(&lt);
    lat.append_dim(2, "lat");
    Array lon("lon", nullptr);
    Byte ln("lon");
    lon.add_var(&ln);
    lon.append_dim(2, "lon");
    if (values) {
        std::vector<vorn_float32> d{0.5f, -1.0f, 2.0f, 4.25f};
        data.set_value(d, 4);
        std::vector<vorn_int16> la{-90, 90};
        lat.set_value(la, 2);
        std::vector<vorn_byte> lo{0, 180};
        lon.set_value(lo, 2);
    }
    g->add_var(&data, array);
    g->add_var(&lat, maps);
    g->add_var(&lon, maps);
    return std::unique_ptr<BaseType>(g.release());
}

const std::vector<Case>& Cases() {
    // Built once and shared. Scalars below 32 bits widen to one 4-byte word, and signed ones
    // sign-extend: int16 -2 becomes FFFFFFFE and byte 0xC8 becomes FFFFFFC8. Numeric arrays carry
    // the count twice and pack bytes, as in 3,3 then 1,2,3 plus one pad byte. String and structure
    // arrays carry the count once. A string is its length followed by its characters padded to a
    // multiple of 4: "abc" is 3 then a,b,c,0, and the empty string is a lone 0 word.
    static const std::vector<Case> cases = {
        {"byte below 0x80", [](bool v) { return Scalar<Byte>("b", vorn_byte(0x41), v); }, Bytes({0, 0, 0, 0x41})},
        {"byte above 0x7F", [](bool v) { return Scalar<Byte>("b", vorn_byte(0xC8), v); },
         Bytes({0xFF, 0xFF, 0xFF, 0xC8})},
        {"int16", [](bool v) { return Scalar<Int16>("i", vorn_int16(-2), v); }, Bytes({0xFF, 0xFF, 0xFF, 0xFE})},
        {"uint16", [](bool v) { return Scalar<UInt16>("u", vorn_uint16(65535), v); }, Bytes({0, 0, 0xFF, 0xFF})},
        {"int32", [](bool v) { return Scalar<Int32>("i", vorn_int32(-123456789), v); },
         Bytes({0xF8, 0xA4, 0x32, 0xEB})},
        {"uint32", [](bool v) { return Scalar<UInt32>("u", vorn_uint32(4000000000u), v); },
         Bytes({0xEE, 0x6B, 0x28, 0x00})},
        {"float32", [](bool v) { return Scalar<Float32>("f", vorn_float32(-1.5f), v); },
         Bytes({0xBF, 0xC0, 0, 0})},
        {"float64", [](bool v) { return Scalar<Float64>("d", vorn_float64(1.0), v); },
         Bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {"string", [](bool v) { return Scalar<Str>("s", std::string("abc"), v); },
         Bytes({0, 0, 0, 3, 'a', 'b', 'c', 0})},
        {"empty string", [](bool v) { return Scalar<Str>("s", std::string(), v); }, Bytes({0, 0, 0, 0})},
        {"url as a string", [](bool v) { return Scalar<Url>("u", std::string("abc"), v); },
         Bytes({0, 0, 0, 3, 'a', 'b', 'c', 0})},
        {"byte array", [](bool v) { return Numbers(Byte("a"), std::vector<vorn_byte>{1, 2, 3}, v); },
         Bytes({0, 0, 0, 3, 0, 0, 0, 3, 1, 2, 3, 0})},
        {"int16 array", [](bool v) { return Numbers(Int16("a"), std::vector<vorn_int16>{1, -1}, v); },
         Bytes({0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"uint16 array", [](bool v) { return Numbers(UInt16("a"), std::vector<vorn_uint16>{65535}, v); },
         Bytes({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0xFF, 0xFF})},
        {"uint32 array",
         [](bool v) { return Numbers(UInt32("a"), std::vector<vorn_uint32>{1, 0xFFFFFFFF}, v); },
         Bytes({0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"float64 array", [](bool v) { return Numbers(Float64("a"), std::vector<vorn_float64>{-2.0}, v); },
         Bytes({0, 0, 0, 1, 0, 0, 0, 1, 0xC0, 0, 0, 0, 0, 0, 0, 0})},
        {"int32 array of length 0", [](bool v) { return Numbers(Int32("a"), std::vector<vorn_int32>{}, v); },
         Bytes({0, 0, 0, 0, 0, 0, 0, 0})},
        {"string array, the count once",
         [](bool v) { return Strings(Str("a"), {"a", "bc"}, v); },
         Bytes({0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 2, 'b', 'c', 0, 0})},
        {"url array", [](bool v) { return Strings(Url("a"), {"x"}, v); },
         Bytes({0, 0, 0, 1, 0, 0, 0, 1, 'x', 0, 0, 0})},
        {"structure array, the count once", StructArray,
         Bytes({0, 0, 0, 2, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 'c', 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"structure", [](bool v) { return std::unique_ptr<BaseType>(NameByte("ab", 200, v).release()); },
         Bytes({0, 0, 0, 2, 'a', 'b', 0, 0, 0xFF, 0xFF, 0xFF, 0xC8})},
        {"grid, array then maps", TwoMapGrid,
         Bytes({0, 0, 0, 4, 0, 0, 0, 4, 0x3F, 0, 0, 0, 0xBF, 0x80, 0, 0, 0x40, 0, 0, 0, 0x40, 0x88, 0, 0,
                0, 0, 0, 2, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xA6, 0, 0, 0, 0x5A,
                0, 0, 0, 2, 0, 0, 0, 2, 0, 0xB4, 0, 0})},
    };
    // Every test that loops over Cases sees this same table.
    return cases;
}

// The worked example: Int32 i, Int16 a[x = 3] and a structure s.
const char kExampleDds[] =
    "Dataset {\n"
    "    Int32 i;\n"
    "    Int16 a[x = 3];\n"
    "    Structure {\n"
    "        String name;\n"
    "        Byte b;\n"
    "    } s;\n"
    "} ex;\n";

// The casts are unchecked, so they rely on the parse producing these exact types. "s.name" and
// "s.b" name the structure's members by dotted path.
void LoadExample(DDS& dds) {
    TextFile text(kExampleDds);
    dds.parse(text.get());
    dynamic_cast<Int32*>(dds.var("i"))->set_value(7);
    std::vector<vorn_int16> a{1, 2, -1};
    dynamic_cast<Array*>(dds.var("a"))->set_value(a, 3);
    dynamic_cast<Str*>(dds.var("s.name"))->set_value("ab");
    dynamic_cast<Byte*>(dds.var("s.b"))->set_value(200);
}

// The server's response for constraint: the constrained declarations, the
// "Data:" line and the values of what is sent.
std::string Respond(DDS& dds, const std::string& constraint) {
    // parse_constraint marks which variables are sent. Only top-level variables with send_p are
    // serialized, with ce_eval true. The result mixes the text declarations and the binary XDR
    // values in one string.
    ConstraintEvaluator eval;
    eval.parse_constraint(constraint, dds);
    return CaptureFile([&](FILE* out) {
        dds.print_constrained(out);
        fputs("Data:\n", out);
        XDRFileMarshaller m(out);
        for (DDS::Vars_iter v = dds.var_begin(); v != dds.var_end(); ++v)
            if ((*v)->send_p()) (*v)->serialize(dds.get_dataset_name(), eval, dds, m, true);
    });
}

// What a client prints of a response: the declarations up to "Data:", then
// each variable's values.
std::string Receive(const std::string& response) {
    // parse reads the declarations from in. The XDR unmarshaller then reads the same FILE from
    // wherever parse stopped, so the values must start right after the "Data:" line.
    BaseTypeFactory factory;
    DataDDS dds(&factory);
    TextFile in(response);
    dds.parse(in.get());
    XDRFileUnMarshaller um(in.get());
    std::string printed;
    for (DDS::Vars_iter v = dds.var_begin(); v != dds.var_end(); ++v) {
        // Variables are decoded in declaration order, which must match the order in which Respond
        // wrote them.
        EXPECT_FALSE((*v)->deserialize(um, &dds, false));
        printed += Val(**v);
    }
    // Reaching EOF proves that the decoded variables consumed every value byte.
    EXPECT_EQ(EOF, fgetc(in.get())) << "values left over";
    return printed;
}

// Wraps any variable type so that its read always throws cannot_read_file. ptr_duplicate returns a
// FailingRead, so copies also fail.
template <class T>
class FailingRead : public T {
public:
    using T::T;
    BaseType* ptr_duplicate() override { return new FailingRead(*this); }
    bool read(const std::string&) override { throw Error(cannot_read_file, "the disk is on fire"); }
};

}  // namespace

// With everything marked, the 36 bytes are nine words. They are: i=7; a's count 3 twice, then 1, 2
// and -1; s.name as length 2 followed by "ab" padded; and s.b 200 widened to FFFFFFC8.
TEST(VariableSerialize, WorkedExampleBytes) {
    BaseTypeFactory factory;
    DDS dds(&factory);
    LoadExample(dds);
    ConstraintEvaluator eval;
    dds.mark_all(true);
    const std::string all = Encode([&](Marshaller& m) {
        for (DDS::Vars_iter v = dds.var_begin(); v != dds.var_end(); ++v)
            EXPECT_TRUE((*v)->serialize("ex", eval, dds, m, true));
    });
    EXPECT_EQ("00000007 00000003 00000003 00000001 00000002 FFFFFFFF 00000002 61620000 FFFFFFC8", Hex(all));
    EXPECT_EQ(36u, all.size());

    // After marking only a, the output is its five words: the count twice and the three values.
    dds.mark_all(false);
    dds.mark("a", true);
    const std::string a_only = Encode([&](Marshaller& m) {
        for (DDS::Vars_iter v = dds.var_begin(); v != dds.var_end(); ++v)
            if ((*v)->send_p()) (*v)->serialize("ex", eval, dds, m, true);
    });
    EXPECT_EQ("00000003 00000003 00000001 00000002 FFFFFFFF", Hex(a_only));
}

TEST(VariableSerialize, WorkedExampleRoundTrip) {
    struct Response {
        const char* constraint;
        const char* golden;
    };
    // The three constraints are: empty (everything), "a" alone, and "s.b,a" (a projection into the
    // structure).
    const Response kResponses[] = {{"", "serialize/example.txt"}, {"a", "serialize/example_a.txt"},
                                   {"s.b,a", "serialize/example_projected.txt"}};
    for (const Response& r : kResponses) {
        SCOPED_TRACE(r.constraint);
        BaseTypeFactory factory;
        // A fresh DDS for each constraint, because parse_constraint changes the send marks of the
        // DDS it is given.
        DDS dds(&factory);
        LoadExample(dds);
        EXPECT_EQ(ReadGolden(r.golden), Receive(Respond(dds, r.constraint)));
    }
}

TEST(VariableSerialize, EveryTypeEncodesAndSurvivesDecoding) {
    Fixture f;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        try {
            std::unique_ptr<BaseType> source = c.make(true);
            // read_p is set along with send_p, so serialize sends the values make stored. The
            // failing-read test leaves read_p unset and does reach read.
            source->set_send_p(true);
            source->set_read_p(true);
            EXPECT_EQ(Hex(c.bytes), Hex(f.Serialize(*source)));
            DecodeBoth(c.bytes, [&](UnMarshaller& um) {
                std::unique_ptr<BaseType> reader = c.make(false);
                reader->set_send_p(true);
                // The reader starts empty and reuse is false, so every value it prints must have
                // come from the stream.
                EXPECT_FALSE(reader->deserialize(um, &f.dds, false));
                EXPECT_EQ(Val(*source), Val(*reader));
            });
        }
        catch (const Error& e) {
            // Catching Error turns one case's exception into a failure with its message, and the
            // loop goes on to the remaining cases.
            ADD_FAILURE() << e.get_error_message();
        }
    }
}

// Every prefix of every encoding is refused: a reader never takes a value
// from a stream that stops short of it.
TEST(VariableDeserialize, CutShortStreamsThrow) {
    Fixture f;
    for (const Case& c : Cases()) {
        // Covers every prefix from empty up to one byte short; for the 4-byte empty-string case
        // that is lengths 0 to 3.
        for (size_t n = 0; n < c.bytes.size(); ++n) {
            SCOPED_TRACE(std::string(c.name) + ", first " + std::to_string(n) + " bytes");
            DecodeBoth(c.bytes.substr(0, n), [&](UnMarshaller& um) {
                std::unique_ptr<BaseType> reader = c.make(false);
                EXPECT_THROW(reader->deserialize(um, &f.dds, false), Error);
            });
        }
    }
}

TEST(VariableSerialize, FalseSelectionWritesNothing) {
    Fixture f;
    // A one-variable dataset, so x is the only variable and its value is 1.
    TextFile text("Dataset { Int32 x; } d;");
    f.dds.parse(text.get());
    dynamic_cast<Int32*>(f.dds.var("x"))->set_value(1);
    f.dds.set_timeout(100);

    // With x at 1, x>2 is false. Serializing with ce_eval true must therefore write nothing, and
    // with ce_eval false the selection is ignored and 1 is written.
    f.eval.parse_constraint("x&x>2", f.dds);
    EXPECT_EQ("", Hex(f.Serialize(*f.dds.var("x"), true)));
    // alarm(0) cancels any pending alarm and returns its remaining seconds. Zero shows the
    // 100-second timeout was not left armed.
    EXPECT_EQ(0u, alarm(0));
    EXPECT_EQ("00000001", Hex(f.Serialize(*f.dds.var("x"), false)));

    // A second evaluator whose selection holds, since 1<2, so x is written even with ce_eval true.
    ConstraintEvaluator holds;
    holds.parse_constraint("x&x<2", f.dds);
    const std::string bytes = Encode([&](Marshaller& m) { f.dds.var("x")->serialize("d", holds, f.dds, m, true); });
    EXPECT_EQ("00000001", Hex(bytes));
}

// A failing read must not leave the alarm armed: a server that reports the
// error would otherwise be ended by SIGALRM.
TEST(VariableSerialize, ReadErrorTurnsAlarmOff) {
    // Covers Int32, Str, Url, Array, Structure and Grid. The Grid needs an array part, so
    // grid_data is added to it.
    Int16 cell("cell");
    Structure inner("inner");
    Array grid_data("data", &cell);
    grid_data.append_dim(1, "x");
    std::vector<std::unique_ptr<BaseType>> failing;
    failing.emplace_back(new FailingRead<Int32>("i"));
    failing.emplace_back(new FailingRead<Str>("s"));
    failing.emplace_back(new FailingRead<Url>("u"));
    failing.emplace_back(new FailingRead<Array>("a", &cell));
    failing.emplace_back(new FailingRead<Structure>("st"));
    failing.emplace_back(new FailingRead<Grid>("g"));
    failing.back()->add_var(&grid_data, array);
    for (std::unique_ptr<BaseType>& v : failing) {
        SCOPED_TRACE(v->type_name());
        Fixture f;
        f.dds.set_timeout(100);
        // read_p is unset, so serialize reaches read and the Error must pass out with its code and
        // message unchanged.
        EXPECT_ERROR(f.Serialize(*v), cannot_read_file, "the disk is on fire");
        EXPECT_EQ(0u, alarm(0));
        // Vectors and structures intern without the alarm; the others arm it.
        f.dds.set_timeout(100);
        EXPECT_ERROR(v->intern_data("test", f.eval, f.dds), cannot_read_file, "the disk is on fire");
        EXPECT_EQ(0u, alarm(0));
    }
}

TEST(VectorSerialize, MissingStorageThrowsBeforeWriting) {
    struct Missing {
        const char* name;
        std::function<std::unique_ptr<Array>()> make;
        ErrorCode code;
        const char* message;
    };
    // Each array is marked read but lacks storage for its length. In the shortfall cases, 2 Int32
    // values hold 8 bytes against a length of 5, and one string stands against a length of 2.
    const Missing kMissing[] = {
        {"numbers", [] { return NumberArray(Int32("a"), 3); }, internal_error, "Buffer pointer is not set."},
        {"strings", [] { return NumberArray(Str("a"), 3); }, internal_error, "The capacity of the string vector is 0"},
        {"structures",
         [] {
             Structure s("s");
             return NumberArray(std::move(s), 2);
         },
         internal_error, "The capacity of *this* vector is 0."},
        {"fewer numbers than the length",
         [] {
             std::unique_ptr<Array> a = NumberArray(Int32("a"), 2);
             std::vector<vorn_int32> v{1, 2};
             a->set_value(v, 2);
             a->set_length(5);
             return a;
         },
         internal_error, "holds 8 bytes of values but its length is 5"},
        {"fewer strings than the length",
         [] {
             std::unique_ptr<Array> a = NumberArray(Str("a"), 1);
             std::vector<std::string> v{"x"};
             a->set_value(v, 1);
             a->set_length(2);
             return a;
         },
         internal_error, "holds 1 values but its length is 2"},
        {"a missing element",
         [] {
             std::unique_ptr<Array> a(new Array("recs", NameByte("", 0, false).get()));
             a->append_dim(2, "n");
             // Only index 1 is filled, so the element at index 0 is missing.
             a->set_vec(1, NameByte("x", 1, true).get());
             return a;
         },
         internal_error, "no element at index 0"},
    };
    for (const Missing& c : kMissing) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Array> a = c.make();
        // read_p makes serialize use the stored values, which here are absent or short.
        a->set_read_p(true);
        Fixture f;
        const std::string written = CaptureFile([&](FILE* fp) {
            XDRFileMarshaller m(fp);
            EXPECT_ERROR(a->serialize("test", f.eval, f.dds, m, false), c.code, c.message);
        });
        // The error must come before any byte reaches the file.
        EXPECT_EQ("", Hex(written));
    }
}

// Interning a structure array must intern each element. The printed declaration takes its name s
// from the template.
TEST(VectorIntern, ElementsAreInterned) {
    Fixture f;
    std::unique_ptr<BaseType> recs = StructArray(true);
    recs->set_send_p(true);
    recs->set_read_p(true);
    recs->intern_data("test", f.eval, f.dds);
    EXPECT_EQ("Structure {\n    String name;\n    Byte b;\n} s[n = 2] = {{ \"ab\", 1 }, { \"c\", 255 }};\n",
              Val(*recs));

    Int32 i("i");
    Array nested("nested", &i);
    nested.append_dim(1);
    // Array's own add_var would merge the two shapes into one.
    Array outer("outer", nullptr);
    outer.Vector::add_var(&nested);
    outer.append_dim(1);
    outer.set_read_p(true);
    // An Array whose element is itself an Array must be refused with this message.
    EXPECT_ERROR(outer.intern_data("test", f.eval, f.dds), internal_error, "Array of Array not supported.");
}

TEST(VectorDeserialize, CountsBeyondTheDeclarationAreRefused) {
    struct Bad {
        const char* name;
        std::function<std::unique_ptr<Array>()> make;
        std::string bytes;
        const char* message;
    };
    // Each maker declares a length of 3 for Int16, Byte, string and structure elements.
    auto int16s = [] { return NumberArray(Int16("a"), 3); };
    auto bytes3 = [] { return NumberArray(Byte("a"), 3); };
    auto strings = [] { return NumberArray(Str("a"), 3); };
    auto records = [] { return NumberArray(std::move(*NameByte("", 0, false)), 3); };
    // In "second count below", the first count matches 3 but the second says 2, and that is
    // refused. 1<<29 Float64 values need 2^32 bytes, one more than 32 bits can count. A count of
    // 0x40000000 (2^30) matches its declared length but is followed by no data, so it must fail as
    // a short read.
    const Bad kBad[] = {
        {"first count above", int16s, Bytes({0, 0, 0, 4, 0, 0, 0, 4}), "The server sent declarations and data"},
        {"first count below", int16s, Bytes({0, 0, 0, 2, 0, 0, 0, 2}), "The server sent declarations and data"},
        {"negative count", int16s, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), "The server sent declarations and data"},
        {"second count above", int16s, Bytes({0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 1}),
         "Could not read packed array data"},
        {"second count below", int16s, Bytes({0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}),
         "The server sent declarations and data"},
        {"huge second count", int16s, Bytes({0, 0, 0, 3, 0x7F, 0xFF, 0xFF, 0xFF}), "Could not read packed array data"},
        {"byte count above", bytes3, Bytes({0, 0, 0, 3, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}),
         "Could not read packed array data"},
        {"string count", strings, Bytes({0, 0, 0, 4}), "The client sent declarations and data"},
        {"negative string count", strings, Bytes({0x80, 0, 0, 0}), "The client sent declarations and data"},
        {"structure count", records, Bytes({0, 0, 0, 4}), "The client sent declarations and data"},
        // Sizes that do not fit are refused, and storage grows only with what
        // actually arrives.
        {"buffer beyond 32 bits", [] { return NumberArray(Float64("a"), 1 << 29); }, Bytes({0x20, 0, 0, 0}),
         "is too large"},
        {"many strings announced, none sent", [] { return NumberArray(Str("a"), 1 << 30); },
         Bytes({0x40, 0, 0, 0}), "Could not read string data"},
        {"many structures announced, none sent",
         [] { return NumberArray(std::move(*NameByte("", 0, false)), 1 << 30); }, Bytes({0x40, 0, 0, 0}),
         "Could not read string data"},
    };
    for (const Bad& c : kBad) {
        SCOPED_TRACE(c.name);
        DecodeBoth(c.bytes, [&](UnMarshaller& um) {
            std::unique_ptr<Array> a = c.make();
            try {
                // A null DDS is passed, so these checks rely only on the array's own declaration.
                a->deserialize(um, nullptr, false);
                ADD_FAILURE() << "no Error";
            }
            catch (const Error& e) {
                // The message only has to contain c.message, so the text around it may vary.
                EXPECT_NE(std::string::npos, e.get_error_message().find(c.message)) << e.get_error_message();
            }
        });
    }
}

// A length announced with few values behind it costs memory only for what
// arrives. With the address space limited far below the 3.2 GB that
// 400000000 Float64 values take, decoding them fails as a read of a
// cut-short stream, not for want of memory.
TEST(VectorDeserialize, MemoryFollowsTheValuesThatArrive) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit does not mix with a sanitizer's shadow memory";
#else
    // The address-space limit is set in a forked child, so it cannot affect the rest of the test
    // run.
    const pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        // This is a 1 GiB cap, while 400000000 Float64 values need 3.2 GB.
        const rlimit limit{1u << 30, 1u << 30};
        setrlimit(RLIMIT_AS, &limit);
        int failures = 0;
        // Both counts are 400000000, followed by a single Float64 1.0.
        DecodeBoth(Bytes({0x17, 0xD7, 0x84, 0, 0x17, 0xD7, 0x84, 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}),
                   [&](UnMarshaller& um) {
                       std::unique_ptr<Array> a = NumberArray(Float64("a"), 400000000);
                       try {
                           a->deserialize(um, nullptr, false);
                           // Finishing without an Error counts as a failure.
                           ++failures;
                       }
                       catch (const Error& e) {
                           if (e.get_error_message().find("Could not read packed array data") == std::string::npos) {
                               fprintf(stderr, "%s\n", e.get_error_message().c_str());
                               ++failures;
                           }
                       }
                   });
        // _exit skips atexit handlers and stdio flushing in the child. The failure count becomes
        // the exit status the parent checks.
        _exit(failures);
    }
    int status = 0;
    // The child must exit normally with status 0; a crash or a kill by the limit fails the test.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
#endif
}

TEST(VectorDeserialize, LengthComesFromTheStreamWhenNotDeclared) {
    Int32 templ("v");
    // With no dimension, the length starts at -1.
    Array v("v", &templ);
    EXPECT_EQ(-1, v.length());
    DecodeBoth(Bytes({0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFB}), [&](UnMarshaller& um) {
        // The length is reset before each decoder runs, because the first run leaves it at 2.
        v.set_length(-1);
        v.deserialize(um, nullptr, false);
        EXPECT_EQ(2, v.length());
        vorn_int32 got[2] = {0, 0};
        v.value(got);
        EXPECT_EQ(5, got[0]);
        // The second value is FFFFFFFB, which decodes to -5.
        EXPECT_EQ(-5, got[1]);
    });
}

// A reused buffer keeps its place; one too small for the declared length is
// replaced rather than written past.
TEST(VectorDeserialize, ReuseKeepsOnlyABufferLargeEnough) {
    // The buffer holds one value, but the length is raised to 3.
    std::unique_ptr<Array> a = NumberArray(Int32("a"), 1);
    std::vector<vorn_int32> one{9};
    a->set_value(one, 1);
    a->set_length(3);
    DecodeBoth(Bytes({0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}), [&](UnMarshaller& um) {
        // reuse is true. The one-value buffer is too small for 3, so all three decoded values must
        // land in its replacement.
        a->deserialize(um, nullptr, true);
        vorn_int32 got[3] = {0, 0, 0};
        a->value(got);
        EXPECT_EQ(1, got[0]);
        EXPECT_EQ(2, got[1]);
        EXPECT_EQ(3, got[2]);
    });
}

TEST(StructureSerialize, OnlyMembersMarkedToSend) {
    Fixture f;
    std::unique_ptr<Structure> s = NameByte("ab", 7, true);
    s->set_send_p(true);
    // With name not sent, only b goes out: 7 as the single word 00000007.
    s->var("name")->set_send_p(false);
    EXPECT_EQ("00000007", Hex(f.Serialize(*s)));
    // intern_data must leave the structure marked as read.
    s->intern_data("test", f.eval, f.dds);
    EXPECT_TRUE(s->read_p());
}

// The reader declares only what was sent and decodes all of it, whatever its
// own flags say.
TEST(GridSerialize, UnsentMapsStayOffTheWire) {
    Fixture f;
    std::unique_ptr<BaseType> g = TwoMapGrid(true);
    g->set_send_p(true);
    g->set_read_p(true);
    // With lat not sent, the bytes are the data array's counts and four floats, then lon's counts
    // and packed 0, 180 with padding.
    g->var("lat")->set_send_p(false);
    const std::string bytes = f.Serialize(*g);
    EXPECT_EQ("00000004 00000004 3F000000 BF800000 40000000 40880000 00000002 00000002 00B40000", Hex(bytes));

    // The reader declares only the array and lon, matching what was sent.
    std::unique_ptr<Grid> reader(new Grid("g"));
    reader->add_var(dynamic_cast<Grid*>(g.get())->array_var(), array);
    reader->add_var(g->var("lon"), maps);
    DecodeBoth(bytes, [&](UnMarshaller& um) {
        // Each decoder works on a fresh duplicate, so the first run's values cannot carry into the
        // second.
        std::unique_ptr<BaseType> r(reader->ptr_duplicate());
        r->deserialize(um, &f.dds, false);
        EXPECT_EQ(
            "Grid {\n  Array:\n    Float32 data[lat = 2][lon = 2];\n  Maps:\n    Byte lon[lon = 2];\n} g = "
            "{  Array: {{0.5, -1},{2, 4.25}}  Maps: {0, 180} };\n",
            Val(*r));
    });
}
