// An NcML aggregation of 365 daily files of a 720x1440 Float32 field
// (classic format, 4 MiB each, made at the first use in $ZEZAVU_BENCH_DIR
// or the temporary folder and removed at exit), joined along time by a
// scanned folder, side by side with the netCDF library reading the same
// values from the files directly (nc_open, one hyperslab call, nc_close per
// file) in the same run:
//   Day    sst[100][0:719][0:1439]        one file, 4 MiB
//   Point  sst[0:364][360][720]           one value from each of 365 files
//   Box    sst[30:59][200:299][400:599]   30 files, 2.3 MiB
// A served response (the dataset opened through a folder source, as the
// server does) is parsed, declared and its values written in XDR to
// /dev/null. Bytes per second count the values. Between catalogue requests
// an aggregation of classic files is reused for up to its recheck time (1
// second), so these measure requests within that time; DdsRechecked
// measures one after a catalogue request, which looks at every member.
//
// Descriptions: the DDS of the aggregation on a first request (the folder
// scanned, each file opened for its shape and time values; the cache
// emptied before each) and on later ones (cached), and the folder's
// catalogue (names() of a FolderSource over it, the 365 files listed as
// well). bytes_per_file: heap memory the first request added and kept, per
// member file (its open handle, its description and coordinates).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netcdf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DataFiles.h"
#include "Ncml.h"
#include "Serve.h"
#include "zezavu.h"

using namespace zezavu;
using namespace zezavu_server;

namespace {

namespace fs = std::filesystem;

constexpr size_t kDays = 365, kLat = 720, kLon = 1440;

void check(int status) {
    if (status != NC_NOERR) {
        fprintf(stderr, "netCDF: %s\n", nc_strerror(status));
        abort();
    }
}

std::string day_file(const std::string& dir, size_t d) {
    char name[32];
    snprintf(name, sizeof name, "/days/day_%03zu.nc", d);
    return dir + name;
}

struct MadeDir {
    std::string path;
    ~MadeDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

const std::string& folder() {
    static MadeDir dir;
    if (!dir.path.empty()) return dir.path;
    const char* d = getenv("ZEZAVU_BENCH_DIR");
    dir.path = std::string(d && *d ? d : fs::temp_directory_path().string()) + "/zezavu-ncml-bench-" +
               std::to_string(getpid());
    fs::create_directories(dir.path + "/days");
    std::vector<float> field(kLat * kLon);
    for (size_t day = 0; day < kDays; ++day) {
        int nc, dims[3], vt, vlat, vlon, v;
        check(nc_create(day_file(dir.path, day).c_str(), NC_CLOBBER, &nc));
        check(nc_set_fill(nc, NC_NOFILL, nullptr));
        check(nc_def_dim(nc, "time", NC_UNLIMITED, &dims[0]));
        check(nc_def_dim(nc, "lat", kLat, &dims[1]));
        check(nc_def_dim(nc, "lon", kLon, &dims[2]));
        check(nc_def_var(nc, "time", NC_DOUBLE, 1, &dims[0], &vt));
        check(nc_def_var(nc, "lat", NC_FLOAT, 1, &dims[1], &vlat));
        check(nc_def_var(nc, "lon", NC_FLOAT, 1, &dims[2], &vlon));
        check(nc_def_var(nc, "sst", NC_FLOAT, 3, dims, &v));
        check(nc_put_att_text(nc, vlat, "units", 13, "degrees_north"));
        check(nc_put_att_text(nc, vlon, "units", 12, "degrees_east"));
        check(nc_put_att_text(nc, vt, "units", 21, "days since 2024-01-01"));
        check(nc_enddef(nc));
        std::vector<float> lat(kLat), lon(kLon);
        for (size_t i = 0; i < kLat; ++i) lat[i] = -89.875f + 0.25f * i;
        for (size_t j = 0; j < kLon; ++j) lon[j] = 0.125f + 0.25f * j;
        check(nc_put_var_float(nc, vlat, lat.data()));
        check(nc_put_var_float(nc, vlon, lon.data()));
        const size_t zero = 0;
        const double t = day + 0.5;
        check(nc_put_var1_double(nc, vt, &zero, &t));
        for (size_t i = 0; i < field.size(); ++i) field[i] = static_cast<float>(day) + i * 1e-6f;
        const size_t start[] = {0, 0, 0}, count[] = {1, kLat, kLon};
        check(nc_put_vara_float(nc, v, start, count, field.data()));
        check(nc_close(nc));
    }
    std::ofstream(dir.path + "/year.ncml")
        << "<netcdf xmlns=\"http://www.unidata.ucar.edu/namespaces/netcdf/ncml-2.2\">\n"
           "  <aggregation type=\"joinExisting\" dimName=\"time\">\n"
           "    <scan location=\"days\" suffix=\".nc\"/>\n"
           "  </aggregation>\n</netcdf>\n";
    return dir.path;
}

Dataset year() { return open_ncml(folder() + "/year.ncml", "year.ncml", {folder()}); }

// A data response for ce on ds to /dev/null.
void respond(Dataset ds, const std::string& ce) {
    static FILE* null = fopen("/dev/null", "w");
    DDS& dds = *ds.dds;
    ConstraintEvaluator eval;
    eval.parse_constraint(ce, dds);
    dds.print_constrained(null);
    fputs("Data:\n", null);
    XDRFileMarshaller m(null);
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
        if ((*i)->send_p()) (*i)->serialize(dds.get_dataset_name(), eval, dds, m, false);
}

struct Request {
    const char* ce;
    size_t first_day, days, lat0, nlat, lon0, nlon;
};
const Request kDay = {"sst[100][0:719][0:1439]", 100, 1, 0, kLat, 0, kLon};
const Request kPoint = {"sst[0:364][360][720]", 0, kDays, 360, 1, 720, 1};
const Request kBox = {"sst[30:59][200:299][400:599]", 30, 30, 200, 100, 400, 200};

int64_t bytes_of(const Request& r) { return static_cast<int64_t>(r.days * r.nlat * r.nlon * sizeof(float)); }

// As the server opens it: through the folder source.
const FolderSource& served_folder() {
    static FolderSource source({folder()}, [](const std::string&) {});
    static bool listed = !source.names().empty();
    (void)listed;
    return source;
}

void Served(benchmark::State& state, const Request* r) {
    const FolderSource& source = served_folder();
    respond(source.open("year.ncml"), r->ce);  // the first request fills the caches
    for (auto _ : state) respond(source.open("year.ncml"), r->ce);
    state.SetBytesProcessed(state.iterations() * bytes_of(*r));
}

void Direct(benchmark::State& state, const Request* r) {
    const std::string& dir = folder();
    std::vector<float> values(r->days * r->nlat * r->nlon);
    for (auto _ : state) {
        float* out = values.data();
        for (size_t d = r->first_day; d < r->first_day + r->days; ++d) {
            int nc, v;
            check(nc_open(day_file(dir, d).c_str(), NC_NOWRITE, &nc));
            check(nc_inq_varid(nc, "sst", &v));
            const size_t start[] = {0, r->lat0, r->lon0}, count[] = {1, r->nlat, r->nlon};
            check(nc_get_vara_float(nc, v, start, count, out));
            check(nc_close(nc));
            out += r->nlat * r->nlon;
        }
        benchmark::DoNotOptimize(values.data());
    }
    state.SetBytesProcessed(state.iterations() * bytes_of(*r));
}

BENCHMARK_CAPTURE(Served, Day, &kDay)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Direct, Day, &kDay)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Served, Point, &kPoint)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Direct, Point, &kPoint)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Served, Box, &kBox)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Direct, Box, &kBox)->Unit(benchmark::kMillisecond);

