// The member files of NcML datasets: open handles reused (classic files
// kept open up to a bound, the least recently used closed first), and the
// shape and coordinate values of each kept while its size and time stay
// the same. Shared by the building of aggregations (Plan.cc) and the
// reading of their values (Read.cc). Internal to the sources library.
#ifndef ZEZAVU_SOURCES_NCML_MEMBERS_H
#define ZEZAVU_SOURCES_NCML_MEMBERS_H

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <zezavu.h>

#include "DatasetSource.h"
#include "OpenBeneath.h"
#include "ncml/Stamp.h"

namespace zezavu_server {
namespace ncml {

// Whether t is a numeric scalar type (the coordinates kept are of one).
bool is_number_type(zezavu::Type t);

struct VarShape {
    zezavu::Type type = zezavu::vorn_null_c;
    std::vector<std::pair<std::string, int>> dims;  // name, size
    // The attributes that say what a time coordinate's values mean.
    std::string units, calendar, bounds;
};

// A shape as messages name it: "Float32[time = 2][x = 3]".
std::string describe(const VarShape& s);

// What the shape of a member file is: its top-level variables, and the
// values of the coordinate variables asked for.
struct Shape {
    Stamp stamp;
    bool classic = false;  // a classic-format file (kept open by the pool)
    std::map<std::string, VarShape> vars;
    std::map<std::string, std::shared_ptr<const std::vector<char>>> coords;  // by dimension
};

// The array of a grid, any other variable itself.
zezavu::BaseType* data_part(zezavu::BaseType* v);

// The member files of every NcML dataset of the process, one pool.
class Members {
public:
    static Members& get();

    // The number of member files kept open (set_ncml_open_files).
    void set_limit(size_t n);

    // The member file at path as opened (its variables hold its handle);
    // label names it in errors.
    // The file is opened through beneath, and refused where it leads
    // outside; a handle kept open was so checked when it was opened.
    std::shared_ptr<const Dataset> dataset(const std::string& path, const std::string& label, const Beneath& beneath,
                                           bool* is_classic = nullptr);

    // The shape of the member at path, read again once its size or time
    // changed.
    std::shared_ptr<const Shape> shape(const std::string& path, const std::string& label, const Beneath& beneath);

    // Closes every file kept open and forgets every shape.
    void forget();

    // The values of the coordinate variable of dimension dim (a 1-d numeric
    // variable named as it) in the member at path, as its NEV2 type's bytes;
    // null when it has none.
    std::shared_ptr<const std::vector<char>> coords(const std::string& path, const std::string& label,
                                                   const Beneath& beneath, const std::string& dim);

    // A copy of the variable named name of the member at path (the array of
    // a grid), unconstrained, reading from the member's open handle.
    std::unique_ptr<zezavu::BaseType> variable(const std::string& path, const std::string& label,
                                               const Beneath& beneath, const std::string& name);

private:
    struct Open {
        Stamp stamp;
        std::shared_ptr<const Dataset> ds;    // a classic file, kept open
        std::weak_ptr<const Dataset> weak;    // a netCDF-4 file, while in use
        std::list<std::string>::iterator lru;
        bool classic = false;
    };

    std::shared_ptr<Shape> shape_entry(const std::string& path, const std::string& label, const Beneath& beneath);
    void trim_open();

    static constexpr size_t kMaxShapes = 200000;
    std::mutex d_mutex;
    size_t d_limit = 512;
    std::list<std::string> d_lru;                                 // paths, most recent first
    std::map<std::string, Open> d_open;                           // by path; the stamp it was opened with
    std::map<std::string, std::shared_ptr<Shape>> d_shapes;       // by path; valid while the stamp holds
};

}  // namespace ncml
}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NCML_MEMBERS_H
