#ifndef ZEZAVU_ARRAYGEOCONSTRAINT_H
#define ZEZAVU_ARRAYGEOCONSTRAINT_H

#include <string>

#include "GeoConstraint.h"

namespace zezavu {

// A geographic constraint on an array without maps: the caller gives the
// extent of the whole array, and the axes are spaced evenly over it (a
// Plat-Carre projection on the WGS84 datum). Latitude is the next-to-last
// dimension, longitude the last. The array stays the caller's.
class ArrayGeoConstraint : public GeoConstraint {
public:
    struct Extent {
        Extent() = default;
        Extent(double left, double top, double right, double bottom)
            : d_left(left), d_top(top), d_right(right), d_bottom(bottom) {}
        double d_left = 0;
        double d_top = 0;
        double d_right = 0;
        double d_bottom = 0;
    };

    // Only "plat-carre" on "wgs84" is supported, in any letter case.
    struct Projection {
        Projection(const std::string& name, const std::string& datum);
        std::string d_name;
        std::string d_datum;
    };

    ArrayGeoConstraint(Array* array, const std::string& ds_name, double left, double top, double right,
                       double bottom);
    ArrayGeoConstraint(Array* array, const std::string& ds_name, double left, double top, double right,
                       double bottom, const std::string& projection, const std::string& datum);
    ~ArrayGeoConstraint() override;

    bool build_lat_lon_maps() override;
    bool lat_lon_dimensions_ok() override;

    void apply_constraint_to_data() override;

    Array* get_constrained_array() const { return d_array; }

private:
    void m_init();

    Array* d_array;
    Extent d_extent;
    Projection d_projection;
};

}  // namespace zezavu

#endif  // ZEZAVU_ARRAYGEOCONSTRAINT_H
