// NcML files as datasets: one netCDF file with edits, or an aggregation of
// several planned from its members' shapes (the members named and
// scanned, joined along a dimension, along a new one or as a union), and
// the aggregations of classic files kept built for a while.
#include "Ncml.h"
#include "DataFiles.h"
#include "OpenBeneath.h"
#include "Serve.h"
#include "ncml/Members.h"
#include "ncml/Parse.h"
#include "ncml/Read.h"
#include "ncml/Stamp.h"
#include "ncml/TimeJoin.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace zezavu_server {

using namespace zezavu;
using namespace ncml;
namespace fs = std::filesystem;

namespace {

// The most files one aggregation takes.
constexpr size_t kMaxMembers = 100000;

// The text after the last slash, or the whole path when it has none, since find_last_of then gives
// npos and npos + 1 wraps to 0. For example, "/srv/data/a.ncml" gives "a.ncml".
std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// ---------------------------------------------------------------------------
// Building a dataset from a document.

struct Member {
    // path is the resolved file the member is opened from. label is how the document named it: the
    // location text, or for a scanned file the scan's location joined to its relative path. The
    // label is used in messages and passed with the path to Members.
    std::string path, label;
    Elem elem;            // for the line of messages
    std::string coord;    // coordValue, or ""
    // Kept apart from coord so that an empty coordValue still counts as given. join_new needs
    // either every member or none to have one.
    bool has_coord = false;
};

// Turns one parsed NcML document into a dataset. While doing so it gathers what open_ncml needs to
// cache the result: the inputs' sizes and times, the members held open, whether every member is
// classic, and the recheck period. Its public fields only accumulate, so a Reader serves a single
// read.
class Reader {
public:
    // Locations are resolved against the folder of the .ncml file. The roots are made canonical
    // once here, so resolve can compare canonical paths by prefix. A root whose canonical form
    // fails is dropped, and then nothing beneath it resolves.
    Reader(const std::string& path, const std::vector<std::string>& roots)
        : d_label(base_name(path)), d_beneath(roots, false) {
        std::error_code ec;
        d_dir = fs::weakly_canonical(fs::absolute(path).parent_path(), ec).string();
        for (const std::string& r : roots) {
            const fs::path c = fs::weakly_canonical(fs::absolute(r), ec);
            if (!ec) d_roots.push_back(c.string());
        }
    }

    // The root's attributes and children are checked first. The base dataset (one file or the
    // aggregation) is built next, and the root's edits are applied last, so they act on the built
    // variables. readMetadata passes this check although the message does not name it.
    Dataset read(const Elem& root, const std::string& name) {
        root.allow({"location", "id", "title", "xmlns", "ncoords"});
        for (const Elem& c : root.children()) {
            const std::string n = c.name();
            if (n != "attribute" && n != "variable" && n != "remove" && n != "aggregation" && n != "readMetadata")
                root.refuse_child(c, "attribute, variable, remove, aggregation");
        }
        Dataset ds = build(root, name);
        apply_edits(root, *ds.dds);
        return ds;
    }

    // The latest modification time among the noted inputs, or 0 when nothing was noted; note
    // raises it.
    long long newest = 0;
    // open_ncml hashes this into the tag, so a change in any member's size or time gives a
    // different tag.
    std::string stamps;        // every member's path, size and time
    // Starts true, and one non-classic member turns it false for the rest of the read. open_ncml
    // then does not keep the build.
    bool all_classic = true;   // every member file is a classic-format file
    // The members whose own variables (and open handles) the dataset holds,
    // with their size and time then.
    std::vector<std::pair<std::string, Stamp>> held;
    // Defaults to one second. open_ncml caches only when this is above 0, so "0 sec" turns reuse
    // off.
    double recheck = 1.0;      // seconds a build may be reused (recheckEvery)
    // open_ncml rechecks the entries whose size is 0 through folder_stamp, to see whether a
    // scanned folder changed.
    std::vector<NcmlInput> inputs;  // the members and scanned folders, with their sizes and times

private:
    // The file or folder a location names, refused outside the roots.
    std::string resolve(const Elem& e, std::string loc) {
        if (loc.compare(0, 7, "file://") == 0)
            loc = loc.substr(7);
        else if (loc.compare(0, 5, "file:") == 0)
            loc = loc.substr(5);
        const size_t colon = loc.find(':'), slash = loc.find('/');
        if (colon != std::string::npos && (slash == std::string::npos || colon < slash))
            e.fail("the location '" + loc + "' is not a file: only files inside the served folders can be read");
        std::error_code ec;
        // A relative location is taken from the .ncml file's folder: "sub/a.nc" beside /srv/x.ncml
        // is /srv/sub/a.nc.
        const fs::path p = loc.empty() || loc[0] != '/' ? fs::path(d_dir) / loc : fs::path(loc);
        const std::string c = fs::weakly_canonical(p, ec).string();
        // The weakly canonical path has no ".." and follows existing links, so the comparison is
        // between real paths. A match needs the root itself or a '/' right after the root's
        // prefix, so root /srv/data does not admit /srv/data2/a.nc.
        if (!ec)
            for (const std::string& r : d_roots)
                if (c == r || (c.size() > r.size() && c.compare(0, r.size(), r) == 0 && (r.back() == '/' || c[r.size()] == '/')))
                    return c;
        // Also reached when making the path canonical fails.
        e.fail("the location '" + loc + "' is outside the served folders");
    }

