// The selection of a request as one JSON document, for web pages and
// scripts. The document (every key always present unless said otherwise):
//
//   {"name": DATASET, "attributes": ATTRS, "variables": [VAR, ...]}
//
//   VAR, by "kind":
//     "scalar"     {"name", "kind", "type", "attributes", "units", "value"}
//     "array"      {"name", "kind", "type", "dimensions": [{"name", "size"}],
//                   "attributes", "units", "values": nested arrays, outermost
//                   dimension first}
//     "grid"       {"name", "kind", "attributes", "array": VAR (absent when only
//                   maps are selected), "maps": [VAR, ...]}
//     "structure"  {"name", "kind", "attributes", "members": [VAR, ...]}
//     "sequence"   {"name", "kind", "attributes", "members": [declaration, ...],
//                   "rows": [{MEMBER: value, ...}, ...]}; a declaration is a VAR
//                   without its value(s), a nested sequence's value its own rows
//   ATTRS: {NAME: {"type": T, "value": V}} where V is a number or string,
//   or an array of them when the attribute has several values; a container
//   is {"type": "Container", "attributes": ATTRS}.
//
// Types are the protocol's names (Byte ... Float64, String, Url), the type
// stored. Values are physical (outputs/Physical.h): packed numbers unpacked
// (to 15 digits as Float64, or as Float32 when the packing attributes are
// Float32), times ISO 8601 text, and "units" (present only when there are
// any) the units of the values written, "UTC" for times. With values=stored
// the numbers are as stored and no "units" is written. Numbers are in their
// shortest form that reads back the same (a Float32's as a float). A
// floating-point NaN or infinity, and any value equal to the variable's
// _FillValue or missing_value, or (physical values) outside its
// valid_min/valid_max/valid_range, is null. Strings are UTF-8 as stored (bytes that are not
// UTF-8 are replaced by U+FFFD). The document is written with RapidJSON's
// streaming Writer as the values are reached, so a response holds one
// variable's values at once and no document tree; an array's numbers are
// formatted by to_chars straight into the response's buffer.
#include "outputs/Output.h"
#include "outputs/Parts.h"
#include "outputs/Physical.h"

#include "ArrayPieces.h"
#include "StreamOut.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace zezavu_server {

using namespace zezavu;

// The output stream RapidJSON's Writer puts characters into. Over a
// response, they are written straight into the response's own buffer (the
// room SpanBuf lends), which goes out as it fills; only where that room is
// shorter than a value, and over any other stream, do they pass through a
// small buffer of our own first.
class JsonOut {
public:
    using Ch = char;
    explicit JsonOut(std::ostream& out) : d_out(out), d_span(dynamic_cast<SpanBuf*>(out.rdbuf())) {}
    void Put(char c) {
        if (d_n == d_cap) Refill(1);
        d_buf[d_n++] = c;
    }
    // Room for n characters, then that many PutUnsafe calls.
    void Reserve(size_t n) {
        if (d_cap - d_n < n) Refill(n);
    }
    void PutUnsafe(char c) { d_buf[d_n++] = c; }
    // Room for n characters written in place, then Advance by as many.
    char* Room(size_t n) {
        Reserve(n);
        return d_buf + d_n;
    }
    void Advance(size_t n) { d_n += n; }
    // Hands what is written to the stream.
    void Flush() {
        if (d_lent)
            d_span->commit(d_n);
        else if (d_n)
            d_out.write(d_buf, static_cast<std::streamsize>(d_n));
        d_buf = nullptr;
        d_lent = nullptr;
        d_n = d_cap = 0;
    }

private:
    static constexpr size_t kOwn = 4096;

    void Refill(size_t n) {
        Flush();
        size_t room = 0;
        char* lent = d_span ? d_span->room(room) : nullptr;
        if (lent && room >= n) {
            d_buf = d_lent = lent;
            d_cap = room;
            return;
        }
        if (d_own.size() < std::max(n, kOwn)) d_own.resize(std::max(n, kOwn));
        d_buf = &d_own[0];
        d_cap = d_own.size();
    }

    std::ostream& d_out;
    SpanBuf* const d_span;  // the response's buffer, when out writes into one
    std::string d_own;
    char* d_buf = nullptr;   // where characters go: lent by d_span, or d_own
    char* d_lent = nullptr;  // d_buf when lent
    size_t d_n = 0, d_cap = 0;
};

}  // namespace zezavu_server

