// The Python extension zezavu._core: the library's client side (the
// declarations, attribute and error-object parsers and the XDR decoders)
// turning responses into numpy arrays and plain Python values. It needs the
// library alone, not the serving library, so that `pip install` builds it
// against any installed zezavu.
// Everything Pythonic (HTTP, datasets, pandas, xarray) is in the package.
//
// The library's parsers keep their state in process-wide variables. Every
// call here holds the GIL throughout, and a parse never calls back into
// Python (only reading the response does, which may let other threads
// run), so two threads never parse at once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "zezavu.h"

namespace py = pybind11;
using namespace zezavu;

namespace {

// Declarations longer than this are not a response this package reads.
const std::size_t kMaxDeclarations = 16u << 20;

// An error object sent in place of a response; the package raises it as
// zezavu.ServerError.
struct ServerErrorFound {
    int code;
    std::string message;
};

// A response that cannot be read (malformed, cut short); raised as
// zezavu.ResponseError.
struct BadResponse {
    std::string message;
};

// The library's own guard is internal to it; an installed library ships
// only its public headers.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using unique_file = std::unique_ptr<FILE, FileCloser>;

// Text parsed through the library's FILE* parsers; text must outlive it.
unique_file text_file(const std::string& text) {
    // fmemopen refuses a size of 0.
    if (text.empty()) throw BadResponse{"The response is empty."};
    unique_file f(fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
    if (!f) throw BadResponse{"Could not open the response text for parsing."};
    return f;
}

std::string first_word(const std::string& text) {
    std::size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    std::size_t e = b;
    while (e < text.size() && (std::isalnum(static_cast<unsigned char>(text[e])) || text[e] == '_')) ++e;
    // Not a word: the first run of other characters, to name what came.
    if (e == b)
        while (e < text.size() && !std::isspace(static_cast<unsigned char>(text[e])) && e - b < 40) ++e;
    return text.substr(b, e - b);
}

bool is_error_word(const std::string& w) { return w == "Error" || w == "ERROR" || w == "error"; }

// An error object's message as its text form holds it (between quotes, inner
// quotes and backslashes escaped), given back as the server meant it.
std::string unquoted(const std::string& text) {
    std::string msg = text;
    if (msg.size() >= 2 && msg.front() == '"' && msg.back() == '"') msg = msg.substr(1, msg.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < msg.size(); ++i) {
        if (msg[i] == '\\' && i + 1 < msg.size() && (msg[i + 1] == '"' || msg[i + 1] == '\\')) ++i;
        out += msg[i];
    }
    return out;
}

// The error object in text, as ServerErrorFound (its message without the
// quotes and escapes of the text form); BadResponse when the text is not one.
ServerErrorFound parse_error_object(const std::string& text) {
    try {
        zezavu::Error received;
        unique_file in = text_file(text);
        if (!received.parse(in.get())) throw zezavu::Error("The input is an error object without a message.");
        return ServerErrorFound{static_cast<int>(received.get_error_code()),
                                unquoted(received.get_error_message())};
    }
    catch (const zezavu::Error& bad) {
        throw BadResponse{"The server's error object could not be read: " + bad.get_error_message()};
    }
}

// ---------------------------------------------------------------------------
// Input: a response in memory, or a Python reader (readinto) pulled as the
// decoders ask for bytes, so a large response never sits in memory whole.

class MemoryBuf : public std::streambuf {
public:
    MemoryBuf(const char* p, std::size_t n) {
        char* b = const_cast<char*>(p);
        setg(b, b, b + n);
    }
};

class ReaderBuf : public std::streambuf {
public:
    explicit ReaderBuf(py::object readinto) : d_readinto(std::move(readinto)), d_buf(new char[kSize]) {
        setg(d_buf.get(), d_buf.get(), d_buf.get());
    }

    // The Python exception the reader raised, if any: the decoders only see
    // the end of the input.
    bool failed() const { return d_error != nullptr; }
    void restore() {
        if (d_error) {
            d_error->restore();
            d_error.reset();
            throw py::error_already_set();
        }
    }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const std::size_t n = pull(d_buf.get(), kSize);
        setg(d_buf.get(), d_buf.get(), d_buf.get() + n);
        return n == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
    }

    // Large reads go from the reader straight into their destination.
    std::streamsize xsgetn(char* s, std::streamsize count) override {
        std::streamsize done = 0;
        const std::streamsize held = egptr() - gptr();
        if (held > 0) {
            done = std::min(held, count);
            std::memcpy(s, gptr(), static_cast<std::size_t>(done));
            gbump(static_cast<int>(done));
        }
        while (done < count) {
            const std::size_t want = static_cast<std::size_t>(count - done);
            if (want < kSize / 4) {
                if (underflow() == traits_type::eof()) break;
                const std::streamsize k = std::min<std::streamsize>(egptr() - gptr(), count - done);
                std::memcpy(s + done, gptr(), static_cast<std::size_t>(k));
                gbump(static_cast<int>(k));
                done += k;
            }
            else {
                const std::size_t n = pull(s + done, want);
                if (n == 0) break;
                done += static_cast<std::streamsize>(n);
            }
        }
        return done;
    }

private:
    static constexpr std::size_t kSize = 256 * 1024;

    // Up to n bytes from the reader; 0 at its end or after it raised.
    std::size_t pull(char* p, std::size_t n) {
        if (d_error || d_eof) return 0;
        try {
            py::object view = py::reinterpret_steal<py::object>(
                PyMemoryView_FromMemory(p, static_cast<Py_ssize_t>(n), PyBUF_WRITE));
            if (!view) throw py::error_already_set();
            py::object got = d_readinto(view);
            if (got.is_none()) {
                d_error.reset(new py::error_already_set(
                    (PyErr_SetString(PyExc_BlockingIOError, "The response reader returned no bytes."),
                     py::error_already_set())));
                return 0;
            }
            const std::size_t k = got.cast<std::size_t>();
            if (k == 0) d_eof = true;
            return std::min(k, n);
        }
        catch (py::error_already_set& e) {
            d_error.reset(new py::error_already_set(std::move(e)));
            return 0;
        }
    }

    py::object d_readinto;
    std::unique_ptr<char[]> d_buf;
    std::unique_ptr<py::error_already_set> d_error;
    bool d_eof = false;
};

// ---------------------------------------------------------------------------
// Types.

const char* dtype_of(Type t) {
    switch (t) {
        case vorn_byte_c: return "u1";
        case vorn_int16_c: return "i2";
        case vorn_uint16_c: return "u2";
        case vorn_int32_c: return "i4";
        case vorn_uint32_c: return "u4";
        case vorn_float32_c: return "f4";
        case vorn_float64_c: return "f8";
        case vorn_str_c:
        case vorn_url_c: return "O";
        default: return nullptr;
    }
}

bool is_number(Type t) { return t >= vorn_byte_c && t <= vorn_float64_c; }
bool is_string(Type t) { return t == vorn_str_c || t == vorn_url_c; }

std::size_t mem_size(Type t) {
    switch (t) {
        case vorn_byte_c: return 1;
        case vorn_int16_c:
        case vorn_uint16_c: return 2;
        case vorn_float64_c: return 8;
        default: return 4;
    }
}

// Strings become str; bytes that are not UTF-8 survive as surrogate escapes.
py::str to_str(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// ---------------------------------------------------------------------------
// Attributes as Python values: numbers as numpy arrays of the attribute's
// own type (a scalar for one value), strings unquoted, containers as dicts.

py::object attr_values(AttrType t, const std::vector<std::string>& vals) {
    const char* dt = nullptr;
    switch (t) {
        case Attr_byte: dt = "u1"; break;
        case Attr_int16: dt = "i2"; break;
        case Attr_uint16: dt = "u2"; break;
        case Attr_int32: dt = "i4"; break;
        case Attr_uint32: dt = "u4"; break;
        case Attr_float32: dt = "f4"; break;
        case Attr_float64: dt = "f8"; break;
        default: break;
    }
    if (!dt) {
        py::list out;
        for (const std::string& v : vals) {
            const bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
            out.append(to_str(unescattr(quoted ? v.substr(1, v.size() - 2) : v)));
        }
        if (out.size() == 1) return out[0];
        return std::move(out);
    }
    py::array a(py::dtype(dt), std::vector<py::ssize_t>{static_cast<py::ssize_t>(vals.size())});
    py::buffer_info info = a.request(true);
    for (std::size_t i = 0; i < vals.size(); ++i) {
        const char* s = vals[i].c_str();
        char* p = static_cast<char*>(info.ptr) + i * static_cast<std::size_t>(info.itemsize);
        switch (t) {
            case Attr_float32: *reinterpret_cast<float*>(p) = std::strtof(s, nullptr); break;
            case Attr_float64: *reinterpret_cast<double*>(p) = std::strtod(s, nullptr); break;
            case Attr_byte: *reinterpret_cast<uint8_t*>(p) = static_cast<uint8_t>(std::strtoul(s, nullptr, 0)); break;
            case Attr_int16: *reinterpret_cast<int16_t*>(p) = static_cast<int16_t>(std::strtol(s, nullptr, 0)); break;
            case Attr_uint16: *reinterpret_cast<uint16_t*>(p) = static_cast<uint16_t>(std::strtoul(s, nullptr, 0)); break;
            case Attr_int32: *reinterpret_cast<int32_t*>(p) = static_cast<int32_t>(std::strtol(s, nullptr, 0)); break;
            default: *reinterpret_cast<uint32_t*>(p) = static_cast<uint32_t>(std::strtoul(s, nullptr, 0)); break;
        }
    }
    if (vals.size() == 1) return a[py::int_(0)];
    return std::move(a);
}

py::dict attr_dict(AttrTable& at) {
    py::dict d;
    for (AttrTable::Attr_iter i = at.attr_begin(); i != at.attr_end(); ++i) {
        const std::string name = at.get_name(i);
        if (at.is_container(i)) {
            d[to_str(name)] = attr_dict(*at.get_attr_table(i));
            continue;
        }
        std::vector<std::string>* vals = at.get_attr_vector(i);
        if (!vals) continue;
        d[to_str(name)] = attr_values(at.get_attr_type(i), *vals);
    }
    return d;
}

// ---------------------------------------------------------------------------
// Declarations as a tree of dicts:
//   name, kind (scalar, array, structure, sequence, grid), type (the element
//   type's name), dims [(name, size)], attrs, members (structure and
//   sequence), array and maps (grid).

py::dict describe_var(BaseType* v) {
    py::dict d;
    d["name"] = to_str(v->name());
    d["attrs"] = attr_dict(v->get_attr_table());
    BaseType* elem = v;
    py::list dims;
    if (v->type() == vorn_array_c) {
        Array* a = static_cast<Array*>(v);
        for (Dim_iter i = a->dim_begin(); i != a->dim_end(); ++i)
            dims.append(py::make_tuple(to_str(a->dimension_name(i)), a->dimension_size(i, true)));
        elem = a->var();
        d["kind"] = "array";
    }
    d["dims"] = dims;
    d["type"] = type_name(elem->type());
    switch (elem->type()) {
        case vorn_structure_c:
        case vorn_sequence_c: {
            if (v == elem) d["kind"] = elem->type() == vorn_structure_c ? "structure" : "sequence";
            py::list members;
            Constructor* c = static_cast<Constructor*>(elem);
            for (Vars_iter i = c->var_begin(); i != c->var_end(); ++i) members.append(describe_var(*i));
            d["members"] = members;
            break;
        }
        case vorn_grid_c: {
            if (v == elem) d["kind"] = "grid";
            Grid* g = static_cast<Grid*>(elem);
            d["array"] = describe_var(g->array_var());
            py::list maps;
            for (Map_iter i = g->map_begin(); i != g->map_end(); ++i) maps.append(describe_var(*i));
            d["maps"] = maps;
            break;
        }
        default:
            if (v == elem) d["kind"] = "scalar";
            break;
    }
    return d;
}

// The dataset's declarations and attributes: {name, variables, attrs}; attrs
// holds what matched no variable (the global attributes).
py::dict describe_dds(DDS& dds) {
    py::dict out;
    out["name"] = to_str(dds.get_dataset_name());
    py::list vars;
    for (Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) vars.append(describe_var(*i));
    out["variables"] = vars;
    out["attrs"] = attr_dict(*dds.get_attr_table());
    return out;
}

py::dict describe(const std::string& dds_text, const std::string& das_text) {
    if (is_error_word(first_word(dds_text))) {
        ServerErrorFound e = parse_error_object(dds_text);
        throw e;
    }
    BaseTypeFactory factory;
    DDS dds(&factory);
    try {
        unique_file f = text_file(dds_text);
        dds.parse(f.get());
        if (!das_text.empty()) {
            if (is_error_word(first_word(das_text))) throw parse_error_object(das_text);
            DAS das;
            unique_file g = text_file(das_text);
            das.parse(g.get());
            dds.transfer_attributes(&das);
        }
    }
    catch (const zezavu::Error& e) {
        throw BadResponse{"The dataset's description could not be read: " + e.get_error_message()};
    }
    return describe_dds(dds);
}

// The same from a DDX, which holds both in one document.
py::dict describe_ddx(const std::string& ddx_text) {
    if (is_error_word(first_word(ddx_text))) throw parse_error_object(ddx_text);
    BaseTypeFactory factory;
    DDS dds(&factory);
    try {
        unique_file f = text_file(ddx_text);
        DDXParser parser(&factory);
        parser.intern_stream(f.get(), &dds, nullptr);
    }
    catch (const zezavu::Error& e) {
        throw BadResponse{"The dataset's description could not be read: " + e.get_error_message()};
    }
    return describe_dds(dds);
}

// ---------------------------------------------------------------------------
// Values. Every value is read through the library's XDR unmarshaller; arrays
// of numbers are decoded straight into the numpy array's own buffer.

class Decoder {
public:
    Decoder(std::istream& in, DataDDS& dds) : d_um(in), d_dds(dds) {}

    py::object value(BaseType* v) {
        switch (v->type()) {
            case vorn_array_c: return array(static_cast<Array*>(v));
            case vorn_structure_c: return structure(static_cast<Structure*>(v));
            case vorn_grid_c: return grid(static_cast<Grid*>(v));
            case vorn_sequence_c: return sequence(static_cast<Sequence*>(v));
            default: return scalar(v->type());
        }
    }

private:
    py::object scalar(Type t) {
        switch (t) {
            case vorn_byte_c: { vorn_byte x; d_um.get_byte(x); return np_scalar("u1", &x); }
            case vorn_int16_c: { vorn_int16 x; d_um.get_int16(x); return np_scalar("i2", &x); }
            case vorn_uint16_c: { vorn_uint16 x; d_um.get_uint16(x); return np_scalar("u2", &x); }
            case vorn_int32_c: { vorn_int32 x; d_um.get_int32(x); return np_scalar("i4", &x); }
            case vorn_uint32_c: { vorn_uint32 x; d_um.get_uint32(x); return np_scalar("u4", &x); }
            case vorn_float32_c: { vorn_float32 x; d_um.get_float32(x); return np_scalar("f4", &x); }
            case vorn_float64_c: { vorn_float64 x; d_um.get_float64(x); return np_scalar("f8", &x); }
            case vorn_str_c:
            case vorn_url_c: { std::string s; d_um.get_str(s); return to_str(s); }
            default: throw BadResponse{std::string("A variable of type ") + type_name(t) + " cannot be decoded."};
        }
    }

    template <class T>
    static py::object np_scalar(const char* dt, const T* p) {
        py::array a(py::dtype(dt), std::vector<py::ssize_t>{}, static_cast<const void*>(p));
        return a[py::tuple()];
    }

    std::vector<py::ssize_t> shape_of(Array* a) {
        std::vector<py::ssize_t> shape;
        for (Dim_iter i = a->dim_begin(); i != a->dim_end(); ++i) shape.push_back(a->dimension_size(i, true));
        return shape;
    }

    py::object array(Array* a) {
        const Type t = a->var()->type();
        const std::vector<py::ssize_t> shape = shape_of(a);
        int count = 0;
        d_um.get_int(count);
        if (count != a->length())
            throw BadResponse{"The values of " + a->name() + " do not match its declaration: " +
                              std::to_string(count) + " values for " + std::to_string(a->length()) + "."};
        if (is_number(t)) {
            py::array out(py::dtype(dtype_of(t)), shape);
            char* p = static_cast<char*>(out.mutable_data());
            unsigned int num = 0;
            if (t == vorn_byte_c)
                d_um.get_vector(&p, num, *a);
            else
                d_um.get_vector(&p, num, static_cast<int>(mem_size(t)), *a);
            if (static_cast<int>(num) != count)
                throw BadResponse{"The values of " + a->name() + " were cut short: " + std::to_string(num) +
                                  " of " + std::to_string(count) + "."};
            return std::move(out);
        }
        py::array out(py::dtype("O"), shape);
        PyObject** cells = static_cast<PyObject**>(out.mutable_data());
        for (int i = 0; i < count; ++i) {
            py::object v = is_string(t) ? scalar(t) : value(a->var());
            Py_XDECREF(cells[i]);
            cells[i] = v.release().ptr();
        }
        return std::move(out);
    }

    py::object structure(Constructor* s) {
        py::dict d;
        for (Vars_iter i = s->var_begin(); i != s->var_end(); ++i) d[to_str((*i)->name())] = value(*i);
        return std::move(d);
    }

    // ("Grid", array, {map name: values}, [dimension names]).
    py::object grid(Grid* g) {
        py::object arr = py::none();
        py::list dims;
        if (Array* a = static_cast<Array*>(g->array_var())) {
            for (Dim_iter i = a->dim_begin(); i != a->dim_end(); ++i) dims.append(to_str(a->dimension_name(i)));
            arr = array(a);
        }
        py::dict maps;
        for (Map_iter i = g->map_begin(); i != g->map_end(); ++i) maps[to_str((*i)->name())] = array(static_cast<Array*>(*i));
        return py::make_tuple("Grid", arr, maps, dims);
    }

    // A sequence as columns, flattened: a nested sequence's rows each repeat
    // the values of their parent row, so the table has one row per row of the
    // innermost sequence. ("Sequence", {column: values}).
    py::object sequence(Sequence* s) {
        Table table;
        table.add_level(s, "");
        rows(table, 0);
        py::dict cols;
        for (Column& c : table.columns) cols[to_str(c.name)] = c.to_numpy();
        return py::make_tuple("Sequence", cols);
    }

    // One column of a flattened sequence: numbers packed natively, or Python
    // objects (strings, and values that are not scalars).
    struct Column {
        std::string name;
        Type type;
        std::vector<char> bytes;
        std::vector<py::object> objects;
        std::size_t rows = 0;

        py::array to_numpy() {
            if (is_number(type)) {
                py::array a(py::dtype(dtype_of(type)), std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows)});
                if (!bytes.empty()) std::memcpy(a.mutable_data(), bytes.data(), bytes.size());
                return a;
            }
            py::array a(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows)});
            PyObject** cells = static_cast<PyObject**>(a.mutable_data());
            for (std::size_t i = 0; i < rows; ++i) {
                Py_XDECREF(cells[i]);
                cells[i] = objects[i].release().ptr();
            }
            return a;
        }
    };

    // A sequence at one depth: its scalar columns (structures flattened into
    // them) and the nested sequence inside it, if any.
    struct Member {
        BaseType* var;
        int column = -1;  // a column of the table, or -1 for a nested value
    };
    struct Level {
        Sequence* seq;
        std::vector<Member> members;
        int child = -1;  // index into Table::levels
        // The current row's values, kept to repeat for each child row.
        std::vector<char> cur_bytes;
        std::vector<std::size_t> cur_offsets;
        std::vector<py::object> cur_objects;
    };
    struct Table {
        std::vector<Column> columns;
        std::vector<Level> levels;

        void add_level(Sequence* s, const std::string& prefix) {
            levels.push_back(Level{s, {}, -1, {}, {}, {}});
            add_members(levels.size() - 1, s, prefix);
        }
        void add_members(std::size_t me, Constructor* c, const std::string& prefix) {
            for (Vars_iter i = c->var_begin(); i != c->var_end(); ++i) {
                BaseType* v = *i;
                const std::string name = prefix + v->name();
                if (v->type() == vorn_sequence_c) {
                    if (levels[me].child >= 0)
                        throw BadResponse{"Sequence " + levels[me].seq->name() +
                                          " holds more than one sequence: select one of them at a time."};
                    levels[me].members.push_back(Member{v, -1});
                    levels.push_back(Level{static_cast<Sequence*>(v), {}, -1, {}, {}, {}});
                    const std::size_t child = levels.size() - 1;
                    levels[me].child = static_cast<int>(child);
                    add_members(child, static_cast<Sequence*>(v), name + ".");
                }
                else {
                    columns.push_back(Column{name, v->type(), {}, {}, 0});
                    if (!is_number(v->type()) && !is_string(v->type())) columns.back().type = vorn_structure_c;
                    levels[me].members.push_back(Member{v, static_cast<int>(columns.size() - 1)});
                }
            }
        }
    };

    // Reads the rows of level lv up to its end marker. The levels form a
    // chain (one nested sequence at most in each), outermost first.
    void rows(Table& t, std::size_t lv) {
        for (;;) {
            unsigned char marker = 0;
            d_um.get_opaque(reinterpret_cast<char*>(&marker), 1);
            if (marker == end_of_sequence) return;
            if (marker != start_of_instance)
                throw BadResponse{"The rows of " + t.levels[lv].seq->name() +
                                  " are corrupt (a byte that is not a row marker)."};
            if (t.levels[lv].child < 0) {
                leaf_row(t, lv);
            }
            else {
                hold_row(t, lv);
                rows(t, static_cast<std::size_t>(t.levels[lv].child));
            }
        }
    }

    // A row of the innermost sequence: the held rows of its parents, then
    // its own values, each into its column.
    void leaf_row(Table& t, std::size_t lv) {
        for (std::size_t up = 0; up < lv; ++up) repeat_row(t, up);
        for (Member& m : t.levels[lv].members) {
            Column& c = t.columns[static_cast<std::size_t>(m.column)];
            if (is_number(c.type)) {
                const std::size_t w = mem_size(c.type);
                c.bytes.resize(c.bytes.size() + w);
                read_number(c.type, &c.bytes[c.bytes.size() - w]);
            }
            else {
                c.objects.push_back(is_string(c.type) ? scalar(c.type) : value(m.var));
            }
            ++c.rows;
        }
    }

    void hold_row(Table& t, std::size_t lv) {
        Level& l = t.levels[lv];
        l.cur_bytes.clear();
        l.cur_offsets.clear();
        l.cur_objects.clear();
        for (Member& m : l.members) {
            if (m.column < 0) continue;
            const Type ty = t.columns[static_cast<std::size_t>(m.column)].type;
            if (is_number(ty)) {
                const std::size_t w = mem_size(ty);
                l.cur_offsets.push_back(l.cur_bytes.size());
                l.cur_bytes.resize(l.cur_bytes.size() + w);
                read_number(ty, &l.cur_bytes[l.cur_bytes.size() - w]);
            }
            else {
                l.cur_offsets.push_back(l.cur_objects.size());
                l.cur_objects.push_back(is_string(ty) ? scalar(ty) : value(m.var));
            }
        }
    }

    void repeat_row(Table& t, std::size_t lv) {
        Level& l = t.levels[lv];
        std::size_t k = 0;
        for (Member& m : l.members) {
            if (m.column < 0) continue;
            Column& c = t.columns[static_cast<std::size_t>(m.column)];
            if (is_number(c.type)) {
                const std::size_t w = mem_size(c.type);
                const char* src = &l.cur_bytes[l.cur_offsets[k]];
                c.bytes.insert(c.bytes.end(), src, src + w);
            }
            else {
                c.objects.push_back(l.cur_objects[l.cur_offsets[k]]);
            }
            ++c.rows;
            ++k;
        }
    }

    void read_number(Type t, char* p) {
        switch (t) {
            case vorn_byte_c: d_um.get_byte(*reinterpret_cast<vorn_byte*>(p)); break;
            case vorn_int16_c: d_um.get_int16(*reinterpret_cast<vorn_int16*>(p)); break;
            case vorn_uint16_c: d_um.get_uint16(*reinterpret_cast<vorn_uint16*>(p)); break;
            case vorn_int32_c: d_um.get_int32(*reinterpret_cast<vorn_int32*>(p)); break;
            case vorn_uint32_c: d_um.get_uint32(*reinterpret_cast<vorn_uint32*>(p)); break;
            case vorn_float32_c: d_um.get_float32(*reinterpret_cast<vorn_float32*>(p)); break;
            default: d_um.get_float64(*reinterpret_cast<vorn_float64*>(p)); break;
        }
    }

    XDRStreamUnMarshaller d_um;
    DataDDS& d_dds;
};

