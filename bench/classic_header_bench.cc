// The first reading of a classic header, on headers of 3, 1,000 and
// 20,000 variables (each with three attributes) in 64-bit offset files made
// at the first use and deleted at exit (in $ZEZAVU_BENCH_DIR, or the
// temporary folder), the page cache warm:
//   - ours: read_classic_header, which reads and checks the whole header;
//   - previous: the layout reader that open_netcdf used before it (kept
//     below as it was), which read only the variables' places, unchecked;
//   - netCDF: nc_open and nc_close of the same file, which the check
//     precedes on every open.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "netcdf/ClassicHeader.h"

using namespace zezavu_server;

namespace {

namespace fs = std::filesystem;

// Any netCDF failure stops the whole run with the library's message, so no benchmark ever measures
// a half-made file.
void check(int status) {
    if (status != NC_NOERR) {
        fprintf(stderr, "netCDF: %s\n", nc_strerror(status));
        abort();
    }
}

// An unset or empty ZEZAVU_BENCH_DIR falls back to the system temporary directory.
std::string bench_dir() {
    const char* d = getenv("ZEZAVU_BENCH_DIR");
    return d && *d ? d : fs::temp_directory_path().string();
}

// The destructor removes the file; the instances live in made()'s static map, so the files are
// deleted when the program exits.
struct MadeFile {
    std::string path;
    ~MadeFile() {
        if (!path.empty()) unlink(path.c_str());
    }
};

// A file of vars float variables over two of a few dimensions, each with a
// units, a long_name and a valid_range attribute.
const std::string& made(int vars) {
    // One file per variable count, cached so the three benchmarks that take the same argument
    // share it and it is created only on the first call.
    static std::map<int, MadeFile> files;
    // operator[] inserts an entry with an empty path on the first request, and that empty path is
    // what marks the file as not made yet.
    MadeFile& f = files[vars];
    if (!f.path.empty()) return f.path;
    // The process id in the name keeps concurrent runs from overwriting each other's files.
    f.path = bench_dir() + "/zezavu-bench-header-" + std::to_string(getpid()) + "-" + std::to_string(vars) + ".nc";
    int nc, dims[4];
    check(nc_create(f.path.c_str(), NC_CLOBBER | NC_64BIT_OFFSET, &nc));
    check(nc_set_fill(nc, NC_NOFILL, nullptr));
    check(nc_def_dim(nc, "time", NC_UNLIMITED, &dims[0]));
    check(nc_def_dim(nc, "z", 3, &dims[1]));
    check(nc_def_dim(nc, "y", 4, &dims[2]));
    check(nc_def_dim(nc, "x", 5, &dims[3]));
    check(nc_put_att_text(nc, NC_GLOBAL, "title", 10, "many names"));
    for (int i = 0; i < vars; ++i) {
        const std::string name = "variable_number_" + std::to_string(i);
        int v;
        // Odd i takes dims[0..1] (time, z), making a record variable; even i takes dims[2..3] (y,
        // x), making a fixed one. For example, i=0 gives y×x and i=1 gives time×z.
        check(nc_def_var(nc, name.c_str(), NC_FLOAT, 2, &dims[i % 2 ? 0 : 2], &v));
        check(nc_put_att_text(nc, v, "units", 7, "m s-1 K"));
        check(nc_put_att_text(nc, v, "long_name", name.size(), name.c_str()));
        const float range[] = {-1, 1};
        check(nc_put_att_float(nc, v, "valid_range", NC_FLOAT, 2, range));
    }
    check(nc_close(nc));
    return f.path;
}

// begin is the data's file offset; bytes is the size of the whole variable, or of one record for a
// record variable.
struct ClassicVar {
    uint64_t begin = 0;
    uint64_t bytes = 0;
    bool record = false;
    nc_type type = NC_NAT;
};

// known stays false unless the whole header parsed; need is the furthest byte the variables' data
// reach.
struct ClassicLayout {
    bool known = false;
    uint64_t need = 0;
    std::vector<ClassicVar> vars;
};

ClassicLayout classic_layout(int fd) {
    ClassicLayout layout;
    // The header read through a buffer, by pread from the start.
    std::vector<unsigned char> buf(size_t(1) << 16);
    uint64_t buf_at = 0, pos = 0;
    size_t buf_len = 0;
    bool ok = true;
    // Refills the 64 KiB window by pread at pos whenever pos leaves it. After a short or failed
    // read, ok is false and every later byte is 0, so parsing runs on harmlessly until ok is
    // checked.
    auto byte = [&]() -> unsigned {
        if (!ok) return 0;
        if (pos < buf_at || pos >= buf_at + buf_len) {
            const ssize_t got = pread(fd, buf.data(), buf.size(), static_cast<off_t>(pos));
            if (got <= 0) {
                ok = false;
                return 0;
            }
            buf_at = pos;
            buf_len = static_cast<size_t>(got);
        }
        return buf[pos++ - buf_at];
    };
    // Big-endian, as the classic format stores integers.
    auto u32 = [&]() -> uint64_t {
        uint64_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    };
    // The high word is read in its own statement because the evaluation order of the two operands
    // of | is unspecified.
    auto u64 = [&]() -> uint64_t { const uint64_t hi = u32(); return (hi << 32) | u32(); };
    const unsigned char magic[4] = {static_cast<unsigned char>(byte()), static_cast<unsigned char>(byte()),
                                    static_cast<unsigned char>(byte()), static_cast<unsigned char>(byte())};
    if (!ok || magic[0] != 'C' || magic[1] != 'D' || magic[2] != 'F') return layout;
    const int version = magic[3];
    if (version != 1 && version != 2 && version != 5) return layout;
    // Version 5 stores counts in 64 bits; versions 1 and 2 store them in 32 bits.
    auto count = [&]() { return version == 5 ? u64() : u32(); };  // lengths and element counts
    // Pads to 4 bytes, so a 17-byte name skips 20. Lengths past 2^40 fail the parse before pos can
    // overflow.
    auto skip = [&](uint64_t n) {
        if (n > (uint64_t(1) << 40)) ok = false;
        if (ok) pos += (n + 3) / 4 * 4;
    };
    // 0 marks an unknown type, and callers treat it as a failure.
    auto type_size = [](uint64_t t) -> uint64_t {
        switch (t) {
        case NC_BYTE: case NC_CHAR: case NC_UBYTE: return 1;
        case NC_SHORT: case NC_USHORT: return 2;
        case NC_INT: case NC_FLOAT: case NC_UINT: return 4;
        case NC_DOUBLE: case NC_INT64: case NC_UINT64: return 8;
        default: return 0;
        }
    };
    // A zero tag means an absent list, but its count is still consumed to keep the position right.
    auto attributes = [&]() {
        const uint64_t tag = u32(), n = count();
        if (tag == 0) return;
        for (uint64_t i = 0; ok && i < n; ++i) {
            skip(count());  // the name
            const uint64_t size = type_size(u32());
            if (!size) ok = false;
            const uint64_t values = count();
            if (ok) skip(values * size);
        }
    };
    const uint64_t numrecs = count();
    // An all-ones record count means a streaming file whose record extent is unknown.
    const bool streaming = version == 5 ? numrecs == UINT64_MAX : numrecs == 0xffffffffu;
    std::vector<uint64_t> dims;
    {
        const uint64_t tag = u32(), n = count();
        // A stored dimension length of 0 marks the unlimited dimension.
        for (uint64_t i = 0; ok && tag != 0 && i < n && i < 1000000; ++i) {
            skip(count());
            dims.push_back(count());
        }
    }
    attributes();
    std::vector<ClassicVar>& vars = layout.vars;
    {
        const uint64_t tag = u32(), n = count();
        for (uint64_t i = 0; ok && tag != 0 && i < n && i < 1000000; ++i) {
            skip(count());
            const uint64_t rank = count();
            uint64_t elements = 1;
            bool record = false;
            // Only a zero-length first dimension makes a record variable; a zero length elsewhere
            // fails. For example, time×z gives record=true and elements=3, so 12 bytes per float
            // record.
            for (uint64_t d = 0; ok && d < rank && d < 1024; ++d) {
                const uint64_t id = count();
                if (id >= dims.size()) {
                    ok = false;
                    break;
                }
                if (d == 0 && dims[id] == 0)
                    record = true;
                else if (dims[id] != 0 && elements <= (uint64_t(1) << 62) / dims[id])
                    elements *= dims[id];
                else if (dims[id] == 0)
                    ok = false;
            }
            attributes();
            const uint64_t type = u32();
            const uint64_t size = type_size(type);
            // The stored size is read only to move past it.
            count();  // vsize: recomputed, as it cannot hold sizes past 4 GiB
            // Offsets are 32-bit only in version 1.
            const uint64_t begin = version == 1 ? u32() : u64();
            if (!size) ok = false;
            ClassicVar v;
            v.begin = begin;
            v.bytes = elements * size;
            v.record = record;
            v.type = static_cast<nc_type>(type);
            vars.push_back(v);
        }
    }
    // On any failure the caller sees known=false and no variables.
    if (!ok) {
        vars.clear();
        return layout;
    }
    // The record size sums each record variable's padded size: sizes of 12 and 6 bytes give
    // 12+8=20.
    uint64_t need = 0, recsize = 0, records = 0;
    for (const ClassicVar& v : vars)
        if (v.record) {
            recsize += (v.bytes + 3) / 4 * 4;
            ++records;
        }
    // A lone record variable is stored without padding between records.
    if (records == 1)
        for (const ClassicVar& v : vars)
            if (v.record) recsize = v.bytes;
    // A record variable ends at begin+(numrecs-1)*recsize+bytes; with 3 records, recsize 20 and 6
    // bytes, that is begin+46. Streaming or empty files add nothing for record variables.
    for (const ClassicVar& v : vars) {
        if (!v.record)
            need = std::max(need, v.begin + v.bytes);
        else if (!streaming && numrecs > 0)
            need = std::max(need, v.begin + (numrecs - 1) * recsize + v.bytes);
    }
    layout.known = true;
    layout.need = need;
    return layout;
}

// The same header object is reused on every iteration; the bytes counted are the header size from
// the last read.
void Ours(benchmark::State& state) {
    const std::string& path = made(static_cast<int>(state.range(0)));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    ClassicHeader header;
    std::string why;
    for (auto _ : state) {
        if (!read_classic_header(fd, static_cast<uint64_t>(st.st_size), header, why)) abort();
        benchmark::DoNotOptimize(header.need);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(header.header_size));
    close(fd);
}

// read_classic_header runs once, outside the timed loop, only to get header_size, so both
// benchmarks report throughput over the same byte count.
void Previous(benchmark::State& state) {
    const std::string& path = made(static_cast<int>(state.range(0)));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    ClassicHeader header;
    std::string why;
    read_classic_header(fd, static_cast<uint64_t>(st.st_size), header, why);
    for (auto _ : state) {
        const ClassicLayout layout = classic_layout(fd);
        if (!layout.known) abort();
        benchmark::DoNotOptimize(layout.need);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(header.header_size));
    close(fd);
}

// The time per iteration includes the library's own header parse and its teardown; no byte count
// is reported.
void NetcdfOpen(benchmark::State& state) {
    const std::string& path = made(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int nc;
        check(nc_open(path.c_str(), NC_NOWRITE, &nc));
        nc_close(nc);
    }
}

}  // namespace

// Each argument is a variable count, and each count's file is shared with the other two benchmarks
// through made().
BENCHMARK(Ours)->Arg(3)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Previous)->Arg(3)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(NetcdfOpen)->Arg(3)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);
