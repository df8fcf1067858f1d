// Feeds arbitrary bytes as a grid selection expression on a small grid whose
// maps are of five numeric types, ascending and descending. What parses must
// narrow the grid to ranges inside every map, the array's dimensions
// following its maps; what does not parse must be an Error.
#include <memory>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "zezavu.h"

using namespace zezavu;

namespace {

// Builds one map as a one-dimension array of the given values and appends a dimension of the same
// size and name to cells, so the array's dimensions follow the maps in the order they are added.
template <class Elem, class T>
void add_map(Grid& g, Array& cells, const std::string& name, std::vector<T> values) {
    Elem templ(name);
    Array map(name, &templ);
    map.append_dim(static_cast<int>(values.size()), name);
    map.set_value(values, static_cast<int>(values.size()));
    cells.append_dim(static_cast<int>(values.size()), name);
    g.add_var(&map, maps);
}

// v[time = 4][lat = 5][lon = 6][lev = 3][band = 2], every value read.
std::unique_ptr<Grid> make_grid() {
    std::unique_ptr<Grid> g(new Grid("v"));
    Float32 cell("v");
    Array cells("v", &cell);
    add_map<Float64>(*g, cells, "time", std::vector<vorn_float64>{0, 0.5, 1e10, 1e300});
    add_map<Int16>(*g, cells, "lat", std::vector<vorn_int16>{40, 20, 0, -20, -32768});
    add_map<Float32>(*g, cells, "lon", std::vector<vorn_float32>{-180, -90.5f, 0, 90, 179.5f, 3e38f});
    add_map<Byte>(*g, cells, "lev", std::vector<vorn_byte>{0, 100, 255});
    add_map<UInt32>(*g, cells, "band", std::vector<vorn_uint32>{4294967295u, 7});
    // The maps are added first because cells' length is the product of their sizes, 4 × 5 × 6 × 3
    // × 2 = 720, so the cells hold 0 to 719.
    std::vector<vorn_float32> values(static_cast<size_t>(cells.length()));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<vorn_float32>(i);
    cells.set_value(values, static_cast<int>(values.size()));
    g->add_var(&cells, array);
    g->set_read_p(true);
    return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The grid is built once; each input narrows its own duplicate, so no selection carries over
    // to the next input.
    static const std::unique_ptr<Grid> original = make_grid();
    std::unique_ptr<Grid> grid(static_cast<Grid*>(original->ptr_duplicate()));
    const std::string text(reinterpret_cast<const char*>(data), size);
    Str expr("expr");
    expr.set_value(text);
    gse_arg arg(grid.get());
    std::unique_ptr<GSEClause> clause;
    try {
        parse_gse_expression(&arg, &expr);
        // The clause is taken from arg and owned here, so it outlives the selection for the check
        // at the end.
        clause.reset(arg.get_gsec());
        apply_grid_selection_expressions(grid.get(), {clause.get()});
    }
    catch (const Error&) {
        // An expression that fails to parse or to apply is an accepted outcome.
        return 0;
    }
    Array* cells = grid->get_array();
    Dim_iter d = cells->dim_begin();
    // Maps and array dimensions are walked in step, as add_map appended them in the same order.
    for (Map_iter m = grid->map_begin(); m != grid->map_end(); ++m, ++d) {
        Array* map = static_cast<Array*>(*m);
        Dim_iter md = map->dim_begin();
        const int n = map->dimension_size(md, false);
        const int start = map->dimension_start(md, true), stop = map->dimension_stop(md, true);
        // Constrained bounds must lie inside the map, e.g. lat has n = 5, so 0 ≤ start ≤ stop ≤ 4.
        if (start < 0 || stop < start || stop >= n)
            zezavu_fuzz::diverged("a selection left its map out of bounds", text, map->name());
        if (cells->dimension_start(d, true) != start || cells->dimension_stop(d, true) != stop)
            zezavu_fuzz::diverged("the array's dimension does not follow its map", text, map->name());
    }
    if (clause->get_map_min_value().empty() || clause->get_map_max_value().empty())
        zezavu_fuzz::diverged("a clause without its map's values", text, clause->get_map_name());
    return 0;
}
