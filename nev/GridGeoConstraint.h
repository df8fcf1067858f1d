#ifndef ZEZAVU_GRIDGEOCONSTRAINT_H
#define ZEZAVU_GRIDGEOCONSTRAINT_H

#include <string>

#include "GeoConstraint.h"

namespace zezavu {

class Grid;

// A geographic constraint on a grid whose latitude and longitude are two of
// its maps, recognised by their units or names, and are its rightmost
// dimensions. The grid stays the caller's.
class GridGeoConstraint : public GeoConstraint {
public:
    GridGeoConstraint(Grid* grid, const std::string& ds_name);
    ~GridGeoConstraint() override;

    bool build_lat_lon_maps() override;
    bool lat_lon_dimensions_ok() override;

    // Narrows the grid's array and its two maps to the box and reads or
    // stores their values.
    void apply_constraint_to_data() override;

    Grid* get_constrained_grid() const { return d_grid; }

private:
    Grid* d_grid;
    Array* d_latitude = nullptr;
    Array* d_longitude = nullptr;
};

}  // namespace zezavu

#endif  // ZEZAVU_GRIDGEOCONSTRAINT_H
