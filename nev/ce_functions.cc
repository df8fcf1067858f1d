/*
 * Provides the server-side functions a constraint expression can call (grid, geogrid, geoarray,
 * linear_scale and version) and the helpers they share. The helpers pull strings, doubles and
 * double arrays out of NEV arguments and write doubles back into numeric arrays.
 * register_functions binds the functions to a ConstraintEvaluator under those names. Every
 * function except version answers an empty argument list with an XML description held in a Str.
 * Grid and Array results are duplicates of the argument, constrained or scaled and read, so the
 * dataset's own variable keeps its state; only a scalar given to linear_scale is read in place.
 * Grid selections take two steps: string arguments are parsed into GSEClause objects against a
 * grid, then each clause narrows one map and the array dimension at that map's position.
 */
#include "ce_functions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <memory>
#include <vector>

#include "Array.h"
#include "ArrayGeoConstraint.h"
#include "BaseType.h"
#include "Byte.h"
#include "ConstraintEvaluator.h"
#include "Error.h"
#include "Float32.h"
#include "Float64.h"
#include "GSEClause.h"
#include "Grid.h"
#include "GridGeoConstraint.h"
#include "Int16.h"
#include "Int32.h"
#include "InternalErr.h"
#include "Str.h"
#include "UInt16.h"
#include "UInt32.h"
#include "internal/gse_parse.h"
#include "util.h"

