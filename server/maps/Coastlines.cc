// GSHHG's binned files divide the world into square bins (Bin_size_in_minutes
// on a side), numbered west to east from longitude 0 in rows from the north
// pole down. Each bin lists its segments (the pieces of shoreline polygons
// that fall in it); each segment its points, as offsets from the bin's
// south-west corner in 1/65535 of the bin's side, stored as 16-bit values
// read unsigned. A segment's info packs its point count (bits 9 and up) and
// its level (bits 6-8: 1 the ocean's edge, 2 a lake's, 3 an island in a
// lake, 4 a pond; 5 and 6 Antarctica's ice front and grounding line).
#include "maps/Coastlines.h"

#include <netcdf.h>
#include <zezavu.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <unistd.h>

namespace zezavu_server {
namespace maps {

using namespace zezavu;

// The files are tried in this order, and the first one that is readable and parses is used.
const char* const kCoastlineFiles[2] = {"/usr/share/gmt-gshhg/binned_GSHHS_l.nc",
                                        "/usr/share/gmt-gshhg/binned_GSHHS_c.nc"};

namespace {

// The destructor closes the handle, so each throw after a successful open releases the file. An id
// of -1 means nothing is open.
struct NcFile {
    int id = -1;
    ~NcFile() {
        if (id >= 0) nc_close(id);
    }
};

// The variable must exist, have one dimension and, unless expected is 0, exactly that length.
// Two-byte element types are read as shorts and every other type as ints.
template <class T>
std::vector<T> read_var(const NcFile& f, const std::string& path, const char* name, size_t expected) {
    int var = -1, ndims = 0, dim = -1;
    size_t n = 0;
    if (nc_inq_varid(f.id, name, &var) != NC_NOERR || nc_inq_varndims(f.id, var, &ndims) != NC_NOERR || ndims != 1 ||
        nc_inq_vardimid(f.id, var, &dim) != NC_NOERR || nc_inq_dimlen(f.id, dim, &n) != NC_NOERR ||
        (expected && n != expected))
        throw Error(cannot_read_file, path + " is not a binned shoreline file: its variable " + name +
                                          " is missing or of another size.");
    std::vector<T> out(n);
    int status = NC_NOERR;
    // A zero-length variable is not read and comes back empty.
    if (n) {
        if constexpr (sizeof(T) == 2)
            status = nc_get_var_short(f.id, var, out.data());
        else
            status = nc_get_var_int(f.id, var, out.data());
    }
    if (status != NC_NOERR) throw Error(cannot_read_file, path + ": " + nc_strerror(status));
    return out;
}

int scalar(const NcFile& f, const std::string& path, const char* name) {
    return read_var<int>(f, path, name, 1).front();
}

// Douglas-Peucker: the points of line[a..b] that stay within tolerance of
// the line through the kept ones.
void simplify(const std::vector<std::pair<float, float>>& line, size_t a, size_t b, double tolerance,
              std::vector<bool>& keep) {
    if (b <= a + 1) return;
    const double x0 = line[a].first, y0 = line[a].second, dx = line[b].first - x0, dy = line[b].second - y0;
    const double len = std::hypot(dx, dy);
    double worst = -1;
    size_t at = a;
    for (size_t k = a + 1; k < b; ++k) {
        const double px = line[k].first - x0, py = line[k].second - y0;
        const double d = len > 0 ? std::fabs(px * dy - py * dx) / len : std::hypot(px, py);
        if (d > worst) worst = d, at = k;
    }
    if (worst <= tolerance) return;
    keep[at] = true;
    simplify(line, a, at, tolerance, keep);
    simplify(line, at, b, tolerance, keep);
}

}  // namespace

Coastlines read_coastlines(const std::string& path) {
    NcFile f;
    const int status = nc_open(path.c_str(), NC_NOWRITE, &f.id);
    if (status != NC_NOERR) {
        // The id is reset so the destructor does not close a handle that nc_open never gave.
        f.id = -1;
        throw Error(cannot_read_file, path + ": " + nc_strerror(status));
    }
    const int minutes = scalar(f, path, "Bin_size_in_minutes");
    const int across = scalar(f, path, "N_bins_in_360_longitude_range");
    const int bins = scalar(f, path, "N_bins_in_file");
    const int segments = scalar(f, path, "N_segments_in_file");
    const int points = scalar(f, path, "N_points_in_file");
    // The bins across must cover 21600 minutes of longitude, for example 360 bins of 60 minutes.
    if (minutes <= 0 || across <= 0 || bins <= 0 || segments < 0 || points < 0 ||
        static_cast<long>(across) * minutes != 360L * 60)
        throw Error(cannot_read_file, path + " is not a binned shoreline file: its bins do not tile the world.");
    const auto first_segment = read_var<int>(f, path, "Id_of_first_segment_in_a_bin", static_cast<size_t>(bins));
    const auto bin_segments = read_var<short>(f, path, "N_segments_in_a_bin", static_cast<size_t>(bins));
    const auto info = read_var<int>(f, path, "Embedded_npts_levels_exit_entry_for_a_segment", static_cast<size_t>(segments));
    const auto first_point = read_var<int>(f, path, "Id_of_first_point_in_a_segment", static_cast<size_t>(segments));
    const auto dx = read_var<short>(f, path, "Relative_longitude_from_SW_corner_of_bin", static_cast<size_t>(points));
    const auto dy = read_var<short>(f, path, "Relative_latitude_from_SW_corner_of_bin", static_cast<size_t>(points));

    const double side = minutes / 60.0;
    Coastlines c;
    for (int b = 0; b < bins; ++b) {
        // With across=360 and side=1, bin 361 is in row 1 and column 1, so west is 1 and south is
        // 90-2 = 88.
        const double west = (b % across) * side, south = 90 - (b / across + 1) * side;
        for (int s = first_segment[b]; s < first_segment[b] + bin_segments[b]; ++s) {
            // Each index is checked before info and first_point are read at it.
            if (s < 0 || s >= segments) throw Error(cannot_read_file, path + ": a bin lists a segment past the last.");
            const unsigned word = static_cast<unsigned>(info[s]);
            const unsigned level = (word >> 6) & 7u;
            // The point count is the info word shifted right by 9; p0+n is summed in long before
            // it is compared with the file's point total.
            const long n = static_cast<long>(word >> 9), p0 = first_point[s];
            if (p0 < 0 || n < 0 || p0 + n > points)
                throw Error(cannot_read_file, path + ": a segment's points run past the last.");
            // Only levels 1 and 5 are kept; the bounds of skipped segments are still checked
            // above.
            if (level != 1 && level != 5) continue;
            std::vector<std::pair<float, float>> line;
            line.reserve(static_cast<size_t>(n));
            for (long p = p0; p < p0 + n; ++p) {
                // Offsets above 32767 come back negative as shorts, so the cast restores them; -1
                // becomes 65535, the bin's far edge.
                double lon = west + static_cast<uint16_t>(dx[p]) * side / 65535.0;
                const double lat = south + static_cast<uint16_t>(dy[p]) * side / 65535.0;
                // Bins are numbered from longitude 0 to 360, so points past 180 are moved into
                // -180..180.
                if (lon > 180) lon -= 360;
                line.emplace_back(static_cast<float>(lon), static_cast<float>(lat));
            }
            // A line of fewer than two points is dropped, since drawing and simplifying join pairs
            // of points.
            if (line.size() >= 2) c.lines.push_back(std::move(line));
        }
    }
    return c;
}

const Coastlines& coastlines() {
    // The lambda runs once, on first use, and C++ makes that initialisation thread-safe. A failure
    // leaves an empty set for the rest of the run and prints one message.
    static const Coastlines c = [] {
        std::string failed;
        for (const char* path : kCoastlineFiles) {
            // An unreadable file is skipped without a message; only a read error is recorded, and
            // the last one wins.
            if (access(path, R_OK) != 0) continue;
            try {
                return read_coastlines(path);
            }
            catch (const Error& e) {
                failed = e.get_error_message();
            }
        }
        fprintf(stderr, "zezavu: maps are drawn without coastlines: %s\n",
                failed.empty() ? "no shoreline file (Debian's gmt-gshhg-low) is installed" : failed.c_str());
        return Coastlines();
    }();
    return c;
}

const std::string& coastlines_json() {
    // The text is built once and reused. Each line is simplified to within 0.1 degrees, and its
    // kept points are written as a flat list of longitude, latitude pairs to two decimals.
    static const std::string json = [] {
        std::ostringstream os;
        os << "{\"lines\":[";
        bool first_line = true;
        char buf[48];
        for (const auto& line : coastlines().lines) {
            std::vector<bool> keep(line.size(), false);
            // Both ends are always kept, so each line in the output starts and ends where the
            // shoreline data does.
            keep.front() = keep.back() = true;
            simplify(line, 0, line.size() - 1, 0.1, keep);
            os << (first_line ? "[" : ",[");
            first_line = false;
            bool first = true;
            for (size_t k = 0; k < line.size(); ++k) {
                if (!keep[k]) continue;
                // The comma goes before every value but the line's first, giving lon,lat,lon,lat
                // within each line's brackets.
                snprintf(buf, sizeof buf, "%s%.2f,%.2f", first ? "" : ",", line[k].first, line[k].second);
                os << buf;
                first = false;
            }
            os << "]";
        }
        os << "]}\n";
        return os.str();
    }();
    return json;
}

}  // namespace maps
}  // namespace zezavu_server