// Reads the declarations up to the "Data:" line; an error object in their
// place is thrown as ServerErrorFound.
std::string read_declarations(std::istream& in) {
    std::string header;
    std::string line;
    while (std::getline(in, line)) {
        if (line == "Data:" || line == "Data:\r") return header;
        header += line;
        header += '\n';
        if (header.size() > kMaxDeclarations) break;
    }
    const std::string word = first_word(header);
    if (is_error_word(word)) throw parse_error_object(header);
    if (word.empty()) throw BadResponse{"The response is empty."};
    if (word == "Dataset" || word == "DATASET" || word == "dataset")
        throw BadResponse{"The response was cut short in its declarations (no \"Data:\" line)."};
    throw BadResponse{"The response is not a data response (it begins with '" + word.substr(0, 40) + "')."};
}

// [(name, value)] of every variable of the data response.
py::list decode_stream(std::istream& in, ReaderBuf* reader, const std::string& protocol) {
    try {
        const std::string header = read_declarations(in);
        BaseTypeFactory factory;
        DataDDS dds(&factory, "", "", protocol.empty() ? "2.0" : protocol);
        {
            unique_file f = text_file(header);
            dds.parse(f.get());
        }
        Decoder dec(in, dds);
        py::list out;
        for (Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
            out.append(py::make_tuple(to_str((*i)->name()), dec.value(*i)));
        if (in.peek() != std::char_traits<char>::eof())
            throw BadResponse{"The response goes on after the values of its last variable."};
        if (reader) reader->restore();
        return out;
    }
    catch (const zezavu::Error& e) {
        if (reader) reader->restore();
        std::string msg = e.get_error_message();
        if (in.eof() || in.fail()) msg = "The response was cut short: " + msg;
        throw BadResponse{msg};
    }
    catch (const BadResponse&) {
        if (reader) reader->restore();
        throw;
    }
}

py::list decode_bytes(py::buffer data, const std::string& protocol) {
    py::buffer_info info = data.request();
    MemoryBuf buf(static_cast<const char*>(info.ptr), static_cast<std::size_t>(info.size * info.itemsize));
    std::istream in(&buf);
    return decode_stream(in, nullptr, protocol);
}

py::list decode_reader(py::object readinto, const std::string& protocol) {
    ReaderBuf buf(std::move(readinto));
    std::istream in(&buf);
    return decode_stream(in, &buf, protocol);
}

py::tuple error_object(const std::string& text) {
    ServerErrorFound e = parse_error_object(text);
    return py::make_tuple(e.code, to_str(e.message));
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The zezavu library's client side: declarations, attributes, error objects and XDR values.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        }
        catch (const ServerErrorFound& e) {
            py::object cls = py::module_::import("zezavu.errors").attr("ServerError");
            PyErr_SetObject(cls.ptr(), cls(e.code, to_str(e.message)).ptr());
        }
        catch (const BadResponse& e) {
            py::object cls = py::module_::import("zezavu.errors").attr("ResponseError");
            PyErr_SetObject(cls.ptr(), cls(to_str(e.message)).ptr());
        }
        catch (const zezavu::Error& e) {
            py::object cls = py::module_::import("zezavu.errors").attr("ResponseError");
            PyErr_SetObject(cls.ptr(), cls(to_str(e.get_error_message())).ptr());
        }
    });
    m.def("describe", &describe, py::arg("dds"), py::arg("das") = "",
          "The declarations and attributes of a dataset as a tree of dicts.");
    m.def("describe_ddx", &describe_ddx, py::arg("ddx"),
          "As describe, from the DDX document that holds both.");
    m.def("decode", &decode_bytes, py::arg("data"), py::arg("protocol") = "",
          "The variables of a data response held in a bytes-like object: [(name, value)].");
    m.def("decode_reader", &decode_reader, py::arg("readinto"), py::arg("protocol") = "",
          "As decode, pulling the response from readinto(memoryview) as it is decoded.");
    m.def("error_object", &error_object, py::arg("text"), "The (code, message) of an error object's text.");
    m.def("ce_name", [](const std::string& name) { return id2www_ce(name); }, py::arg("name"),
          "A name as a constraint expression writes it, its special characters escaped.");
    m.attr("library_version") = zezavu_version();
}
