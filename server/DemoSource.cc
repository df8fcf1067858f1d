// The demo dataset. Its declarations and attributes are DDS and DAS text
// read through the demo's factory, so that every variable is one of the
// classes below, whose read() computes the values (nothing comes from disk).
#include "DemoSource.h"

#include "Serve.h"
#include "TextFile.h"

#include <cmath>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

namespace zezavu_server {

using namespace zezavu;

// The only name names() lists; open and validator refuse every other.
const char kDemoName[] = "demo";

namespace {

// Parsed through a DemoFactory, so each variable here becomes a demo class. The names, types and
// ranks must match what each read() tests, or reading throws no_values: renaming lat, say, leaves
// DemoArray::read nothing to compute for it.
const char kDemoDds[] =
    "Dataset {\n"
    "    Grid {\n"
    "      Array:\n"
    "        Float32 sst[time = 12][lat = 90][lon = 180];\n"
    "      Maps:\n"
    "        Float64 time[time = 12];\n"
    "        Float64 lat[lat = 90];\n"
    "        Float64 lon[lon = 180];\n"
    "    } sst;\n"
    "    Int16 elevation[lat = 90][lon = 180];\n"
    "    Structure {\n"
    "        String title;\n"
    "        Int32 year;\n"
    "        Float64 resolution;\n"
    "    } metadata;\n"
    "    Sequence {\n"
    "        String name;\n"
    "        Float64 lat;\n"
    "        Float64 lon;\n"
    "        Int32 wmo_id;\n"
    "        Float32 temp;\n"
    "        Sequence {\n"
    "            Int32 hour;\n"
    "            Float32 temp;\n"
    "        } obs;\n"
    "    } stations;\n"
    "} demo;\n";

// Merged onto the parsed variables by transfer_attributes. The time units take the "<unit> since
// <date>" form that date subscripts need. The _FillValue is the value elevation_at returns for its
// four empty cells.
const char kDemoDas[] =
    "Attributes {\n"
    "    sst {\n"
    "        String units \"degC\";\n"
    "        String long_name \"sea surface temperature\";\n"
    "        Float32 missing_value -1e+34;\n"
    "        time {\n"
    "            String units \"days since 2000-01-01\";\n"
    "        }\n"
    "        lat {\n"
    "            String units \"degrees_north\";\n"
    "        }\n"
    "        lon {\n"
    "            String units \"degrees_east\";\n"
    "        }\n"
    "    }\n"
    "    elevation {\n"
    "        String units \"m\";\n"
    "        Float64 scale_factor 0.5;\n"
    "        Float64 add_offset 1000;\n"
    "        Int16 missing_value -8950;\n"
    "        Int16 _FillValue -32768;\n"
    "    }\n"
    "    NC_GLOBAL {\n"
    "        String title \"zezavu demo dataset\";\n"
    "        String Conventions \"COARDS\";\n"
    "    }\n"
    "}\n";

const double kPi = 3.14159265358979323846;
// One row per read_station, each with kObservations rows of obs.
const int kStations = 1000;
const int kObservations = 4;

// The coordinates and values, as functions of their indices.
double time_at(int t) { return 15 + 30 * t; }
// Cell centres 2 degrees apart: lat_at gives 89 at i = 0 down to -89 at i = 89, and lon_at gives 1
// at j = 0 up to 359 at j = 179. time_at runs from 15 to 345 over t = 0 to 11.
double lat_at(int i) { return 89 - 2 * i; }
double lon_at(int j) { return 1 + 2 * j; }
// A cosine of latitude plus a wave that shifts 30 degrees of longitude per month: at t = 0, i = 0,
// j = 0 it is 20·cos 89° + 2·sin 1°, about 0.38.
vorn_float32 sst_at(int t, int i, int j) {
    return static_cast<vorn_float32>(20 * std::cos(lat_at(i) * kPi / 180) +
                                     2 * std::sin((lon_at(j) + 30 * t) * kPi / 180));
}
// Four cells near the south pole hold no survey: they carry the _FillValue.
const vorn_int16 kElevationFill = -32768;
vorn_int16 elevation_at(int i, int j) {
    if (i >= 88 && j <= 1) return kElevationFill;
    // The values run from 8800 (i = 89, j = 2) down to -8950 (i = 0, j = 179), within Int16.
    return static_cast<vorn_int16>(100 * i - 50 * j);
}

std::string station_name(int k) {
    char buf[16];
    // k = 7 gives ST0007; stations stop at 999, so 16 bytes are ample.
    snprintf(buf, sizeof buf, "ST%04d", k);
    return buf;
}
// The modulos spread latitudes over -60 to 60 and longitudes over 0 to 359: k = 5 gives 185 mod
// 121 = 64, so lat 4, and 365 mod 360 = 5 for lon.
double station_lat(int k) { return -60 + (37 * k) % 121; }
double station_lon(int k) { return (73 * k) % 360; }
// For k = 5: 30 - 4/3 + 0.5, about 29.17.
vorn_float32 station_temp(int k) {
    return static_cast<vorn_float32>(30 - std::fabs(station_lat(k)) / 3 + (k % 7) * 0.1);
}
int observation_hour(int c) { return 6 * c; }
// hour/6 equals c, so each row adds 0.5: station 5 holds about 29.17, 29.67, 30.17 and 30.67 at
// hours 0, 6, 12 and 18.
vorn_float32 observation_temp(int k, int c) {
    return static_cast<vorn_float32>(station_temp(k) + 0.5 * observation_hour(c) / 6);
}

// Error code no_such_variable for any variable or member the demo does not compute.
Error no_values(const std::string& what) {
    return Error(no_such_variable, "The demo dataset has no values for " + what + ".");
}

// The indices the array's constraint selects, per dimension.
std::vector<std::vector<int>> selected_indices(Array& a) {
    std::vector<std::vector<int>> indices;
    for (Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d) {
        // The constrained start, stop and stride are checked against the unconstrained size:
        // lat[0:2:6] gives 0, 2, 4, 6. A range that selects nothing or runs past the dimension
        // throws, so every list fill sees has an entry at [0].
        const int start = a.dimension_start(d, true);
        const int stop = a.dimension_stop(d, true);
        const int stride = a.dimension_stride(d, true);
        const int size = a.dimension_size(d, false);
        if (start < 0 || stop >= size || start > stop || stride < 1)
            throw Error(malformed_expression, "The index range [" + std::to_string(start) + ":" +
                                                  std::to_string(stride) + ":" + std::to_string(stop) + "] of '" +
                                                  a.name() + "' selects nothing.");
        std::vector<int> selected;
        for (int k = start; k <= stop; k += stride) selected.push_back(k);
        indices.push_back(selected);
    }
    return indices;
}

// Stores value(index) for every selected index, the last dimension varying
// fastest.
template <class T, class F>
void fill(Array& a, F value) {
    const std::vector<std::vector<int>> indices = selected_indices(a);
    std::vector<T> values;
    std::vector<size_t> pos(indices.size(), 0);
    std::vector<int> index(indices.size());
    // pos counts like an odometer. After each value the last dimension steps on; a dimension that
    // wraps resets to 0 and carries left. Once the carry passes the first dimension, every
    // combination is done: two dimensions of two give (0,0), (0,1), (1,0), (1,1).
    for (;;) {
        for (size_t d = 0; d < indices.size(); ++d) index[d] = indices[d][pos[d]];
        values.push_back(value(index));
        size_t d = indices.size();
        while (d > 0 && ++pos[d - 1] == indices[d - 1].size()) pos[--d] = 0;
        if (d == 0) break;
    }
    // The count must equal the length the library gives the array under its constraint before
    // set_value stores it.
    if (static_cast<int>(values.size()) != a.length())
        throw InternalErr(__FILE__, __LINE__, "The selection of '" + a.name() + "' does not match its length.");
    a.set_value(values, static_cast<int>(values.size()));
}

// A member of a structure or a sequence: its parent reads all its members at
// once.
template <class T>
class DemoScalar : public T {
public:
    explicit DemoScalar(const std::string& n) : T(n) {}
    BaseType* ptr_duplicate() override { return new DemoScalar(*this); }
    // A scalar with no parent would be top-level, and the demo declares none. Otherwise the
    // parent's read sets its members, and this one's read_p tells whether it was among them.
    bool read(const std::string& dataset) override {
        BaseType* parent = this->get_parent();
        if (!parent) throw no_values("'" + this->name() + "'");
        if (!parent->read_p() && !parent->read(dataset)) return false;
        return this->read_p();
    }
};

class DemoArray : public Array {
public:
    explicit DemoArray(const std::string& n, BaseType* v = nullptr) : Array(n, v) {}
    BaseType* ptr_duplicate() override { return new DemoArray(*this); }

