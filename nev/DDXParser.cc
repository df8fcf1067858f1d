#include "DDXParser.h"

#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

// The parser takes element names and attribute pairs from the SAX1
// callbacks; without them libxml2 would report no element at all.
#ifndef LIBXML_SAX1_ENABLED
#error "The DDX reader needs a libxml2 built with its SAX1 interface."
#endif

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>

#include "Array.h"
#include "AttrTable.h"
#include "BaseTypeFactory.h"
#include "Byte.h"
#include "Constructor.h"
#include "DDS.h"
#include "Float32.h"
#include "Float64.h"
#include "Grid.h"
#include "Int16.h"
#include "Int32.h"
#include "InternalErr.h"
#include "Sequence.h"
#include "Str.h"
#include "Structure.h"
#include "UInt16.h"
#include "UInt32.h"
#include "Url.h"
#include "escaping.h"
#include "internal/handles.h"
#include "util.h"

namespace zezavu {

namespace {

// A message is cut to this many characters.
const size_t kMessageSize = 1024;
// Messages beyond this much text are dropped: a document full of warnings
// must not make the report grow with it.
const size_t kMaxErrorText = 64 * 1024;
const size_t kChunkSize = 1024;
// Elements nest at most this deep (libxml2's own limit, which its push
// parser does not apply); the variables built are copied and destroyed
// recursively.
const size_t kMaxDepth = 256;

// libxml2 keeps the entity declarations of a document in a document of its
// own even for a SAX parse; the context does not free it.
struct ctxt_free {
    void operator()(xmlParserCtxtPtr c) const noexcept {
        if (c->myDoc) xmlFreeDoc(c->myDoc);
        c->myDoc = nullptr;
        xmlFreeParserCtxt(c);
    }
};
using unique_ctxt = std::unique_ptr<xmlParserCtxt, ctxt_free>;

std::once_flag libxml_ready;

// The type of a simple-type element, or vorn_null_c for any other name.
Type simple_type(const std::string& name) {
    static const struct {
        const char* name;
        Type type;
    } kSimple[] = {{"Byte", vorn_byte_c},       {"Int16", vorn_int16_c},     {"UInt16", vorn_uint16_c},
                   {"Int32", vorn_int32_c},     {"UInt32", vorn_uint32_c},   {"Float32", vorn_float32_c},
                   {"Float64", vorn_float64_c}, {"String", vorn_str_c},      {"Url", vorn_url_c}};
    for (const auto& s : kSimple)
        if (name == s.name) return s.type;
    return vorn_null_c;
}

// Without entity substitution libxml2 hands over every '&' of an attribute
// value as the reference "&#38;" (a bare '&' cannot occur in a value), so
// each one stands for a single '&'.
std::string attribute_value(const char* v) {
    std::string out;
    for (const char* p = v; *p; ++p) {
        out += *p;
        if (*p == '&' && strncmp(p, "&#38;", 5) == 0) p += 4;
    }
    return out;
}

// A dimension size: decimal digits, optionally signed with '+' and
// surrounded by blanks, from 0 to INT_MAX.
bool parse_size(const std::string& text, int* size) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < n && text[i] == '+') ++i;
    const size_t first = i;
    long long value = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) return false;
        ++i;
    }
    if (i == first) return false;
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i != n) return false;
    *size = static_cast<int>(value);
    return true;
}

BaseType* new_variable(const BaseTypeFactory& f, Type t, const std::string& name) {
    switch (t) {
    case vorn_byte_c: return f.NewByte(name);
    case vorn_int16_c: return f.NewInt16(name);
    case vorn_uint16_c: return f.NewUInt16(name);
    case vorn_int32_c: return f.NewInt32(name);
    case vorn_uint32_c: return f.NewUInt32(name);
    case vorn_float32_c: return f.NewFloat32(name);
    case vorn_float64_c: return f.NewFloat64(name);
    case vorn_str_c: return f.NewStr(name);
    case vorn_url_c: return f.NewUrl(name);
    case vorn_array_c: return f.NewArray(name, nullptr);
    case vorn_structure_c: return f.NewStructure(name);
    case vorn_sequence_c: return f.NewSequence(name);
    case vorn_grid_c: return f.NewGrid(name);
    default: return nullptr;
    }
}

