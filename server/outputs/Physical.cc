// The attributes that say what stored numbers mean, read once per variable
// written; each value then costs a comparison or two and a multiply.
#include "outputs/Physical.h"

#include "cf/TimeUnits.h"

#include <zezavu.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace zezavu_server {
namespace internal {

using namespace zezavu;

namespace {

// The attribute name of the first holder that has it, as a single value
// (nullptr for none, a container or an empty list); type gets its type.
const std::vector<std::string>* find_attribute(std::initializer_list<BaseType*> holders, const char* name,
                                               std::string* type = nullptr) {
    // Holders are tried in order and null ones skipped, so an attribute on the first holder (a
    // grid's array) shadows the same one on a later holder (the grid).
    for (BaseType* h : holders) {
        if (!h) continue;
        AttrTable& at = h->get_attr_table();
        AttrTable::Attr_iter a = at.simple_find(name);
        // A missing or container attribute, or one with no values, does not end the search: a
        // later holder may still answer.
        if (a == at.attr_end() || at.is_container(a)) continue;
        const std::vector<std::string>* values = at.get_attr_vector(a);
        if (!values || values->empty()) continue;
        if (type) *type = at.get_type(a);
        return values;
    }
    return nullptr;
}

// strtod takes the leading number, so "12abc" gives 12 and true, while "abc" consumes nothing and
// gives false.
bool number_of(const std::string& text, double& d) {
    char* end = nullptr;
    d = strtod(text.c_str(), &end);
    return end != text.c_str();
}

// A string attribute's text without its quotes and escapes.
std::string unquoted(const std::string& s) {
    // Text not wrapped in quotes is returned as it is. A backslash keeps the character after it,
    // so the attribute "a\"b" becomes a"b; a backslash just before the closing quote is kept as
    // itself.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return s;
    std::string out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] == '\\' && i + 2 < s.size()) ++i;
        out += s[i];
    }
    return out;
}

// The first value of the attribute, unquoted; "" when no holder has it.
std::string text_attribute(std::initializer_list<BaseType*> holders, const char* name) {
    const std::vector<std::string>* v = find_attribute(holders, name);
    return v ? unquoted(v->front()) : std::string();
}

// d as a float, infinite past the floats (a plain conversion of such a
// double is undefined).
float narrow(double d) {
    if (d > FLT_MAX) return HUGE_VALF;
    if (d < -FLT_MAX) return -HUGE_VALF;
    return static_cast<float>(d);
}

bool is_text(BaseType* v) { return v->type() == vorn_str_c || v->type() == vorn_url_c; }

// print_val without its declaration writes the value alone, as the data listings print it; text()
// falls back to this for stored numbers.
std::string listing_text(BaseType* v) {
    std::ostringstream os;
    v->print_val(os, "", false);
    return os.str();
}

}  // namespace

// Only the clause after the last '&' (the whole query when there is none) is looked at.
// "sst[0]&values=stored" leaves ce "sst[0]" with stored true; "sst[0]&size=10" leaves ce and
// stored unchanged.
void split_value_options(const std::string& query, std::string& ce, bool& stored) {
    ce = query;
    const size_t amp = ce.rfind('&');
    const std::string clause = amp == std::string::npos ? ce : ce.substr(amp + 1);
    if (clause.compare(0, 7, "values=") != 0) return;
    const std::string v = clause.substr(7);
    if (v == "stored")
        stored = true;
    else if (v == "physical")
        stored = false;
    else
        throw Error(malformed_expression,
                    "Unknown values '" + v + "': give values=physical (the default) or values=stored.");
    // Erasing from the '&' drops the separator along with the clause.
    ce.erase(amp == std::string::npos ? 0 : amp);
}

Physical::Physical() = default;
Physical::~Physical() = default;
Physical::Physical(Physical&&) noexcept = default;
Physical& Physical::operator=(Physical&&) noexcept = default;