    // Records one input three ways: in inputs for the caller, in newest, and in the stamps text
    // that becomes the tag. The same path may be noted more than once during a read.
    void note(const std::string& path) {
        const Stamp s = stamp_of(path);
        inputs.push_back(NcmlInput{path, s.size, s.mtime});
        newest = std::max(newest, s.mtime);
        stamps += path + ":" + std::to_string(s.size) + ":" + std::to_string(s.mtime) + ";";
    }

    // A member's pristine dataset, with errors naming it.
    std::shared_ptr<const Dataset> open_member(const Member& m) {
        // The member goes into held with its stamp because the returned dataset keeps its
        // variables. Whether it is classic comes from its shape. An Error from Members is raised
        // again through the member's element, so the message carries that element's line.
        try {
            note(m.path);
            held.emplace_back(m.path, stamp_of(m.path));
            all_classic = all_classic && Members::get().shape(m.path, m.label, d_beneath)->classic;
            return Members::get().dataset(m.path, m.label, d_beneath);
        }
        catch (const Error& e) {
            m.elem.fail(e.get_error_message());
        }
    }
    // Only the shape is read here, so the member is noted but not added to held.
    std::shared_ptr<const Shape> shape_of_member(const Member& m) {
        try {
            note(m.path);
            std::shared_ptr<const Shape> s = Members::get().shape(m.path, m.label, d_beneath);
            all_classic = all_classic && s->classic;
            return s;
        }
        catch (const Error& e) {
            m.elem.fail(e.get_error_message());
        }
    }

    // The member's shared const dataset is copied into a new factory. apply_edits and the renaming
    // then change the copy and leave the shared one as it is.
    Dataset copy_of(const Member& m, const std::string& name) {
        std::shared_ptr<const Dataset> src = open_member(m);
        Dataset ds;
        ds.factory.reset(new BaseTypeFactory);
        ds.dds = copy_dds(*src->dds, ds.factory.get());
        ds.dds->set_dataset_name(name);
        return ds;
    }

    // A <netcdf> may hold at most one aggregation. A location and an aggregation exclude each
    // other, and one of the two is required. With a location, the root element itself is the
    // member, so messages about that file point at the root.
    Dataset build(const Elem& nc, const std::string& name) {
        std::vector<Elem> aggs;
        for (const Elem& c : nc.children())
            if (c.name() == "aggregation") aggs.push_back(c);
        if (aggs.size() > 1) aggs[1].fail("a <netcdf> holds at most one <aggregation>");
        if (nc.has("location")) {
            if (!aggs.empty()) aggs[0].fail("a <netcdf> with a location cannot also hold an <aggregation>");
            Member m{resolve(nc, nc.get("location")), nc.get("location"), nc, "", false};
            return copy_of(m, name);
        }
        if (aggs.empty()) nc.fail("<netcdf> needs a location or an <aggregation>");
        return aggregate(aggs[0], name);
    }

    // coords allows coordValue on members and is true only for joinNew. variableAgg children are
    // passed over here and read by join_new. The limit is checked after each child, so it counts
    // the total across all netcdf and scan children.
    std::vector<Member> members(const Elem& agg, bool coords) {
        std::vector<Member> out;
        for (const Elem& c : agg.children()) {
            if (c.name() == "netcdf") {
                if (coords)
                    c.allow({"location", "coordValue", "ncoords", "id", "title"});
                else
                    c.allow({"location", "ncoords", "id", "title"});
                // A member <netcdf> takes no children at all. Its first child is refused with no
                // list of supported elements.
                for (const Elem& inner : c.children())
                    c.refuse_child(inner, "");
                const std::string loc = c.need("location");
                out.push_back(Member{resolve(c, loc), loc, c, c.get("coordValue"), c.has("coordValue")});
            }
            else if (c.name() == "scan") {
                scan(c, out);
            }
            else if (c.name() != "variableAgg") {
                agg.refuse_child(c, coords ? "netcdf, scan, variableAgg" : "netcdf, scan");
            }
            if (out.size() > kMaxMembers) c.fail("more than " + std::to_string(kMaxMembers) + " member files");
        }
        // From here on, callers may always use ms[0].
        if (out.empty()) agg.fail("the aggregation has no member files");
        return out;
    }