namespace zezavu {

namespace {

// One line of text from its pieces, each run between two of them eight
// spaces wide (the function list: 23).
std::string join(std::initializer_list<const char*> pieces, const char* gap) {
    std::string text;
    for (const char* p : pieces) {
        // The gap goes only between pieces, never before the first or after the last.
        if (!text.empty()) text += gap;
        text += p;
    }
    return text;
}

const char kGap[] = "        ";
const char kListGap[] = "                       ";

std::string grid_info() {
    return join({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                 "<function name=\"grid\" version=\"1.0\"/>",
                 "The grid() function takes a grid variable and zero or more relational",
                 "expressions. Each relational expression is applied to the grid using the",
                 "server's constraint evaluator and the resulting grid is returned. The",
                 "expressions may use constants and the grid's map vectors but may not use",
                 "any other variables. Two forms of expression are provide: \"var relop const\"",
                 "and \"const relop var relop const\". For example: grid(sst, \"10<=TIME<20\")",
                 "and grid(sst, \"10<=TIME\", \"TIME<20\") are both legal and, in this case,",
                 "also equivalent.",
                 "</function>"},
                kGap);
}

std::string geogrid_info() {
    return join({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                 "<function name=\"geogrid\" version=\"1.0b2\"/>",
                 "geogrid() applies a constraint given in latitude and longitude to a",
                 "NEV Grid variable. The arguments to the function are:",
                 "geogrid(<grid variable>, <upper latitude>, <left longitude>,",
                 "<lower latitude>, <right longitude> [selection expressions - see grid()])",
                 "geogrid(\"version\") returns the version of the function.",
                 "The function will always return a single Grid variable whose values",
                 "completely cover the given region, although there may be cases when",
                 "some additional data is also returned. If the longitude values 'wrap",
                 "around' the right edge of the data, then the function will make two",
                 "requests and return those joined together as a single Grid.",
                 "</function>"},
                kGap);
}

std::string geoarray_info() {
    return join({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                 "<function name=\"geoarray\" version=\"0.9b1\"/>",
                 "The geoarray() function supports two different sets of arguments:",
                 "geoarray(var,left,top,right,bottom)",
                 "geoarray(var,left,top,right,bottom,var_left,var_top,var_right,var_bottom)",
                 "In the first version 'var' is the target of the selection and 'left', 'top',",
                 "'right' and 'bottom' are the corners of a longitude-latitude box that defines",
                 "the selection. In the second version the 'var_left', ..., parameters give the",
                 "longitude and latitude extent of the entire array. The projection and datum are",
                 "assumed to be Plat-Carre and WGS84.",
                 "</function>"},
                kGap);
}

std::string linear_scale_info() {
    return join({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                 "<function name=\"linear_scale\" version=\"1.0b1\">",
                 "The linear_scale() function applies the familiar y=mx+b equation to data.",
                 "If only the name of a variable is given, the function looks for the COARDS",
                 "scale_factor, add_offset and missing_value attributes. In the equation,",
                 "'m' is scale_factor, 'b' is add_offset and data values which match",
                 "missing_value are not scaled. If add_offset cannot be found, it defaults to",
                 "zero; if missing_value cannot be found, the test for it is not performed.",
                 "The caller can also provide values for these and, if provided, those values",
                 "are used and the dataset's attributes are ignored. If only scale_factor is",
                 "provided, the defaults for 'b' and the missing value flag are used.",
                 "Similarly, if only 'm' and 'b' are provided the missing value test is not",
                 "performed. The values are always returned in a Float64 array.",
                 "</function>"},
                kGap);
}

std::string version_list() {
    return join({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                 "<functions>",
                 "<function name=\"version\" version=\"1.0\"/>",
                 "<function name=\"grid\" version=\"1.0\"/>",
                 "<function name=\"geogrid\" version=\"1.0b2\"/>",
                 "<function name=\"geoarray\" version=\"0.9b1\"/>",
                 "<function name=\"linear_scale\" version=\"1.0b1\"/>",
                 "</functions>"},
                kListGap);
}

// A new Str holding text.
BaseType* new_str(const std::string& name, const std::string& text) {
    // The unique_ptr frees the Str if set_value throws; the caller owns what is returned.
    std::unique_ptr<Str> s(new Str(name));
    s->set_value(text);
    return s.release();
}

// Treats the Type range from vorn_byte_c through vorn_float64_c as the numeric types; strings,
// URLs and constructors are outside it.
bool is_numeric(Type t) { return t >= vorn_byte_c && t <= vorn_float64_c; }

// The numeric element type of a, or vorn_null_c.
Type numeric_element_type(Array* a) {
    // var("") is used as the array's element template; a null array, no template or a non-numeric
    // one all give vorn_null_c.
    BaseType* templ = a ? a->var("") : nullptr;
    return templ && is_numeric(templ->type()) ? templ->type() : vorn_null_c;
}

const char kUnsupportedType[] = "The argument list built by the CE parser contained an unsupported numeric type.";
const char kNoValues[] = "The CE Evaluator built an argument list where some constants held no values.";

template <class T>
void copy_out(Array* a, double* dest) {
    // Values are copied out in the element type first and then widened to double; a length of 0
    // gives an empty vector and writes nothing to dest.
    std::vector<T> vals(static_cast<size_t>(a->length()));
    a->value(vals.data());
    for (size_t i = 0; i < vals.size(); ++i) dest[i] = static_cast<double>(vals[i]);
}

// d as a T: integers truncated toward zero, and held to the type's range
// (NaN as 0) rather than converted out of range.
template <class T>
T to_element(double d) {
    // Floating types are converted directly; the NaN test and the clamps apply only to integer T.
    if (std::is_floating_point<T>::value) return static_cast<T>(d);
    if (std::isnan(d)) return 0;
    // For a T whose range is -32768 to 32767: 40000.5 gives 32767, -1e9 gives -32768, -3.9 gives
    // -3 by truncation toward zero, and NaN gives 0.
    if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(d);
}

template <class T>
void copy_in(Array* a, const double* src, int n) {
    std::vector<T> vals(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) vals[static_cast<size_t>(i)] = to_element<T>(src[i]);
    // The caller has already checked that n equals the array's length before the buffer is handed
    // to val2buf.
    a->val2buf(vals.data());
}

// The grid selection clauses of argv[first ...], parsed for grid.
std::vector<std::unique_ptr<GSEClause>> parse_clauses(Grid* grid, int argc, BaseType* argv[], int first) {
    // One gse_arg is reused for every expression. Resetting its clause to null after each one is
    // moved into the vector keeps the clause from being shared with the next parse. If a parse
    // throws, the clauses already taken are freed with the vector.
    std::vector<std::unique_ptr<GSEClause>> clauses;
    gse_arg arg(grid);
    for (int i = first; i < argc; ++i) {
        parse_gse_expression(&arg, argv[i]);
        clauses.emplace_back(arg.get_gsec());
        arg.set_gsec(nullptr);
    }
    return clauses;
}

void apply_clauses(Grid* grid, const std::vector<std::unique_ptr<GSEClause>>& clauses) {
    // The vector keeps ownership; only borrowed pointers are passed to
    // apply_grid_selection_expressions.
    std::vector<GSEClause*> raw;
    for (const auto& c : clauses) raw.push_back(c.get());
    apply_grid_selection_expressions(grid, raw);
}

// The type tag is checked before the cast, and the dynamic_cast still gives null if the object is
// not really a Grid.
Grid* as_grid(BaseType* v) { return v && v->type() == vorn_grid_c ? dynamic_cast<Grid*>(v) : nullptr; }

// A value that matches the missing value is left as it is. The two match
// when they differ by at most the tolerance, taken relative to the missing
// value once that is larger than 1 in magnitude (missing values such as
// -1e34 are seldom exact after a conversion to double).
bool double_eq(double value, double missing, double tolerance = 1e-5) {
    // Exact equality settles infinities and the common case first. For the tolerance: a missing
    // value of -1e34 gives scale 1e34 and a window of 1e29; a missing value of 0 uses scale 1 and
    // a window of 1e-5.
    if (value == missing) return true;
    const double scale = std::max(1.0, std::fabs(missing));
    return std::fabs(value - missing) <= tolerance * scale;
}

struct Scaling {
    double m = 1;
    double b = 0;
    bool use_missing = false;
    double missing = 0;
    // A variable may name its absent values by _FillValue as well as by
    // missing_value, and often only by _FillValue: both are kept as they are.
    bool use_fill = false;
    double fill = 0;

