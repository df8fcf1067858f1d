// netCDF-4 variables read by how they are stored: in chunks without
// filters (read straight from the file, a strided selection row by row),
// in compressed chunks and contiguously. Every selection, plain or strided
// in any dimension by a little or a lot, reads the values written.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DataFiles.h"
#include "Serve.h"
#include "test_util.h"

using namespace zezavu;
using namespace zezavu_server;
using zezavu_test::TempDir;

namespace {

#define NC(call) ASSERT_EQ(NC_NOERR, (call)) << nc_strerror(call)

// v[t][i][j] = t * 100000 + i * 300 + j over 3 x 40 x 300, line[k] = k
// over 1000, and long_line[k] = k % 251 over 1,100,000 (a strided row too
// long to read at once), in each of the three storages.
const size_t kT = 3, kI = 40, kJ = 300, kLine = 1000, kLongLine = 1100000;
float cube_at(size_t t, size_t i, size_t j) { return static_cast<float>(t * 100000 + i * 300 + j); }

enum class Storage { chunked, compressed, contiguous };

void MakeFile(const std::string& path, Storage storage) {
    int nc, dims[3], line_dim, long_dim, cube, line, long_line;
    NC(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &nc));
    NC(nc_def_dim(nc, "t", kT, &dims[0]));
    NC(nc_def_dim(nc, "i", kI, &dims[1]));
    NC(nc_def_dim(nc, "j", kJ, &dims[2]));
    NC(nc_def_dim(nc, "k", kLine, &line_dim));
    NC(nc_def_var(nc, "cube", NC_FLOAT, 3, dims, &cube));
    NC(nc_def_var(nc, "line", NC_INT, 1, &line_dim, &line));
    NC(nc_def_dim(nc, "m", kLongLine, &long_dim));
    NC(nc_def_var(nc, "long_line", NC_UBYTE, 1, &long_dim, &long_line));
    // Chunks that a selection crosses in every dimension.
    const size_t chunks[] = {2, 16, 128}, line_chunk[] = {96};
    for (int v : {cube, line, long_line}) {
        if (storage == Storage::contiguous) {
            NC(nc_def_var_chunking(nc, v, NC_CONTIGUOUS, nullptr));
            continue;
        }
        NC(nc_def_var_chunking(nc, v, NC_CHUNKED, v == cube ? chunks : line_chunk));
        if (storage == Storage::compressed) {
            NC(nc_def_var_deflate(nc, v, 1, 1, 4));
        }
    }
    NC(nc_enddef(nc));
    std::vector<float> values;
    for (size_t t = 0; t < kT; ++t)
        for (size_t i = 0; i < kI; ++i)
            for (size_t j = 0; j < kJ; ++j) values.push_back(cube_at(t, i, j));
    std::vector<int> ks(kLine);
    for (size_t k = 0; k < kLine; ++k) ks[k] = static_cast<int>(k);
    NC(nc_put_var_float(nc, cube, values.data()));
    NC(nc_put_var_int(nc, line, ks.data()));
    std::vector<unsigned char> bytes(kLongLine);
    for (size_t k = 0; k < kLongLine; ++k) bytes[k] = static_cast<unsigned char>(k % 251);
    NC(nc_put_var_uchar(nc, long_line, bytes.data()));
    NC(nc_close(nc));
}

// The values of one array a data response for ce carries, read back.
template <class T>
std::vector<T> Fetch(const std::string& path, const std::string& ce, const std::string& var) {
    std::stringstream body;
    Error failure;
    if (!answer(open_netcdf(path, "f.nc"), RequestKind::data, ce, body, &failure)) {
        ADD_FAILURE() << failure.get_error_message();
        return {};
    }
    DataResponse r = read_data(body);
    Array* a = dynamic_cast<Array*>(r.dds->var(var));
    if (!a) {
        ADD_FAILURE() << "no array " << var;
        return {};
    }
    std::vector<T> out(static_cast<size_t>(a->length()));
    if (!out.empty()) a->value(out.data());
    return out;
}

struct Range {
    size_t first, stride, last;
};

TEST(NetcdfChunks, EveryStorageReadsEverySelectionAsWritten) {
    TempDir dir;
    struct Cube {
        Range t, i, j;
    };
    const Cube cubes[] = {
        {{0, 1, 2}, {0, 1, 39}, {0, 1, 299}},     // whole
        {{1, 1, 1}, {3, 1, 30}, {10, 1, 250}},    // a box across chunks
        {{0, 2, 2}, {1, 3, 38}, {5, 1, 290}},     // outer strides only
        {{0, 1, 2}, {0, 5, 39}, {7, 4, 299}},     // a small inner stride
        {{2, 1, 2}, {2, 7, 39}, {0, 64, 299}},    // the largest stride read by rows
        {{0, 1, 1}, {0, 13, 39}, {3, 65, 299}},   // past it: the library's own
        {{1, 1, 1}, {39, 1, 39}, {299, 1, 299}},  // one value
    };
    const Range lines[] = {{0, 1, 999}, {3, 7, 990}, {0, 64, 999}, {5, 200, 999}};
    for (Storage storage : {Storage::chunked, Storage::compressed, Storage::contiguous}) {
        const std::string path = dir / ("s" + std::to_string(static_cast<int>(storage)) + ".nc");
        MakeFile(path, storage);
        for (const Cube& c : cubes) {
            std::string ce = "cube";
            for (const Range* r : {&c.t, &c.i, &c.j})
                ce += "[" + std::to_string(r->first) + ":" + std::to_string(r->stride) + ":" +
                      std::to_string(r->last) + "]";
            SCOPED_TRACE(path + " " + ce);
            std::vector<float> expected;
            for (size_t t = c.t.first; t <= c.t.last; t += c.t.stride)
                for (size_t i = c.i.first; i <= c.i.last; i += c.i.stride)
                    for (size_t j = c.j.first; j <= c.j.last; j += c.j.stride) expected.push_back(cube_at(t, i, j));
            EXPECT_EQ(expected, Fetch<float>(path, ce, "cube"));
        }
        for (const Range& r : lines) {
            const std::string ce = "line[" + std::to_string(r.first) + ":" + std::to_string(r.stride) + ":" +
                                   std::to_string(r.last) + "]";
            SCOPED_TRACE(path + " " + ce);
            std::vector<int32_t> expected;
            for (size_t k = r.first; k <= r.last; k += r.stride) expected.push_back(static_cast<int32_t>(k));
            EXPECT_EQ(expected, Fetch<int32_t>(path, ce, "line"));
        }
        for (size_t stride : {3, 64}) {
            const std::string ce = "long_line[1:" + std::to_string(stride) + ":" + std::to_string(kLongLine - 1) + "]";
            SCOPED_TRACE(path + " " + ce);
            std::vector<uint8_t> expected;
            for (size_t k = 1; k < kLongLine; k += stride) expected.push_back(static_cast<uint8_t>(k % 251));
            EXPECT_EQ(expected, Fetch<uint8_t>(path, ce, "long_line"));
        }
    }
}

}  // namespace
