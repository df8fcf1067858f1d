// Feeds arbitrary bytes as an NcML file in a folder holding two small
// netCDF files (a.nc and b.nc: time steps of a grid, made at the start),
// and as that folder's _folder.ncml. The file is a dataset or an Error; a
// dataset answers a data request for all of it through the serving
// library, and the response reads back on the client side.
#include <fcntl.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "DataFiles.h"
#include "Ncml.h"
#include "Serve.h"
#include "fuzz_util.h"
#include "zezavu.h"

using namespace zezavu_fuzz;

namespace {

void make_member(const std::string& path, double first) {
    int nc, dims[2], vt, vx, v;
    if (nc_create(path.c_str(), NC_CLOBBER, &nc) != NC_NOERR) abort();
    nc_def_dim(nc, "time", NC_UNLIMITED, &dims[0]);
    nc_def_dim(nc, "x", 3, &dims[1]);
    nc_def_var(nc, "time", NC_DOUBLE, 1, &dims[0], &vt);
    nc_def_var(nc, "x", NC_FLOAT, 1, &dims[1], &vx);
    nc_def_var(nc, "v", NC_FLOAT, 2, dims, &v);
    nc_def_var(nc, "s", NC_SHORT, 1, &dims[1], &vx);
    nc_put_att_text(nc, NC_GLOBAL, "title", 1, "t");
    nc_enddef(nc);
    const double times[] = {first, first + 1};
    const size_t start[] = {0, 0}, count[] = {2, 3};
    nc_put_vara_double(nc, vt, start, count, times);
    const float values[] = {1, 2, 3, 4, 5, 6};
    nc_put_vara_float(nc, v, start, count, values);
    if (nc_close(nc) != NC_NOERR) abort();
}

// Never destroyed: the exit handler that removes the folder runs after the
// destructors of statics made later than it was registered.
const std::string& folder() {
    static const std::string* path = new std::string([] {
        char name[] = "/tmp/zezavu-ncml-fuzz-XXXXXX";
        if (!mkdtemp(name)) abort();
        const std::string dir = name;
        make_member(dir + "/a.nc", 0);
        make_member(dir + "/b.nc", 2);
        mkdir((dir + "/sub").c_str(), 0700);
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder(), ec);
        });
        return dir;
    }());
    return *path;
}

void write(const std::string& path, const uint8_t* data, size_t size) {
    {
        unique_file out(fopen(path.c_str(), "wb"));
        if (!out || (size && fwrite(data, 1, size, out.get()) != size)) abort();
    }
    // Every input is a new file to the caches, which go by size and time.
    static long long stamp = 0;
    ++stamp;
    const timespec times[2] = {{stamp / 1000000000, stamp % 1000000000}, {stamp / 1000000000, stamp % 1000000000}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = folder();
    write(dir + "/f.ncml", data, size);
    write(dir + "/sub/_folder.ncml", data, size);
    zezavu_server::Dataset ds;
    try {
        ds = zezavu_server::open_ncml(dir + "/f.ncml", "f.ncml", {dir});
    }
    catch (const zezavu::Error&) {
        ds = zezavu_server::open_data_file(dir + "/a.nc", "a.nc");
    }
    try {
        zezavu_server::apply_folder_defaults(*ds.dds, dir + "/sub/x.nc", dir);
    }
    catch (const zezavu::Error&) {
    }
    std::ostringstream out;
    zezavu::Error failure;
    if (!zezavu_server::answer(std::move(ds), zezavu_server::RequestKind::data, "", out, &failure)) return 0;
    std::istringstream in(out.str());
    try {
        zezavu_server::read_data(in);
    }
    catch (const zezavu::Error& e) {
        diverged("the server's response does not read back", out.str(), e.get_error_message());
    }
    return 0;
}