    // With m = 0.01 and b = 273, v = 1500 gives 288, while a v matching missing or fill comes back
    // unchanged.
    double apply(double v) const {
        if ((use_missing && double_eq(v, missing)) || (use_fill && double_eq(v, fill))) return v;
        return m * v + b;
    }
};

// The array that holds the scaled values: a copy of a whose elements are
// Float64.
void store_scaled(Array* a, std::vector<double>& values) {
    // The array's element type becomes a Float64 template named like a, then its buffer is filled
    // from values, whose size must be a's length.
    std::unique_ptr<Float64> templ(new Float64(a->name()));
    a->add_var(templ.get());
    a->val2buf(values.data());
    a->set_read_p(true);
}

std::vector<double> scaled_values(Array* source, const Scaling& s) {
    // extract_double_array throws for a non-numeric or unread array; its buffer is freed here once
    // copied into the vector.
    std::unique_ptr<double[]> raw(extract_double_array(source));
    std::vector<double> values(raw.get(), raw.get() + source->length());
    for (double& v : values) v = s.apply(v);
    return values;
}

// Turns a standard exception thrown while fn runs into InternalErr; an
// Error passes unchanged.
template <class F>
BaseType* guarded(const char* function, F fn) {
    // Error is caught first so that it is rethrown as it is and not turned into InternalErr by the
    // std::exception handler.
    try {
        return fn();
    }
    catch (const Error&) {
        throw;
    }
    catch (const std::exception& e) {
        throw InternalErr(std::string("A C++ exception was thrown from inside ") + function + "(): " + e.what());
    }
}

}  // namespace

// Argument helpers.

std::string extract_string_argument(BaseType* arg) {
    // The checks run in order: the type tag gives Error for a wrong argument, an unread constant
    // gives InternalErr, and the cast is tried last.
    if (!arg || arg->type() != vorn_str_c) throw Error(malformed_expression, "The function requires a NEV string argument.");
    if (!arg->read_p()) throw InternalErr(__FILE__, __LINE__, kNoValues);
    Str* s = dynamic_cast<Str*>(arg);
    if (!s) throw InternalErr(__FILE__, __LINE__, kUnsupportedType);
    return s->value();
}

double extract_double_value(BaseType* arg) {
    // Any simple type except Str and Url passes; the switch then reads the value through its own
    // class.
    if (!arg || !arg->is_simple_type() || arg->type() == vorn_str_c || arg->type() == vorn_url_c)
        throw Error(malformed_expression, "The function requires a NEV numeric-type argument.");
    if (!arg->read_p()) throw InternalErr(__FILE__, __LINE__, kNoValues);
    switch (arg->type()) {
    case vorn_byte_c:
        if (Byte* v = dynamic_cast<Byte*>(arg)) return v->value();
        break;
    case vorn_int16_c:
        if (Int16* v = dynamic_cast<Int16*>(arg)) return v->value();
        break;
    case vorn_uint16_c:
        if (UInt16* v = dynamic_cast<UInt16*>(arg)) return v->value();
        break;
    case vorn_int32_c:
        if (Int32* v = dynamic_cast<Int32*>(arg)) return v->value();
        break;
    case vorn_uint32_c:
        if (UInt32* v = dynamic_cast<UInt32*>(arg)) return v->value();
        break;
    case vorn_float32_c:
        if (Float32* v = dynamic_cast<Float32*>(arg)) return v->value();
        break;
    case vorn_float64_c:
        if (Float64* v = dynamic_cast<Float64*>(arg)) return v->value();
        break;
    default: break;
    }
    // Reached when the type tag and the object's class disagree, or when a simple type has no case
    // above.
    throw InternalErr(__FILE__, __LINE__, kUnsupportedType);
}

double* extract_double_array(Array* a) {
    // The element type is fetched before a is checked, which works because numeric_element_type
    // accepts null.
    const Type t = numeric_element_type(a);
    if (!a || a->type() != vorn_array_c || t == vorn_null_c)
        throw Error(malformed_expression, "The function requires a NEV numeric-type array argument.");
    if (!a->read_p()) throw InternalErr(__FILE__, __LINE__, "The Array '" + a->name() + "'does not contain values.");
    const int n = a->length();
    // At least one double is allocated even for an empty array; the caller owns the result and
    // releases it with delete[].
    std::unique_ptr<double[]> dest(new double[n > 0 ? static_cast<size_t>(n) : 1]);
    switch (t) {
    case vorn_byte_c: copy_out<vorn_byte>(a, dest.get()); break;
    case vorn_int16_c: copy_out<vorn_int16>(a, dest.get()); break;
    case vorn_uint16_c: copy_out<vorn_uint16>(a, dest.get()); break;
    case vorn_int32_c: copy_out<vorn_int32>(a, dest.get()); break;
    case vorn_uint32_c: copy_out<vorn_uint32>(a, dest.get()); break;
    case vorn_float32_c: copy_out<vorn_float32>(a, dest.get()); break;
    case vorn_float64_c: copy_out<vorn_float64>(a, dest.get()); break;
    default: throw InternalErr(__FILE__, __LINE__, kUnsupportedType);
    }
    return dest.release();
}

void set_array_using_double(Array* dest, double* src, int src_len) {
    const Type t = numeric_element_type(dest);
    if (!dest || dest->type() != vorn_array_c || t == vorn_null_c)
        throw InternalErr(__FILE__, __LINE__, "The function requires a NEV numeric-type array argument.");
    // Lengths must match exactly, and a null src is allowed only when src_len is 0.
    if (dest->length() != src_len || (src_len > 0 && !src))
        throw InternalErr(__FILE__, __LINE__,
                          "The source and destination array sizes don't match (" + long_to_string(src_len) +
                              " versus " + long_to_string(dest->length()) + ").");
    switch (t) {
    case vorn_byte_c: copy_in<vorn_byte>(dest, src, src_len); break;
    case vorn_int16_c: copy_in<vorn_int16>(dest, src, src_len); break;
    case vorn_uint16_c: copy_in<vorn_uint16>(dest, src, src_len); break;
    case vorn_int32_c: copy_in<vorn_int32>(dest, src, src_len); break;
    case vorn_uint32_c: copy_in<vorn_uint32>(dest, src, src_len); break;
    case vorn_float32_c: copy_in<vorn_float32>(dest, src, src_len); break;
    case vorn_float64_c: copy_in<vorn_float64>(dest, src, src_len); break;
    default: throw InternalErr(__FILE__, __LINE__, kUnsupportedType);
    }
    dest->set_read_p(true);
}

double string_to_double(const char* val) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "No string to convert to a double.");
    char* end = nullptr;
    // errno is cleared first so an ERANGE from this call can be told from a left-over value.
    errno = 0;
    const double v = strtod(val, &end);
    // Rejects trailing text such as "12abc", input with no number at all such as "" or "abc"
    // (where end equals val), and an underflow to 0 that sets ERANGE. Leading spaces are skipped
    // by strtod, but trailing ones fail.
    if (*end != '\0' || (v == 0 && (end == val || errno == ERANGE)))
        throw Error(malformed_expression, std::string("Could not convert the string '") + val + "' to a double.");
    return v;
}