// Adds a copy of v to parent (a vector or a constructor) and returns the copy
// that parent now holds; null if it holds none.
BaseType* add_to(BaseType* parent, BaseType* v) {
    if (Grid* g = dynamic_cast<Grid*>(parent)) {
        const bool had_array = g->array_var() != nullptr;
        g->add_var(v, nil);
        if (!had_array) return g->array_var();
        return g->map_begin() == g->map_end() ? nullptr : *(g->map_end() - 1);
    }
    if (parent->is_vector_type()) {
        parent->add_var(v, nil);
        return parent->var("");
    }
    if (Constructor* c = dynamic_cast<Constructor*>(parent)) {
        c->add_var(v, nil);
        return c->var_begin() == c->var_end() ? nullptr : *(c->var_end() - 1);
    }
    return nullptr;
}

// Runs a callback body so that no exception reaches libxml2: whatever is
// thrown becomes a parse error.
template <class F>
void guarded(void* parser, void (*report)(void*, const char*, ...), F body) noexcept {
    try {
        body();
    }
    catch (const Error& e) {
        report(parser, "%s", e.get_error_message().c_str());
    }
    catch (const std::exception& e) {
        report(parser, "%s", e.what());
    }
    catch (...) {
        report(parser, "%s", "Unexpected exception while parsing the DDX.");
    }
}

}  // namespace

DDXParseFailed::DDXParseFailed(const std::string& msg)
    : Error(unknown_error, "The DDX response document parse failed: " + msg) {}

DDXParser::DDXParser(BaseTypeFactory* factory) : d_factory(factory) {}

DDXParser::~DDXParser() = default;

void DDXParser::set_state(ParseState state) { s.push(state); }

DDXParser::ParseState DDXParser::get_state() const { return s.empty() ? parser_unknown : s.top(); }

void DDXParser::pop_state() {
    if (!s.empty()) s.pop();
}

void DDXParser::reset() {
    s = std::stack<ParseState>();
    bt_stack = std::stack<BaseType*>();
    at_stack = std::stack<AttrTable*>();
    d_top.reset();
    error_msg.clear();
    char_data.clear();
    attributes.clear();
    vorn_attr_name.clear();
    vorn_attr_type.clear();
    ctxt = nullptr;
    dds = nullptr;
    blob_href = nullptr;
}

void DDXParser::transfer_attrs(const unsigned char** attrs) {
    attributes.clear();
    if (!attrs) return;
    for (const unsigned char** a = attrs; a[0]; a += 2) {
        std::string name = reinterpret_cast<const char*>(a[0]);
        downcase(name);
        attributes[name] = a[1] ? attribute_value(reinterpret_cast<const char*>(a[1])) : std::string();
    }
}

bool DDXParser::check_required_attribute(const std::string& name) {
    if (attributes.find(name) != attributes.end()) return true;
    ddx_fatal_error(this, "Required attribute '%s' not found.", name.c_str());
    return false;
}

AttrTable* DDXParser::current_table() {
    if (at_stack.empty()) throw InternalErr(__FILE__, __LINE__, "There is no attribute table to add to.");
    return at_stack.top();
}

BaseType* DDXParser::pop_variable() {
    BaseType* v = nullptr;
    if (!bt_stack.empty()) {
        v = bt_stack.top();
        bt_stack.pop();
    }
    if (!at_stack.empty()) at_stack.pop();
    return v;
}

