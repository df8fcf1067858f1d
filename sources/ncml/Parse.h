// What an NcML document says: the XML read without network access or
// external entities, its elements checked one by one with their lines for
// messages, and the attribute, variable and remove elements applied to a
// dataset. Shared by the aggregations (Plan.cc) and the folder defaults
// (FolderDefaults.cc). Internal to the sources library.
#ifndef ZEZAVU_SOURCES_NCML_PARSE_H
#define ZEZAVU_SOURCES_NCML_PARSE_H

#include <libxml/tree.h>

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <zezavu.h>

#include "DdsEdits.h"

namespace zezavu_server {
namespace ncml {

constexpr char kNcmlNamespace[] = "http://www.unidata.ucar.edu/namespaces/netcdf/ncml-2.2";

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
using unique_doc = std::unique_ptr<xmlDoc, DocFree>;

// The document in the file fd has open; label names it in errors. No
// external entity, DTD or network access: a document type declaration is
// refused.
unique_doc read_xml(int fd, const std::string& label);

// An element of an NcML document, with its file for messages.
class Elem {
public:
    Elem(const xmlNode* n, const std::string& file) : d_node(n), d_file(file) {}

    std::string name() const { return reinterpret_cast<const char*>(d_node->name); }
    int line() const { return static_cast<int>(xmlGetLineNo(d_node)); }
    const std::string& file() const { return d_file; }

    [[noreturn]] void fail(const std::string& message) const {
        throw zezavu::Error(zezavu::cannot_read_file, d_file + ": line " + std::to_string(line()) + ": " + message);
    }

    bool has(const char* attr) const { return xmlHasProp(d_node, reinterpret_cast<const xmlChar*>(attr)) != nullptr; }
    std::string get(const char* attr) const {
        xmlChar* v = xmlGetProp(d_node, reinterpret_cast<const xmlChar*>(attr));
        if (!v) return "";
        std::string s(reinterpret_cast<const char*>(v));
        xmlFree(v);
        return s;
    }
    std::string need(const char* attr) const {
        if (!has(attr)) fail("<" + name() + "> needs the attribute " + attr);
        const std::string v = get(attr);
        if (v.empty()) fail("the attribute " + std::string(attr) + " of <" + name() + "> is empty");
        return v;
    }

    // Refuses every attribute not in allowed.
    void allow(std::initializer_list<const char*> allowed) const {
        for (const xmlAttr* a = d_node->properties; a; a = a->next) {
            const std::string an = reinterpret_cast<const char*>(a->name);
            bool ok = false;
            for (const char* x : allowed) ok = ok || an == x;
            if (!ok) {
                std::string list;
                for (const char* x : allowed) list += std::string(list.empty() ? "" : ", ") + x;
                fail("the attribute " + an + " of <" + name() + "> is not supported" +
                     (list.empty() ? std::string(" (it takes none)") : " (supported: " + list + ")"));
            }
        }
    }

    // The child elements, in order; text other than white space and
    // elements of another namespace are refused.
    std::vector<Elem> children() const {
        std::vector<Elem> out;
        for (const xmlNode* c = d_node->children; c; c = c->next) {
            if (c->type == XML_ELEMENT_NODE) {
                Elem e(c, d_file);
                if (c->ns && c->ns->href && strcmp(reinterpret_cast<const char*>(c->ns->href), kNcmlNamespace) != 0)
                    e.fail("the element <" + e.name() + "> is not of the NcML namespace");
                out.push_back(e);
            }
            else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
                const char* t = reinterpret_cast<const char*>(c->content);
                for (; t && *t; ++t)
                    if (!isspace(static_cast<unsigned char>(*t))) {
                        Elem(c, d_file).fail("text is not expected inside <" + name() + ">");
                    }
            }
            else if (c->type == XML_ENTITY_REF_NODE) {
                Elem(c, d_file).fail("entity references are not allowed in NcML here");
            }
        }
        return out;
    }

    [[noreturn]] void refuse_child(const Elem& child, const std::string& supported) const {
        child.fail("the element <" + child.name() + "> is not supported inside <" + name() + ">" +
                   (supported.empty() ? std::string() : " (supported: " + supported + ")"));
    }

private:
    const xmlNode* d_node;
    std::string d_file;
};

// The root <netcdf> element of a document.
Elem root_of(const xmlDoc* doc, const std::string& file);

// s without the white space around it.
std::string trim(const std::string& s);

// The global attributes of a dataset made from files.
zezavu::AttrTable& globals(zezavu::DDS& dds);

// Applies an <attribute> element to table at: adds, replaces or (with
// orgName) renames. With only_if_absent, an attribute already there stays.
void apply_attribute(const Elem& e, zezavu::AttrTable& at, bool only_if_absent);

// Applies the edits a <netcdf> element holds (its <attribute>, <remove>
// and <variable> children) to dds; an <aggregation> among them was built
// before.
void apply_edits(const Elem& nc, zezavu::DDS& dds);

}  // namespace ncml
}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NCML_PARSE_H