    // Chooses by name, element type and rank, so one class serves sst's array, its three maps and
    // elevation. The dataset argument goes unused because every value is computed.
    bool read(const std::string&) override {
        const std::string n = name();
        const Type t = var()->type();
        const unsigned int dims = dimensions();
        if (n == "sst" && t == vorn_float32_c && dims == 3)
            fill<vorn_float32>(*this, [](const std::vector<int>& k) { return sst_at(k[0], k[1], k[2]); });
        else if (n == "time" && t == vorn_float64_c && dims == 1)
            fill<vorn_float64>(*this, [](const std::vector<int>& k) { return time_at(k[0]); });
        else if (n == "lat" && t == vorn_float64_c && dims == 1)
            fill<vorn_float64>(*this, [](const std::vector<int>& k) { return lat_at(k[0]); });
        else if (n == "lon" && t == vorn_float64_c && dims == 1)
            fill<vorn_float64>(*this, [](const std::vector<int>& k) { return lon_at(k[0]); });
        else if (n == "elevation" && t == vorn_int16_c && dims == 2)
            fill<vorn_int16>(*this, [](const std::vector<int>& k) { return elevation_at(k[0], k[1]); });
        else
            throw no_values("the array '" + n + "'");
        set_read_p(true);
        return true;
    }
};

// Reading comes from PartwiseGrid; ptr_duplicate keeps copies in this class.
class DemoGrid : public PartwiseGrid {
public:
    explicit DemoGrid(const std::string& n) : PartwiseGrid(n) {}
    BaseType* ptr_duplicate() override { return new DemoGrid(*this); }
};

class DemoStructure : public Structure {
public:
    explicit DemoStructure(const std::string& n) : Structure(n) {}
    BaseType* ptr_duplicate() override { return new DemoStructure(*this); }

