// What the values of a variable mean, for the outputs people read (.csv,
// .json): packed numbers unpacked (value x scale_factor + add_offset),
// values that stand for no value (_FillValue, missing_value, outside
// valid_min/valid_max/valid_range) told apart, times in a CF calendar
// written as ISO 8601 text, and the units of what is written. The .dat and
// .nc keep what is stored with the attributes that say all this.
#ifndef ZEZAVU_SERVER_OUTPUTS_PHYSICAL_H
#define ZEZAVU_SERVER_OUTPUTS_PHYSICAL_H

#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace zezavu {
class BaseType;
}

namespace zezavu_server {

namespace cf {
class TimeUnits;
}

namespace internal {

// Takes a last "values=physical" or "values=stored" clause off a query
// (after the constraint expression, as the .nc takes format=), leaving the
// expression in ce; stored is set by the clause, left as it was without
// one. Throws zezavu::Error (malformed_expression) for another value.
void split_value_options(const std::string& query, std::string& ce, bool& stored);

class Physical {
public:
    // How a value is written.
    enum class Form {
        stored,    // the number as stored
        float32,   // unpacked as a Float32 (the packing attributes are Float32)
        float64,   // unpacked as a Float64
        time,      // ISO 8601 text
    };

    // Values as they are, with no value missing but NaN.
    Physical();
    // typed: a value of the variable's type (the variable itself, or an
    // array's element); holders: where its attributes are, the variable
    // first (a grid's array, then the grid). stored: keep the stored
    // numbers and their _FillValue/missing_value alone, without units.
    Physical(zezavu::BaseType* typed, std::initializer_list<zezavu::BaseType*> holders, bool stored);
    ~Physical();
    Physical(Physical&&) noexcept;
    Physical& operator=(Physical&&) noexcept;

    Form form() const { return d_form; }
    // The units of the values written: the units attribute, "UTC" for
    // times, "" when there are none or the values are stored.
    const std::string& units() const { return d_units; }
    // True when x, a stored value, stands for no value: NaN, a fill or
    // missing value, or outside the valid range, compared in the stored type.
    bool missing(double x) const { return std::isnan(x) || (d_numeric && marked(x)); }
    // x, a stored value, unpacked (itself when nothing is packed).
    double unpack(double x) const;
    // The ISO text of the time at x, a stored value; "" when x is no date
    // this server reads.
    std::string iso(double x) const;
    // The text of a simple value v of this variable, for a listing: "" when
    // missing, the stored number as the value listings print it, an
    // unpacked number to the digits of its type, or an ISO time. Strings
    // are themselves.
    std::string text(zezavu::BaseType* v) const;

private:
    // missing() past NaN: a fill or missing value, or outside the range.
    bool marked(double x) const;

    Form d_form = Form::stored;
    bool d_float32 = false;  // the stored type is Float32: comparisons in float
    bool d_numeric = false;
    std::vector<double> d_marks;  // _FillValue, missing_value
    bool d_has_min = false, d_has_max = false;
    double d_min = 0, d_max = 0;
    double d_scale = 1, d_offset = 0;
    std::string d_units;
    std::unique_ptr<cf::TimeUnits> d_time;
};

}  // namespace internal
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_OUTPUTS_PHYSICAL_H
