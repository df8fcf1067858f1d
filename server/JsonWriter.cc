// The JSON form of a selection, on nlohmann-json.
#include "JsonWriter.h"

#include "Serve.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace zezavu_server {

using namespace zezavu;
// Keys in the order they are written: name and kind first.
using json = nlohmann::ordered_json;

namespace {

// An attribute's text as stored (strings quoted, with \" and \\ escapes) as
// its value.
json attribute_value(const std::string& type, const std::string& text) {
    // These three types are written as strings; every other type is read as a number.
    if (type == "String" || type == "Url" || type == "OtherXML") {
        std::string s = text;
        if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
            std::string out;
            for (size_t i = 1; i + 1 < s.size(); ++i) {
                // The i + 2 bound keeps a backslash from escaping the closing quote.
                if (s[i] == '\\' && i + 2 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
                out += s[i];
            }
            s = out;
        }
        return s;
    }
    const char* p = text.c_str();
    char* end = nullptr;
    if (type == "Float32" || type == "Float64") {
        const double d = strtod(p, &end);
        // JSON has no NaN or infinity, so those and unparsable text become null.
        if (end == p || std::isnan(d) || std::isinf(d)) return nullptr;
        return d;
    }
    // Base 0 also takes 0x-prefixed hex. Text with no leading integer is returned as the string it
    // was, not dropped.
    const long long n = strtoll(p, &end, 0);
    if (end == p) return text;
    return n;
}

// Attributes become an object keyed by name. Containers recurse, and a name seen twice keeps the
// later entry.
json attributes(AttrTable& t) {
    json out = json::object();
    for (AttrTable::Attr_iter a = t.attr_begin(); a != t.attr_end(); ++a) {
        const std::string name = t.get_name(a);
        json entry;
        if (t.is_container(a)) {
            entry["type"] = "Container";
            entry["attributes"] = attributes(*t.get_attr_table(a));
        }
        else {
            const std::string type = t.get_type(a);
            entry["type"] = type;
            const std::vector<std::string>* values = t.get_attr_vector(a);
            // One value is written bare. None, several, or no value vector at all give an array,
            // possibly empty.
            if (values && values->size() == 1) {
                entry["value"] = attribute_value(type, values->front());
            }
            else {
                json list = json::array();
                if (values)
                    for (const std::string& v : *values) list.push_back(attribute_value(type, v));
                entry["value"] = std::move(list);
            }
        }
        out[name] = std::move(entry);
    }
    return out;
}

// The values of a variable that read as null: its _FillValue and
// missing_value, when it has them.
struct Missing {
    std::vector<double> values;
    // outer: the grid of an array, whose attributes are the array's.
    explicit Missing(BaseType* v, AttrTable* outer = nullptr) {
        // The variable's own table is read first, then the grid's. The values of both add to one
        // list, and only texts that start with a number are kept.
        for (AttrTable* t : {&v->get_attr_table(), outer}) {
            if (!t) continue;
            for (const char* name : {"_FillValue", "missing_value"}) {
                std::vector<std::string>* list = t->get_attr_vector(name);
                if (!list) continue;
                for (const std::string& s : *list) {
                    char* end = nullptr;
                    const double d = strtod(s.c_str(), &end);
                    if (end != s.c_str()) values.push_back(d);
                }
            }
        }
    }
    template <class T>
    json of(T x) const {
        const double d = static_cast<double>(x);
        // NaN is null whether or not a missing value is declared.
        if (std::isnan(d)) return nullptr;
        // A float is also compared at float precision. A fill of "0.1" reads as the double 0.1,
        // which is not the float 0.1f widened, but both round to 0.1f, so it still reads as null.
        for (double m : values)
            if (d == m || (std::is_same<T, float>::value && static_cast<float>(m) == static_cast<float>(x)))
                return nullptr;
        return x;
    }
};

json simple_value(BaseType* v, const Missing& missing) {
    switch (v->type()) {
    // Each numeric type goes through Missing; the string types below never do.
    case vorn_byte_c: return missing.of(static_cast<Byte*>(v)->value());
    case vorn_int16_c: return missing.of(static_cast<Int16*>(v)->value());
    case vorn_uint16_c: return missing.of(static_cast<UInt16*>(v)->value());
    case vorn_int32_c: return missing.of(static_cast<Int32*>(v)->value());
    case vorn_uint32_c: return missing.of(static_cast<UInt32*>(v)->value());
    case vorn_float32_c: return missing.of(static_cast<Float32*>(v)->value());
    case vorn_float64_c: return missing.of(static_cast<Float64*>(v)->value());
    case vorn_str_c:
    case vorn_url_c: return static_cast<Str*>(v)->value();
    default: throw Error(unknown_error, "'" + v->name() + "' is of a type JSON output does not hold.");
    }
}

template <class T>
std::vector<T> numbers(Array& a) {
    // Sized from the array's length; value() is not called for an empty array.
    std::vector<T> out(static_cast<size_t>(a.length()));
    if (!out.empty()) a.value(out.data());
    return out;
}

// The flat values of an array as nested arrays of the given sizes.
template <class T, class Make>
json nest(const std::vector<size_t>& sizes, size_t d, const T*& p, const Make& make) {
    // p is shared by the whole recursion and advances one value per leaf, so the flat values fill
    // the last dimension fastest. Sizes {2,3} turn v0..v5 into [[v0,v1,v2],[v3,v4,v5]]. A
    // zero-size dimension gives empty arrays and consumes nothing.
    if (d == sizes.size()) return make(*p++);
    json out = json::array();
    auto& list = out.get_ref<json::array_t&>();
    list.reserve(sizes[d]);
    for (size_t i = 0; i < sizes[d]; ++i) list.push_back(nest(sizes, d + 1, p, make));
    return out;
}

template <class T>
json nested_numbers(Array& a, const std::vector<size_t>& sizes, const Missing& missing) {
    const std::vector<T> flat = numbers<T>(a);
    const T* p = flat.data();
    // An array with no dimensions is written as one value, or null when it holds none.
    if (sizes.empty()) return flat.empty() ? json() : missing.of(flat[0]);
    return nest(sizes, 0, p, [&missing](T x) { return missing.of(x); });
}

json array_values(Array& a, const std::vector<size_t>& sizes, AttrTable* outer) {
    // The grid's table is passed so that a fill value declared only on the grid also nulls the
    // array's values.
    const Missing missing(&a, outer);
    switch (a.var()->type()) {
    case vorn_byte_c: return nested_numbers<vorn_byte>(a, sizes, missing);
    case vorn_int16_c: return nested_numbers<vorn_int16>(a, sizes, missing);
    case vorn_uint16_c: return nested_numbers<vorn_uint16>(a, sizes, missing);
    case vorn_int32_c: return nested_numbers<vorn_int32>(a, sizes, missing);
    case vorn_uint32_c: return nested_numbers<vorn_uint32>(a, sizes, missing);
    case vorn_float32_c: return nested_numbers<vorn_float32>(a, sizes, missing);
    case vorn_float64_c: return nested_numbers<vorn_float64>(a, sizes, missing);
    case vorn_str_c:
    case vorn_url_c: {
        std::vector<std::string> flat;
        // String arrays are nested as read, with no missing-value test.
        a.value(flat);
        const std::string* p = flat.data();
        return nest(sizes, 0, p, [](const std::string& s) { return json(s); });
    }
    default:
        throw Error(unknown_error, "'" + a.name() + "' is an array of constructed values, which JSON output does not hold.");
    }
}

json describe(BaseType* v, bool with_values, bool all);

json array_json(Array& a, bool with_values, AttrTable* outer = nullptr) {
    json out;
    out["name"] = a.name();
    out["kind"] = "array";
    out["type"] = type_name(a.var()->type());
    json dims = json::array();
    std::vector<size_t> sizes;
    int k = 0;
    for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d, ++k) {
        const int n = a.dimension_size(d, true);
        // A negative size counts as 0 when nesting values, while the dimension list shows the size
        // as read.
        sizes.push_back(static_cast<size_t>(std::max(0, n)));
        dims.push_back({{"name", a.dimension_name(d)}, {"size", n}});
    }
    out["dimensions"] = std::move(dims);
    out["attributes"] = attributes(a.get_attr_table());
    // Values come after the description so that dimensions and attributes are written even for a
    // variable without values.
    if (with_values) out["values"] = array_values(a, sizes, outer);
    return out;
}