Physical::Physical(BaseType* typed, std::initializer_list<BaseType*> holders, bool stored) {
    // Text, constructors and a null typed hold no numbers to mark or unpack: only their units are
    // kept, and not even those when stored.
    if (!typed || !typed->is_simple_type() || is_text(typed)) {
        if (!stored && typed) d_units = text_attribute(holders, "units");
        return;
    }
    d_numeric = true;
    d_float32 = typed->type() == vorn_float32_c;
    // Fill and missing values are gathered even for stored output, narrowed for Float32 so that
    // marked() compares like with like: the double 0.1 and the Float32 0.1 widened differ until
    // both pass through narrow().
    for (const char* name : {"_FillValue", "missing_value"})
        if (const std::vector<std::string>* values = find_attribute(holders, name))
            for (const std::string& text : *values) {
                double d;
                if (number_of(text, d)) d_marks.push_back(d_float32 ? narrow(d) : d);
            }
    // Stored output stops here, with no valid range, packing or units.
    if (stored) return;

    double d;
    // valid_range counts only when both ends parse; a valid_min or valid_max read next overrides
    // its end.
    if (const std::vector<std::string>* range = find_attribute(holders, "valid_range")) {
        if (range->size() == 2 && number_of((*range)[0], d_min) && number_of((*range)[1], d_max))
            d_has_min = d_has_max = true;
    }
    if (const std::vector<std::string>* v = find_attribute(holders, "valid_min"))
        if (number_of(v->front(), d)) d_has_min = true, d_min = d;
    if (const std::vector<std::string>* v = find_attribute(holders, "valid_max"))
        if (number_of(v->front(), d)) d_has_max = true, d_max = d;
    if (d_float32) d_min = narrow(d_min), d_max = narrow(d_max);

    // Packed values take the type of their packing attributes: Float32
    // when those are Float32, Float64 otherwise.
    std::string scale_type, offset_type;
    const std::vector<std::string>* scale = find_attribute(holders, "scale_factor", &scale_type);
    const std::vector<std::string>* offset = find_attribute(holders, "add_offset", &offset_type);
    // Either attribute alone packs the values; the absent one keeps its default (scale 1, offset
    // 0).
    bool packed = false;
    if (scale && number_of(scale->front(), d)) packed = true, d_scale = d;
    if (offset && number_of(offset->front(), d)) packed = true, d_offset = d;
    if (packed) {
        // Float32 only when every packing attribute present is Float32: a Float32 scale_factor
        // with no add_offset gives float32, the same with a Float64 add_offset gives float64.
        const bool narrow = (!scale || scale_type == "Float32") && (!offset || offset_type == "Float32");
        d_form = narrow ? Form::float32 : Form::float64;
    }

    d_units = text_attribute(holders, "units");
    // Time units replace any packed form, yet iso() still applies scale and offset; units become
    // "UTC" only once the calendar is accepted.
    if (cf::is_time_units(d_units)) {
        try {
            d_time.reset(new cf::TimeUnits(d_units, text_attribute(holders, "calendar")));
            d_form = Form::time;
            d_units = "UTC";
        }
        catch (const Error&) {
            // Units that only look like a time's ("days since launch"):
            // the values stay numbers in them.
        }
    }
}

// Marks are compared exactly, after narrowing x for Float32 variables, and the range is checked
// only after them.
bool Physical::marked(double x) const {
    if (d_float32) x = narrow(x);
    for (double m : d_marks)
        if (x == m) return true;
    return (d_has_min && x < d_min) || (d_has_max && x > d_max);
}

double Physical::unpack(double x) const {
    // Float32 form computes in float: a stored 1234 with scale 0.01 gives about 12.34 at float
    // precision.
    if (d_form == Form::float32) return narrow(x) * narrow(d_scale) + narrow(d_offset);
    if (d_form == Form::stored) return x;
    return x * d_scale + d_offset;
}

std::string Physical::iso(double x) const {
    if (!d_time) return std::string();
    try {
        // Scale and offset are applied before the time conversion; a value the conversion rejects
        // gives "".
        return d_time->iso(x * d_scale + d_offset);
    }
    catch (const Error&) {
        return std::string();
    }
}

// Checks run in order: null, text, non-simple, then missing, each of which returns early; only
// simple numbers that are not missing reach the form.
std::string Physical::text(BaseType* v) const {
    if (!v) return std::string();
    if (is_text(v)) return static_cast<Str*>(v)->value();
    if (!v->is_simple_type()) return std::string();
    const double x = extract_double_value(v);
    if (missing(x)) return std::string();
    char buf[40];
    switch (d_form) {
    case Form::stored: break;
    case Form::float32: snprintf(buf, sizeof buf, "%.6g", unpack(x)); return buf;
    case Form::float64: snprintf(buf, sizeof buf, "%.15g", unpack(x)); return buf;
    case Form::time: {
        std::string t = iso(x);
        if (!t.empty()) return t;
        break;
    }
    }
    // Stored numbers, and times iso() could not read, are written as the listings print them.
    return listing_text(v);
}

}  // namespace internal
}  // namespace zezavu_server