namespace {

// The first value of the first of the attributes that var has, or "".
std::string first_attribute_value(BaseType* var, const std::vector<std::string>& attributes) {
    for (const std::string& name : attributes) {
        // An attribute with an empty value counts as absent, and the next name is tried.
        const std::string value = var->get_attr_table().get_attr(name);
        if (!value.empty()) return value;
    }
    return std::string();
}

double attribute_double_value(BaseType* var, const std::vector<std::string>& attributes) {
    if (!var) throw InternalErr(__FILE__, __LINE__, "No variable to look up attributes in.");
    std::string value = first_attribute_value(var, attributes);
    Grid* g = as_grid(var);
    // For a Grid, the attributes of its array are tried when the grid itself has none of the
    // names.
    if (value.empty() && g && g->get_array()) value = first_attribute_value(g->get_array(), attributes);
    if (value.empty()) {
        std::string names;
        // The names are joined for the message, for example "add_offset, add_off".
        for (const std::string& n : attributes) names += (names.empty() ? "" : ", ") + n;
        throw Error(malformed_expression,
                    "No COARDS '" + names + "' attribute was found for the variable '" + var->name() + "'.");
    }
    return string_to_double(remove_quotes(value).c_str());
}

}  // namespace

double get_attribute_double_value(BaseType* var, const std::string& attribute) {
    return attribute_double_value(var, {attribute});
}