// Heap bytes in use (resident memory would not show what a request adds:
// the allocator reuses what earlier benchmarks freed).
long heap_bytes() { return static_cast<long>(mallinfo2().uordblks); }

std::string dds_text(Dataset ds) {
    std::ostringstream out;
    answer(std::move(ds), RequestKind::dds, "", out);
    return out.str();
}

void DdsFirst(benchmark::State& state) {
    folder();
    double added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        forget_ncml_members();
        const long before = heap_bytes();
        state.ResumeTiming();
        benchmark::DoNotOptimize(dds_text(year()));
        state.PauseTiming();
        added = static_cast<double>(heap_bytes() - before);
        state.ResumeTiming();
    }
    state.counters["bytes_per_file"] = added / kDays;
}

void DdsCached(benchmark::State& state) {
    folder();
    dds_text(year());
    for (auto _ : state) benchmark::DoNotOptimize(dds_text(year()));
}

void DdsRechecked(benchmark::State& state) {
    folder();
    dds_text(year());
    for (auto _ : state) {
        recheck_ncml();
        benchmark::DoNotOptimize(dds_text(year()));
    }
}

void CatalogueFirst(benchmark::State& state) {
    folder();
    for (auto _ : state) {
        state.PauseTiming();
        forget_ncml_members();
        FolderSource source({folder()}, [](const std::string&) {});
        state.ResumeTiming();
        benchmark::DoNotOptimize(source.names());
    }
}

void CatalogueLater(benchmark::State& state) {
    FolderSource source({folder()}, [](const std::string&) {});
    source.names();
    for (auto _ : state) benchmark::DoNotOptimize(source.names());
}

BENCHMARK(DdsFirst)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(DdsCached)->Unit(benchmark::kMillisecond);
BENCHMARK(DdsRechecked)->Unit(benchmark::kMillisecond);
BENCHMARK(CatalogueFirst)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(CatalogueLater)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The same day served from its own file, without the aggregation: the
// floor the aggregation adds to.
void SingleFile(benchmark::State& state) {
    const std::string path = day_file(folder(), 100);
    for (auto _ : state) respond(open_netcdf(path, "day.nc"), "sst[0][0:719][0:1439]");
    state.SetBytesProcessed(state.iterations() * bytes_of(kDay));
}
BENCHMARK(SingleFile)->Unit(benchmark::kMillisecond);

}  // namespace