    bool read(const std::string&) override {
        // Sets all three members at once, so a DemoScalar member that asks this structure finds
        // itself read.
        if (name() != "metadata") throw no_values("the structure '" + name() + "'");
        for (Vars_iter i = var_begin(); i != var_end(); ++i) {
            BaseType* m = *i;
            if (m->name() == "title" && m->type() == vorn_str_c)
                static_cast<Str*>(m)->set_value("zezavu demo dataset");
            else if (m->name() == "year" && m->type() == vorn_int32_c)
                static_cast<Int32*>(m)->set_value(2026);
            else if (m->name() == "resolution" && m->type() == vorn_float64_c)
                static_cast<Float64*>(m)->set_value(2.0);
            else
                throw no_values("metadata." + m->name());
        }
        set_read_p(true);
        return true;
    }
};

// The stations, one row per read(), and the observations of the station
// being read. The library counts the rows that pass the selection; these
// count the rows of the data.
class DemoSequence : public Sequence {
public:
    explicit DemoSequence(const std::string& n) : Sequence(n) {}
    BaseType* ptr_duplicate() override { return new DemoSequence(*this); }

    // d_next persists in each instance between calls, so each read returns the next row and false
    // once the rows run out.
    bool read(const std::string& dataset) override {
        if (name() == "stations") return read_station();
        if (name() == "obs") return read_observation(dataset);
        throw no_values("the sequence '" + name() + "'");
    }

private:
    bool read_station() {
        // After 1000 rows the sequence reports its end.
        if (d_next >= kStations) return false;
        const int k = d_next++;
        for (Vars_iter i = var_begin(); i != var_end(); ++i) {
            BaseType* m = *i;
            const std::string n = m->name();
            if (n == "name" && m->type() == vorn_str_c)
                static_cast<Str*>(m)->set_value(station_name(k));
            else if (n == "lat" && m->type() == vorn_float64_c)
                static_cast<Float64*>(m)->set_value(station_lat(k));
            else if (n == "lon" && m->type() == vorn_float64_c)
                static_cast<Float64*>(m)->set_value(station_lon(k));
            else if (n == "wmo_id" && m->type() == vorn_int32_c)
                static_cast<Int32*>(m)->set_value(10000 + k);
            else if (n == "temp" && m->type() == vorn_float32_c)
                static_cast<Float32*>(m)->set_value(station_temp(k));
            else if (n == "obs" && dynamic_cast<DemoSequence*>(m))
                static_cast<DemoSequence*>(m)->start_observations(k);
            else
                throw no_values("stations." + n);
        }
        // The nested rows of this row are sent after the row itself.
        set_unsent_data(true);
        // A station read for a selection before the sequence is sent counts
        // as the sequence's next row.
        set_read_p(true);
        return true;
    }

