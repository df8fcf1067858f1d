// How the costs grow with the size of the input: attribute and dataset
// texts, attribute transfer, constraint lists, name decoding, deep nests of
// structures, sequence rows sent, read back and destroyed, values printed.
// Every benchmark reports its fit (Complexity); each must come out linear.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "internal/number_text.h"
#include "zezavu.h"

using namespace zezavu;

namespace {

// A FILE* over text held in memory; the text outlives it.
class MemFile {
public:
    explicit MemFile(const std::string& text)
        : d_f(fmemopen(const_cast<char*>(text.data()), text.size(), "r")) {}
    ~MemFile() {
        if (d_f) fclose(d_f);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    FILE* get() const { return d_f; }

private:
    FILE* d_f;
};

// An output stream that drops what it is given.
class NullBuf : public std::streambuf {
protected:
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Texts are made once per size and kept for the whole run.
template <class Make>
const std::string& Cached(std::map<int, std::string>& cache, int n, Make make) {
    auto found = cache.find(n);
    if (found == cache.end()) found = cache.emplace(n, make(n)).first;
    return found->second;
}

std::string Name(const char* prefix, int i) { return prefix + std::to_string(i); }

const std::string& DasOneContainer(int n) {
    static std::map<int, std::string> cache;
    return Cached(cache, n, [](int n) {
        std::string t = "Attributes {\n    c {\n";
        for (int i = 0; i < n; ++i) t += "        Int32 " + Name("a", i) + " " + std::to_string(i) + ";\n";
        return t + "    }\n}\n";
    });
}

const std::string& DasManyContainers(int n) {
    static std::map<int, std::string> cache;
    return Cached(cache, n, [](int n) {
        std::string t = "Attributes {\n";
        for (int i = 0; i < n; ++i) t += "    " + Name("v", i) + " {\n        String units \"m\";\n    }\n";
        return t + "}\n";
    });
}

const std::string& DdsFlat(int n) {
    static std::map<int, std::string> cache;
    return Cached(cache, n, [](int n) {
        std::string t = "Dataset {\n";
        for (int i = 0; i < n; ++i) t += "    Int32 " + Name("v", i) + ";\n";
        return t + "} d;\n";
    });
}

// Structure s0 holds s1, which holds s2 ... down to s<n-1>, which holds x.
// The parser refuses nests beyond about 3,300 levels (its stack).
const std::string& DdsNest(int n) {
    static std::map<int, std::string> cache;
    return Cached(cache, n, [](int n) {
        std::string t = "Dataset {\n";
        for (int i = 0; i < n; ++i) t += "Structure {\n";
        t += "Int32 x;\n";
        for (int i = n - 1; i >= 0; --i) t += "} " + Name("s", i) + ";\n";
        return t + "} d;\n";
    });
}

void ParseDas(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        DAS das;
        MemFile in(text);
        das.parse(in.get());
        benchmark::DoNotOptimize(das.get_size());
    }
    state.SetComplexityN(state.range(0));
}

void DasParseOneContainer(benchmark::State& state) {
    ParseDas(state, DasOneContainer(static_cast<int>(state.range(0))));
}

void DasParseManyContainers(benchmark::State& state) {
    ParseDas(state, DasManyContainers(static_cast<int>(state.range(0))));
}

void DdsParse(benchmark::State& state) {
    const std::string& text = DdsFlat(static_cast<int>(state.range(0)));
    BaseTypeFactory factory;
    for (auto _ : state) {
        DDS dds(&factory, "d");
        MemFile in(text);
        dds.parse(in.get());
        benchmark::DoNotOptimize(dds.num_var());
    }
    state.SetComplexityN(state.range(0));
}

// A DAS with one container per variable of a flat DDS, merged into a fresh
// copy of the DDS each time.
void TransferAttributes(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    BaseTypeFactory factory;
    DDS dds(&factory, "d");
    MemFile dds_in(DdsFlat(n));
    dds.parse(dds_in.get());
    DAS das;
    MemFile das_in(DasManyContainers(n));
    das.parse(das_in.get());
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = std::make_unique<DDS>(dds);
        state.ResumeTiming();
        copy->transfer_attributes(&das);
        state.PauseTiming();
        copy.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(n);
}

void ParseConstraint(benchmark::State& state, const std::string& expr, int n) {
    BaseTypeFactory factory;
    DDS dds(&factory, "d");
    MemFile in(DdsFlat(n));
    dds.parse(in.get());
    for (auto _ : state) {
        ConstraintEvaluator ce;
        try {
            ce.parse_constraint(expr, dds);
        }
        catch (const Error& e) {
            state.SkipWithError(e.get_error_message().c_str());
            break;
        }
        benchmark::DoNotOptimize(ce.clause_end() - ce.clause_begin());
    }
    state.SetComplexityN(n);
}

// v0,v1,... over a DDS of as many variables.
void ProjectionParse(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::string expr;
    for (int i = 0; i < n; ++i) expr += (i ? "," : "") + Name("v", i);
    ParseConstraint(state, expr, n);
}

// &v0>=0&v1>=1... over a DDS of as many variables.
void SelectionParse(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::string expr;
    for (int i = 0; i < n; ++i) expr += "&" + Name("v", i) + ">=" + std::to_string(i);
    ParseConstraint(state, expr, n);
}

void Www2id(benchmark::State& state) {
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i) text += "%41";
    for (auto _ : state) benchmark::DoNotOptimize(www2id(text));
    state.SetComplexityN(state.range(0));
}

void NestedStructureParse(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string& text = DdsNest(n);
    BaseTypeFactory factory;
    for (auto _ : state) {
        DDS dds(&factory, "d");
        MemFile in(text);
        dds.parse(in.get());
        benchmark::DoNotOptimize(dds.num_var());
    }
    state.SetComplexityN(n);
}

// The innermost variable by its full dotted path, s0.s1. ... .x.
void NestedStructureLookup(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    BaseTypeFactory factory;
    DDS dds(&factory, "d");
    MemFile in(DdsNest(n));
    dds.parse(in.get());
    std::string path;
    for (int i = 0; i < n; ++i) path += Name("s", i) + ".";
    path += "x";
    if (!dds.var(path)) state.SkipWithError("the path was not found");
    for (auto _ : state) benchmark::DoNotOptimize(dds.var(path));
    state.SetComplexityN(n);
}

// A server's table of station records: four members, read row by row.
class RowSequence : public Sequence {
public:
    RowSequence(const std::string& n, int rows) : Sequence(n), d_rows(rows) {}
    BaseType* ptr_duplicate() override { return new RowSequence(*this); }
    void rewind() {
        d_next = 0;
        reset_row_number();
        set_read_p(false);
    }
    bool read(const std::string&) override {
        if (d_next >= d_rows) return false;
        static_cast<Int32*>(get_var_index(0))->set_value(d_next);
        static_cast<Float64*>(get_var_index(1))->set_value(d_next * 0.25);
        static_cast<Float32*>(get_var_index(2))->set_value(static_cast<vorn_float32>(d_next % 1000) / 8);
        static_cast<Str*>(get_var_index(3))->set_value("station");
        ++d_next;
        set_unsent_data(true);
        return true;
    }

private:
    int d_rows;
    int d_next = 0;
};

template <class Seq>
std::unique_ptr<Seq> StationTable(std::unique_ptr<Seq> s) {
    Int32 id("id");
    Float64 depth("depth");
    Float32 temp("temp");
    Str name("name");
    s->add_var(&id);
    s->add_var(&depth);
    s->add_var(&temp);
    s->add_var(&name);
    return s;
}

// The server's side of a data request for the table, the selection keeping
// every other row; with a time-out when one is given.
struct Server {
    Server(int rows, int t) : dds(&factory, "d"), timeout(t) {
        auto seq = StationTable(std::make_unique<RowSequence>("s", rows));
        dds.add_var(seq.get());
        dds.tag_nested_sequences();
        ce.parse_constraint("s&s.depth>=" + std::to_string(rows * 0.125), dds);
        this->seq = static_cast<RowSequence*>(dds.var("s"));
    }
    void send(Marshaller& m) {
        seq->rewind();
        dds.set_timeout(timeout);
        seq->serialize("d", ce, dds, m, true);
    }
    BaseTypeFactory factory;
    DDS dds;
    ConstraintEvaluator ce;
    int timeout;
    RowSequence* seq = nullptr;
};

void SequenceServe(benchmark::State& state, int timeout) {
    const int n = static_cast<int>(state.range(0));
    Server server(n, timeout);
    NullBuf buf;
    std::ostream out(&buf);
    for (auto _ : state) {
        XDRStreamMarshaller m(out);
        server.send(m);
    }
    alarm(0);
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}

void SequenceServeNoTimeout(benchmark::State& state) { SequenceServe(state, 0); }
void SequenceServeWithTimeout(benchmark::State& state) { SequenceServe(state, 3600); }

// The bytes of n rows as the server sends them, made once per size.
const std::string& SentRows(int n) {
    static std::map<int, std::string> cache;
    return Cached(cache, n, [](int n) {
        Server server(2 * n, 0);
        std::ostringstream out;
        {
            XDRStreamMarshaller m(out);
            server.send(m);
        }
        return out.str();
    });
}

std::unique_ptr<Sequence> ReadRows(const std::string& bytes) {
    auto seq = StationTable(std::make_unique<Sequence>("s"));
    BaseTypeFactory factory;
    DataDDS dds(&factory);
    MemFile in(bytes);
    XDRFileUnMarshaller um(in.get());
    seq->deserialize(um, &dds, false);
    return seq;
}

void SequenceDeserialize(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string& bytes = SentRows(n);
    try {
        if (ReadRows(bytes)->number_of_rows() != n) state.SkipWithError("wrong number of rows");
    }
    catch (const Error& e) {
        state.SkipWithError(e.get_error_message().c_str());
        return;
    }
    for (auto _ : state) {
        auto seq = ReadRows(bytes);
        state.PauseTiming();
        seq.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}

void SequenceDestroyRows(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string& bytes = SentRows(n);
    for (auto _ : state) {
        state.PauseTiming();
        auto seq = ReadRows(bytes);
        state.ResumeTiming();
        seq.reset();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}

// An array of n Float32 values printed as a value listing.
template <class T, class Num>
void PrintArray(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    T proto("v");
    Array a("v", &proto);
    a.append_dim(n, "n");
    std::vector<Num> values(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values[static_cast<size_t>(i)] = static_cast<Num>(i * 0.37 - 1000.0 / (i + 1));
    a.set_value(values, n);
    NullBuf buf;
    std::ostream out(&buf);
    for (auto _ : state) a.print_val(out, "", false);
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}

// The text of n values as Float32 (Float64) prints them, "%.6g" ("%.15g"):
// by NumberText, or by to_chars with the precision, the exact way that
// NumberText takes only for the few values it cannot round quickly.
template <class Num, bool Exact>
void NumberTextOf(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int precision = sizeof(Num) == 4 ? 6 : 15;
    std::vector<Num> values(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values[static_cast<size_t>(i)] = static_cast<Num>(i * 0.37 - 1000.0 / (i + 1));
    size_t chars = 0;
    for (auto _ : state) {
        for (Num v : values) {
            if (Exact) {
                char text[32];
                const std::to_chars_result r = std::to_chars(text, text + sizeof text, static_cast<double>(v),
                                                             std::chars_format::general, precision);
                chars += static_cast<size_t>(r.ptr - text);
            } else {
                chars += internal::NumberText(v, precision).size();
            }
        }
        benchmark::DoNotOptimize(chars);
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}

}  // namespace

BENCHMARK(DasParseOneContainer)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(DasParseManyContainers)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(DdsParse)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(TransferAttributes)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(ProjectionParse)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(SelectionParse)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(Www2id)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(NestedStructureParse)->RangeMultiplier(2)->Range(400, 3200)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(NestedStructureLookup)->RangeMultiplier(2)->Range(400, 3200)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
BENCHMARK(SequenceServeNoTimeout)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(SequenceServeWithTimeout)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(SequenceDeserialize)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(SequenceDestroyRows)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(PrintArray, Float32, vorn_float32)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(PrintArray, Float64, vorn_float64)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(PrintArray, Int32, vorn_int32)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(NumberTextOf, vorn_float32, false)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(NumberTextOf, vorn_float32, true)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(NumberTextOf, vorn_float64, false)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(NumberTextOf, vorn_float64, true)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