void DDXParser::process_attribute_element(const unsigned char** attrs) {
    transfer_attrs(attrs);
    if (!check_required_attribute("name") || !check_required_attribute("type")) return;
    const std::string& name = attributes["name"];
    const std::string& type = attributes["type"];
    // Attribute types are matched without regard to case everywhere, so
    // "container" is a container too rather than a value attribute of the
    // container type, which would hold values and no table.
    const AttrType t = String_to_AttrType(type);
    if (t == Attr_container) {
        set_state(inside_attribute_container);
        at_stack.push(current_table()->append_container(name));
    }
    else if (t == Attr_unknown) {
        // Values of a type the library does not know could be neither
        // transferred nor written back in a form that reads again.
        ddx_fatal_error(this, "Unknown type '%s' of the attribute '%s'.", type.c_str(), name.c_str());
    }
    else {
        set_state(inside_attribute);
        vorn_attr_name = name;
        vorn_attr_type = type;
    }
}

void DDXParser::process_attribute_alias(const unsigned char** attrs) {
    transfer_attrs(attrs);
    if (!check_required_attribute("name") || !check_required_attribute("attribute")) return;
    set_state(inside_alias);
    AttrTable* table = current_table();
    AttrTable* global = dds->get_attr_table();
    const std::string& name = attributes["name"];
    const std::string& source = attributes["attribute"];
    // The source is looked for in the alias's own table first, then among
    // the global attributes. Asking the table with itself as the root would
    // refuse every value alias, while values may be aliased anywhere but at
    // the top of the global attributes.
    if (table != global) {
        AttrTable* at = nullptr;
        AttrTable::Attr_iter iter;
        table->find(www2id(source), &at, &iter);
        if (at && iter != at->attr_end() && *iter) {
            AttrTable elsewhere;
            table->attr_alias(name, &elsewhere, source);
            return;
        }
    }
    table->attr_alias(name, global, source);
}

void DDXParser::process_variable(Type type, ParseState state, const std::string& tag,
                                 const unsigned char** attrs) {
    transfer_attrs(attrs);
    set_state(state);
    const auto n = attributes.find("name");
    // Names are read as the DDS text reader reads them: %XX escapes decoded.
    const std::string name = n == attributes.end() ? std::string() : www2id(n->second, "%", "");
    std::unique_ptr<BaseType> v(d_factory ? new_variable(*d_factory, type, name) : nullptr);
    if (!v) {
        ddx_fatal_error(this, "Internal parser error; could not instantiate the variable '%s'.", name.c_str());
        return;
    }
    BaseType* parent = bt_stack.empty() ? nullptr : bt_stack.top();
    if (!parent || !(parent->is_vector_type() || parent->is_constructor_type())) {
        ddx_fatal_error(this, "Tried to add the %s variable '%s' to a non-constructor type (%s %s).",
                        simple_type(tag) != vorn_null_c ? "simple-type" : "array", tag.c_str(),
                        parent ? parent->type_name().c_str() : "", parent ? parent->name().c_str() : "");
        return;
    }
    BaseType* added = add_to(parent, v.get());
    if (!added || added->type() != v->type()) {
        ddx_fatal_error(this, "Internal parser error; could not instantiate the variable '%s'.", name.c_str());
        return;
    }
    bt_stack.push(added);
    at_stack.push(&added->get_attr_table());
}