    // Adds the matching files under a folder as members, in the sorted order of their relative
    // paths. It also notes the folder and each subfolder it walks, so an added or removed file
    // shows up through a folder's time.
    void scan(const Elem& s, std::vector<Member>& out) {
        s.allow({"location", "suffix", "regExp", "subdirs"});
        for (const Elem& inner : s.children()) s.refuse_child(inner, "");
        const std::string loc = s.need("location");
        const std::string dir = resolve(s, loc);
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) s.fail("the scanned location '" + loc + "' is not a folder");
        // subdirs is true when absent, and it must be exactly "true" or "false".
        const std::string subdirs = s.has("subdirs") ? s.get("subdirs") : "true";
        if (subdirs != "true" && subdirs != "false") s.fail("subdirs is 'true' or 'false', not '" + subdirs + "'");
        std::unique_ptr<RE2> re;
        if (s.has("regExp")) {
            RE2::Options o;
            // A bad pattern is reported through fail with RE2's error text instead of being
            // logged.
            o.set_log_errors(false);
            re.reset(new RE2(s.get("regExp"), o));
            if (!re->ok()) s.fail("the regExp '" + s.get("regExp") + "' is not a regular expression: " + re->error());
        }
        // With no suffix, or an empty one, a file is kept only if data_file_kind takes it for
        // netCDF.
        const std::string suffix = s.get("suffix");
        std::vector<std::string> found;
        auto consider = [&](const fs::directory_entry& entry) {
            std::error_code e2;
            // is_regular_file follows links, so a link to a regular file passes here and is then
            // held to the roots below.
            if (!entry.is_regular_file(e2)) return;
            // A link is a member only where it leads within the served
            // folders, as a location must.
            if (entry.is_symlink(e2)) {
                // canonical fails on a broken link, which is then skipped. Otherwise d_beneath
                // decides whether the real path lies within the roots.
                const fs::path real = fs::canonical(entry.path(), e2);
                if (e2 || !d_beneath.holds(real.string())) return;
            }
            // The regExp is matched against this relative path, not against the name alone. Being
            // a partial match, "2020" admits "y/2020-01.nc".
            const std::string rel = entry.path().lexically_relative(dir).generic_string();
            const std::string file = entry.path().filename().string();
            // Hidden files are never members, even when the suffix or regExp would match.
            if (file.empty() || file[0] == '.') return;
            if (!suffix.empty()) {
                if (file.size() < suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
                    return;
            }
            else if (data_file_kind(file) != FileKind::netcdf) {
                return;
            }
            if (re && !RE2::PartialMatch(rel, *re)) return;
            found.push_back(rel);
            if (found.size() > kMaxMembers) s.fail("more than " + std::to_string(kMaxMembers) + " member files");
        };
        // The folders' times: a file added or removed changes its folder's.
        auto note_folder = [&](const std::string& folder) {
            const Stamp st = folder_stamp(folder);
            inputs.push_back(NcmlInput{folder, st.size, st.mtime});
        };
        note_folder(dir);
        if (subdirs == "true") {
            fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
            // An iteration error ends the loop with ec still set, and the failure is reported
            // after the walk.
            for (; !ec && it != end; it.increment(ec)) {
                std::error_code e2;
                // A hidden entry is skipped, and a hidden folder is not entered.
                if (it->path().filename().string().compare(0, 1, ".") == 0) {
                    if (it->is_directory(e2)) it.disable_recursion_pending();
                    continue;
                }
                // Only real folders are noted. The iterator does not enter linked folders, since
                // follow_directory_symlink is not set.
                if (!it->is_symlink(e2) && it->is_directory(e2)) note_folder(it->path().string());
                consider(*it);
            }
        }
        else {
            fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
            for (; !ec && it != end; it.increment(ec)) consider(*it);
        }
        if (ec) s.fail("the scanned folder '" + loc + "' cannot be read: " + ec.message());
        // Member order, and with it the joined order, follows the relative paths byte by byte
        // rather than the folder's listing. For example, "a10.nc" comes before "a2.nc".
        std::sort(found.begin(), found.end());
        for (const std::string& rel : found) {
            // With location "data/" and relative path "x/a.nc", the label is "data/x/a.nc".
            const std::string label = (fs::path(loc) / rel).lexically_normal().generic_string();
            // Every scanned member shares the <scan> element for messages and has no coordValue.
            out.push_back(Member{(fs::path(dir) / rel).string(), label, s, "", false});
        }
    }