double get_attribute_double_value(BaseType* var, std::vector<std::string>& attributes) {
    return attribute_double_value(var, attributes);
}

double get_y_intercept(BaseType* var) {
    // The names are tried in order, and the first one with a value wins.
    std::vector<std::string> names = {"add_offset", "add_off"};
    return get_attribute_double_value(var, names);
}

double get_missing_value(BaseType* var) { return get_attribute_double_value(var, "missing_value"); }

// Grid selections.

void parse_gse_expression(gse_arg* arg, BaseType* expr) {
    if (!arg) throw InternalErr(__FILE__, __LINE__, "No grid selection argument.");
    const std::string text = extract_string_argument(expr);
    // The parse must both succeed and leave a clause in arg; either failure is reported as Error.
    if (internal::parse_gse(text, arg) != 0 || !arg->get_gsec())
        throw Error(malformed_expression, "Error parsing grid selection.");
}

void apply_grid_selection_expressions(Grid* grid, std::vector<GSEClause*> clauses) {
    if (!grid) throw InternalErr(__FILE__, __LINE__, "No grid to apply selections to.");
    Array* a = grid->get_array();
    // Clauses apply one after another, each narrowing a map and the matching array dimension
    // further; null entries are skipped.
    for (GSEClause* clause : clauses) {
        if (!clause) continue;
        const std::string map_name = clause->get_map_name();
        int k = 0;
        Array* map = nullptr;
        // k counts the maps before the match, so the map's position is taken as the array
        // dimension it indexes.
        for (Map_iter m = grid->map_begin(); m != grid->map_end(); ++m, ++k) {
            if ((*m)->name() == map_name) {
                map = dynamic_cast<Array*>(*m);
                break;
            }
        }
        if (!map)
            throw Error(malformed_expression,
                        "The map vector '" + map_name + "' is not in the grid '" + grid->name() + "'.");
        if (!a || static_cast<unsigned int>(k) >= a->dimensions())
            throw InternalErr(__FILE__, __LINE__, "The grid '" + grid->name() + "' has more maps than dimensions.");
        Dim_iter map_dim = map->dim_begin();
        Dim_iter array_dim = a->dim_begin() + k;
        // The clause's index range is intersected with the start and stop the map reports. With a
        // map at 10..50, a clause of 30..80 gives 30..50, while 60..80 gives start > stop and an
        // Error.
        const int start = std::max(map->dimension_start(map_dim, true), clause->get_start());
        const int stop = std::min(map->dimension_stop(map_dim, true), clause->get_stop());
        if (start > stop)
            throw Error(malformed_expression,
                        "The expressions passed to grid() do not result in an inclusive \n"
                        "subset of '" + map_name + "'. The map's values range from " + clause->get_map_min_value() +
                            " to " + clause->get_map_max_value() + ".");
        map->add_constraint(map_dim, start, 1, stop);
        a->add_constraint(array_dim, start, 1, stop);
    }
    // The grid is marked unread so the next read() fetches data under the new constraints.
    grid->set_read_p(false);
}