void DDXParser::process_dimension(const unsigned char** attrs) {
    transfer_attrs(attrs);
    if (!check_required_attribute("size")) return;
    set_state(inside_dimension);
    Array* a = nullptr;
    if (!bt_stack.empty() && bt_stack.top()->type() == vorn_array_c) a = dynamic_cast<Array*>(bt_stack.top());
    if (!a) {
        ddx_fatal_error(this, "Parse error: Expected an array variable.");
        return;
    }
    const std::string& text = attributes["size"];
    int size = 0;
    if (!parse_size(text, &size)) {
        ddx_fatal_error(this, "The size '%s' of a dimension of the Array '%s' is not an integer from 0 to %d.",
                        text.c_str(), a->name().c_str(), INT_MAX);
        return;
    }
    // The array's length is the product of its sizes, a size of 0 counting
    // as 1; it must stay a valid element count.
    int64_t count = size > 0 ? size : 1;
    for (Array::Dim_iter d = a->dim_begin(); d != a->dim_end(); ++d) {
        const int dsize = a->dimension_size(d, false);
        count *= dsize > 0 ? dsize : 1;
        if (count > INT_MAX) break;
    }
    if (count > INT_MAX) {
        ddx_fatal_error(this, "The dimensions of the Array '%s' hold more than %d elements.", a->name().c_str(),
                        INT_MAX);
        return;
    }
    const auto n = attributes.find("name");
    a->append_dim(size, n == attributes.end() ? std::string() : n->second);
}

void DDXParser::process_blob(const unsigned char** attrs) {
    transfer_attrs(attrs);
    if (!check_required_attribute("href")) return;
    set_state(inside_blob_href);
    if (blob_href) *blob_href = attributes["href"];
}

bool DDXParser::is_attribute_or_alias(const std::string& name, const unsigned char** attrs) {
    if (name == "Attribute") {
        process_attribute_element(attrs);
        return true;
    }
    if (name == "Alias") {
        process_attribute_alias(attrs);
        return true;
    }
    return false;
}

bool DDXParser::is_variable(const std::string& name, const unsigned char** attrs) {
    const Type t = simple_type(name);
    if (t != vorn_null_c)
        process_variable(t, inside_simple_type, name, attrs);
    else if (name == "Array")
        process_variable(vorn_array_c, inside_array, name, attrs);
    else if (name == "Structure")
        process_variable(vorn_structure_c, inside_structure, name, attrs);
    else if (name == "Sequence")
        process_variable(vorn_sequence_c, inside_sequence, name, attrs);
    else if (name == "Grid")
        process_variable(vorn_grid_c, inside_grid, name, attrs);
    else
        return false;
    return true;
}

