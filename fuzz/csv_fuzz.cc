// Feeds arbitrary bytes as a CSV data file. The file is a dataset or an
// Error; a dataset answers a data request for the whole table through the
// serving library, and a response that is not an error object reads back
// on the client side.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "DataFiles.h"
#include "Serve.h"
#include "fuzz_util.h"
#include "zezavu.h"

using namespace zezavu_fuzz;

namespace {

std::string& csv_path() {
    static std::string path = [] {
        char name[] = "/tmp/zezavu-csv-fuzz-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) abort();
        close(fd);
        atexit([] { unlink(csv_path().c_str()); });
        return std::string(name);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = csv_path();
    {
        unique_file out(fopen(path.c_str(), "wb"));
        if (!out || fwrite(data, 1, size, out.get()) != size) abort();
    }
    // Every input is a new file to the table's type cache, which goes by
    // size and modification time.
    static long long stamp = 0;
    ++stamp;
    const timespec times[2] = {{stamp / 1000000000, stamp % 1000000000}, {stamp / 1000000000, stamp % 1000000000}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) abort();

    zezavu_server::Dataset ds;
    try {
        ds = zezavu_server::open_csv(path, "f.csv");
    }
    catch (const zezavu::Error&) {
        return 0;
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