// The functions.

BaseType* function_version(int, BaseType*[], DDS&, const std::string&) { return new_str("version", version_list()); }

BaseType* function_grid(int argc, BaseType* argv[], DDS&, const std::string& dataset) {
    // With no arguments the description is returned as a Str named info.
    if (argc == 0) return new_str("info", grid_info());
    Grid* original = as_grid(argv[0]);
    if (!original) throw Error(malformed_expression, "The first argument to grid() must be a Grid variable!");

    // Works on a duplicate, which is handed to the caller; the dataset's grid keeps its own
    // constraint and state.
    std::unique_ptr<Grid> l_grid(static_cast<Grid*>(original->ptr_duplicate()));
    // The maps are read before the clauses are parsed against the grid. The array is marked for
    // sending only afterwards, so its data is read once the selections are in place.
    for (Map_iter m = l_grid->map_begin(); m != l_grid->map_end(); ++m) (*m)->set_send_p(true);
    l_grid->read(dataset);

    // Clauses come from argv[1] on; a malformed one throws Error before any selection is applied.
    std::vector<std::unique_ptr<GSEClause>> clauses = parse_clauses(l_grid.get(), argc, argv, 1);
    apply_clauses(l_grid.get(), clauses);

    l_grid->get_array()->set_send_p(true);
    l_grid->read(dataset);
    // The caller takes the result as read: every part must hold the values
    // of its constraint, whatever the server's read() left out.
    if (!l_grid->get_array()->read_p()) l_grid->get_array()->read(dataset);
    for (Map_iter m = l_grid->map_begin(); m != l_grid->map_end(); ++m)
        if (!(*m)->read_p()) (*m)->read(dataset);
    return l_grid.release();
}

