#ifndef ZEZAVU_GEOCONSTRAINT_H
#define ZEZAVU_GEOCONSTRAINT_H

#include <memory>
#include <set>
#include <string>

#include "Array.h"

namespace zezavu {

// A latitude/longitude box turned into index ranges on the latitude and
// longitude axes of gridded data. The subclasses supply the axes (as
// doubles) and apply the ranges to their variable. A longitude range that
// wraps around the end of the data is read in two pieces and joined.
class GeoConstraint {
public:
    enum Notation { unknown_notation, pos, neg_pos };
    enum LatitudeSense { unknown_sense, normal, inverted };

    explicit GeoConstraint(const std::string& ds_name);
    virtual ~GeoConstraint();

    GeoConstraint(const GeoConstraint&) = delete;
    GeoConstraint& operator=(const GeoConstraint&) = delete;

    std::string get_dataset() const { return d_dataset; }
    void set_dataset(const std::string& ds) { d_dataset = ds; }

    // The joined data of a wrapping longitude range; owned here.
    char* get_array_data() const { return d_array_data.get(); }
    int get_array_data_size() const { return d_array_data_size; }

    // The axes; owned here. set_lat and set_lon take over their argument,
    // which must come from new[].
    double* get_lat() const { return d_lat.get(); }
    void set_lat(double* lat) { d_lat.reset(lat); }
    double* get_lon() const { return d_lon.get(); }
    void set_lon(double* lon) { d_lon.reset(lon); }
    int get_lat_length() const { return d_lat_length; }
    void set_lat_length(int len) { d_lat_length = len; }
    int get_lon_length() const { return d_lon_length; }
    void set_lon_length(int len) { d_lon_length = len; }

    int get_latitude_index_top() const { return d_latitude_index_top; }
    void set_latitude_index_top(int i) { d_latitude_index_top = i; }
    int get_latitude_index_bottom() const { return d_latitude_index_bottom; }
    void set_latitude_index_bottom(int i) { d_latitude_index_bottom = i; }
    int get_longitude_index_left() const { return d_longitude_index_left; }
    void set_longitude_index_left(int i) { d_longitude_index_left = i; }
    int get_longitude_index_right() const { return d_longitude_index_right; }
    void set_longitude_index_right(int i) { d_longitude_index_right = i; }

    bool is_bounding_box_set() const { return d_bounding_box_set; }
    bool is_longitude_rightmost() const { return d_longitude_rightmost; }
    void set_longitude_rightmost(bool state) { d_longitude_rightmost = state; }
    Notation get_longitude_notation() const { return d_longitude_notation; }
    void set_longitude_notation(Notation n) { d_longitude_notation = n; }
    LatitudeSense get_latitude_sense() const { return d_latitude_sense; }
    void set_latitude_sense(LatitudeSense s) { d_latitude_sense = s; }

    Array::Dim_iter get_lat_dim() const { return d_lat_dim; }
    void set_lat_dim(Array::Dim_iter i) { d_lat_dim = i; }
    Array::Dim_iter get_lon_dim() const { return d_lon_dim; }
    void set_lon_dim(Array::Dim_iter i) { d_lon_dim = i; }

    std::set<std::string> get_coards_lat_units() const { return d_coards_lat_units; }
    std::set<std::string> get_coards_lon_units() const { return d_coards_lon_units; }
    std::set<std::string> get_lat_names() const { return d_lat_names; }
    std::set<std::string> get_lon_names() const { return d_lon_names; }

    virtual bool build_lat_lon_maps() = 0;
    virtual bool lat_lon_dimensions_ok() = 0;

    // neg_pos when either value is negative, otherwise pos.
    Notation categorize_notation(double left, double right) const;
    // Shifts both values by 180 degrees when either is negative.
    void transform_constraint_to_pos_notation(double& left, double& right) const;
    // Shift every longitude by +180 / -180 degrees.
    virtual void transform_longitude_to_pos_notation();
    virtual void transform_longitude_to_neg_pos_notation();
    virtual bool is_bounding_box_valid(double left, double top, double right, double bottom) const;
    void find_longitude_indeces(double left, double right, int& longitude_index_left,
                                int& longitude_index_right) const;
    void find_latitude_indeces(double top, double bottom, LatitudeSense sense, int& latitude_index_top,
                               int& latitude_index_bottom) const;
    // Rotates the longitudes left by longitude_index_left places.
    virtual void reorder_longitude_map(int longitude_index_left);
    virtual LatitudeSense categorize_latitude() const;
    // Reads a's two pieces of a wrapping longitude range and joins them, row
    // by row, into the array data.
    virtual void reorder_data_longitude_axis(Array& a);

    // Turns the box into index ranges; once only.
    void set_bounding_box(double left, double top, double right, double bottom);

    virtual void apply_constraint_to_data() = 0;

protected:
    // The axis values of the selected range, from the box's left longitude
    // to its right one, in the box's notation. A wrapped range must have
    // been rotated to the front already.
    void selected_longitudes(double* out, int start, int count) const;

    std::string d_dataset;

    // Where the axes begin in their dimensions: an axis already narrowed (by
    // a grid selection) holds only the values of its range, and the indices
    // found in it are relative to that range.
    int d_lat_offset = 0;
    int d_lon_offset = 0;

    std::unique_ptr<char[]> d_array_data;
    int d_array_data_size = 0;

    std::unique_ptr<double[]> d_lat;
    std::unique_ptr<double[]> d_lon;
    int d_lat_length = 0;
    int d_lon_length = 0;

    int d_latitude_index_top = 0;
    int d_latitude_index_bottom = 0;
    int d_longitude_index_left = 0;
    int d_longitude_index_right = 0;

    bool d_bounding_box_set = false;
    bool d_longitude_rightmost = false;

    Notation d_longitude_notation = unknown_notation;
    LatitudeSense d_latitude_sense = unknown_sense;

    Array::Dim_iter d_lon_dim;
    Array::Dim_iter d_lat_dim;

    std::set<std::string> d_coards_lat_units;
    std::set<std::string> d_coards_lon_units;
    std::set<std::string> d_lat_names;
    std::set<std::string> d_lon_names;
};

// True when var_units is one of units or var_name begins with one of names.
bool unit_or_name_match(std::set<std::string> units, std::set<std::string> names, const std::string& var_units,
                        const std::string& var_name);

}  // namespace zezavu

#endif  // ZEZAVU_GEOCONSTRAINT_H