    bool read_observation(const std::string& dataset) {
        if (d_station < 0) {
            // Read before its station: reading the station starts it.
            BaseType* parent = get_parent();
            if (!parent) throw no_values("the sequence 'obs' outside 'stations'");
            // When the station read reports no more rows, obs has none either. The second check
            // catches a parent whose read did not start this sequence.
            if (!parent->read(dataset)) return false;
            if (d_station < 0) throw no_values("the sequence 'obs' outside 'stations'");
        }
        // Four rows per station, then false until the next station's row restarts the count.
        if (d_next >= kObservations) return false;
        const int c = d_next++;
        for (Vars_iter i = var_begin(); i != var_end(); ++i) {
            BaseType* m = *i;
            if (m->name() == "hour" && m->type() == vorn_int32_c)
                static_cast<Int32*>(m)->set_value(observation_hour(c));
            else if (m->name() == "temp" && m->type() == vorn_float32_c)
                static_cast<Float32*>(m)->set_value(observation_temp(d_station, c));
            else
                throw no_values("stations.obs." + m->name());
        }
        set_read_p(true);
        return true;
    }

    // Called from the parent's read_station for each row, so d_station follows the current station
    // and c restarts at 0.
    void start_observations(int station) {
        d_station = station;
        d_next = 0;
    }

    int d_next = 0;      // the next row of the data to read
    int d_station = -1;  // obs: the station whose observations these are
};

}  // namespace

// Every type the DDS text can declare maps to a demo class; the scalars are all DemoScalar, which
// read only through a parent.
Byte* DemoFactory::NewByte(const std::string& n) const { return new DemoScalar<Byte>(n); }
Int16* DemoFactory::NewInt16(const std::string& n) const { return new DemoScalar<Int16>(n); }
UInt16* DemoFactory::NewUInt16(const std::string& n) const { return new DemoScalar<UInt16>(n); }
Int32* DemoFactory::NewInt32(const std::string& n) const { return new DemoScalar<Int32>(n); }
UInt32* DemoFactory::NewUInt32(const std::string& n) const { return new DemoScalar<UInt32>(n); }
Float32* DemoFactory::NewFloat32(const std::string& n) const { return new DemoScalar<Float32>(n); }
Float64* DemoFactory::NewFloat64(const std::string& n) const { return new DemoScalar<Float64>(n); }
Str* DemoFactory::NewStr(const std::string& n) const { return new DemoScalar<Str>(n); }
Url* DemoFactory::NewUrl(const std::string& n) const { return new DemoScalar<Url>(n); }
Array* DemoFactory::NewArray(const std::string& n, BaseType* v) const { return new DemoArray(n, v); }
Structure* DemoFactory::NewStructure(const std::string& n) const { return new DemoStructure(n); }
Sequence* DemoFactory::NewSequence(const std::string& n) const { return new DemoSequence(n); }
Grid* DemoFactory::NewGrid(const std::string& n) const { return new DemoGrid(n); }

// The DDS comes before the DAS because transfer_attributes looks up each attribute table's
// variable in dds by name. Each TextFile lives only for its own parse.
void load_demo(DDS& dds) {
    {
        internal::TextFile in(kDemoDds);
        dds.parse(in.get());
    }
    DAS das;
    {
        internal::TextFile in(kDemoDas);
        das.parse(in.get());
    }
    dds.transfer_attributes(&das);
}

std::vector<std::string> DemoSource::names() const { return {kDemoName}; }

namespace {

// The demo as read once from its texts; each request gets a copy.
const DDS& pristine_demo() {
    // Both statics are built once, on the first call, and never freed; C++11 makes that first
    // initialisation thread-safe. The pristine DDS is only handed out as const to be copied with
    // each request's own factory; the cast serves only the DDS constructor.
    static const DemoFactory factory;
    static const DDS* const demo = [] {
        std::unique_ptr<DDS> dds(new DDS(const_cast<DemoFactory*>(&factory), kDemoName));
        load_demo(*dds);
        return dds.release();
    }();
    return *demo;
}

// Quoted as an HTTP ETag. It changes only with zezavu_version().
std::string demo_etag() { return std::string("\"demo-") + zezavu_version() + "\""; }

}  // namespace

Dataset DemoSource::open(const std::string& name) const {
    if (name != kDemoName) throw Error(no_such_file, "No such dataset: " + name);
    // The factory is set before the copy so the copy's variables come from it; Dataset's member
    // order then destroys them after dds. last_modified and size stay "" and -1.
    Dataset ds;
    ds.factory.reset(new DemoFactory);
    ds.dds = copy_dds(pristine_demo(), ds.factory.get());
    ds.has_values = true;
    // The values follow from the program's version alone.
    ds.etag = demo_etag();
    return ds;
}

bool DemoSource::validator(const std::string& name, std::string& tag) const {
    tag.clear();
    // Other names give false with an empty tag. The demo's tag equals the one open gives, so a
    // kept rendering stays valid until the version changes.
    if (name != kDemoName) return false;
    tag = demo_etag();
    return true;
}

}  // namespace zezavu_server
