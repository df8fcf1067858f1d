// Data responses of a large variable of bytes and one of strings, read and
// sent a piece at a time against the array read whole first (as every
// variable of bytes or strings was before), side by side in one run: time,
// and the most memory allocated while the response is written.
//
// A netCDF-4 file made at the first use and deleted at exit (in
// $ZEZAVU_BENCH_DIR, or the temporary folder): bytes, 256 MiB of NC_UBYTE,
// and strings, 4,000,000 NC_STRING values of 17 to 22 characters (84 MB of
// characters). Each response is the .dat of one whole variable, written to
// a sink that discards it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netcdf.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "DataFiles.h"
#include "Serve.h"
#include "zezavu.h"

using namespace zezavu;
using namespace zezavu_server;

namespace {

constexpr size_t kBytes = size_t(256) << 20;
constexpr size_t kStrings = 4000000;

void check(int status) {
    if (status != NC_NOERR) {
        fprintf(stderr, "netCDF: %s\n", nc_strerror(status));
        abort();
    }
}

// A file made once, removed when the program ends.
struct MadeFile {
    std::string path;
    ~MadeFile() {
        if (!path.empty()) unlink(path.c_str());
    }
};

const std::string& file() {
    static MadeFile f;
    if (!f.path.empty()) return f.path;
    const char* d = getenv("ZEZAVU_BENCH_DIR");
    const std::string dir = d && *d ? d : std::filesystem::temp_directory_path().string();
    f.path = dir + "/zezavu-streamed-" + std::to_string(getpid()) + ".nc";
    int nc, nb, ns, vb, vs;
    check(nc_create(f.path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc));
    check(nc_def_dim(nc, "nb", kBytes, &nb));
    check(nc_def_dim(nc, "ns", kStrings, &ns));
    check(nc_def_var(nc, "bytes", NC_UBYTE, 1, &nb, &vb));
    check(nc_def_var(nc, "strings", NC_STRING, 1, &ns, &vs));
    check(nc_enddef(nc));
    const size_t piece = size_t(1) << 20;
    std::vector<unsigned char> b(piece);
    for (size_t at = 0; at < kBytes; at += piece) {
        for (size_t i = 0; i < piece; ++i) b[i] = static_cast<unsigned char>((at + i) * 31 >> 3);
        check(nc_put_vara_uchar(nc, vb, &at, &piece, b.data()));
    }
    std::vector<std::string> s(piece);
    std::vector<const char*> p(piece);
    for (size_t at = 0; at < kStrings; at += piece) {
        const size_t k = std::min(piece, kStrings - at);
        for (size_t i = 0; i < k; ++i) {
            s[i] = "station " + std::to_string(at + i) + std::string((at + i) % 5, '.');
            p[i] = s[i].c_str();
        }
        check(nc_put_vara_string(nc, vs, &at, &k, p.data()));
    }
    check(nc_close(nc));
    // As the server does, before any thread (the sampler's) runs.
    start_netcdf_probe_helper();
    return f.path;
}

// Bytes allocated and not yet freed, mapped blocks included.
size_t allocated() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The most memory allocated beyond what was at its start, sampled on a
// thread of its own until peak().
class PeakAllocated {
public:
    PeakAllocated() : d_base(allocated()), d_peak(d_base) {
        d_sampler = std::thread([this] {
            while (!d_stop.load()) {
                d_peak = std::max(d_peak, allocated());
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    ~PeakAllocated() { peak(); }
    size_t peak() {
        if (d_sampler.joinable()) {
            d_stop = true;
            d_sampler.join();
        }
        return d_peak > d_base ? d_peak - d_base : 0;
    }

private:
    size_t d_base, d_peak;
    std::atomic<bool> d_stop{false};
    std::thread d_sampler;
};

// Counts what is written to it and discards it.
class NullBuf : public std::streambuf {
public:
    int64_t written = 0;

protected:
    int_type overflow(int_type c) override {
        ++written;
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        written += n;
        return n;
    }
};

// The .dat of var; whole: the variable read first, then sent from the
// array, as before its values were streamed.
void Dat(benchmark::State& state, const char* var, bool whole) {
    const std::string& path = file();
    size_t peak = 0;
    int64_t written = 0;
    for (auto _ : state) {
        NullBuf buf;
        std::ostream out(&buf);
        PeakAllocated watch;
        Answer answer(open_netcdf(path, "big.nc"), RequestKind::data, var);
        if (whole) {
            DDS& dds = answer.selection();
            for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
                if ((*i)->send_p()) (*i)->read(dds.get_dataset_name());
        }
        answer.write(out);
        peak = std::max(peak, watch.peak());
        written = buf.written;
    }
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.SetBytesProcessed(state.iterations() * written);
}

BENCHMARK_CAPTURE(Dat, bytes_whole, "bytes", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Dat, bytes_streamed, "bytes", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Dat, strings_whole, "strings", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Dat, strings_streamed, "strings", false)->Unit(benchmark::kMillisecond);

}  // namespace
