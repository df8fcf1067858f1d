/*
 * Finds the map layers of a dataset and keeps them per dataset. layers_of walks the variables of
 * an opened DDS and keeps each array or grid whose last two coordinate variables read as latitude
 * and longitude. It reads those coordinates, and any time or elevation axis in front of them, once
 * per dataset, then fills a Layer from the variable's attributes. LayerCatalog::of puts the list
 * behind a shared pointer, held while the source's validator tag matches the one stored. find
 * splits a layer name at its last slash and looks it up in that list.
 */
#include "wms/Layers.h"

#include <algorithm>
#include <cmath>

#include <zezavu.h>

#include "Attributes.h"
#include "cf/TimeUnits.h"

namespace zezavu_server {
namespace wms {

using namespace zezavu;

namespace {

// The numbers of an attribute; empty when it has none or they are not numbers.
std::vector<double> numbers(AttrTable& t, const std::string& name) {
    std::vector<double> out;
    if (t.get_attr_num(name) == 0) return out;
    std::vector<std::string>* v = t.get_attr_vector(name);
    if (!v) return out;
    for (const std::string& s : *v) {
        char* end = nullptr;
        const double d = strtod(s.c_str(), &end);
        if (end == s.c_str() || !std::isfinite(d)) return {};
        out.push_back(d);
    }
    return out;
}

// ASCII lower-casing; the cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

enum class Axis { none, time, lat, lon, elevation };

// The tests run in a fixed order, so a variable that matches more than one axis gets the first. A
// variable named "lat" with axis="Z" is latitude, and time units win over a "positive" attribute.
// Any "positive" attribute at all marks elevation.
Axis axis_of(BaseType& v) {
    AttrTable& a = v.get_attr_table();
    const std::string name = lower(v.name()), standard = lower(attribute(&a, "standard_name")),
                      units = lower(attribute(&a, "units")), axis = lower(attribute(&a, "axis"));
    if (standard == "latitude" || name == "lat" || name == "latitude" || units == "degrees_north" ||
        units == "degree_north" || units == "degrees_n" || axis == "y")
        return Axis::lat;
    if (standard == "longitude" || name == "lon" || name == "longitude" || units == "degrees_east" ||
        units == "degree_east" || units == "degrees_e" || axis == "x")
        return Axis::lon;
    if (cf::is_time_units(units)) return Axis::time;
    if (axis == "z" || !attribute(&a, "positive").empty() || standard == "height" || standard == "depth" ||
        standard == "altitude" || standard == "air_pressure" || name == "depth" || name == "lev" ||
        name == "level" || name == "height" || name == "plev" || name == "elevation" || name == "altitude" ||
        name == "z")
        return Axis::elevation;
    return Axis::none;
}

// The whole of a 1-d numeric array, read now; empty when it is no such array.
std::vector<double> values_of(Array& a, const std::string& dataset) {
    if (a.dimensions() != 1 || !a.var() || !a.var()->is_simple_type()) return {};
    const Type t = a.var()->type();
    if (t == vorn_str_c || t == vorn_url_c) return {};
    // Clearing the read flag makes read fetch the values again even if the array was read before.
    a.set_send_p(true);
    a.set_read_p(false);
    a.read(dataset);
    // The unique_ptr takes over the returned buffer and frees it with delete[]; length() elements
    // are copied out of it.
    std::unique_ptr<double[]> raw(extract_double_array(&a));
    std::vector<double> out(raw.get(), raw.get() + a.length());
    for (double v : out)
        if (!std::isfinite(v)) return {};
    return out;
}

// True for one value and false for none. The direction comes from the first pair, and each later
// step must keep it strictly: [0,10,20] and [20,10,0] pass, [0,10,10] fails. A first pair that is
// equal counts as decreasing, so it fails at once.
bool monotonic(const std::vector<double>& v) {
    if (v.size() < 2) return !v.empty();
    const bool up = v[1] > v[0];
    for (size_t i = 1; i < v.size(); ++i)
        if (up ? !(v[i] > v[i - 1]) : !(v[i] < v[i - 1])) return false;
    return true;
}

// Attributes of the variable: the grid's array first, then the grid.
struct Attributes {
    std::vector<AttrTable*> tables;
    std::string text(const std::string& name) const {
        for (AttrTable* t : tables) {
            const std::string v = attribute(t, name);
            if (!v.empty()) return v;
        }
        return "";
    }
    std::vector<double> nums(const std::string& name) const {
        for (AttrTable* t : tables) {
            std::vector<double> v = numbers(*t, name);
            if (!v.empty()) return v;
        }
        return {};
    }
};

// actual_range is taken as stored, and when it is usable the valid range is never looked at. A
// valid range is unpacked through scale_factor and add_offset. min and max reorder the ends
// because the scale may be negative: valid_range 0,100 with scale -0.5 and offset 10 gives
// -40..10. valid_range wins over valid_min/valid_max. With none usable, the NaN defaults stay.
void colour_range(const Attributes& at, Layer& l) {
    const std::vector<double> scale = at.nums("scale_factor"), offset = at.nums("add_offset");
    const double s = scale.empty() ? 1 : scale[0], o = offset.empty() ? 0 : offset[0];
    std::vector<double> r = at.nums("actual_range");
    if (r.size() == 2 && r[0] < r[1]) {
        l.range_lo = r[0];
        l.range_hi = r[1];
        return;
    }
    r = at.nums("valid_range");
    const std::vector<double> lo = at.nums("valid_min"), hi = at.nums("valid_max");
    if (r.size() != 2 && lo.size() == 1 && hi.size() == 1) r = {lo[0], hi[0]};
    if (r.size() == 2 && r[0] < r[1]) {
        l.range_lo = std::min(r[0] * s + o, r[1] * s + o);
        l.range_hi = std::max(r[0] * s + o, r[1] * s + o);
    }
}

}  // namespace

// front and back are the extremes because layers_of keeps only monotonic, non-empty coordinates;
// on an empty vector these would be undefined.
double Layer::west() const { return std::min(lon.front(), lon.back()); }
double Layer::east() const { return std::max(lon.front(), lon.back()); }
double Layer::south() const { return std::min(lat.front(), lat.back()); }
double Layer::north() const { return std::max(lat.front(), lat.back()); }

// A cell's width is the centres' span over n-1. The grid goes round when the span plus one more
// cell reaches 360, with a small tolerance for rounding. With 360 centres from 0 to 359 the step
// is 1 and 359+1 reaches 360; with 359 centres from 0 to 358 it only reaches 359.
bool Layer::global() const {
    if (lon.size() < 2) return false;
    const double step = (east() - west()) / static_cast<double>(lon.size() - 1);
    return east() - west() + step >= 360 - 1e-6 * std::fabs(step);
}

// A range lying wholly at or past 180 is shifted down: 200..300 becomes -160..-60. One that
// straddles 180, such as 100..250, cannot fit in -180..180 as one interval, so it is widened to
// the whole circle.
void Layer::geographic_lon(double& w, double& e) const {
    if (global()) {
        w = -180;
        e = 180;
        return;
    }
    w = west();
    e = east();
    if (w >= 180) {
        w -= 360;
        e -= 360;
    }
    else if (e > 180) {
        w = -180;
        e = 180;
    }
}

// Each variable is checked in turn and skipped with continue at the first test it fails. Only
// those that pass every test become a Layer, in the DDS's variable order.
std::vector<Layer> layers_of(const std::string& dataset, DDS& dds) {
    std::vector<Layer> out;
    std::string dataset_title;
    if (AttrTable* global = dds.get_attr_table()->find_container("NC_GLOBAL")) dataset_title = attribute(global, "title");
    if (dataset_title.empty()) dataset_title = dataset;
    const std::string file = dds.get_dataset_name();
    // Coordinate variables read once, however many variables name them.
    std::unordered_map<std::string, std::vector<double>> read;
    // The reference handed back stays valid as the map grows, because an unordered_map keeps its
    // elements in place on rehash. A failed read is stored as empty, so it is not tried again and
    // monotonic rejects it.
    auto coordinate = [&](Array& a) -> const std::vector<double>& {
        auto i = read.find(a.name());
        if (i != read.end()) return i->second;
        std::vector<double> v;
        try {
            v = values_of(a, file);
        }
        catch (const Error&) {
            v.clear();
        }
        return read.emplace(a.name(), std::move(v)).first->second;
    };
    for (DDS::Vars_iter vi = dds.var_begin(); vi != dds.var_end(); ++vi) {
        Array* array = nullptr;
        std::vector<Array*> maps;
        Attributes at;
        // For a grid the maps are its own map vectors. For a plain array, each dimension's map is
        // the 1-d variable of the same name, if any, but never the array itself. Either way maps
        // holds one entry per dimension, which the test below relies on.
        if (Grid* g = dynamic_cast<Grid*>(*vi)) {
            array = g->get_array();
            for (Map_iter m = g->map_begin(); m != g->map_end(); ++m) maps.push_back(dynamic_cast<Array*>(*m));
            if (array) at.tables.push_back(&array->get_attr_table());
            at.tables.push_back(&g->get_attr_table());
        }
        else if ((array = dynamic_cast<Array*>(*vi))) {
            for (Dim_iter d = array->dim_begin(); d != array->dim_end(); ++d) {
                Array* c = dynamic_cast<Array*>(dds.var(array->dimension_name(d)));
                maps.push_back(c && c != array && c->dimensions() == 1 ? c : nullptr);
            }
            at.tables.push_back(&array->get_attr_table());
        }
        // Also drops arrays whose element type is not simple, or is a string or URL, since a map
        // cannot colour them.
        if (!array || array->dimensions() < 2 || maps.size() != array->dimensions() || !array->var() ||
            !array->var()->is_simple_type() || array->var()->type() == vorn_str_c ||
            array->var()->type() == vorn_url_c)
            continue;
        const size_t n = maps.size();
        // Only the last two dimensions can carry the map; any axis in front of them can only be
        // time or elevation.
        if (!maps[n - 1] || !maps[n - 2]) continue;
        const Axis a1 = axis_of(*maps[n - 2]), a2 = axis_of(*maps[n - 1]);
        Layer l;
        if (a1 == Axis::lat && a2 == Axis::lon) {
            l.lat_dim = n - 2;
            l.lon_dim = n - 1;
        }
        else if (a1 == Axis::lon && a2 == Axis::lat) {
            l.lon_dim = n - 2;
            l.lat_dim = n - 1;
        }
        else {
            continue;
        }
        l.lat = coordinate(*maps[l.lat_dim]);
        l.lon = coordinate(*maps[l.lon_dim]);
        if (!monotonic(l.lat) || !monotonic(l.lon)) continue;
        bool usable = true;
        // The first time axis whose units and calendar TimeUnits accepts is claimed. On an Error
        // its half-filled steps are cleared and time_dim stays kNone, so a later time axis may
        // still be tried.
        for (size_t d = 0; d + 2 < n && usable; ++d) {
            if (!maps[d]) continue;
            const Axis ax = axis_of(*maps[d]);
            if (ax == Axis::time && l.time_dim == Layer::kNone) {
                const std::vector<double>& t = coordinate(*maps[d]);
                const std::string units = attribute(&maps[d]->get_attr_table(), "units");
                const std::string calendar = attribute(&maps[d]->get_attr_table(), "calendar");
                try {
                    cf::TimeUnits tu(units, calendar);
                    for (double v : t) {
                        l.time_seconds.push_back(tu.seconds(v));
                        l.time_iso.push_back(tu.iso(v));
                    }
                    l.time_units = units;
                    l.calendar = calendar;
                    l.time_dim = d;
                }
                catch (const Error&) {
                    l.time_seconds.clear();
                    l.time_iso.clear();
                }
            }
            else if (ax == Axis::elevation && l.elevation_dim == Layer::kNone) {
                // An empty elevation axis is stored but left unclaimed, so a later elevation axis
                // overwrites it.
                l.elevation = coordinate(*maps[d]);
                l.elevation_units = attribute(&maps[d]->get_attr_table(), "units");
                if (!l.elevation.empty()) l.elevation_dim = d;
            }
        }
        // A dimension without a map variable is named by the array's own dimension name, so dims
        // always has n entries.
        for (size_t d = 0; d < n; ++d) l.dims.push_back(maps[d] ? maps[d]->name() : array->dimension_name(array->dim_begin() + d));
        l.dataset = dataset;
        l.dataset_title = dataset_title;
        l.variable = (*vi)->name();
        // The name joins dataset and variable with a slash, and find splits it again at the last
        // slash. A dataset name may hold slashes; the variable name must not.
        l.name = dataset + "/" + l.variable;
        l.title = at.text("long_name");
        if (l.title.empty()) l.title = at.text("standard_name");
        if (l.title.empty()) l.title = l.variable;
        l.abstract = at.text("comment");
        if (l.abstract.empty()) l.abstract = at.text("description");
        l.units = at.text("units");
        colour_range(at, l);
        out.push_back(std::move(l));
    }
    return out;
}

// A validator failure is treated as having no tag, so the dataset is opened afresh and any Error
// comes from open. The mutex is held only around the map and never while a dataset is read. Two
// callers can therefore both build the same list, and the later store wins.
std::shared_ptr<const std::vector<Layer>> LayerCatalog::of(const std::string& dataset, std::string* modified) {
    std::string tag;
    try {
        d_source.validator(dataset, tag);
    }
    catch (const Error&) {
        tag.clear();
    }
    if (!tag.empty()) {
        std::lock_guard<std::mutex> l(d_mutex);
        auto k = d_kept.find(dataset);
        // Only an exact match of the stored tag reuses the list. Any other tag, or an empty one,
        // falls through to a new read.
        if (k != d_kept.end() && k->second.tag == tag) {
            if (modified) *modified = k->second.modified;
            return k->second.layers;
        }
    }
    Dataset ds = d_source.open(dataset);
    auto layers = std::make_shared<const std::vector<Layer>>(layers_of(dataset, *ds.dds));
    // What is stored is the etag open returned, and the next call compares it with validator's
    // tag. A dataset whose open gives no etag is never kept.
    if (!ds.etag.empty()) {
        std::lock_guard<std::mutex> l(d_mutex);
        d_kept[dataset] = Kept{ds.etag, ds.last_modified, layers};
    }
    if (modified) *modified = ds.last_modified;
    return layers;
}

// A name with no slash, or one that starts with it, names no dataset. Everything before the last
// slash is the dataset: "a/b/sst" looks in "a/b".
std::shared_ptr<const Layer> LayerCatalog::find(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos || slash == 0) return nullptr;
    std::shared_ptr<const std::vector<Layer>> all;
    try {
        all = of(name.substr(0, slash));
    }
    catch (const Error&) {
        return nullptr;
    }
    for (const Layer& l : *all)
        if (l.name == name) return std::shared_ptr<const Layer>(all, &l);
    return nullptr;
}

}  // namespace wms
}  // namespace zezavu_server
