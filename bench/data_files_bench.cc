// Serving data files, side by side with their own libraries doing the bare
// reading in the same run.
//
// netCDF: a 1 GiB Float32 variable v[256][1024][1024] in a 64-bit offset
// file, made at the first use and deleted at exit (in $ZEZAVU_BENCH_DIR, or
// the temporary folder). A data response of a 64 MiB hyperslab
// (v[0:15][0:1023][0:1023]) and of a strided subset of the same size
// (v[0:4:255][0:2:1023][0:2:1023]): open, parse the constraint, write the
// declarations and the XDR values to /dev/null; against nc_open +
// nc_get_vara_float / nc_get_vars_float of the same values into memory.
// Bytes per second count the 64 MiB of values.
//
// CSV: 1,000,000 rows of 8 columns (about 60 MB), made the same way. The
// first response (the whole file read to find the types, then the DDS), a
// data response selecting 10% of the rows with all 8 columns, and libcsv
// alone reading the file with callbacks that only count.
//
// Peak memory of serving the whole variable, one process each:
//   data_files_bench --benchmark_filter=PeakRss/serialize
//   data_files_bench --benchmark_filter=PeakRss/answer
#include <benchmark/benchmark.h>
#include <csv.h>
#include <fcntl.h>
#include <netcdf.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "DataFiles.h"
#include "Serve.h"
#include "zezavu.h"

using namespace zezavu;
using namespace zezavu_server;

