// put_vector and get_vector of numeric and byte arrays through the XDR
// marshallers, side by side with the RPC library doing the same work
// (xdrstdio on a FILE, xdr_array element by element into memory) and with a
// plain memcpy of the same bytes. Bytes per second count the array as it
// lies in memory, so the rates of one type compare directly.
//
// Peak memory of encoding a 256 MiB array, one process per run:
//   /usr/bin/time -v xdr_bench --benchmark_filter='PeakRss/Chunked'
//   /usr/bin/time -v xdr_bench --benchmark_filter='PeakRss/WholeBuffer'

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "zezavu.h"

using namespace zezavu;

namespace {

// Sizes are bytes of array in memory, passed as range(0); Fixture divides by the element size, so
// kLarge of Float64 is 8,388,608 elements and of Int16 is 33,554,432.
constexpr int64_t kSmall = int64_t(1) << 20;
constexpr int64_t kLarge = int64_t(64) << 20;

// Each trait gives Fixture the C++ element type, the type tag its branches test, and the template
// variable from which the Array "a" is built.
struct Float64T {
    using value = vorn_float64;
    static constexpr Type type = vorn_float64_c;
    static std::unique_ptr<BaseType> make() { return std::make_unique<Float64>("v"); }
};
struct Int32T {
    using value = vorn_int32;
    static constexpr Type type = vorn_int32_c;
    static std::unique_ptr<BaseType> make() { return std::make_unique<Int32>("v"); }
};
struct Int16T {
    using value = vorn_int16;
    static constexpr Type type = vorn_int16_c;
    static std::unique_ptr<BaseType> make() { return std::make_unique<Int16>("v"); }
};
struct ByteT {
    using value = vorn_byte;
    static constexpr Type type = vorn_byte_c;
    static std::unique_ptr<BaseType> make() { return std::make_unique<Byte>("v"); }
};

// A reusable in-memory stream: put and get areas over one fixed buffer.
class MemBuf : public std::streambuf {
public:
    // No overflow is overridden, so a write past the n bytes meets the base class's eof and the
    // stream fails; buffers are sized to the exact encoding for that reason.
    explicit MemBuf(std::size_t n) : d_buf(n) { reset(); }
    void reset() {
        setp(d_buf.data(), d_buf.data() + d_buf.size());
        setg(d_buf.data(), d_buf.data(), d_buf.data() + d_buf.size());
    }
    char* data() { return d_buf.data(); }
    // Counts only what went through the put area since the last reset.
    std::size_t written() const { return static_cast<std::size_t>(pptr() - pbase()); }

private:
    std::vector<char> d_buf;
};

// Takes every byte and keeps none.
class NullBuf : public std::streambuf {
protected:
    // Accepting every byte and keeping none lets an encoder run to the end with no buffer growing,
    // so only the encoder's own memory shows in the peak.
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// unique_ptr calls this only for a non-null pointer, so a failed fopen or tmpfile is never passed
// to fclose.
struct FileCloser {
    void operator()(FILE* fp) const { fclose(fp); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// One benchmark's array: n elements of T with varied bits, its Array
// variable and the size of its encoding.
template <class T>
struct Fixture {
    // Element count is bytes / sizeof value, truncated to int; data keeps all the bytes.
    explicit Fixture(int64_t bytes) : n(static_cast<int>(bytes / sizeof(typename T::value))), data(bytes) {
        std::unique_ptr<BaseType> templ = T::make();
        array = std::make_unique<Array>("a", templ.get());
        array->append_dim(n);
        // A fixed-seed linear congruential generator, taking the top byte of each state, gives
        // every run the same varied bits.
        uint32_t x = 12345;
        for (char& c : data) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        // Keep floats finite so no reader trips over signalling NaNs.
        if (T::type == vorn_float64_c)
            for (int i = 0; i < n; ++i) reinterpret_cast<vorn_float64*>(data.data())[i] = i * 0.25 - 7.0;
        // Two 4-byte length words (rpc writes one with xdr_int, then xdr_array or xdr_bytes writes
        // its own), then the values: bytes padded to a multiple of 4, Int16 and Int32 as 4 bytes
        // each, Float64 as 8. For 1 MiB of Int16, n = 524,288 and wire = 8 + 4 × 524,288 =
        // 2,097,160.
        wire = 8 + (T::type == vorn_byte_c ? (n + 3) / 4 * 4 : (T::type == vorn_float64_c ? 8 : 4) * int64_t(n));
    }

    // Bytes go through the overload without an element width; every other type passes its width.
    void put(Marshaller& m) {
        if (T::type == vorn_byte_c)
            m.put_vector(data.data(), n, *array);
        else
            m.put_vector(data.data(), n, sizeof(typename T::value), *array);
    }

    // The leading length word is consumed here with get_int, so get_vector starts at the second
    // one; num enters holding n.
    void get(UnMarshaller& um, char* into) {
        int first = 0;
        um.get_int(first);
        unsigned int num = static_cast<unsigned int>(n);
        if (T::type == vorn_byte_c)
            um.get_vector(&into, num, *array);
        else
            um.get_vector(&into, num, sizeof(typename T::value), *array);
    }

    // The RPC library's form of the same call.
    bool rpc(XDR* x, char* p) {
        // The same function encodes or decodes depending on the XDR's direction; p already points
        // at n elements, so xdr_array fills that buffer and allocates none. 0x7FFFFFFF is only the
        // upper bound on the count.
        int count = n;
        u_int c = static_cast<u_int>(n);
        if (!xdr_int(x, &count)) return false;
        if (T::type == vorn_byte_c) return xdr_bytes(x, &p, &c, 0x7FFFFFFF);
        return xdr_array(x, &p, &c, 0x7FFFFFFF, sizeof(typename T::value), XDRUtils::xdr_coder(T::type));
    }

    int n;
    std::vector<char> data;
    std::unique_ptr<Array> array;
    int64_t wire;
};

// Rates use range(0), the in-memory size, not wire: Int16 encodes to twice its bytes yet still
// compares directly with its memcpy.
void Done(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0)); }

// A tmpfile goes through a real file system; /dev/null measures the encoder and stdio with nothing
// stored.
File OpenTarget(bool devnull) { return File(devnull ? fopen("/dev/null", "w") : tmpfile()); }

template <class T, bool DevNull>
void Put_File(benchmark::State& state) {
    Fixture<T> f(state.range(0));
    File fp = OpenTarget(DevNull);
    XDRFileMarshaller m(fp.get());
    for (auto _ : state) {
        // Rewinding keeps the file from growing across iterations; the fflush puts the stdio
        // buffer's last write inside the timed work.
        rewind(fp.get());
        f.put(m);
        fflush(fp.get());
    }
    Done(state);
}

template <class T, bool DevNull>
void Put_RpcStdio(benchmark::State& state) {
    Fixture<T> f(state.range(0));
    File fp = OpenTarget(DevNull);
    XDR* x = new_xdrstdio(fp.get(), XDR_ENCODE);
    for (auto _ : state) {
        rewind(fp.get());
        if (!f.rpc(x, f.data.data())) state.SkipWithError("xdr_array failed");
        fflush(fp.get());
    }
    delete_xdrstdio(x);
    Done(state);
}

template <class T>
void Put_Stream(benchmark::State& state) {
    Fixture<T> f(state.range(0));
    MemBuf buf(f.wire);
    std::ostream out(&buf);
    XDRStreamMarshaller m(out);
    for (auto _ : state) {
        // Every iteration encodes from the buffer's start; without the reset the second pass would
        // overflow the exact-size buffer.
        buf.reset();
        f.put(m);
        benchmark::DoNotOptimize(buf.data());
    }
    // Checked once after the loop: an encoding that stopped short or failed leaves written() below
    // wire.
    if (buf.written() != static_cast<std::size_t>(f.wire)) state.SkipWithError("short encoding");
    Done(state);
}

template <class T>
void Put_RpcMem(benchmark::State& state) {
    Fixture<T> f(state.range(0));
    std::vector<char> out(f.wire);
    for (auto _ : state) {
        XDR x;
        // A fresh memory XDR each pass, since its position only moves forward through the buffer.
        xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        if (!f.rpc(&x, f.data.data())) state.SkipWithError("xdr_array failed");
        xdr_destroy(&x);
        benchmark::DoNotOptimize(out.data());
    }
    Done(state);
}

template <class T>
void Memcpy(benchmark::State& state) {
    Fixture<T> f(state.range(0));
    // The floor for the Put and Get rates: the same bytes copied with no encoding.
    std::vector<char> out(f.data.size());
    for (auto _ : state) {
        std::memcpy(out.data(), f.data.data(), f.data.size());
        benchmark::DoNotOptimize(out.data());
    }
    Done(state);
}

// The encoding of the fixture, for the decoders to read.
template <class T>
std::string Encoded(Fixture<T>& f) {
    std::string s;
    s.resize(f.wire);
    // The decoders' input is whatever XDRStreamMarshaller produces, so the Get benchmarks also
    // check that writer's output reads back to the source bytes.
    MemBuf buf(f.wire);
    std::ostream out(&buf);
    XDRStreamMarshaller m(out);
    f.put(m);
    s.assign(buf.data(), buf.written());
    return s;
}

File FileHolding(const std::string& bytes) {
    // The write leaves the position at the end; every reader rewinds before reading.
    File fp(tmpfile());
    fwrite(bytes.data(), 1, bytes.size(), fp.get());
    fflush(fp.get());
    return fp;
}

template <class T>
void Get_File(benchmark::State& state) {
    Fixture<T> f(state.range(0));
    File fp = FileHolding(Encoded(f));
    std::vector<char> into(f.data.size());
    XDRFileUnMarshaller um(fp.get());
    for (auto _ : state) {
        rewind(fp.get());
        f.get(um, into.data());
        benchmark::DoNotOptimize(into.data());
    }
    // Compared once, after the last iteration, against the bytes that were encoded.
    if (into != f.data) state.SkipWithError("decoded values differ");
    Done(state);
}

template <class T>
void Get_RpcStdio(benchmark::State& state) {
    Fixture<T> f(state.range(0));
    File fp = FileHolding(Encoded(f));
    std::vector<char> into(f.data.size());
    XDR* x = new_xdrstdio(fp.get(), XDR_DECODE);
    for (auto _ : state) {
        rewind(fp.get());
        if (!f.rpc(x, into.data())) state.SkipWithError("xdr_array failed");
        benchmark::DoNotOptimize(into.data());
    }
    delete_xdrstdio(x);
    if (into != f.data) state.SkipWithError("decoded values differ");
    Done(state);
}

template <class T>
void Get_Stream(benchmark::State& state) {
    Fixture<T> f(state.range(0));
    const std::string bytes = Encoded(f);
    MemBuf buf(bytes.size());
    std::memcpy(buf.data(), bytes.data(), bytes.size());
    std::istream in(&buf);
    XDRStreamUnMarshaller um(in);
    std::vector<char> into(f.data.size());
    for (auto _ : state) {
        buf.reset();
        // A read that reaches the end can leave eof or fail set, and a stream with flags set
        // refuses further input, so they are cleared along with the buffer reset.
        in.clear();
        f.get(um, into.data());
        benchmark::DoNotOptimize(into.data());
    }
    if (into != f.data) state.SkipWithError("decoded values differ");
    Done(state);
}

template <class T>
void Get_RpcMem(benchmark::State& state) {
    Fixture<T> f(state.range(0));
    std::string bytes = Encoded(f);
    std::vector<char> into(f.data.size());
    for (auto _ : state) {
        XDR x;
        // xdrmem_create takes a non-const pointer, so the string's own buffer is passed.
        xdrmem_create(&x, &bytes[0], static_cast<u_int>(bytes.size()), XDR_DECODE);
        if (!f.rpc(&x, into.data())) state.SkipWithError("xdr_array failed");
        xdr_destroy(&x);
        benchmark::DoNotOptimize(into.data());
    }
    if (into != f.data) state.SkipWithError("decoded values differ");
    Done(state);
}

// ru_maxrss is the process's highest resident size so far, in KiB on Linux; it never drops, so one
// peak benchmark per process gives a clean figure.
long MaxRssKiB() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Encodes a 256 MiB Float64 array to an ostream that keeps nothing, and to
// /dev/null, in bounded chunks.
void PeakRss_Chunked(benchmark::State& state) {
    // 256 MiB of Float64 is 33,554,432 elements and a wire of 268,435,464 bytes.
    Fixture<Float64T> f(int64_t(256) << 20);
    NullBuf null;
    std::ostream out(&null);
    XDRStreamMarshaller sm(out);
    File fp = OpenTarget(true);
    XDRFileMarshaller fm(fp.get());
    for (auto _ : state) {
        f.put(sm);
        // Both marshallers run in each pass, so the reported peak covers the larger of the two.
        f.put(fm);
        fflush(fp.get());
    }
    state.counters["maxrss_MiB"] = MaxRssKiB() / 1024.0;
    state.counters["array_MiB"] = 256;
}

// The same array encoded the way a whole-value buffer does it: the complete
// encoding is made in memory first, then written.
void PeakRss_WholeBuffer(benchmark::State& state) {
    Fixture<Float64T> f(int64_t(256) << 20);
    NullBuf null;
    std::ostream out(&null);
    for (auto _ : state) {
        // The full encoding is allocated beside the 256 MiB source, so the peak holds both, about
        // 512 MiB, against roughly the array alone for the chunked run.
        std::unique_ptr<char[]> whole(new char[f.wire]);
        XDR x;
        xdrmem_create(&x, whole.get(), static_cast<u_int>(f.wire), XDR_ENCODE);
        if (!f.rpc(&x, f.data.data())) state.SkipWithError("xdr_array failed");
        // xdr_getpos gives how many bytes the encoding filled.
        out.write(whole.get(), xdr_getpos(&x));
        xdr_destroy(&x);
    }
    state.counters["maxrss_MiB"] = MaxRssKiB() / 1024.0;
    state.counters["array_MiB"] = 256;
}

}  // namespace

// Registers eleven benchmarks per type, each at kSmall and kLarge, named Put, Copy or Get / type /
// method_target.
#define XDR_BENCH_TYPE(T)                                                                                          \
    BENCHMARK_TEMPLATE(Put_File, T, false)->Name("Put/" #T "/XDRFileMarshaller_tmpfile")->Arg(kSmall)->Arg(kLarge);   \
    BENCHMARK_TEMPLATE(Put_RpcStdio, T, false)->Name("Put/" #T "/rpc_xdrstdio_tmpfile")->Arg(kSmall)->Arg(kLarge);   \
    BENCHMARK_TEMPLATE(Put_File, T, true)->Name("Put/" #T "/XDRFileMarshaller_devnull")->Arg(kSmall)->Arg(kLarge);    \
    BENCHMARK_TEMPLATE(Put_RpcStdio, T, true)->Name("Put/" #T "/rpc_xdrstdio_devnull")->Arg(kSmall)->Arg(kLarge);    \
    BENCHMARK_TEMPLATE(Put_Stream, T)->Name("Put/" #T "/XDRStreamMarshaller_memory")->Arg(kSmall)->Arg(kLarge);       \
    BENCHMARK_TEMPLATE(Put_RpcMem, T)->Name("Put/" #T "/rpc_xdr_array_memory")->Arg(kSmall)->Arg(kLarge);             \
    BENCHMARK_TEMPLATE(Memcpy, T)->Name("Copy/" #T "/memcpy")->Arg(kSmall)->Arg(kLarge);                              \
    BENCHMARK_TEMPLATE(Get_File, T)->Name("Get/" #T "/XDRFileUnMarshaller_tmpfile")->Arg(kSmall)->Arg(kLarge);        \
    BENCHMARK_TEMPLATE(Get_RpcStdio, T)->Name("Get/" #T "/rpc_xdrstdio_tmpfile")->Arg(kSmall)->Arg(kLarge);           \
    BENCHMARK_TEMPLATE(Get_Stream, T)->Name("Get/" #T "/XDRStreamUnMarshaller_memory")->Arg(kSmall)->Arg(kLarge);     \
    BENCHMARK_TEMPLATE(Get_RpcMem, T)->Name("Get/" #T "/rpc_xdr_array_memory")->Arg(kSmall)->Arg(kLarge)

XDR_BENCH_TYPE(Float64T);
XDR_BENCH_TYPE(Int32T);
XDR_BENCH_TYPE(Int16T);
XDR_BENCH_TYPE(ByteT);

// One iteration is enough: the counter is a process-wide peak, not a rate.
BENCHMARK(PeakRss_Chunked)->Name("PeakRss/Chunked/Float64/256MiB")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PeakRss_WholeBuffer)
    ->Name("PeakRss/WholeBuffer/Float64/256MiB")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