void DDXParser::start_element(const std::string& name, const unsigned char** attrs) {
    const char* const n = name.c_str();
    if (get_state() != parser_error && s.size() > kMaxDepth) {
        ddx_fatal_error(this, "The element '%s' is nested more than %zu elements deep.", n, kMaxDepth);
        return;
    }
    switch (get_state()) {
    case parser_start:
        if (name == "Dataset") {
            set_state(inside_dataset);
            transfer_attrs(attrs);
            // The writer leaves the name out when it is empty, so a document
            // without one keeps the name the DDS already has.
            const auto name_attr = attributes.find("name");
            if (name_attr != attributes.end()) dds->set_dataset_name(www2id(name_attr->second));
        }
        else {
            ddx_fatal_error(this, "Expected response to start with a Dataset element; found '%s' instead.", n);
        }
        break;

    case inside_dataset:
        if (is_attribute_or_alias(name, attrs) || is_variable(name, attrs)) break;
        if (name == "dataBLOB")
            process_blob(attrs);
        else
            ddx_fatal_error(this, "Expected an Attribute, Alias or variable element; found '%s' instead.", n);
        break;

    case inside_attribute_container:
        if (!is_attribute_or_alias(name, attrs))
            ddx_fatal_error(this, "Expected an Attribute or Alias element; found '%s' instead.", n);
        break;

    case inside_attribute:
        if (is_attribute_or_alias(name, attrs)) break;
        if (name == "value")
            set_state(inside_attribute_value);
        else
            ddx_fatal_error(this, "Expected an 'Attribute', 'Alias' or 'value' element; found '%s' instead.", n);
        break;

    case inside_attribute_value:
        ddx_fatal_error(this, "Internal parser error; unexpected state, inside value while processing element '%s'.",
                        n);
        break;

    case inside_alias:
        ddx_fatal_error(this, "Internal parser error; unexpected state, inside alias while processing element '%s'.",
                        n);
        break;

    case inside_simple_type:
        if (!is_attribute_or_alias(name, attrs))
            ddx_fatal_error(this, "Expected an 'Attribute' or 'Alias' element; found '%s' instead.", n);
        break;

    case inside_array:
        if (is_attribute_or_alias(name, attrs)) break;
        if (name != "Array" && is_variable(name, attrs)) break;
        if (name == "dimension")
            process_dimension(attrs);
        else
            ddx_fatal_error(this, "Expected an 'Attribute' or 'Alias' element; found '%s' instead.", n);
        break;

    case inside_dimension:
        ddx_fatal_error(this,
                        "Internal parser error; unexpected state, inside dimension while processing element '%s'.", n);
        break;

    case inside_grid:
        if (is_attribute_or_alias(name, attrs)) break;
        if (name == "Array")
            process_variable(vorn_array_c, inside_array, name, attrs);
        else if (name == "Map")
            process_variable(vorn_array_c, inside_map, name, attrs);
        else
            ddx_fatal_error(this, "Expected an Attribute, Alias or variable element; found '%s' instead.", n);
        break;

    case inside_map:
        if (is_attribute_or_alias(name, attrs)) break;
        if (simple_type(name) != vorn_null_c || name == "Structure")
            is_variable(name, attrs);
        else if (name == "dimension")
            process_dimension(attrs);
        else
            ddx_fatal_error(this,
                            "Expected an 'Attribute', 'Alias', variable or 'dimension' element; found '%s' instead.",
                            n);
        break;

    case inside_structure:
    case inside_sequence:
        if (!is_attribute_or_alias(name, attrs) && !is_variable(name, attrs))
            ddx_fatal_error(this, "Expected an Attribute, Alias or variable element; found '%s' instead.", n);
        break;

    case inside_blob_href:
        ddx_fatal_error(this,
                        "Internal parser error; unexpected state, inside blob href while processing element '%s'.", n);
        break;

    case parser_unknown:
    case parser_error:
        break;
    }
}

// The variable is already in its parent: only what it must hold by now is
// checked.
void DDXParser::finish_variable(const std::string& tag, Type type, const char* expected) {
    if (tag != expected) {
        ddx_fatal_error(this, "Expected an end tag for a %s; found '%s' instead.", expected, tag.c_str());
        return;
    }
    pop_state();
    BaseType* v = pop_variable();
    if (!v || v->type() != type) {
        ddx_fatal_error(this, "Internal error: Expected a %s variable.", expected);
        return;
    }
    if (type == vorn_array_c) {
        Array* a = dynamic_cast<Array*>(v);
        if (!a || a->dimensions(false) == 0) {
            ddx_fatal_error(this, "No dimension element included in the Array '%s'.", v->name().c_str());
            return;
        }
        // An array without an element type can be neither printed nor sent.
        if (!a->var("")) {
            ddx_fatal_error(this, "No variable element included in the Array '%s'.", v->name().c_str());
            return;
        }
    }
    if (type == vorn_grid_c) {
        Grid* g = dynamic_cast<Grid*>(v);
        if (!g || !g->array_var()) {
            ddx_fatal_error(this, "No Array element included in the Grid '%s'.", v->name().c_str());
            return;
        }
    }
}