    // recheckEvery is read before dispatching, so it applies to all three types. timeUnitsChange
    // is read only by join_existing.
    Dataset aggregate(const Elem& agg, const std::string& name) {
        agg.allow({"type", "dimName", "recheckEvery", "timeUnitsChange"});
        if (agg.has("recheckEvery")) recheck = seconds(agg, agg.get("recheckEvery"));
        const std::string type = agg.need("type");
        if (type == "joinExisting") return join_existing(agg, name);
        if (type == "joinNew") return join_new(agg, name);
        if (type == "union") return join_union(agg, name);
        agg.fail("the aggregation type '" + type + "' is not supported (joinExisting, joinNew, union)");
    }

    // "10 sec", "15 min", "1 hour" in seconds.
    static double seconds(const Elem& e, const std::string& text) {
        // n starts at -1, so text with no leading number fails. !(n >= 0) also refuses negatives
        // and NaN, and a word after the unit fails too. "15 min" gives 900, "1 hour" gives 3600,
        // "2.5 sec" gives 2.5, and "10" fails for lack of a unit.
        std::istringstream in(text);
        double n = -1;
        std::string unit;
        in >> n >> unit;
        std::string rest;
        in >> rest;
        double scale = 0;
        if (unit == "sec" || unit == "secs" || unit == "second" || unit == "seconds") scale = 1;
        if (unit == "min" || unit == "mins" || unit == "minute" || unit == "minutes") scale = 60;
        if (unit == "hour" || unit == "hours") scale = 3600;
        if (!(n >= 0) || scale == 0 || !rest.empty())
            e.fail("recheckEvery is a number and a unit (sec, min, hour), not '" + text + "'");
        return n * scale;
    }

    // An empty DDS under the new name, holding a copy of the given global attributes. Its callers
    // pass the first member's.
    static Dataset fresh(const std::string& name, AttrTable& globals_from) {
        Dataset ds;
        ds.factory.reset(new BaseTypeFactory);
        ds.dds.reset(new DDS(ds.factory.get(), name));
        *ds.dds->get_attr_table() = globals_from;
        return ds;
    }

