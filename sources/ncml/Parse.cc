// Reading an NcML document: the XML checked before and read by libxml2,
// its elements and attributes checked, and the edits it makes to a
// dataset's attributes and names.
#include "ncml/Parse.h"

#include "DataFiles.h"
#include "XmlText.h"

#include <libxml/parser.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

namespace zezavu_server {
namespace ncml {

using namespace zezavu;

namespace {

// An NcML file is written by hand: anything larger is refused unread.
constexpr size_t kMaxNcmlBytes = size_t(1) << 20;

// A no-op with the signature libxml2 expects for a generic error handler.
void ignore_generic_error(void*, const char*, ...) {}

// libxml2 reports a few failures through its per-thread generic error
// function, which writes to stderr; silent while a parse runs.
class GenericErrorsSilenced {
public:
    // Saves the calling thread's handler and context so the destructor can put them back,
    // including when read_xml throws.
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

// The first error of a parse, with its line.
struct FirstError {
    std::string message;
    int line = 0;
};

// The callback's data is taken to be the parser context, whose _private read_xml points at its
// FirstError. Only the first error is kept, with trailing newlines and spaces removed, so "Opening
// and ending tag mismatch\n" is stored without the newline. Later errors are ignored.
void keep_first_error(void* data, xmlErrorPtr e) {
    auto* ctxt = static_cast<xmlParserCtxt*>(data);
    auto* first = ctxt ? static_cast<FirstError*>(ctxt->_private) : nullptr;
    if (!first || !e || !first->message.empty()) return;
    std::string msg = e->message ? e->message : "malformed XML";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    first->message = msg;
    first->line = e->line;
}

// Guards a single xmlInitParser call for the whole process.
std::once_flag libxml_ready;

// The NEV2 type of an NcML attribute type.
std::string nev_attr_type(const Elem& e, const std::string& t) {
    static const std::map<std::string, std::string> types = {
        {"String", "String"}, {"string", "String"}, {"char", "String"},  {"byte", "Int16"},
        {"ubyte", "Byte"},    {"short", "Int16"},   {"ushort", "UInt16"}, {"int", "Int32"},
        {"long", "Int32"},    {"uint", "UInt32"},   {"ulong", "UInt32"},  {"float", "Float32"},
        {"double", "Float64"}};
    auto i = types.find(t);
    if (i == types.end())
        e.fail("the attribute type '" + t +
               "' is not supported (String, byte, ubyte, short, ushort, int, uint, long, float, double)");
    return i->second;
}

// The values of an <attribute>, as the attribute table keeps them.
std::vector<std::string> attr_values(const Elem& e, const std::string& type, const std::string& ncml_type) {
    const std::string value = e.get("value");
    std::vector<std::string> out;
    if (type == "String") {
        if (e.has("separator") && !e.get("separator").empty()) {
            const std::string sep = e.get("separator");
            size_t at = 0;
            for (;;) {
                const size_t next = value.find(sep, at);
                out.push_back(quoted(value.substr(at, next == std::string::npos ? std::string::npos : next - at)));
                if (next == std::string::npos) break;
                at = next + sep.size();
            }
        }
        else {
            out.push_back(quoted(value));
        }
        return out;
    }
    std::vector<std::string> words;
    if (e.has("separator") && !e.get("separator").empty()) {
        const std::string sep = e.get("separator");
        size_t at = 0;
        for (;;) {
            const size_t next = value.find(sep, at);
            words.push_back(trim(value.substr(at, next == std::string::npos ? std::string::npos : next - at)));
            if (next == std::string::npos) break;
            at = next + sep.size();
        }
    }
    else {
        std::istringstream in(value);
        std::string w;
        while (in >> w) words.push_back(w);
    }
    // A numeric attribute needs at least one word. A value that is blank, or only whitespace, is
    // refused.
    if (words.empty()) e.fail("the attribute " + e.get("name") + " has no value");
    for (const std::string& w : words) {
        bool ok = !w.empty();
        if (type == "Float32" || type == "Float64") {
            char* end = nullptr;
            const double x = strtod(w.c_str(), &end);
            // strtod must consume the whole word. A finite Float32 value beyond 3.4028235e38 is
            // refused, while infinities and NaN pass. Float text is kept exactly as written.
            ok = ok && end && *end == '\0' && (type == "Float64" || !std::isfinite(x) || std::fabs(x) <= 3.4028235e38);
            out.push_back(w);
        }
        else {
            long long x = 0;
            const auto r = std::from_chars(w.data(), w.data() + w.size(), x);
            // from_chars must consume the whole word, so "+5", "1.0" and values that overflow long
            // long all fail. An empty piece from "1,,2" fails as well.
            ok = ok && r.ec == std::errc() && r.ptr == w.data() + w.size();
            long long lo = 0, hi = 0;
            // byte is tested by its NcML name first, because byte and short share Int16 and need
            // different ranges. The final branch covers UInt32.
            if (ncml_type == "byte") lo = -128, hi = 127;
            else if (type == "Byte") lo = 0, hi = 255;
            else if (type == "Int16") lo = -32768, hi = 32767;
            else if (type == "UInt16") lo = 0, hi = 65535;
            else if (type == "Int32") lo = -2147483648LL, hi = 2147483647LL;
            else lo = 0, hi = 4294967295LL;
            ok = ok && x >= lo && x <= hi;
            // The value is stored re-formatted, so "007" becomes "7".
            out.push_back(std::to_string(x));
        }
        if (!ok) e.fail("the value '" + w + "' of the attribute " + e.get("name") + " is not a " + ncml_type);
    }
    return out;
}

void remove_attribute(const Elem& e, AttrTable& at, const std::string& name) {
    if (at.simple_find(name) == at.attr_end()) e.fail("there is no attribute " + name + " to remove");
    at.del_attr(name);
}

// An array declares itself by its element's name: both change.
void set_names(BaseType* v, const std::string& to) {
    v->set_name(to);
    if (Array* a = dynamic_cast<Array*>(v))
        if (a->var()) a->var()->set_name(to);
    if (Grid* g = dynamic_cast<Grid*>(v))
        if (g->array_var()) set_names(g->array_var(), to);
}

// " (did you mean NAME?)" for the variable of dds closest to n, or "".
std::string near_variable(DDS& dds, const std::string& n) {
    std::vector<std::string> names;
    for (DDS::Vars_iter v = dds.var_begin(); v != dds.var_end(); ++v) names.push_back((*v)->name());
    const std::string near = closest_name(names, n);
    return near.empty() ? std::string() : " (did you mean " + near + "?)";
}

// The old name must exist first, and renaming a variable to its own name does nothing. Only then
// is a clash with the new name refused.
void rename(const Elem& e, DDS& dds, const std::string& org, const std::string& to) {
    BaseType* v = top_level(dds, org);
    if (!v) e.fail("there is no variable '" + org + "'" + near_variable(dds, org) + " to rename");
    if (org == to) return;
    if (top_level(dds, to)) e.fail("there is a variable '" + to + "' already");
    set_names(v, to);
    // A coordinate variable is a grid's map as well.
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
        if (Grid* g = dynamic_cast<Grid*>(*i))
            for (Map_iter m = g->map_begin(); m != g->map_end(); ++m)
                if ((*m)->name() == org) set_names(*m, to);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading the XML.
unique_doc read_xml(int fd, const std::string& label) {
    // The buffer holds one byte more than the limit, so an oversized file is detected by the read
    // itself. pread at explicit offsets neither uses nor moves the descriptor's position, and a
    // read interrupted by a signal (EINTR) is retried.
    std::string text(kMaxNcmlBytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = pread(fd, &text[got], text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(cannot_read_file, label + ": cannot be read: " + strerror(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    // kMaxNcmlBytes shifted by 20 is 1, so the message reads "larger than 1 MiB".
    if (text.size() > kMaxNcmlBytes)
        throw Error(cannot_read_file, label + ": larger than " + std::to_string(kMaxNcmlBytes >> 20) +
                                          " MiB, which no NcML file needs");
    // The check below reads the markup as ASCII: a document it could not
    // read so is refused, never handed to libxml2 to decode.
    const std::string unreadable = not_ascii_compatible(text);
    if (!unreadable.empty())
        throw Error(cannot_read_file, label + ": " + unreadable + ": NcML files here are UTF-8 text");
    const size_t doctype = text.find("<!DOCTYPE");
    if (doctype != std::string::npos)
        throw Error(cannot_read_file,
                    label + ": line " + std::to_string(1 + std::count(text.begin(), text.begin() + doctype, '\n')) +
                        ": a document type declaration (<!DOCTYPE>) is not allowed in NcML here");
    std::call_once(libxml_ready, [] { xmlInitParser(); });
    // libxml2's generic errors stay silenced until this function returns.
    const GenericErrorsSilenced quiet;
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt || !ctxt->sax) throw Error(cannot_read_file, label + ": the XML parser could not start");
    FirstError first;
    // _private points at a local FirstError. This holds because the context is freed when read_xml
    // returns.
    ctxt->_private = &first;
    ctxt->sax->serror = &keep_first_error;
    ctxt->sax->warning = nullptr;
    // No entity substitution, no DTD loading, no network: the options also
    // undo process-wide defaults a program may have set.
    unique_doc doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), label.c_str(), nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_BIG_LINES));
    // Both a null document and a document from a parse that was not well formed are refused. The
    // line is 0 when no error was reported.
    if (!doc || !ctxt->wellFormed) {
        if (first.message.empty()) first.message = "not well-formed XML";
        throw Error(cannot_read_file, label + ": line " + std::to_string(first.line) + ": " + first.message);
    }
    // A second check on the parsed tree, independent of the text search above.
    if (doc->intSubset)
        throw Error(cannot_read_file, label + ": a document type declaration is not allowed in NcML here");
    return doc;
}

// A root without a namespace is accepted, and only a different namespace is refused.
Elem root_of(const xmlDoc* doc, const std::string& file) {
    // libxml2 takes no const document, but only reads it here.
    const xmlNode* r = xmlDocGetRootElement(const_cast<xmlDoc*>(doc));
    if (!r) throw Error(cannot_read_file, file + ": an empty document");
    Elem e(r, file);
    if (e.name() != "netcdf") e.fail("the document is <" + e.name() + ">, not an NcML <netcdf> element");
    if (r->ns && r->ns->href && strcmp(reinterpret_cast<const char*>(r->ns->href), kNcmlNamespace) != 0)
        e.fail("<netcdf> is not of the NcML namespace " + std::string(kNcmlNamespace));
    return e;
}

// ---------------------------------------------------------------------------
// Attributes.
std::string trim(const std::string& s) {
    // Removes spaces, tabs, carriage returns and newlines from both ends. A string made only of
    // these gives "".
    const size_t b = s.find_first_not_of(" \t\r\n"), l = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : s.substr(b, l - b + 1);
}

AttrTable& globals(DDS& dds) { return container(*dds.get_attr_table(), "NC_GLOBAL"); }

// With orgName, the old attribute's values and type move to name, replacing any attribute already
// called name. This happens whatever only_if_absent is. The value is parsed and checked before the
// only_if_absent test, so a bad value fails even where an existing attribute would have been kept.
void apply_attribute(const Elem& e, AttrTable& at, bool only_if_absent) {
    e.allow({"name", "value", "type", "separator", "orgName"});
    const std::string name = e.need("name");
    if (e.has("orgName")) {
        const std::string org = e.get("orgName");
        AttrTable::Attr_iter a = at.simple_find(org);
        if (a == at.attr_end()) e.fail("there is no attribute " + org + " to rename");
        if (at.is_container(a)) e.fail("the attribute " + org + " is a container");
        std::vector<std::string> values = *at.get_attr_vector(a);
        const std::string type = at.get_type(a);
        at.del_attr(org);
        at.del_attr(name);
        at.append_attr(name, type, &values);
        // A rename on its own needs no value.
        if (!e.has("value")) return;
    }
    if (!e.has("value")) e.fail("the attribute " + name + " needs a value (or an orgName to rename)");
    const std::string ncml_type = e.has("type") ? e.get("type") : "String";
    const std::string type = nev_attr_type(e, ncml_type);
    std::vector<std::string> values = attr_values(e, type, ncml_type);
    if (only_if_absent && at.simple_find(name) != at.attr_end()) return;
    at.del_attr(name);
    at.append_attr(name, type, &values);
}

// Children are applied in document order, so later edits see earlier ones, such as a variable
// already renamed. aggregation is passed over here, and readMetadata may carry no attributes.
void apply_edits(const Elem& nc, DDS& dds) {
    for (const Elem& c : nc.children()) {
        const std::string what = c.name();
        if (what == "aggregation" || what == "readMetadata") {
            if (what == "readMetadata") c.allow({});
        }
        else if (what == "attribute") {
            apply_attribute(c, globals(dds), false);
        }
        else if (what == "remove") {
            c.allow({"name", "type"});
            const std::string n = c.need("name"), t = c.need("type");
            if (t == "variable") {
                if (!top_level(dds, n)) c.fail("there is no variable '" + n + "' to remove");
                dds.del_var(n);
            }
            else if (t == "attribute") {
                // The name is looked for in the NC_GLOBAL container first, then in the top-level
                // table.
                AttrTable& g = globals(dds);
                if (g.simple_find(n) != g.attr_end())
                    g.del_attr(n);
                else
                    remove_attribute(c, *dds.get_attr_table(), n);
            }
            else {
                c.fail("removing a " + t + " is not supported (attribute, variable)");
            }
        }
        else if (what == "variable") {
            c.allow({"name", "orgName"});
            const std::string n = c.need("name");
            // The rename runs first, so name refers to the variable under its new name from here
            // on.
            if (c.has("orgName")) rename(c, dds, c.get("orgName"), n);
            BaseType* v = top_level(dds, n);
            if (!v) c.fail("there is no variable '" + n + "'" + near_variable(dds, n) + " (new variables cannot be defined here)");
            for (const Elem& a : c.children()) {
                if (a.name() == "attribute") {
                    apply_attribute(a, v->get_attr_table(), false);
                }
                else if (a.name() == "remove") {
                    a.allow({"name", "type"});
                    if (a.need("type") != "attribute") a.fail("inside <variable> only attributes can be removed");
                    remove_attribute(a, v->get_attr_table(), a.need("name"));
                }
                else {
                    c.refuse_child(a, "attribute, remove");
                }
            }
        }
        else {
            nc.refuse_child(c, "attribute, variable, remove, aggregation");
        }
    }
}

}  // namespace ncml
}  // namespace zezavu_server
