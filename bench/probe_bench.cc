// The first .dds of a netCDF-4 file, as the server makes it, with and
// without the probe before it (a child process that opens the file first,
// under limits, and the open here only once it returned).
//
// The file: 3 dimensions, 12 variables of 5 attributes each, 10 global
// attributes and a group of 4 more variables (a few KiB of metadata, as a
// typical gridded product has), made at the start in $ZEZAVU_BENCH_DIR or
// the temporary folder. Each iteration is a first open: the file's
// modification time moves before it, so no verdict is kept from the last.
//   Direct:      open_netcdf on the descriptor, the DDS printed to /dev/null,
//                the file's version probed already (the verdict looked up)
//   Probed/MIB:  probe_first_open forking this process (fork, the child's
//                open, its verdict), then the same; MIB of memory touched in
//                this process beforehand, as a server holds some (fork
//                copies page tables)
//   Helper/MIB:  a first open as the server makes it: open_netcdf probes
//                through the helper process started at the program's start
//                (start_netcdf_probe_helper), whose child is forked from a
//                small image, whatever this process holds
// CPU is this process's time; child_cpu the children's, per iteration (on a
// machine shared with other work, CPU + child_cpu says more than the wall
// time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netcdf.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "DataFiles.h"
#include "netcdf/Probe.h"
#include "zezavu.h"

using namespace zezavu_server;

namespace {

void check(int status) {
    if (status != NC_NOERR) {
        fprintf(stderr, "netCDF: %s\n", nc_strerror(status));
        abort();
    }
}

// The file, made once, removed when the program ends; open for reading.
struct Netcdf4File {
    std::string path;
    int fd = -1;
    Netcdf4File() {
        const char* d = getenv("ZEZAVU_BENCH_DIR");
        const std::string dir = d && *d ? d : std::filesystem::temp_directory_path().string();
        path = dir + "/zezavu-probe-bench-" + std::to_string(getpid()) + ".nc";
        int nc, dims[3], g;
        check(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &nc));
        check(nc_def_dim(nc, "time", 24, &dims[0]));
        check(nc_def_dim(nc, "lat", 180, &dims[1]));
        check(nc_def_dim(nc, "lon", 360, &dims[2]));
        for (int i = 0; i < 10; ++i) {
            const std::string name = "global_" + std::to_string(i);
            check(nc_put_att_text(nc, NC_GLOBAL, name.c_str(), 20, "a global attribute.."));
        }
        auto vars = [&](int where, int count) {
            for (int i = 0; i < count; ++i) {
                int v;
                const std::string name = "var_" + std::to_string(i);
                check(nc_def_var(where, name.c_str(), NC_FLOAT, 3, dims, &v));
                check(nc_put_att_text(where, v, "units", 1, "K"));
                check(nc_put_att_text(where, v, "long_name", 16, "a variable's name"));
                const float fill = -999.0f, range[2] = {-50.0f, 50.0f};
                check(nc_put_att_float(where, v, "_FillValue", NC_FLOAT, 1, &fill));
                check(nc_put_att_float(where, v, "valid_range", NC_FLOAT, 2, range));
                check(nc_put_att_text(where, v, "standard_name", 15, "air_temperature"));
            }
        };
        vars(nc, 12);
        check(nc_def_grp(nc, "extra", &g));
        vars(g, 4);
        check(nc_close(nc));
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~Netcdf4File() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
    // A new modification time: a version of the file not probed yet.
    struct stat next_version() {
        static long n = 0;
        const struct timespec t[2] = {{0, UTIME_OMIT}, {1000000000L, ++n}};
        futimens(fd, t);
        struct stat st;
        fstat(fd, &st);
        return st;
    }
};

Netcdf4File& file() {
    static Netcdf4File f;
    return f;
}

// The CPU seconds of the children reaped so far.
double children_cpu() {
    struct rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void first_dds(int fd, FILE* out) {
    Dataset ds = open_netcdf("", "bench.nc", fd);
    ds.dds->print(out);
}

void BM_FirstDds_Direct(benchmark::State& state) {
    Netcdf4File& f = file();
    FILE* out = fopen("/dev/null", "w");
    f.next_version();
    for (auto _ : state) first_dds(f.fd, out);
    fclose(out);
}
BENCHMARK(BM_FirstDds_Direct)->Unit(benchmark::kMillisecond);

// The helper starts before main, while this program is small, as the
// program's options start it.
const bool g_helper_started = (start_netcdf_probe_helper(), true);

void BM_FirstDds_Helper(benchmark::State& state) {
    Netcdf4File& f = file();
    std::vector<char> held(static_cast<size_t>(state.range(0)) << 20);
    for (size_t i = 0; i < held.size(); i += 4096) held[i] = 1;
    FILE* out = fopen("/dev/null", "w");
    for (auto _ : state) {
        f.next_version();
        first_dds(f.fd, out);
    }
    fclose(out);
}
BENCHMARK(BM_FirstDds_Helper)->Arg(0)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstDds_Probed(benchmark::State& state) {
    Netcdf4File& f = file();
    std::vector<char> held(static_cast<size_t>(state.range(0)) << 20);
    for (size_t i = 0; i < held.size(); i += 4096) held[i] = 1;
    FILE* out = fopen("/dev/null", "w");
    const double before = children_cpu();
    for (auto _ : state) {
        const struct stat st = f.next_version();
        const std::string verdict = probe_first_open(f.fd, st, [](int fd) { open_netcdf("", "bench.nc", fd); });
        if (!verdict.empty()) {
            state.SkipWithError(verdict.c_str());
            break;
        }
        first_dds(f.fd, out);
    }
    state.counters["child_cpu"] = benchmark::Counter(children_cpu() - before, benchmark::Counter::kAvgIterations);
    fclose(out);
}
BENCHMARK(BM_FirstDds_Probed)->Arg(0)->Arg(256)->Unit(benchmark::kMillisecond);

// The probe alone, of a child that does nothing: the fork, the child's
// start and end, the wait.
void BM_EmptyProbe(benchmark::State& state) {
    Netcdf4File& f = file();
    std::vector<char> held(static_cast<size_t>(state.range(0)) << 20);
    for (size_t i = 0; i < held.size(); i += 4096) held[i] = 1;
    const double before = children_cpu();
    for (auto _ : state) {
        const struct stat st = f.next_version();
        probe_first_open(f.fd, st, [](int) {});
    }
    state.counters["child_cpu"] = benchmark::Counter(children_cpu() - before, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EmptyProbe)->Arg(0)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