BaseType* function_geogrid(int argc, BaseType* argv[], DDS&, const std::string& dataset) {
    if (argc == 0) return new_str("info", geogrid_info());
    if (argc < 5)
        throw Error(malformed_expression,
                    "Wrong number of arguments to geogrid(). See geogrid() for more information.");
    // Only the body runs under guarded; the argument-count checks above throw their Error
    // directly.
    return guarded("geogrid", [&]() -> BaseType* {
        Grid* original = as_grid(argv[0]);
        if (!original) throw Error(malformed_expression, "The first argument to geogrid() must be a Grid variable!");
        std::unique_ptr<Grid> l_grid(static_cast<Grid*>(original->ptr_duplicate()));
        for (Map_iter m = l_grid->map_begin(); m != l_grid->map_end(); ++m) (*m)->set_send_p(true);
        l_grid->read(dataset);
        // The array is marked unread after the maps are read, so the values read so far are not
        // taken as current.
        l_grid->get_array()->set_read_p(false);

        // Arguments from argv[5] on are grid selection clauses, applied before the bounding box.
        if (argc > 5) {
            std::vector<std::unique_ptr<GSEClause>> clauses = parse_clauses(l_grid.get(), argc, argv, 5);
            apply_clauses(l_grid.get(), clauses);
        }

        GridGeoConstraint gc(l_grid.get(), dataset);
        // The arguments arrive as top, left, bottom, right, but set_bounding_box takes left, top,
        // right, bottom.
        const double top = extract_double_value(argv[1]);
        const double left = extract_double_value(argv[2]);
        const double bottom = extract_double_value(argv[3]);
        const double right = extract_double_value(argv[4]);
        gc.set_bounding_box(left, top, right, bottom);
        gc.apply_constraint_to_data();
        return l_grid.release();
    });
}

BaseType* function_geoarray(int argc, BaseType* argv[], DDS&, const std::string& dataset) {
    if (argc == 0) return new_str("info", geoarray_info());
    // Nine or eleven arguments are accepted. Five also passes this check, but that form is refused
    // below once its corners have been read.
    if (argc != 5 && argc != 9 && argc != 11)
        throw Error(malformed_expression,
                    "Wrong number of arguments to geoarray(). See geoarray() for more information.");
    return guarded("geoarray", [&]() -> BaseType* {
        if (!argv[0] || argv[0]->type() != vorn_array_c || !dynamic_cast<Array*>(argv[0]))
            throw Error(malformed_expression, "The first argument to geoarray() must be an Array variable!");
        // The duplicate is constrained and returned; the dataset's array is left as it is.
        std::unique_ptr<Array> l_array(static_cast<Array*>(argv[0]->ptr_duplicate()));

        const double top = extract_double_value(argv[1]);
        const double left = extract_double_value(argv[2]);
        const double bottom = extract_double_value(argv[3]);
        const double right = extract_double_value(argv[4]);
        if (argc == 5)
            throw Error(unknown_error,
                        "Bummer. The five-argument version of geoarray() is not currently implemented.");

        const double var_top = extract_double_value(argv[5]);
        const double var_left = extract_double_value(argv[6]);
        const double var_bottom = extract_double_value(argv[7]);
        const double var_right = extract_double_value(argv[8]);
        std::unique_ptr<ArrayGeoConstraint> agc;
        // The eleven-argument form passes two more string arguments, argv[9] and argv[10], to the
        // constraint.
        if (argc == 9)
            agc.reset(new ArrayGeoConstraint(l_array.get(), dataset, var_left, var_top, var_right, var_bottom));
        else
            agc.reset(new ArrayGeoConstraint(l_array.get(), dataset, var_left, var_top, var_right, var_bottom,
                                             extract_string_argument(argv[9]), extract_string_argument(argv[10])));
        agc->set_bounding_box(left, top, right, bottom);
        agc->apply_constraint_to_data();
        return l_array.release();
    });
}