    Dataset join_existing(const Elem& agg, const std::string& name) {
        const std::string dim = agg.need("dimName");
        std::vector<Member> ms = members(agg, false);
        std::shared_ptr<const Dataset> first = open_member(ms[0]);
        std::shared_ptr<const Shape> first_shape = shape_of_member(ms[0]);
        // The joined variables: those whose first dimension is dim.
        std::set<std::string> joined;
        // A variable with dim anywhere but first is refused outright, not left out of the join.
        for (const auto& v : first_shape->vars) {
            const VarShape& s = v.second;
            for (size_t i = 0; i < s.dims.size(); ++i)
                if (s.dims[i].first == dim) {
                    if (i != 0)
                        ms[0].elem.fail(ms[0].label + ": the variable '" + v.first + "' has the dimension '" + dim +
                                        "' but not as its first, so it cannot be joined along it");
                    joined.insert(v.first);
                }
        }
        if (joined.empty()) ms[0].elem.fail(ms[0].label + ": no variable has the dimension '" + dim + "'");
        auto plan = std::make_shared<Plan>();
        plan->beneath = d_beneath;
        // Only the exact word "true", after trimming, turns it on; "True" or "yes" leave it off.
        const bool units_change = trim(agg.get("timeUnitsChange")) == "true";
        // Units are compared only when both the first member and this one have a variable named
        // dim. Otherwise change keeps its default.
        auto first_time = first_shape->vars.find(dim);
        size_t total = 0;
        for (const Member& m : ms) {
            std::shared_ptr<const Shape> s = shape_of_member(m);
            UnitsChange change;
            auto time = s->vars.find(dim);
            if (first_time != first_shape->vars.end() && time != s->vars.end()) {
                try {
                    change = time_units_change(first_time->second, ms[0].label, time->second, m.label, dim,
                                               units_change);
                }
                catch (const Error& e) {
                    m.elem.fail(e.get_error_message());
                }
            }
            size_t len = 0;
            bool seen = false;
            // Each joined variable must match the first member in type and in every dimension
            // after the first, and its first dimension must be dim. All joined variables of one
            // member must agree on dim's length, and that length becomes the member's part.
            for (const std::string& j : joined) {
                auto v = s->vars.find(j);
                const VarShape& want = first_shape->vars.at(j);
                if (v == s->vars.end()) m.elem.fail(m.label + ": has no variable '" + j + "', which " + ms[0].label + " has");
                const VarShape& got = v->second;
                bool same = got.type == want.type && got.dims.size() == want.dims.size() && !got.dims.empty() &&
                            got.dims[0].first == dim;
                for (size_t i = 1; same && i < got.dims.size(); ++i) same = got.dims[i] == want.dims[i];
                if (!same)
                    m.elem.fail(m.label + ": the variable '" + j + "' is " + describe(got) + " there but " +
                                describe(want) + " in " + ms[0].label);
                // For example, members whose dim lengths are 3, 4 and 2 give parts starting at 0,
                // 3 and 7, and a joined length of 9.
                const size_t l = static_cast<size_t>(got.dims[0].second);
                if (seen && l != len)
                    m.elem.fail(m.label + ": the dimension '" + dim + "' has two lengths there");
                len = l;
                seen = true;
            }
            plan->parts.push_back(Part{m.path, m.label, total, len, change});
            // Bounds are read whole, to be converted, only when some member's units differ.
            if (!change.identity() && joined.count(first_time->second.bounds))
                plan->changed.insert(first_time->second.bounds);
            total += len;
            // Dimension sizes are int when the arrays are built, so the total must fit in
            // INT32_MAX.
            if (total > static_cast<size_t>(INT32_MAX)) m.elem.fail("the joined dimension '" + dim + "' is too long");
        }
        // The joined coordinate, from the values kept for each file.
        std::shared_ptr<std::vector<char>> coords;
        // Built only when the first member has a one-dimensional numeric variable named dim.
        // Otherwise any variable named dim is joined through the plan like the others.
        auto cv = first_shape->vars.find(dim);
        if (cv != first_shape->vars.end() && cv->second.dims.size() == 1 && is_number_type(cv->second.type)) {
            coords = std::make_shared<std::vector<char>>();
            for (size_t i = 0; i < ms.size(); ++i) {
                const Member& m = ms[i];
                std::shared_ptr<const std::vector<char>> c;
                try {
                    c = Members::get().coords(m.path, m.label, d_beneath, dim);
                }
                catch (const Error& e) {
                    m.elem.fail(e.get_error_message());
                }
                // Once the coordinate is built from the files, every member must have it.
                if (!c) m.elem.fail(m.label + ": has no coordinate variable '" + dim + "'");
                const size_t at = coords->size();
                coords->insert(coords->end(), c->begin(), c->end());
                // Each member's bytes are converted in place right after being appended, using
                // that member's change from the plan. When number_width gives 0, the bytes stay as
                // read.
                const size_t w = number_width(cv->second.type);
                if (w) apply_change(coords->data() + at, c->size() / w, cv->second.type, plan->parts[i].change);
            }
        }
        DDS& src = *first->dds;
        // get_attr_table is not const, hence the cast; fresh copies the attributes and does not
        // change them.
        Dataset ds = fresh(name, *const_cast<DDS&>(src).get_attr_table());
        std::shared_ptr<const Plan> cplan = plan;
        // An in-memory array over the joined coordinate bytes, total long, keeping the attributes
        // of the variable it replaces.
        auto coord_var = [&](BaseType* org) -> std::unique_ptr<Array> {
            Array* a = static_cast<Array*>(org);
            std::unique_ptr<BaseType> proto(new_template(a->var()->type(), org->name()));
            std::unique_ptr<Array> m(new MemArray(org->name(), proto.get(), coords, nullptr));
            m->append_dim(static_cast<int>(total), dim);
            m->get_attr_table() = a->get_attr_table();
            return m;
        };
        // The first dimension takes the joined length and the others keep their size and name.
        // Values are read through the shared plan under the member variable's name org.
        auto joined_array = [&](Array* a, const std::string& org) -> std::unique_ptr<Array> {
            std::unique_ptr<BaseType> proto(new_template(a->var()->type(), a->name()));
            std::unique_ptr<Array> j(new AggArray(a->name(), proto.get(), cplan, org));
            for (Array::Dim_iter d = a->dim_begin(); d != a->dim_end(); ++d)
                j->append_dim(d == a->dim_begin() ? static_cast<int>(total) : d->size, d->name);
            j->get_attr_table() = a->get_attr_table();
            return j;
        };
        // Variables not joined come from the first member unchanged.
        for (DDS::Vars_iter v = src.var_begin(); v != src.var_end(); ++v) {
            const std::string vn = (*v)->name();
            if (!joined.count(vn)) {
                ds.dds->add_var(*v);
            }
            else if (vn == dim && coords) {
                ds.dds->add_var(coord_var(*v).get());
            }
            else if (Grid* g = dynamic_cast<Grid*>(*v)) {
                AggGrid out(vn);
                out.get_attr_table() = g->get_attr_table();
                out.add_var(joined_array(static_cast<Array*>(g->array_var()), vn).get(), array);
                for (Map_iter m = g->map_begin(); m != g->map_end(); ++m) {
                    if ((*m)->name() == dim && coords)
                        out.add_var(coord_var(*m).get(), maps);
                    else
                        out.add_var(*m, maps);
                }
                ds.dds->add_var(&out);
            }
            else if (Array* a = dynamic_cast<Array*>(*v)) {
                ds.dds->add_var(joined_array(a, vn).get());
            }
        }
        return ds;
    }

