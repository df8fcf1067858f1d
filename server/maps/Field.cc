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

// Lowercases byte by byte; the cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// An absent variable gives "". One pair of enclosing double quotes is stripped, so an attribute
// held as "\"K\"" reads K.
std::string text_attribute(BaseType* v, const char* name) {
    if (!v) return std::string();
    std::string s = v->get_attr_table().get_attr(name);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// Any simple type but a string or a URL counts as a number.
bool numeric(BaseType* v) {
    if (!v || !v->is_simple_type()) return false;
    const Type t = v->type();
    return t != vorn_str_c && t != vorn_url_c;
}

// The variable a picture shows: a grid whose array is selected, or an
// array of numbers. Maps selected alone, scalars and the like are not.
bool shows(BaseType* v) {
    // A grid counts only when its array is part of the selection and holds numbers, so a grid
    // whose maps alone were asked for is not shown.
    if (Grid* g = dynamic_cast<Grid*>(v)) return g->array_var() && numeric(static_cast<Array*>(g->array_var())->var());
    if (Array* a = dynamic_cast<Array*>(v)) return numeric(a->var());
    return false;
}

// Builds the selection suggested in the refusal of too many dimensions: every dimension but the
// last two is fixed at [0], and the last two run their full, unconstrained length. For sst with
// sizes 12, 5, 180, 360 it gives sst[0][0][0:179][0:359].
std::string example_of(Array& a, const std::string& name) {
    std::string ex = name;
    int k = 0;
    for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d, ++k) {
        const int n = a.dimension_size(d, false);
        ex += k < static_cast<int>(a.dimensions()) - 2 ? "[0]" : "[0:" + std::to_string(std::max(0, n - 1)) + "]";
    }
    return ex;
}

// The numbers an array holds, where it holds them.
template <class T>
struct Stored {
    // Points into the array's own buffer, which must outlive it; operator[] does no bounds check.
    const T* p;
    size_t n;
    T operator[](size_t i) const { return p[i]; }
    size_t size() const { return n; }
};

// Calls f with the numbers of an array of numbers (read) in its own type,
// in the array's own storage: no copy, and no Float64 for each.
template <class F>
void with_stored(Array& a, F f) {
    // A negative length counts as empty, and then the pointer is null so the storage is never
    // touched. The generic lambda takes its element type from the zero value passed in, and f runs
    // once with Stored of that type.
    const size_t n = static_cast<size_t>(std::max(0, a.length()));
    auto in = [&](auto zero) {
        using T = decltype(zero);
        f(Stored<T>{n ? reinterpret_cast<const T*>(a.value_storage()) : nullptr, n});
    };
    switch (a.var()->type()) {
        case vorn_byte_c: in(vorn_byte()); break;
        case vorn_int16_c: in(vorn_int16()); break;
        case vorn_uint16_c: in(vorn_uint16()); break;
        case vorn_int32_c: in(vorn_int32()); break;
        case vorn_uint32_c: in(vorn_uint32()); break;
        case vorn_float32_c: in(vorn_float32()); break;
        case vorn_float64_c: in(vorn_float64()); break;
        default: throw InternalErr(__FILE__, __LINE__, "An image of values that are not numbers.");
    }
}

// Returns empty without calling extract_double_array when there are no values. The unique_ptr
// frees the returned buffer with delete[].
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

// An axis made of indices is never latitude, whatever its name. Otherwise the units or the name
// are matched without regard to case.
bool Axis::is_lat() const {
    if (indices) return false;
    const std::string u = lower(units), n = lower(name);
    return u == "degrees_north" || u == "degree_north" || u == "degree_n" || u == "degrees_n" || u == "degreen" ||
           u == "degreesn" || n == "lat" || n == "latitude" || n == "nav_lat";
}

// Same rules as is_lat, for the eastward units and longitude's names.
bool Axis::is_lon() const {
    if (indices) return false;
    const std::string u = lower(units), n = lower(name);
    return u == "degrees_east" || u == "degree_east" || u == "degree_e" || u == "degrees_e" || u == "degreee" ||
           u == "degreese" || n == "lon" || n == "longitude" || n == "nav_lon";
}