// The Writer reserves room before writing a number or a string's
// characters; with these it writes them without a check per character.
namespace rapidjson {
template <>
inline void PutReserve(zezavu_server::JsonOut& stream, size_t count) {
    stream.Reserve(count);
}
template <>
inline void PutUnsafe(zezavu_server::JsonOut& stream, char c) {
    stream.PutUnsafe(c);
}
}  // namespace rapidjson

namespace zezavu_server {
namespace {

using internal::Physical;
using Writer = rapidjson::Writer<JsonOut>;

// s with each byte sequence that is not UTF-8 replaced by U+FFFD, as
// RapidJSON's own UTF-8 decoder reads it.
std::string utf8(const std::string& s) {
    rapidjson::MemoryStream in(s.data(), s.size());
    std::string out;
    while (in.Tell() < s.size()) {
        const size_t start = in.Tell();
        unsigned code = 0;
        if (rapidjson::UTF8<>::Decode(in, &code) && in.Tell() <= s.size()) {
            out.append(s, start, in.Tell() - start);
        }
        else {
            out += "\xEF\xBF\xBD";
            if (in.Tell() == start) in.Take();
        }
    }
    return out;
}

void string(Writer& w, const std::string& s) {
    const std::string valid = utf8(s);
    w.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

void key(Writer& w, const char* k) { w.Key(k); }

// An attribute's text as stored (strings quoted, with \" and \\ escapes) as
// its value.
void attribute_value(Writer& w, const std::string& type, const std::string& text) {
    if (type == "String" || type == "Url" || type == "OtherXML") {
        std::string s = text;
        if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
            std::string out;
            for (size_t i = 1; i + 1 < s.size(); ++i) {
                if (s[i] == '\\' && i + 2 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
                out += s[i];
            }
            s = out;
        }
        string(w, s);
        return;
    }
    const char* p = text.c_str();
    char* end = nullptr;
    if (type == "Float32" || type == "Float64") {
        const double d = strtod(p, &end);
        if (end == p || !std::isfinite(d))
            w.Null();
        else
            w.Double(d);
        return;
    }
    const long long n = strtoll(p, &end, 0);
    if (end == p)
        string(w, text);
    else
        w.Int64(n);
}

void attributes(Writer& w, AttrTable& t) {
    w.StartObject();
    for (AttrTable::Attr_iter a = t.attr_begin(); a != t.attr_end(); ++a) {
        string(w, t.get_name(a));
        w.StartObject();
        key(w, "type");
        if (t.is_container(a)) {
            w.String("Container");
            key(w, "attributes");
            attributes(w, *t.get_attr_table(a));
        }
        else {
            const std::string type = t.get_type(a);
            string(w, type);
            key(w, "value");
            const std::vector<std::string>* values = t.get_attr_vector(a);
            if (values && values->size() == 1) {
                attribute_value(w, type, values->front());
            }
            else {
                w.StartArray();
                if (values)
                    for (const std::string& v : *values) attribute_value(w, type, v);
                w.EndArray();
            }
        }
        w.EndObject();
    }
    w.EndObject();
}

// A finite number in its shortest form that reads back the same: a Float32
// as a float ("0.1", where the double it widens to prints
// 0.10000000149011612), a Float64 as a double. std::to_chars finds it, and
// faster than the Writer's own Grisu2 for doubles.
template <class T>
void number(Writer& w, T x) {
    char buf[64];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, x);
    w.RawValue(buf, static_cast<size_t>(r.ptr - buf), rapidjson::kNumberType);
}

// A number unpacked to Float64, to the 15 digits the value listings give
// one: the packing's own rounding lies below them.
void unpacked_number(Writer& w, double x) {
    char buf[40];
    const int n = snprintf(buf, sizeof buf, "%.15g", x);
    w.RawValue(buf, static_cast<size_t>(n), rapidjson::kNumberType);
}

// A stored value x of a variable whose values mean: null when missing, and
// for NaN and the infinities, which JSON has no numbers for; else the
// number as stored or unpacked, or a time's ISO text.
template <class T>
void put(Writer& w, const Physical& meaning, T x) {
    const double d = static_cast<double>(x);
    if (!std::isfinite(d) || meaning.missing(d)) return void(w.Null());
    switch (meaning.form()) {
    case Physical::Form::stored: break;
    case Physical::Form::float32: {
        const float f = static_cast<float>(meaning.unpack(d));
        return std::isfinite(f) ? number(w, f) : void(w.Null());
    }
    case Physical::Form::float64: {
        const double u = meaning.unpack(d);
        return std::isfinite(u) ? unpacked_number(w, u) : void(w.Null());
    }
    case Physical::Form::time: {
        const std::string t = meaning.iso(d);
        if (!t.empty()) return string(w, t);
        break;
    }
    }
    if (std::is_floating_point<T>::value)
        number(w, x);
    else
        w.Int64(static_cast<int64_t>(x));
}

void simple_value(Writer& w, BaseType* v, const Physical& missing) {
    switch (v->type()) {
    case vorn_byte_c: return put(w, missing, static_cast<Byte*>(v)->value());
    case vorn_int16_c: return put(w, missing, static_cast<Int16*>(v)->value());
    case vorn_uint16_c: return put(w, missing, static_cast<UInt16*>(v)->value());
    case vorn_int32_c: return put(w, missing, static_cast<Int32*>(v)->value());
    case vorn_uint32_c: return put(w, missing, static_cast<UInt32*>(v)->value());
    case vorn_float32_c: return put(w, missing, static_cast<Float32*>(v)->value());
    case vorn_float64_c: return put(w, missing, static_cast<Float64*>(v)->value());
    case vorn_str_c:
    case vorn_url_c: return string(w, static_cast<Str*>(v)->value());
    default: throw Error(unknown_error, "'" + v->name() + "' is of a type JSON output does not hold.");
    }
}

// The flat values of an array as nested arrays of the given sizes.
template <class T, class Put>
void nest(Writer& w, const std::vector<size_t>& sizes, size_t d, const T*& p, const Put& put) {
    if (d == sizes.size()) return put(*p++);
    w.StartArray();
    for (size_t i = 0; i < sizes[d]; ++i) nest(w, sizes, d + 1, p, put);
    w.EndArray();
}

template <class T>
void values_of(Array& a, std::vector<T>& flat) {
    flat.resize(static_cast<size_t>(a.length()));
    if (!flat.empty()) a.value(flat.data());
}

void values_of(Array& a, std::vector<std::string>& flat) { a.value(flat); }

// Room for the text of any number written.
constexpr size_t kNumberRoom = 64;

template <class T>
char* raw_number(char* p, T x) {
    return std::to_chars(p, p + kNumberRoom, x).ptr;
}

// A numeric value as put() writes it, formatted in place into the stream:
// the values of an array are most of a document, and the Writer's own
// bookkeeping per value costs more than the formatting. Times go through
// put(), as their text is a JSON string.
template <class T>
void put_raw(JsonOut& s, const Physical& meaning, T x) {
    char* const start = s.Room(kNumberRoom);
    char* p = start;
    const double d = static_cast<double>(x);
    auto null = [&p] {
        std::memcpy(p, "null", 4);
        p += 4;
    };
    if (!std::isfinite(d) || meaning.missing(d)) {
        null();
    }
    else {
        switch (meaning.form()) {
        case Physical::Form::float32: {
            const float f = static_cast<float>(meaning.unpack(d));
            if (std::isfinite(f))
                p = raw_number(p, f);
            else
                null();
            break;
        }
        case Physical::Form::float64: {
            const double u = meaning.unpack(d);
            if (std::isfinite(u))
                p += snprintf(p, kNumberRoom, "%.15g", u);
            else
                null();
            break;
        }
        default:
            if constexpr (std::is_floating_point<T>::value)
                p = raw_number(p, x);
            else
                p = raw_number(p, static_cast<int64_t>(x));
        }
    }
    s.Advance(static_cast<size_t>(p - start));
}

// nest() for values formatted in place.
template <class T, class Put>
void nest_raw(JsonOut& s, const std::vector<size_t>& sizes, size_t d, const T*& p, const Put& put) {
    if (d == sizes.size()) return put(*p++);
    s.Put('[');
    for (size_t i = 0; i < sizes[d]; ++i) {
        if (i) s.Put(',');
        nest_raw(s, sizes, d + 1, p, put);
    }
    s.Put(']');
}

// The values of a nested in arrays of the given sizes. An array of many
// values not read yet is read a run of rows at a time as they are written
// (read_but_arrays left it so); any other was read whole before.
template <class T, class Put>
void nested_values(Writer& w, Array& a, const std::vector<size_t>& sizes, const std::string& dataset, const Put& put) {
    std::vector<T> flat;
    if (reads_in_pieces(a)) {
        w.StartArray();
        read_in_pieces(a, dataset, [&](size_t rows) {
            values_of(a, flat);
            const T* p = flat.data();
            for (size_t r = 0; r < rows; ++r) nest(w, sizes, 1, p, put);
        });
        w.EndArray();
        return;
    }
    values_of(a, flat);
    const T* p = flat.data();
    if (flat.empty() && sizes.empty()) return void(w.Null());
    nest(w, sizes, 0, p, put);
}

// nested_values() of numbers formatted in place: the Writer is given an
// empty raw value, which puts the separator before the key's value and
// counts it, and the text follows straight into the stream.
template <class T>
void nested_raw(Writer& w, JsonOut& s, Array& a, const std::vector<size_t>& sizes, const std::string& dataset,
                const Physical& meaning) {
    std::vector<T> flat;
    auto put = [&s, &meaning](T x) { put_raw(s, meaning, x); };
    if (reads_in_pieces(a)) {
        w.RawValue("", 0, rapidjson::kArrayType);
        s.Put('[');
        bool first = true;
        read_in_pieces(a, dataset, [&](size_t rows) {
            values_of(a, flat);
            const T* p = flat.data();
            for (size_t r = 0; r < rows; ++r) {
                if (!first) s.Put(',');
                first = false;
                nest_raw(s, sizes, 1, p, put);
            }
        });
        s.Put(']');
        return;
    }
    values_of(a, flat);
    const T* p = flat.data();
    if (flat.empty() && sizes.empty()) return void(w.Null());
    w.RawValue("", 0, sizes.empty() ? rapidjson::kNumberType : rapidjson::kArrayType);
    nest_raw(s, sizes, 0, p, put);
}

template <class T>
void nested_numbers(Writer& w, JsonOut& s, Array& a, const std::vector<size_t>& sizes, const std::string& dataset,
                    const Physical& missing) {
    if (missing.form() != Physical::Form::time) return nested_raw<T>(w, s, a, sizes, dataset, missing);
    nested_values<T>(w, a, sizes, dataset, [&w, &missing](T x) { put(w, missing, x); });
}

void array_values(Writer& w, JsonOut& s, Array& a, const std::vector<size_t>& sizes, const std::string& dataset,
                  const Physical& missing) {
    switch (a.var()->type()) {
    case vorn_byte_c: return nested_numbers<vorn_byte>(w, s, a, sizes, dataset, missing);
    case vorn_int16_c: return nested_numbers<vorn_int16>(w, s, a, sizes, dataset, missing);
    case vorn_uint16_c: return nested_numbers<vorn_uint16>(w, s, a, sizes, dataset, missing);
    case vorn_int32_c: return nested_numbers<vorn_int32>(w, s, a, sizes, dataset, missing);
    case vorn_uint32_c: return nested_numbers<vorn_uint32>(w, s, a, sizes, dataset, missing);
    case vorn_float32_c: return nested_numbers<vorn_float32>(w, s, a, sizes, dataset, missing);
    case vorn_float64_c: return nested_numbers<vorn_float64>(w, s, a, sizes, dataset, missing);
    case vorn_str_c:
    case vorn_url_c:
        return nested_values<std::string>(w, a, sizes, dataset, [&w](const std::string& s) { string(w, s); });
    default:
        throw Error(unknown_error, "'" + a.name() + "' is an array of constructed values, which JSON output does not hold.");
    }
}

// What is read and how: the dataset's name, and whether values are written
// as stored.
struct Reading {
    std::string dataset;
    bool stored;
    JsonOut& stream;  // the Writer's, for values written in place
};

void describe(Writer& w, BaseType* v, bool with_values, bool all, const Reading& r);

// The "units" of the values written, when they have any.
void units(Writer& w, const Physical& meaning) {
    if (meaning.units().empty()) return;
    key(w, "units");
    string(w, meaning.units());
}

void head(Writer& w, BaseType* v, const char* kind) {
    key(w, "name");
    string(w, v->name());
    key(w, "kind");
    w.String(kind);
}

void array_json(Writer& w, Array& a, bool with_values, const Reading& r, BaseType* grid = nullptr) {
    const Physical meaning(a.var(), {&a, grid}, r.stored);
    w.StartObject();
    head(w, &a, "array");
    key(w, "type");
    string(w, type_name(a.var()->type()));
    key(w, "dimensions");
    w.StartArray();
    std::vector<size_t> sizes;
    for (Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d) {
        const int n = a.dimension_size(d, true);
        sizes.push_back(static_cast<size_t>(std::max(0, n)));
        w.StartObject();
        key(w, "name");
        string(w, a.dimension_name(d));
        key(w, "size");
        w.Int(n);
        w.EndObject();
    }
    w.EndArray();
    key(w, "attributes");
    attributes(w, a.get_attr_table());
    units(w, meaning);
    if (with_values) {
        key(w, "values");
        array_values(w, r.stream, a, sizes, r.dataset, meaning);
    }
    w.EndObject();
}

void rows_json(Writer& w, Sequence& s, const Reading& r) {
    w.StartArray();
    const SequenceValues values = s.value();
    // A row holds a copy of each member sent, in their order: the members'
    // attributes, read once, say what its values mean.
    std::vector<Physical> meanings;
    for (Vars_iter i = s.var_begin(); i != s.var_end(); ++i)
        if ((*i)->send_p()) meanings.emplace_back(*i, std::initializer_list<BaseType*>{*i}, r.stored);
    for (BaseTypeRow* row : values) {
        w.StartObject();
        for (size_t j = 0; j < row->size(); ++j) {
            BaseType* m = (*row)[j];
            if (!m) continue;
            string(w, m->name());
            if (m->type() == vorn_sequence_c)
                rows_json(w, static_cast<Sequence&>(*m), r);
            else if (m->is_simple_type() && row->size() == meanings.size())
                simple_value(w, m, meanings[j]);
            else if (m->is_simple_type())
                simple_value(w, m, Physical(m, {m}, r.stored));
            else
                describe(w, m, true, true, r);
        }
        w.EndObject();
    }
    w.EndArray();
}

// The JSON of a variable; all: every part, not only those marked to send
// (the variable a function made, and the parts of a sequence's rows).
void describe(Writer& w, BaseType* v, bool with_values, bool all, const Reading& r) {
    if (Grid* g = dynamic_cast<Grid*>(v)) {
        w.StartObject();
        head(w, g, "grid");
        key(w, "attributes");
        attributes(w, g->get_attr_table());
        Array* a = dynamic_cast<Array*>(g->array_var());
        if (a && (all || a->send_p())) {
            key(w, "array");
            array_json(w, *a, with_values, r, g);
        }
        key(w, "maps");
        w.StartArray();
        for (Map_iter m = g->map_begin(); m != g->map_end(); ++m)
            if (all || (*m)->send_p()) array_json(w, static_cast<Array&>(**m), with_values, r);
        w.EndArray();
        w.EndObject();
        return;
    }
    if (Array* a = dynamic_cast<Array*>(v)) return array_json(w, *a, with_values, r);
    if (Constructor* c = dynamic_cast<Constructor*>(v)) {
        Sequence* s = dynamic_cast<Sequence*>(v);
        w.StartObject();
        head(w, c, s ? "sequence" : "structure");
        key(w, "attributes");
        attributes(w, c->get_attr_table());
        key(w, "members");
        w.StartArray();
        for (Vars_iter i = c->var_begin(); i != c->var_end(); ++i)
            if (all || (*i)->send_p()) describe(w, *i, with_values && !s, all, r);
        w.EndArray();
        if (s && with_values) {
            key(w, "rows");
            rows_json(w, *s, r);
        }
        w.EndObject();
        return;
    }
    w.StartObject();
    head(w, v, "scalar");
    key(w, "type");
    string(w, type_name(v->type()));
    key(w, "attributes");
    attributes(w, v->get_attr_table());
    const Physical meaning(v, {v}, r.stored);
    units(w, meaning);
    if (with_values) {
        key(w, "value");
        simple_value(w, v, meaning);
    }
    w.EndObject();
}


// Reads the values of a prepared answer and writes the document onto out.
void write_json(Answer& answer, std::ostream& out) {
    DDS& dds = answer.selection();
    const std::string dataset = dds.get_dataset_name();
    JsonOut stream(out);
    Writer w(stream);
    w.StartObject();
    key(w, "name");
    string(w, dataset);
    key(w, "attributes");
    attributes(w, *answer.dataset().dds->get_attr_table());
    key(w, "variables");
    w.StartArray();
    const bool made = answer.function_result();
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
        BaseType* v = *i;
        if (!made && !v->send_p()) continue;
        if (!made && internal::holds_sequence(v))
            v->intern_data(dataset, answer.evaluator(), dds);
        else if (!made)
            read_but_arrays(v, dataset);
        describe(w, v, true, made, Reading{dataset, answer.stored_values(), stream});
        answer.limits().check_deadline();
    }
    w.EndArray();
    w.EndObject();
    stream.Put('\n');
    stream.Flush();
}

class JsonOutput : public Output {
public:
    const char* suffix() const override { return "json"; }
    const char* content_type() const override { return "application/json"; }
    bool compressible() const override { return true; }
    bool physical() const override { return true; }
    void write(Answer& answer, std::ostream& out) const override { write_json(answer, out); }
};

}  // namespace

const Output& json_output() {
    static const JsonOutput output;
    return output;
}

}  // namespace zezavu_server