    // The variables to join are named only by variableAgg children. Each member adds one step
    // along a new dimension.
    Dataset join_new(const Elem& agg, const std::string& name) {
        const std::string dim = agg.need("dimName");
        std::vector<std::string> names;
        for (const Elem& c : agg.children())
            if (c.name() == "variableAgg") {
                c.allow({"name"});
                names.push_back(c.need("name"));
            }
        if (names.empty()) agg.fail("a joinNew aggregation names its variables in <variableAgg name=\"...\"/>");
        std::vector<Member> ms = members(agg, true);
        std::shared_ptr<const Dataset> first = open_member(ms[0]);
        std::shared_ptr<const Shape> first_shape = shape_of_member(ms[0]);
        // The new dimension's name must not already name a variable, because it becomes the
        // coordinate's name.
        if (first_shape->vars.count(dim)) agg.fail("the new dimension '" + dim + "' is already a variable of " + ms[0].label);
        for (const std::string& n : names) {
            auto v = first_shape->vars.find(n);
            if (v == first_shape->vars.end() || v->second.type == vorn_null_c)
                agg.fail(ms[0].label + ": has no variable '" + n + "' that can be joined");
        }
        auto plan = std::make_shared<Plan>();
        plan->beneath = d_beneath;
        plan->join_new = true;
        size_t with_coord = 0;
        for (size_t i = 0; i < ms.size(); ++i) {
            const Member& m = ms[i];
            std::shared_ptr<const Shape> s = shape_of_member(m);
            for (const std::string& n : names) {
                auto v = s->vars.find(n);
                const VarShape& want = first_shape->vars.at(n);
                if (v == s->vars.end()) m.elem.fail(m.label + ": has no variable '" + n + "', which " + ms[0].label + " has");
                // A named variable must match the first member's in type and in every dimension,
                // names and sizes alike.
                if (!(v->second.type == want.type && v->second.dims == want.dims))
                    m.elem.fail(m.label + ": the variable '" + n + "' is " + describe(v->second) + " there but " +
                                describe(want) + " in " + ms[0].label);
            }
            // Member i fills index i of the new dimension, with length 1.
            plan->parts.push_back(Part{m.path, m.label, i, 1});
            if (m.has_coord) ++with_coord;
        }
        if (with_coord != 0 && with_coord != ms.size())
            agg.fail("either every member of a joinNew aggregation has a coordValue or none has");
        // The new coordinate: numbers, strings or positions.
        std::shared_ptr<std::vector<char>> numbers;
        std::shared_ptr<std::vector<std::string>> strings;
        Type ctype = vorn_int32_c;
        // If every trimmed coordValue reads fully as a number, the coordinate is float64: "1" and
        // " 2.5 " give [1, 2.5]. A single value that does not read, such as "a", makes them all
        // strings, kept untrimmed. With no coordValue at all, the coordinate is int32 positions 0
        // to n-1.
        if (with_coord) {
            bool numeric = true;
            std::vector<double> xs;
            for (const Member& m : ms) {
                const std::string w = trim(m.coord);
                char* end = nullptr;
                const double x = strtod(w.c_str(), &end);
                // An empty value, or one with anything after the number, is not numeric.
                numeric = numeric && !w.empty() && end && *end == '\0';
                xs.push_back(x);
            }
            if (numeric) {
                ctype = vorn_float64_c;
                numbers = std::make_shared<std::vector<char>>(xs.size() * sizeof(double));
                memcpy(numbers->data(), xs.data(), numbers->size());
            }
            else {
                ctype = vorn_str_c;
                strings = std::make_shared<std::vector<std::string>>();
                for (const Member& m : ms) strings->push_back(m.coord);
            }
        }
        else {
            std::vector<int32_t> pos(ms.size());
            for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
            numbers = std::make_shared<std::vector<char>>(pos.size() * sizeof(int32_t));
            memcpy(numbers->data(), pos.data(), numbers->size());
        }
        const int n = static_cast<int>(ms.size());
        std::unique_ptr<BaseType> cproto(new_template(ctype, dim));
        MemArray coord(dim, cproto.get(), numbers, strings);
        coord.append_dim(n, dim);

        DDS& src = *first->dds;
        Dataset ds = fresh(name, *const_cast<DDS&>(src).get_attr_table());
        // A numeric coordinate is added before the joined variables, and a string one after all
        // variables.
        if (ctype != vorn_str_c) ds.dds->add_var(&coord);
        std::shared_ptr<const Plan> cplan = plan;
        for (DDS::Vars_iter v = src.var_begin(); v != src.var_end(); ++v) {
            const std::string vn = (*v)->name();
            if (std::find(names.begin(), names.end(), vn) == names.end()) {
                ds.dds->add_var(*v);
                continue;
            }
            BaseType* part = data_part(*v);
            const Type t = part->type() == vorn_array_c ? static_cast<Array*>(part)->var()->type() : part->type();
            std::unique_ptr<BaseType> proto(new_template(t, vn));
            // The new dimension comes first and the member's own dimensions follow, so a [y][x]
            // variable becomes [dim][y][x].
            AggArray a(vn, proto.get(), cplan, vn);
            a.append_dim(n, dim);
            if (Array* pa = dynamic_cast<Array*>(part))
                for (Array::Dim_iter d = pa->dim_begin(); d != pa->dim_end(); ++d) a.append_dim(d->size, d->name);
            Grid* g = dynamic_cast<Grid*>(*v);
            // With a numeric coordinate, a grid or a non-array variable becomes a grid whose first
            // map is the new coordinate, followed by any maps the grid had. Any other case stays a
            // plain array with the data part's attributes.
            const bool all_coords = ctype != vorn_str_c && (g || !dynamic_cast<Array*>(part));
            if (all_coords) {
                AggGrid out(vn);
                out.get_attr_table() = (*v)->get_attr_table();
                out.add_var(&a, array);
                out.add_var(&coord, maps);
                if (g)
                    for (Map_iter m = g->map_begin(); m != g->map_end(); ++m) out.add_var(*m, maps);
                ds.dds->add_var(&out);
            }
            else {
                a.get_attr_table() = part->get_attr_table();
                ds.dds->add_var(&a);
            }
        }
        if (ctype == vorn_str_c) ds.dds->add_var(&coord);
        return ds;
    }

