// Feeds arbitrary bytes as the constraint expression of a data request on
// netCDF files that hold the same variables in different formats, made at
// the start: classic and 64-bit offset files (whose values a response may
// read straight from the file), a 64-bit data file with the unsigned types,
// and netCDF-4 twins of both (read through the netCDF library). Every way
// of answering must give the same bytes, or the same error: the files in
// turn, and the classic ones both onto a plain string stream and onto a
// stream buffer that lends a put area of 61 bytes, so that runs of values
// cross its pieces anywhere, mid-value too. Each file is read once and
// copied for every request, as a server keeps it.
#include <netcdf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DataFiles.h"
#include "Serve.h"
#include "StreamOut.h"
#include "fuzz_util.h"
#include "zezavu.h"

using namespace zezavu_fuzz;

namespace {

void check(int status) {
    if (status != NC_NOERR) {
        fprintf(stderr, "netCDF: %s\n", nc_strerror(status));
        abort();
    }
}

// Defines a variable and fills it with values that reach both ends of its
// type, the n-th from a step through the type's range.
int define(int nc, const char* name, nc_type type, std::vector<int> dims) {
    int id;
    check(nc_def_var(nc, name, type, static_cast<int>(dims.size()), dims.data(), &id));
    return id;
}

void fill(int nc, int id, nc_type type, size_t n, size_t records = 0) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) {
        const double step = static_cast<double>((i * 7919) % 251) / 250.0;  // 0 to 1
        switch (type) {
            case NC_BYTE: v[i] = -128 + step * 255; break;
            case NC_SHORT: v[i] = -32768 + step * 65535; break;
            case NC_USHORT: v[i] = step * 65535; break;
            case NC_INT: v[i] = -2147483648.0 + step * 4294967295.0; break;
            case NC_UINT: v[i] = step * 4294967295.0; break;
            case NC_FLOAT: v[i] = (step - 0.5) * 3e38 + static_cast<double>(i) / 3; break;
            default: v[i] = (step - 0.5) * 1e300 + static_cast<double>(i) / 7; break;
        }
    }
    if (records == 0) {
        check(nc_put_var_double(nc, id, v.data()));
    }
    else {
        const size_t start[] = {0, 0}, count[] = {records, n / records};
        check(nc_put_vara_double(nc, id, start, count, v.data()));
    }
}

// The file at path in the given format, with the unsigned variables when
// full is set.
void make(const std::string& path, int format, bool full) {
    int nc, t, z, y, x;
    check(nc_create(path.c_str(), NC_CLOBBER | format, &nc));
    check(nc_def_dim(nc, "t", NC_UNLIMITED, &t));
    check(nc_def_dim(nc, "z", 3, &z));
    check(nc_def_dim(nc, "y", 4, &y));
    check(nc_def_dim(nc, "x", 5, &x));
    const int cx = define(nc, "x", NC_FLOAT, {x});
    const int cy = define(nc, "y", NC_DOUBLE, {y});
    const int a = define(nc, "a", NC_SHORT, {z, y, x});
    const int i = define(nc, "i", NC_INT, {y, x});
    const int f = define(nc, "f", NC_FLOAT, {z, x});
    const int d = define(nc, "d", NC_DOUBLE, {z, y, x});
    const int g = define(nc, "g", NC_SHORT, {y, x});  // a grid: both its dimensions have coordinates
    const int r = define(nc, "r", NC_FLOAT, {t, x});
    const int b = define(nc, "b", NC_BYTE, {x});
    const int k = define(nc, "k", NC_INT, {});
    int u = -1, w = -1;
    if (full) {
        u = define(nc, "u", NC_USHORT, {z, y, x});
        w = define(nc, "w", NC_UINT, {y, x});
    }
    check(nc_enddef(nc));
    fill(nc, cx, NC_FLOAT, 5);
    fill(nc, cy, NC_DOUBLE, 4);
    fill(nc, a, NC_SHORT, 60);
    fill(nc, i, NC_INT, 20);
    fill(nc, f, NC_FLOAT, 15);
    fill(nc, d, NC_DOUBLE, 60);
    fill(nc, g, NC_SHORT, 20);
    fill(nc, r, NC_FLOAT, 15, 3);
    fill(nc, b, NC_BYTE, 5);
    fill(nc, k, NC_INT, 1);
    if (full) {
        fill(nc, u, NC_USHORT, 60);
        fill(nc, w, NC_UINT, 20);
    }
    check(nc_close(nc));
}

