// Reading what a picture shows: the one variable selected, its axes from
// the grid's maps (or the indices selected), values unpacked as the other
// outputs people read have them.
#include "maps/Field.h"

#include "Serve.h"
#include "cf/TimeUnits.h"
#include "outputs/Physical.h"

#include <zezavu.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>

namespace zezavu_server {
namespace maps {

using namespace zezavu;

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string text_attribute(BaseType* v, const char* name) {
    if (!v) return std::string();
    std::string s = v->get_attr_table().get_attr(name);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

bool numeric(BaseType* v) {
    if (!v || !v->is_simple_type()) return false;
    const Type t = v->type();
    return t != vorn_str_c && t != vorn_url_c;
}

// The variable a picture shows: a grid whose array is selected, or an
// array of numbers. Maps selected alone, scalars and the like are not.
bool shows(BaseType* v) {
    if (Grid* g = dynamic_cast<Grid*>(v)) return g->array_var() && numeric(static_cast<Array*>(g->array_var())->var());
    if (Array* a = dynamic_cast<Array*>(v)) return numeric(a->var());
    return false;
}

std::string example_of(Array& a, const std::string& name) {
    std::string ex = name;
    int k = 0;
    for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d, ++k) {
        const int n = a.dimension_size(d, false);
        ex += k < static_cast<int>(a.dimensions()) - 2 ? "[0]" : "[0:" + std::to_string(std::max(0, n - 1)) + "]";
    }
    return ex;
}

std::vector<double> doubles_of(Array& a) {
    const size_t n = static_cast<size_t>(std::max(0, a.length()));
    std::vector<double> out;
    if (n == 0) return out;
    std::unique_ptr<double[]> d(extract_double_array(&a));
    out.assign(d.get(), d.get() + n);
    return out;
}

}  // namespace

bool Axis::is_time() const { return cf::is_time_units(units); }

bool Axis::is_lat() const {
    if (indices) return false;
    const std::string u = lower(units), n = lower(name);
    return u == "degrees_north" || u == "degree_north" || u == "degree_n" || u == "degrees_n" || u == "degreen" ||
           u == "degreesn" || n == "lat" || n == "latitude" || n == "nav_lat";
}

bool Axis::is_lon() const {
    if (indices) return false;
    const std::string u = lower(units), n = lower(name);
    return u == "degrees_east" || u == "degree_east" || u == "degree_e" || u == "degrees_e" || u == "degreee" ||
           u == "degreese" || n == "lon" || n == "longitude" || n == "nav_lon";
}

Slab read_slab(Answer& answer) {
    DDS& dds = answer.selection();
    const bool made = answer.function_result();
    std::vector<BaseType*> shown;
    std::vector<std::string> names;
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
        if (!made && !(*i)->send_p()) continue;
        names.push_back((*i)->name());
        if (shows(*i)) shown.push_back(*i);
    }
    if (shown.size() != 1) {
        std::string listed;
        for (const std::string& n : names) listed += (listed.empty() ? "" : ", ") + n;
        throw Error(malformed_expression,
                    shown.empty()
                        ? "An image shows an array of numbers; this selection has none (" +
                              (listed.empty() ? std::string("nothing") : listed) + "). Select one variable's array."
                        : "An image shows one variable; this selection has " + std::to_string(shown.size()) + " (" +
                              listed + "). Select one of them.");
    }
    BaseType* v = shown.front();
    Grid* grid = dynamic_cast<Grid*>(v);
    Array& a = grid ? static_cast<Array&>(*grid->array_var()) : static_cast<Array&>(*v);