    // The first member is copied whole. Each later member adds only variables whose name is not
    // yet at the top level, so the earliest member wins. Global attributes merge the same way: the
    // first holder of a name keeps it, and containers merge one level deep, skipping nested
    // containers.
    Dataset join_union(const Elem& agg, const std::string& name) {
        if (agg.has("dimName")) agg.fail("a union aggregation takes no dimName");
        std::vector<Member> ms = members(agg, false);
        Dataset ds = copy_of(ms[0], name);
        for (size_t i = 1; i < ms.size(); ++i) {
            std::shared_ptr<const Dataset> m = open_member(ms[i]);
            DDS& src = *m->dds;
            for (DDS::Vars_iter v = src.var_begin(); v != src.var_end(); ++v)
                if (!top_level(*ds.dds, (*v)->name())) ds.dds->add_var(*v);
            AttrTable& from = *src.get_attr_table();
            AttrTable& into = *ds.dds->get_attr_table();
            for (AttrTable::Attr_iter a = from.attr_begin(); a != from.attr_end(); ++a) {
                const std::string an = from.get_name(a);
                if (from.is_container(a)) {
                    AttrTable& c = container(into, an);
                    AttrTable* f = from.get_attr_table(a);
                    for (AttrTable::Attr_iter b = f->attr_begin(); b != f->attr_end(); ++b)
                        if (!f->is_container(b) && c.simple_find(f->get_name(b)) == c.attr_end())
                            c.append_attr(f->get_name(b), f->get_type(b), f->get_attr_vector(b));
                }
                else if (into.simple_find(an) == into.attr_end()) {
                    into.append_attr(an, from.get_type(a), from.get_attr_vector(a));
                }
            }
        }
        return ds;
    }

    std::string d_label;
    // The folder of the .ncml file, against which relative locations resolve.
    std::string d_dir;
    // The roots in canonical form, compared by prefix in resolve.
    std::vector<std::string> d_roots;
    Beneath d_beneath;  // where members are opened: never outside the roots
};

}  // namespace

namespace {

// Aggregations built lately, reused for a short while: their declarations
// took a scan of the folder and a look at every member's size and time.
// Keyed on the .ncml file's path and roots; valid while the file's size and
// time stay, no catalogue request has asked for a recheck and the
// aggregation's recheck time has not passed. Only aggregations of classic
// files are kept: the pristine dataset holds member handles, and a
// netCDF-4 file held open would be locked against writers.
struct Built {
    // The .ncml file's own size and time at build.
    Stamp stamp;
    std::vector<std::pair<std::string, Stamp>> held;  // checked on every reuse
    // built_epoch as read before the build. recheck_ncml raises it, so an older entry never
    // matches again.
    uint64_t epoch = 0;
    // The moment the build stops being reused: the build time plus recheck.
    std::chrono::steady_clock::time_point until;
    // Never handed out itself: each reuse copies it.
    std::shared_ptr<const Dataset> pristine;
    long long newest = 0;
    // The hex hash of the stamps, returned as the tag.
    std::string tag;
    std::vector<NcmlInput> inputs;
};
// Guards built and built_epoch.
std::mutex built_mutex;
std::map<std::string, Built> built;  // by path and roots
uint64_t built_epoch = 0;
// When full, the whole map is cleared, not a single entry.
constexpr size_t kMaxBuilt = 256;

// A copy in a new factory, so the caller may edit it. newest, tag and inputs are filled as a fresh
// build would fill them, each only if asked for.
Dataset copy_of_built(const Built& b, const std::string& name, long long* newest, std::string* tag,
                      std::vector<NcmlInput>* inputs) {
    Dataset ds;
    ds.factory.reset(new BaseTypeFactory);
    ds.dds = copy_dds(*b.pristine->dds, ds.factory.get());
    ds.dds->set_dataset_name(name);
    ds.has_values = true;
    if (newest) *newest = b.newest;
    if (tag) *tag = b.tag;
    if (inputs) *inputs = b.inputs;
    return ds;
}

}  // namespace