void DDXParser::end_element(const std::string& name) {
    const char* const n = name.c_str();
    switch (get_state()) {
    case parser_start:
        ddx_fatal_error(this,
                        "Internal parser error; unexpected state, inside start state while processing element '%s'.",
                        n);
        break;

    case inside_dataset:
        if (name == "Dataset")
            pop_state();
        else
            ddx_fatal_error(this, "Expected an end Dataset tag; found '%s' instead.", n);
        break;

    case inside_attribute_container:
        if (name == "Attribute") {
            pop_state();
            if (!at_stack.empty()) at_stack.pop();
        }
        else {
            ddx_fatal_error(this, "Expected an end Attribute tag; found '%s' instead.", n);
        }
        break;

    case inside_attribute:
        if (name == "Attribute")
            pop_state();
        else
            ddx_fatal_error(this, "Expected an end Attribute tag; found '%s' instead.", n);
        break;

    case inside_attribute_value:
        if (name == "value") {
            pop_state();
            const std::string value = std::move(char_data);
            char_data.clear();
            current_table()->append_attr(vorn_attr_name, vorn_attr_type, value);
        }
        else {
            ddx_fatal_error(this, "Expected an end value tag; found '%s' instead.", n);
        }
        break;

    case inside_alias:
        pop_state();
        break;

    case inside_simple_type:
        if (simple_type(name) != vorn_null_c) {
            pop_state();
            pop_variable();
        }
        else {
            ddx_fatal_error(this, "Expected an end tag for a simple type; found '%s' instead.", n);
        }
        break;

    case inside_array:
        finish_variable(name, vorn_array_c, "Array");
        break;

    case inside_dimension:
        if (name == "dimension")
            pop_state();
        else
            ddx_fatal_error(this, "Expected an end dimension tag; found '%s' instead.", n);
        break;

    case inside_grid:
        finish_variable(name, vorn_grid_c, "Grid");
        break;

    case inside_map:
        finish_variable(name, vorn_array_c, "Map");
        break;

    case inside_structure:
        finish_variable(name, vorn_structure_c, "Structure");
        break;

    case inside_sequence:
        finish_variable(name, vorn_sequence_c, "Sequence");
        break;

    case inside_blob_href:
        if (name == "dataBLOB")
            pop_state();
        else
            ddx_fatal_error(this, "Expected an end dataBLOB tag; found '%s' instead.", n);
        break;

    case parser_unknown:
    case parser_error:
        break;
    }
}

void DDXParser::end_document() {
    // After an earlier error the state stays parser_error whatever the
    // tags did, so only a state left inside an element means unbalanced tags.
    if (get_state() == parser_error) return;
    if (get_state() != parser_start) {
        ddx_fatal_error(this, "The document contained unbalanced tags.");
        return;
    }

    Constructor* top = nullptr;
    if (!bt_stack.empty() && bt_stack.top() == d_top.get() && d_top->is_constructor_type())
        top = dynamic_cast<Constructor*>(d_top.get());
    if (!top) {
        ddx_fatal_error(this, "Parse error: Expected a Structure, Sequence or Grid variable.");
        return;
    }
    for (Vars_iter i = top->var_begin(); i != top->var_end(); ++i) dds->add_var(*i);
    bt_stack.pop();
    d_top.reset();
}

_xmlEntity* DDXParser::ddx_get_entity(void*, const unsigned char* name) { return xmlGetPredefinedEntity(name); }

void DDXParser::ddx_start_document(void* p) {
    DDXParser* parser = static_cast<DDXParser*>(p);
    guarded(p, &ddx_fatal_error, [parser] {
        // A warning that libxml2 gave about the XML declaration comes before
        // this call; it must still fail the parse.
        const bool failed = parser->get_state() == parser_error;
        parser->s = std::stack<ParseState>();
        parser->bt_stack = std::stack<BaseType*>();
        parser->at_stack = std::stack<AttrTable*>();
        if (!failed) parser->error_msg.clear();
        parser->char_data.clear();
        parser->at_stack.push(parser->dds->get_attr_table());
        parser->d_top.reset(new Structure("dummy_dds"));
        parser->bt_stack.push(parser->d_top.get());
        parser->set_state(parser_start);
        if (failed) parser->set_state(parser_error);
    });
}

void DDXParser::ddx_end_document(void* p) {
    DDXParser* parser = static_cast<DDXParser*>(p);
    guarded(p, &ddx_fatal_error, [parser] { parser->end_document(); });
}