// Never destroyed: the exit handler that removes the folder runs after the
// destructors of statics made later than it was registered.
const std::string& folder() {
    static const std::string* path = new std::string([] {
        char name[] = "/tmp/zezavu-netcdf-fuzz-XXXXXX";
        if (!mkdtemp(name)) abort();
        const std::string dir = name;
        make(dir + "/classic.nc", 0, false);
        make(dir + "/offset64.nc", NC_64BIT_OFFSET, false);
        make(dir + "/basic4.nc", NC_NETCDF4, false);
        make(dir + "/data64.nc", NC_64BIT_DATA, true);
        make(dir + "/full4.nc", NC_NETCDF4, true);
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder(), ec);
        });
        return dir;
    }());
    return *path;
}

// Collects what is written through a small put area it lends.
class SmallSpanBuf : public zezavu_server::SpanBuf {
public:
    SmallSpanBuf() { setp(d_area, d_area + sizeof d_area); }
    std::string take() {
        sync();
        return std::move(d_text);
    }

protected:
    int_type overflow(int_type c) override {
        sync();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        d_text.append(pbase(), static_cast<size_t>(pptr() - pbase()));
        setp(d_area, d_area + sizeof d_area);
        return 0;
    }

private:
    char d_area[61];
    std::string d_text;
};

// A copy for one request of the dataset in the file, which is read once and
// kept, as a server keeps it.
zezavu_server::Dataset fresh(const std::string& file) {
    static std::map<std::string, zezavu_server::Dataset>* kept = new std::map<std::string, zezavu_server::Dataset>;
    auto i = kept->find(file);
    if (i == kept->end()) i = kept->emplace(file, zezavu_server::open_netcdf(folder() + "/" + file, "s")).first;
    zezavu_server::Dataset copy;
    copy.factory.reset(new zezavu::BaseTypeFactory);
    copy.dds = zezavu_server::copy_dds(*i->second.dds, copy.factory.get());
    return copy;
}

// The response to ce from the file, or "error CODE: MESSAGE".
std::string response(const std::string& file, const std::string& ce, bool lent) {
    try {
        zezavu_server::Answer answer(fresh(file), zezavu_server::RequestKind::data, ce);
        if (!lent) {
            std::ostringstream out;
            answer.write(out);
            return out.str();
        }
        SmallSpanBuf span;
        std::ostream out(&span);
        answer.write(out);
        out.flush();
        return span.take();
    }
    catch (const zezavu::Error& e) {
        return "error " + std::to_string(e.get_error_code()) + ": " + e.get_error_message();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string ce(reinterpret_cast<const char*>(data), size);
    const std::string basic = response("basic4.nc", ce, false);
    expect_same("classic file, string stream", basic, response("classic.nc", ce, false));
    expect_same("classic file, lent put area", basic, response("classic.nc", ce, true));
    expect_same("64-bit offset file, lent put area", basic, response("offset64.nc", ce, true));
    const std::string full = response("full4.nc", ce, false);
    expect_same("64-bit data file, string stream", full, response("data64.nc", ce, false));
    expect_same("64-bit data file, lent put area", full, response("data64.nc", ce, true));
    if (full.compare(0, 6, "error ") != 0) {
        std::istringstream in(full);
        try {
            zezavu_server::read_data(in);
        }
        catch (const zezavu::Error& e) {
            diverged("the server's response does not read back", ce, e.get_error_message());
        }
    }
    return 0;
}