// The key is the path plus each root after a newline, so the same file served under different
// roots is cached apart. A build is reused only when all of these hold: the file's stamp and the
// epoch match, until has not passed, every held member keeps its stamp, and every size-0 input
// keeps its folder time.
Dataset open_ncml(const std::string& path, const std::string& name, const std::vector<std::string>& roots,
                  long long* newest, std::string* tag, int fd, std::vector<NcmlInput>* inputs) {
    std::string key = path;
    for (const std::string& r : roots) key += '\n' + r;
    const Stamp stamp = stamp_of(path);
    const auto now = std::chrono::steady_clock::now();
    // The epoch is taken before building. A recheck_ncml during the build leaves the stored entry
    // with the old epoch, and it never matches.
    uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(built_mutex);
        epoch = built_epoch;
        auto b = built.find(key);
        bool fresh = b != built.end() && b->second.stamp == stamp && b->second.epoch == epoch && now < b->second.until;
        for (size_t i = 0; fresh && i < b->second.held.size(); ++i)
            fresh = stamp_of(b->second.held[i].first) == b->second.held[i].second;
        // A scanned folder whose time changed may have new members.
        for (size_t i = 0; fresh && i < b->second.inputs.size(); ++i) {
            const NcmlInput& in = b->second.inputs[i];
            if (in.size == 0 && folder_stamp(in.path).mtime != in.mtime) fresh = false;
        }
        if (fresh) return copy_of_built(b->second, name, newest, tag, inputs);
    }
    const std::string label = base_name(path);
    FileFd own;
    // A given fd is read as it is. Otherwise the file is opened here and own keeps the descriptor
    // for the rest of the call.
    if (fd < 0) {
        own.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!own) throw Error(cannot_read_file, label + ": cannot be read");
        fd = own.get();
    }
    unique_doc doc = read_xml(fd, label);
    const Elem root = root_of(doc.get(), label);
    Reader reader(path, roots);
    Dataset ds = reader.read(root, name);
    ds.dds->set_dataset_name(name);
    ds.has_values = true;
    char hex[32];
    // A size_t needs at most 16 hex digits, so 32 bytes hold it.
    snprintf(hex, sizeof hex, "%zx", std::hash<std::string>()(reader.stamps));
    if (newest) *newest = reader.newest;
    if (tag) *tag = hex;
    if (inputs) *inputs = reader.inputs;
    // Builds with a netCDF-4 member, or with a recheck of 0, are returned but not kept.
    if (reader.all_classic && reader.recheck > 0) {
        Built b;
        b.stamp = stamp;
        b.epoch = epoch;
        // recheck is capped at 1e9 seconds before conversion, so the microsecond count fits in a
        // long long. For example, 900 seconds is 900000000 microseconds.
        b.until = now + std::chrono::microseconds(static_cast<long long>(std::min(reader.recheck, 1e9) * 1e6));
        b.newest = reader.newest;
        b.tag = hex;
        b.held = reader.held;
        b.inputs = reader.inputs;
        auto pristine = std::make_shared<Dataset>();
        pristine->factory.reset(new BaseTypeFactory);
        // The cache keeps its own copy, so edits to the returned ds do not reach later reuses.
        pristine->dds = copy_dds(*ds.dds, pristine->factory.get());
        b.pristine = std::move(pristine);
        std::lock_guard<std::mutex> lock(built_mutex);
        if (built.size() >= kMaxBuilt) built.clear();
        built[key] = std::move(b);
    }
    return ds;
}

// Clearing drops every build at once. Raising the epoch also keeps builds already under way, which
// read the old epoch, from being reused once stored.
void recheck_ncml() {
    std::lock_guard<std::mutex> lock(built_mutex);
    ++built_epoch;
    built.clear();
}

}  // namespace zezavu_server