void DDXParser::ddx_start_element(void* p, const unsigned char* name, const unsigned char** attrs) {
    DDXParser* parser = static_cast<DDXParser*>(p);
    guarded(p, &ddx_fatal_error,
            [parser, name, attrs] { parser->start_element(reinterpret_cast<const char*>(name), attrs); });
}

void DDXParser::ddx_end_element(void* p, const unsigned char* name) {
    DDXParser* parser = static_cast<DDXParser*>(p);
    guarded(p, &ddx_fatal_error, [parser, name] { parser->end_element(reinterpret_cast<const char*>(name)); });
}

void DDXParser::characters(void* p, const unsigned char* ch, int len) {
    DDXParser* parser = static_cast<DDXParser*>(p);
    if (parser->get_state() != inside_attribute_value || len <= 0) return;
    guarded(p, &ddx_fatal_error,
            [parser, ch, len] { parser->char_data.append(reinterpret_cast<const char*>(ch), len); });
}

void DDXParser::ddx_fatal_error(void* p, const char* format, ...) {
    DDXParser* parser = static_cast<DDXParser*>(p);
    if (!parser) return;
    try {
        if (parser->get_state() != parser_error) parser->set_state(parser_error);
        if (parser->error_msg.size() >= kMaxErrorText) return;
        char msg[kMessageSize + 1];
        va_list args;
        va_start(args, format);
        vsnprintf(msg, sizeof msg, format, args);
        va_end(args);
        const int line = parser->ctxt ? xmlSAX2GetLineNumber(parser->ctxt) : 0;
        parser->error_msg += "At line " + std::to_string(line) + ": " + msg + "\n";
    }
    catch (...) {
    }
}

namespace {

void ignore_generic_error(void*, const char*, ...) {}

// libxml2 reports a few failures (input that does not convert from the
// document's declared encoding, the I/O error that follows) without a parser
// context, through its generic error function, which writes to stderr. The
// parse fails on them through its own handlers anyway, so while it runs
// that function, which libxml2 keeps per thread, is silent; the caller's
// own is put back afterwards.
class GenericErrorsSilenced {
public:
    GenericErrorsSilenced() : d_func(xmlGenericError), d_context(xmlGenericErrorContext) {
        xmlSetGenericErrorFunc(nullptr, &ignore_generic_error);
    }
    ~GenericErrorsSilenced() { xmlSetGenericErrorFunc(d_context, d_func); }
    GenericErrorsSilenced(const GenericErrorsSilenced&) = delete;
    GenericErrorsSilenced& operator=(const GenericErrorsSilenced&) = delete;

private:
    xmlGenericErrorFunc d_func;
    void* d_context;
};

}  // namespace

void DDXParser::cleanup_parse(_xmlParserCtxt* context) {
    if (!context->wellFormed) throw DDXParseFailed("\nThe DDX is not a well formed XML document.\n" + error_msg);
    if (!context->valid) throw DDXParseFailed("\nThe DDX is not a valid document.\n" + error_msg);
    if (get_state() == parser_error || !error_msg.empty())
        throw DDXParseFailed("\nError parsing DDX response.\n" + error_msg);
}