json rows_json(Sequence& s) {
    json rows = json::array();
    const SequenceValues values = s.value();
    for (BaseTypeRow* row : values) {
        json r = json::object();
        for (BaseType* m : *row) {
            // Null slots in a row are skipped, leaving that member out of the row object.
            if (!m) continue;
            if (m->type() == vorn_sequence_c)
                r[m->name()] = rows_json(static_cast<Sequence&>(*m));
            else if (m->is_simple_type())
                r[m->name()] = simple_value(m, Missing(m));
            else
                r[m->name()] = describe(m, true, true);
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

// The JSON of a variable; all: every part, not only those marked to send
// (the variable a function made, and the parts of a sequence's rows).
json describe(BaseType* v, bool with_values, bool all) {
    if (Grid* g = dynamic_cast<Grid*>(v)) {
        json out;
        out["name"] = g->name();
        out["kind"] = "grid";
        out["attributes"] = attributes(g->get_attr_table());
        Array* a = dynamic_cast<Array*>(g->array_var());
        // The array appears only when selected or when all parts are asked for; with just maps
        // selected, the key is absent.
        if (a && (all || a->send_p())) out["array"] = array_json(*a, with_values, &g->get_attr_table());
        json maps = json::array();
        for (Map_iter m = g->map_begin(); m != g->map_end(); ++m)
            if (all || (*m)->send_p()) maps.push_back(array_json(static_cast<Array&>(**m), with_values));
        out["maps"] = std::move(maps);
        return out;
    }
    if (Array* a = dynamic_cast<Array*>(v)) return array_json(*a, with_values);
    if (Sequence* s = dynamic_cast<Sequence*>(v)) {
        json out;
        out["name"] = s->name();
        out["kind"] = "sequence";
        out["attributes"] = attributes(s->get_attr_table());
        json members = json::array();
        for (Vars_iter i = s->var_begin(); i != s->var_end(); ++i)
            if (all || (*i)->send_p()) members.push_back(describe(*i, false, all));
        out["members"] = std::move(members);
        if (with_values) out["rows"] = rows_json(*s);
        return out;
    }
    if (Structure* st = dynamic_cast<Structure*>(v)) {
        json out;
        out["name"] = st->name();
        out["kind"] = "structure";
        out["attributes"] = attributes(st->get_attr_table());
        json members = json::array();
        for (Vars_iter i = st->var_begin(); i != st->var_end(); ++i)
            if (all || (*i)->send_p()) members.push_back(describe(*i, with_values, all));
        out["members"] = std::move(members);
        return out;
    }
    json out;
    out["name"] = v->name();
    out["kind"] = "scalar";
    out["type"] = type_name(v->type());
    out["attributes"] = attributes(v->get_attr_table());
    if (with_values) out["value"] = simple_value(v, Missing(v));
    return out;
}

bool holds_sequence(BaseType* v) {
    // Recurses through constructors, so a sequence nested at any depth is found.
    if (v->type() == vorn_sequence_c) return true;
    if (Constructor* c = dynamic_cast<Constructor*>(v))
        for (Vars_iter i = c->var_begin(); i != c->var_end(); ++i)
            if (holds_sequence(*i)) return true;
    return false;
}

// A string of any bytes: those that are not UTF-8 become U+FFFD.
void dump(std::ostream& out, const json& j) {
    // Compact output, no indentation. Invalid UTF-8 is replaced rather than making dump() throw.
    out << j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// The outer object is written by hand and each variable is dumped on its own, so only one
// variable's JSON tree exists at a time.
void write_json(Answer& answer, std::ostream& out) {
    DDS& dds = answer.selection();
    const std::string dataset = dds.get_dataset_name();
    out << "{\"name\": ";
    dump(out, json(dataset));
    out << ", \"attributes\": ";
    // Global attributes come from the dataset's own DDS, not from the selection.
    dump(out, attributes(*answer.dataset().dds->get_attr_table()));
    out << ", \"variables\": [";
    bool first = true;
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
        BaseType* v = *i;
        // For a function's result, every variable is written with all its parts and nothing is
        // read.
        const bool made = answer.function_result();
        if (!made && !v->send_p()) continue;
        // A variable holding a sequence is read through intern_data with the request's evaluator.
        // Any other unread variable is read once with read().
        if (!made && holds_sequence(v))
            v->intern_data(dataset, answer.evaluator(), dds);
        else if (!made && !v->read_p())
            v->read(dataset);
        out << (first ? "" : ", ");
        first = false;
        dump(out, describe(v, true, made));
        // The deadline is checked only between variables, so one large variable is converted whole
        // before the check.
        answer.limits().check_deadline();
    }
    out << "]}\n";
}

}  // namespace zezavu_server