Slab read_slab(Answer& answer, const Pick* pick) {
    DDS& dds = answer.selection();
    // For a function's result, every variable in the DDS counts, not just those marked to be sent.
    const bool made = answer.function_result();
    std::vector<BaseType*> shown;
    std::vector<std::string> names;
    // Every counted variable is named in the refusal below, and only those that can be shown are
    // candidates.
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
    // For a grid the values are its array; otherwise the variable is the array itself.
    Array& a = grid ? static_cast<Array&>(*grid->array_var()) : static_cast<Array&>(*v);

    Slab slab;
    slab.name = v->name();
    std::vector<Array*> maps;
    // The k-th map belongs to the k-th dimension of the array, the order the axis loop below
    // relies on.
    if (grid)
        for (Map_iter m = grid->map_begin(); m != grid->map_end(); ++m) maps.push_back(static_cast<Array*>(*m));
    std::vector<std::string> wide;
    std::vector<size_t> sizes;
    // Sizes are the constrained ones. Only dimensions longer than one become axes, and they are
    // listed with their sizes for the message.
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
    // Both size checks come before any read, so a selection that is too large is refused without
    // its memory being taken.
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
    // The deadline is checked only after reading, which can be the slow step.
    answer.limits().check_deadline();

    // Physical supplies the units and the missing-value test and unpacking used for each value
    // below.
    const internal::Physical meaning(a.var(), {&a, grid}, answer.stored_values());
    slab.units = meaning.units();
    slab.long_name = text_attribute(&a, "long_name");
    if (slab.long_name.empty()) slab.long_name = text_attribute(grid, "long_name");
    size_t k = 0;
    for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d, ++k) {
        // A map is used only when it was read, that is, selected with the array.
        Array* map = k < maps.size() && maps[k]->read_p() ? maps[k] : nullptr;
        Axis axis;
        axis.name = map ? map->name() : a.dimension_name(d);
        if (map) {
            axis.units = text_attribute(map, "units");
            axis.calendar = text_attribute(map, "calendar");
            axis.values = doubles_of(*map);
        }
        // Without usable coordinates, the axis becomes the selected indices. With start 10, stride
        // 2 and size 3 these are 10, 12, 14; the units are cleared and the axis is marked as
        // indices.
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
    // The lengths of the axes, to index a pick's cells.
    std::vector<size_t> wide_sizes;
    for (size_t n : sizes)
        if (n > 1) wide_sizes.push_back(n);
    // A pick of latitude and longitude goes the data's way round.
    Pick turned;
    // Swapping along makes along[0] index the data's first axis. turned lives to the end of the
    // function, so the re-aimed pointer stays valid.
    if (pick && pick->lat_lon && slab.axes.size() == 2 && slab.axes[0].is_lon()) {
        turned.along[0] = pick->along[1];
        turned.along[1] = pick->along[0];
        pick = &turned;
    }
    // Negative indices pass this check on purpose: they stand for no cell and stay NaN below.
    if (pick) {
        if (wide_sizes.size() != 2)
            throw InternalErr(__FILE__, __LINE__, "Cells picked from a selection that is not a map.");
        for (int x = 0; x < 2; ++x)
            for (long i : pick->along[x])
                if (i >= static_cast<long>(wide_sizes[x]))
                    throw InternalErr(__FILE__, __LINE__, "A cell picked outside the selection.");
    }
    with_stored(a, [&](const auto& stored) {
        auto physical = [&meaning](double x) {
            // Missing or non-finite raw values become NaN; all others are unpacked and narrowed to
            // float.
            return meaning.missing(x) || !std::isfinite(x) ? NAN : static_cast<float>(meaning.unpack(x));
        };
        if (!pick) {
            slab.values.resize(stored.size());
            for (size_t i = 0; i < stored.size(); ++i) slab.values[i] = physical(stored[i]);
            return;
        }
        // The output is rows by columns, filled with NaN first. Each cell's offset is row-major in
        // the stored data: with wide sizes 180 by 360, row 2 and column 5 read stored[2*360+5] =
        // stored[725].
        const std::vector<long>&rows = pick->along[0], &cols = pick->along[1];
        slab.values.assign(rows.size() * cols.size(), NAN);
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i] < 0) continue;
            const size_t base = static_cast<size_t>(rows[i]) * wide_sizes[1];
            float* out = &slab.values[i * cols.size()];
            for (size_t j = 0; j < cols.size(); ++j)
                if (cols[j] >= 0) out[j] = physical(stored[base + static_cast<size_t>(cols[j])]);
        }
    });
    return slab;
}

Field read_field(Answer& answer, const Pick* pick) {
    // The caller's pick has latitude first, so a copy marked lat_lon lets read_slab turn it for
    // data stored longitude first.
    Pick lat_lon;
    if (pick) {
        lat_lon = *pick;
        lat_lon.lat_lon = true;
    }
    Slab slab = read_slab(answer, pick ? &lat_lon : nullptr);
    // Exactly two axes, one latitude and one longitude, in either order.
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
    // Data already latitude-major pass through as moves, with no copy.
    if (slab.axes[0].is_lat()) {
        f.lat = std::move(slab.axes[0].values);
        f.lon = std::move(slab.axes[1].values);
        f.values = std::move(slab.values);
        return f;
    }
    f.lon = std::move(slab.axes[0].values);
    f.lat = std::move(slab.axes[1].values);
    // With a pick, read_slab gave longitude picks by latitude picks, so the counts come from the
    // pick and not the whole axes.
    const size_t nlon = pick ? pick->along[1].size() : f.lon.size(), nlat = pick ? pick->along[0].size() : f.lat.size();
    f.values.resize(slab.values.size());
    // Transposes into latitude-major order. With nlon 3 and nlat 2, the value at j=1, i=0 moves
    // from 1*2+0=2 to 0*3+1=1.
    for (size_t j = 0; j < nlon; ++j)
        for (size_t i = 0; i < nlat; ++i) f.values[i * nlon + j] = slab.values[j * nlat + i];
    return f;
}

}  // namespace maps
}  // namespace zezavu_server