    Slab slab;
    slab.name = v->name();
    std::vector<Array*> maps;
    if (grid)
        for (Map_iter m = grid->map_begin(); m != grid->map_end(); ++m) maps.push_back(static_cast<Array*>(*m));
    std::vector<std::string> wide;
    std::vector<size_t> sizes;
    for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d) {
        const int n = a.dimension_size(d, true);
        sizes.push_back(static_cast<size_t>(std::max(0, n)));
        if (n > 1) wide.push_back(a.dimension_name(d) + " " + std::to_string(n));
    }
    if (wide.size() > 2) {
        std::string listed;
        for (const std::string& w : wide) listed += (listed.empty() ? "" : ", ") + w;
        throw Error(malformed_expression,
                    "An image shows a map (two dimensions of more than one value) or a line (one); '" + slab.name +
                        "' as selected has " + std::to_string(wide.size()) + " (" + listed +
                        "). Fix the others at one index each, as in " + example_of(a, slab.name) + ".");
    }
    const size_t count = a.length() > 0 ? static_cast<size_t>(a.length()) : 0;
    if (count == 0)
        throw Error(malformed_expression, "The selection of '" + slab.name + "' has no values to draw.");
    if (count > kMaxFieldValues)
        throw Error(malformed_expression, "The selection of '" + slab.name + "' has " + std::to_string(count) +
                                              " values, more than the " + std::to_string(kMaxFieldValues) +
                                              " an image is drawn from; select a smaller part or a stride.");

    const std::string dataset = dds.get_dataset_name();
    if (!v->read_p()) v->read(dataset);
    if (grid && !a.read_p()) a.read(dataset);
    answer.limits().check_deadline();

    const internal::Physical meaning(a.var(), {&a, grid}, answer.stored_values());
    slab.units = meaning.units();
    slab.long_name = text_attribute(&a, "long_name");
    if (slab.long_name.empty()) slab.long_name = text_attribute(grid, "long_name");
    {
        const std::vector<double> stored = doubles_of(a);
        slab.values.resize(stored.size());
        for (size_t k = 0; k < stored.size(); ++k) {
            const double x = stored[k];
            slab.values[k] = meaning.missing(x) || !std::isfinite(x) ? NAN : static_cast<float>(meaning.unpack(x));
        }
    }

    size_t k = 0;
    for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d, ++k) {
        Array* map = k < maps.size() && maps[k]->read_p() ? maps[k] : nullptr;
        Axis axis;
        axis.name = map ? map->name() : a.dimension_name(d);
        if (map) {
            axis.units = text_attribute(map, "units");
            axis.calendar = text_attribute(map, "calendar");
            axis.values = doubles_of(*map);
        }
        if (axis.values.size() != sizes[k]) {
            axis.values.resize(sizes[k]);
            const int start = a.dimension_start(d, true), stride = std::max(1, a.dimension_stride(d, true));
            for (size_t j = 0; j < sizes[k]; ++j) axis.values[j] = start + static_cast<double>(j) * stride;
            axis.units.clear();
            axis.indices = true;
        }
        if (sizes[k] > 1) {
            slab.axes.push_back(std::move(axis));
        }
        else if (axis.is_time() && !axis.values.empty()) {
            try {
                slab.time_iso = cf::TimeUnits(axis.units, axis.calendar).iso(axis.values.front());
            }
            catch (const Error&) {
                // A time this server cannot date goes without a date in the title.
            }
        }
    }
    return slab;
}

Field read_field(Answer& answer) {
    Slab slab = read_slab(answer);
    const bool map = slab.axes.size() == 2 && ((slab.axes[0].is_lat() && slab.axes[1].is_lon()) ||
                                               (slab.axes[0].is_lon() && slab.axes[1].is_lat()));
    if (!map) {
        std::string axes;
        for (const Axis& x : slab.axes) axes += (axes.empty() ? "" : ", ") + x.name;
        throw Error(malformed_expression, "A map needs '" + slab.name +
                                              "' selected along latitude and longitude, with every other dimension "
                                              "fixed at one index; this selection runs along " +
                                              (axes.empty() ? std::string("no dimension") : axes) + ".");
    }
    Field f;
    f.name = slab.name;
    f.long_name = slab.long_name;
    f.units = slab.units;
    f.time_iso = slab.time_iso;
    if (slab.axes[0].is_lat()) {
        f.lat = std::move(slab.axes[0].values);
        f.lon = std::move(slab.axes[1].values);
        f.values = std::move(slab.values);
        return f;
    }
    f.lon = std::move(slab.axes[0].values);
    f.lat = std::move(slab.axes[1].values);
    const size_t nlon = f.lon.size(), nlat = f.lat.size();
    f.values.resize(slab.values.size());
    for (size_t j = 0; j < nlon; ++j)
        for (size_t i = 0; i < nlat; ++i) f.values[i * nlon + j] = slab.values[j * nlat + i];
    return f;
}

}  // namespace maps
}  // namespace zezavu_server