BaseType* function_linear_scale(int argc, BaseType* argv[], DDS&, const std::string& dataset) {
    if (argc == 0) return new_str("info", linear_scale_info());
    // The forms are: the variable alone (values from its attributes), the variable with m and b,
    // or with m, b and a missing value.
    if (argc != 1 && argc != 3 && argc != 4)
        throw Error(malformed_expression,
                    "Wrong number of arguments to linear_scale(). See linear_scale() for more information");
    BaseType* var = argv[0];
    if (!var) throw InternalErr(__FILE__, __LINE__, "linear_scale() was given no variable.");

    Scaling s;
    if (argc >= 3) {
        s.m = extract_double_value(argv[1]);
        s.b = extract_double_value(argv[2]);
        if (argc == 4) {
            s.missing = extract_double_value(argv[3]);
            s.use_missing = true;
        }
    }
    else {
        // scale_factor is required, so its absence throws Error. add_offset, missing_value and
        // _FillValue are each optional: any exception while looking one up leaves its default.
        s.m = get_attribute_double_value(var, "scale_factor");
        try {
            s.b = get_y_intercept(var);
        }
        catch (...) {
            // add_offset and then add_off are tried; when neither is found b stays 0.
            s.b = 0;
        }
        try {
            s.missing = get_missing_value(var);
            s.use_missing = true;
        }
        catch (...) {
            s.use_missing = false;
        }
        try {
            s.fill = get_attribute_double_value(var, "_FillValue");
            s.use_fill = true;
        }
        catch (...) {
            s.use_fill = false;
        }
    }

    // The result is always a new variable: the dataset's own stays as it
    // was declared and read.
    if (Grid* g = as_grid(var)) {
        // The duplicate grid is read whole if its array holds no values; only the array is scaled
        // and retyped, and the maps keep their values.
        std::unique_ptr<Grid> result(static_cast<Grid*>(g->ptr_duplicate()));
        Array* a = result->get_array();
        if (!a) throw Error(malformed_expression, "The grid '" + g->name() + "' has no array to scale.");
        result->set_send_p(true);
        if (!a->read_p()) result->read(dataset);
        std::vector<double> values = scaled_values(a, s);
        store_scaled(a, values);
        return result.release();
    }
    if (var->type() == vorn_array_c) {
        Array* original = dynamic_cast<Array*>(var);
        if (!original) throw InternalErr(__FILE__, __LINE__, "linear_scale() was given a bad array.");
        std::unique_ptr<Array> result(static_cast<Array*>(original->ptr_duplicate()));
        std::vector<double> values;
        Grid* parent = as_grid(original->get_parent());
        // The parent grid is read only when this array is unread; an array that already holds
        // values is scaled from its own duplicate.
        if (parent && !original->read_p()) {
            // A grid's part is read by its grid: a copy of the grid reads
            // it, and the values come from the copy's part.
            std::unique_ptr<Grid> grid(static_cast<Grid*>(parent->ptr_duplicate()));
            // Looked up by the original array's name inside the duplicate grid.
            Array* part = dynamic_cast<Array*>(grid->var(original->name(), true));
            if (!part) throw InternalErr(__FILE__, __LINE__, "The grid '" + parent->name() + "' lost its part.");
            part->set_send_p(true);
            grid->read(dataset);
            values = scaled_values(part, s);
        }
        else {
            result->set_send_p(true);
            if (!result->read_p()) result->read(dataset);
            values = scaled_values(result.get(), s);
        }
        store_scaled(result.get(), values);
        return result.release();
    }
    // Scalars cover any simple type except Str and Url; the result is a new Float64 with the
    // variable's name.
    if (var->is_simple_type() && var->type() != vorn_str_c && var->type() != vorn_url_c) {
        // Unlike the Grid and Array cases, which read duplicates, var itself is read here.
        if (!var->read_p()) var->read(dataset);
        const double value = s.apply(extract_double_value(var));
        std::unique_ptr<Float64> result(new Float64(var->name()));
        result->set_value(value);
        return result.release();
    }
    throw Error(malformed_expression, "The linear_scale() function works only for numeric Grids, Arrays and scalars.");
}

void register_functions(ConstraintEvaluator& ce) {
    // These names are what a constraint expression calls; each maps to one of the functions above.
    ce.add_function("grid", function_grid);
    ce.add_function("geogrid", function_geogrid);
    ce.add_function("linear_scale", function_linear_scale);
    ce.add_function("geoarray", function_geoarray);
    ce.add_function("version", function_version);
}

}  // namespace zezavu