void DDXParser::parse_stream(FILE* in, const char* first, int first_len, const std::string& doc_name, bool from_file,
                             DDS* dest_dds, std::string* blob) {
    const auto fail = [&](const std::string& msg) {
        if (from_file) throw DDXParseFailed(msg);
        throw InternalErr(__FILE__, __LINE__, msg);
    };
    const std::string setup_failed = from_file
                                         ? "Could not initialize the parser with the file: '" + doc_name + "'."
                                         : std::string("Could not initialize the parser with the stream.");
    std::call_once(libxml_ready, [] { xmlInitParser(); });
    const GenericErrorsSilenced quiet;
    reset();
    internal::scope_exit done([this] { reset(); });
    dds = dest_dds;
    blob_href = blob;

    // Only these entries: no handler loads an external subset or entity,
    // and entities are looked up among the predefined ones alone.
    xmlSAXHandler sax;
    memset(&sax, 0, sizeof sax);
    sax.initialized = 1;
    sax.getEntity = &ddx_get_entity;
    sax.startDocument = &ddx_start_document;
    sax.endDocument = &ddx_end_document;
    sax.startElement = &ddx_start_element;
    sax.endElement = &ddx_end_element;
    sax.characters = &characters;
    sax.warning = &ddx_fatal_error;
    sax.error = &ddx_fatal_error;
    sax.fatalError = &ddx_fatal_error;

    unique_ctxt context(xmlCreatePushParserCtxt(&sax, this, first, first_len, doc_name.c_str()));
    if (!context) fail(setup_failed);
    ctxt = context.get();
    // The options also undo process-wide defaults (entity substitution, DTD
    // loading) that a program may have set.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
    ctxt->validate = 1;
    // Validity messages come here too instead of going to standard error.
    ctxt->vctxt.userData = this;
    ctxt->vctxt.error = &ddx_fatal_error;
    ctxt->vctxt.warning = &ddx_fatal_error;

    // libxml2 may stop reading without reporting an error to any handler:
    // input that does not convert from the declared encoding halts it with
    // the document still counted as well formed. What it read is then only
    // part of the document, and the parse fails.
    int halted = 0;
    auto parse_chunk = [&](const char* data, int size, int terminate) {
        const int status = xmlParseChunk(ctxt, data, size, terminate);
        if (status != 0 && ctxt->instate == XML_PARSER_EOF && !halted) halted = status;
        return status;
    };
    char chars[kChunkSize];
    size_t n;
    while ((n = fread(chars, 1, sizeof chars, in)) > 0) {
        // After a fatal error libxml2 reads nothing more.
        if (parse_chunk(chars, static_cast<int>(n), 0) != 0 && ctxt->disableSAX) break;
    }
    if (ferror(in)) fail(from_file ? setup_failed : std::string("Input stream not open or read error"));
    parse_chunk(chars, 0, 1);
    if (halted && ctxt->wellFormed) {
        ctxt->wellFormed = 0;
        error_msg += "At line " + std::to_string(xmlSAX2GetLineNumber(ctxt)) + ": " +
                     (halted == XML_ERR_INVALID_ENCODING ? std::string("the text does not convert from the document's encoding.")
                                                         : "the parser stopped reading (libxml2 error " + std::to_string(halted) + ").") +
                     "\n";
    }
    cleanup_parse(ctxt);
}

void DDXParser::intern(const std::string& document, DDS* dest_dds, std::string* blob) {
    if (!dest_dds) throw InternalErr(__FILE__, __LINE__, "The DDS to fill is null.");
    internal::unique_file in(fopen(document.c_str(), "r"));
    char first[4];
    const size_t n = in ? fread(first, 1, sizeof first, in.get()) : 0;
    if (!in || ferror(in.get()))
        throw DDXParseFailed("Could not initialize the parser with the file: '" + document + "'.");
    // An empty file still goes to libxml2, which reports it as such.
    parse_stream(in.get(), first, static_cast<int>(n), document, true, dest_dds, blob);
}

void DDXParser::intern_stream(FILE* in, DDS* dest_dds, std::string* blob) {
    if (!in || feof(in) || ferror(in)) throw InternalErr(__FILE__, __LINE__, "Input stream not open or read error");
    if (!dest_dds) throw InternalErr(__FILE__, __LINE__, "The DDS to fill is null.");
    char first[4];
    const size_t n = fread(first, 1, sizeof first, in);
    if (ferror(in)) throw InternalErr(__FILE__, __LINE__, "Input stream not open or read error");
    if (n == 0) return;
    parse_stream(in, first, static_cast<int>(n), "stream", false, dest_dds, blob);
}

}  // namespace zezavu
