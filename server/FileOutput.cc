// Options and temporary files of the file outputs.
#include "FileOutput.h"

#include <zezavu.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zezavu_server {

using zezavu::Error;

void split_file_options(const std::string& query, std::string& ce, FileOptions& options) {
    ce = query;
    for (;;) {
        const size_t amp = ce.rfind('&');
        if (amp == std::string::npos) return;
        const std::string clause = ce.substr(amp + 1);
        if (clause.compare(0, 7, "format=") == 0) {
            const std::string v = clause.substr(7);
            if (v == "nc4")
                options.format = FileOptions::Format::nc4;
            else if (v == "nc3")
                options.format = FileOptions::Format::nc3;
            else
                throw Error(zezavu::malformed_expression,
                            "Unknown file format '" + v + "': give format=nc4 (netCDF-4) or format=nc3 (netCDF-3, 64-bit offset).");
        }
        else if (clause.compare(0, 8, "deflate=") == 0) {
            const std::string v = clause.substr(8);
            if (v.size() != 1 || v[0] < '0' || v[0] > '9')
                throw Error(zezavu::malformed_expression, "The deflate level '" + v + "' is not one of 0 to 9.");
            options.deflate = v[0] - '0';
        }
        else {
            return;
        }
        ce.erase(amp);
    }
}

TemporaryPath::TemporaryPath(const std::string& suffix) {
    const char* dir = getenv("TMPDIR");
    std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/zezavu-XXXXXX" + suffix;
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    // mkstemps reserves the name; the writer then creates the file anew
    // under it (the netCDF library insists on creating its own files).
    const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw Error(zezavu::unknown_error, std::string("Could not make a temporary file: ") + strerror(errno));
    close(fd);
    d_path = name.data();
}

TemporaryPath::~TemporaryPath() {
    if (!d_path.empty()) unlink(d_path.c_str());
}

}  // namespace zezavu_server