namespace {

namespace fs = std::filesystem;

constexpr size_t kT = 256, kY = 1024, kX = 1024;
constexpr int64_t kSlabBytes = int64_t(64) << 20;
constexpr long kRows = 1000000;

std::string bench_dir() {
    const char* d = getenv("ZEZAVU_BENCH_DIR");
    return d && *d ? d : fs::temp_directory_path().string();
}

// A file made once, removed when the program ends.
struct MadeFile {
    std::string path;
    ~MadeFile() {
        if (!path.empty()) unlink(path.c_str());
    }
};

void check(int status) {
    if (status != NC_NOERR) {
        fprintf(stderr, "netCDF: %s\n", nc_strerror(status));
        abort();
    }
}

const std::string& big_netcdf() {
    static MadeFile f;
    if (!f.path.empty()) return f.path;
    f.path = bench_dir() + "/zezavu-bench-" + std::to_string(getpid()) + ".nc";
    int nc, dims[3], v;
    check(nc_create(f.path.c_str(), NC_CLOBBER | NC_64BIT_OFFSET, &nc));
    check(nc_set_fill(nc, NC_NOFILL, nullptr));
    check(nc_def_dim(nc, "t", kT, &dims[0]));
    check(nc_def_dim(nc, "y", kY, &dims[1]));
    check(nc_def_dim(nc, "x", kX, &dims[2]));
    check(nc_def_var(nc, "v", NC_FLOAT, 3, dims, &v));
    check(nc_enddef(nc));
    std::vector<float> plane(kY * kX);
    for (size_t t = 0; t < kT; ++t) {
        for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<float>(t * 1e6 + i);
        const size_t start[] = {t, 0, 0}, count[] = {1, kY, kX};
        check(nc_put_vara_float(nc, v, start, count, plane.data()));
    }
    check(nc_close(nc));
    return f.path;
}

const std::string& big_csv() {
    static MadeFile f;
    if (!f.path.empty()) return f.path;
    f.path = bench_dir() + "/zezavu-bench-" + std::to_string(getpid()) + ".csv";
    FILE* out = fopen(f.path.c_str(), "w");
    fputs("id,name,lat,lon,temp,count,flag,note\n", out);
    for (long r = 0; r < kRows; ++r)
        fprintf(out, "%ld,station %ld,%.4f,%.4f,%.2f,%ld,%s,\"note, %ld\"\n", r, r % 5000, -60 + (r % 12000) * 0.01,
                (r * 7 % 36000) * 0.01, 10 + (r % 300) * 0.1, r % 100, r % 2 ? "yes" : "no", r);
    fclose(out);
    return f.path;
}

// A data response for ce on ds to /dev/null.
void respond(Dataset ds, const std::string& ce) {
    static FILE* null = fopen("/dev/null", "w");
    DDS& dds = *ds.dds;
    ConstraintEvaluator eval;
    eval.parse_constraint(ce, dds);
    dds.tag_nested_sequences();
    dds.print_constrained(null);
    fputs("Data:\n", null);
    XDRFileMarshaller m(null);
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
        if ((*i)->send_p()) (*i)->serialize(dds.get_dataset_name(), eval, dds, m, (*i)->type() == vorn_sequence_c);
}

const char kSlab[] = "v[0:15][0:1023][0:1023]";
const char kStrided[] = "v[0:4:255][0:2:1023][0:2:1023]";

void NetcdfServe(benchmark::State& state, const char* ce) {
    const std::string& path = big_netcdf();
    for (auto _ : state) respond(open_netcdf(path, "big.nc"), ce);
    state.SetBytesProcessed(state.iterations() * kSlabBytes);
}

// The netCDF library alone: into a new buffer each time, as a reader that
// keeps the values would, or (reused) into one buffer already in memory.
void NetcdfApi(benchmark::State& state, bool strided, bool reused) {
    const std::string& path = big_netcdf();
    std::vector<float> kept(reused ? static_cast<size_t>(kSlabBytes) / sizeof(float) : 0);
    for (auto _ : state) {
        int nc, v;
        check(nc_open(path.c_str(), NC_NOWRITE, &nc));
        check(nc_inq_varid(nc, "v", &v));
        std::vector<float> fresh(reused ? 0 : static_cast<size_t>(kSlabBytes) / sizeof(float));
        std::vector<float>& values = reused ? kept : fresh;
        if (strided) {
            const size_t start[] = {0, 0, 0}, count[] = {64, 512, 512};
            const ptrdiff_t stride[] = {4, 2, 2};
            check(nc_get_vars_float(nc, v, start, count, stride, values.data()));
        }
        else {
            const size_t start[] = {0, 0, 0}, count[] = {16, kY, kX};
            check(nc_get_vara_float(nc, v, start, count, values.data()));
        }
        benchmark::DoNotOptimize(values.data());
        check(nc_close(nc));
    }
    state.SetBytesProcessed(state.iterations() * kSlabBytes);
}

BENCHMARK_CAPTURE(NetcdfApi, hyperslab, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(NetcdfApi, hyperslab_reused, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(NetcdfServe, hyperslab, kSlab)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(NetcdfApi, strided, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(NetcdfApi, strided_reused, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(NetcdfServe, strided, kStrided)->Unit(benchmark::kMillisecond);

// Discards what is written to it.
class NullBuf : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The whole variable, straight through serialize() or through the serving
// library's Answer (which reads the values before the first byte goes out,
// so that a failure to read them is still an error object); run each alone
// to read the peak resident size.
void PeakRss(benchmark::State& state, bool through_answer) {
    const std::string& path = big_netcdf();
    for (auto _ : state) {
        if (through_answer) {
            NullBuf buf;
            std::ostream out(&buf);
            Answer answer(open_netcdf(path, "big.nc"), RequestKind::data, "v");
            answer.write(out);
        }
        else {
            respond(open_netcdf(path, "big.nc"), "v");
        }
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
    state.SetBytesProcessed(state.iterations() * int64_t(kT * kY * kX * sizeof(float)));
}
BENCHMARK_CAPTURE(PeakRss, serialize, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(PeakRss, answer, true)->Unit(benchmark::kMillisecond)->Iterations(1);

void CsvParserAlone(benchmark::State& state) {
    const std::string& path = big_csv();
    for (auto _ : state) {
        struct csv_parser p;
        csv_init(&p, CSV_STRICT);
        FILE* in = fopen(path.c_str(), "rb");
        char buf[1 << 16];
        size_t n;
        long fields = 0;
        auto on_field = [](void*, size_t, void* d) { ++*static_cast<long*>(d); };
        auto on_row = [](int, void*) {};
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
            csv_parse(&p, buf, n, on_field, on_row, &fields);
        }
        csv_fini(&p, on_field, on_row, &fields);
        csv_free(&p);
        fclose(in);
        benchmark::DoNotOptimize(fields);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(CsvParserAlone)->Unit(benchmark::kMillisecond);

// The first response: the file changed, so its types are found again.
void CsvFirstResponse(benchmark::State& state) {
    const std::string& path = big_csv();
    static FILE* null = fopen("/dev/null", "w");
    for (auto _ : state) {
        state.PauseTiming();
        struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        state.ResumeTiming();
        Dataset ds = open_csv(path, "big.csv");
        ds.dds->print(null);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(CsvFirstResponse)->Unit(benchmark::kMillisecond);

// A selection keeping 10% of the rows, all columns; the types are known.
void CsvSelect10(benchmark::State& state) {
    const std::string& path = big_csv();
    open_csv(path, "big.csv");
    for (auto _ : state) respond(open_csv(path, "big.csv"), "&big.count<10");
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(CsvSelect10)->Unit(benchmark::kMillisecond);

}  // namespace
