// Folder defaults: the attributes that a folder's _folder.ncml gives every
// dataset in its folder and below, unless the dataset has its own.
#include "Ncml.h"
#include "OpenBeneath.h"
#include "ncml/Parse.h"
#include "ncml/Stamp.h"

#include <libxml/tree.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zezavu_server {

using namespace zezavu;
using namespace ncml;
namespace fs = std::filesystem;

const char kFolderDefaults[] = "_folder.ncml";

namespace {

// The documents of folder defaults, read once while the file's size and
// time stay the same (every request of every dataset below applies them).
// Keyed on the path and label; a few hundred at most, then all dropped.
// Only read after parsing, so shared between threads.
std::shared_ptr<const xmlDoc> defaults_doc(const std::string& file, const std::string& label, const Stamp& s,
                                          const Beneath& beneath) {
    struct Kept {
        Stamp stamp;
        std::shared_ptr<const xmlDoc> doc;
    };
    static std::mutex mutex;
    static std::map<std::string, Kept>* kept = new std::map<std::string, Kept>;
    const std::string key = file + '\n' + label;
    // Opened even when its document is kept: a file swapped for a link to
    // outside is refused at once.
    Refused why = Refused::no;
    const FileFd fd = beneath.open(file, &why);
    if (!fd) throw Error(cannot_read_file, label + ": " + reason(why));
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto k = kept->find(key);
        if (k != kept->end() && k->second.stamp == s) return k->second.doc;
    }
    std::shared_ptr<const xmlDoc> doc(read_xml(fd.get(), label).release(), [](const xmlDoc* d) {
        xmlFreeDoc(const_cast<xmlDoc*>(d));
    });
    std::lock_guard<std::mutex> lock(mutex);
    if (kept->size() >= 256) kept->clear();
    (*kept)[key] = Kept{s, doc};
    return doc;
}

}  // namespace

std::string apply_folder_defaults(DDS& dds, const std::string& path, const std::string& root,
                                  const Beneath& beneath) {
    std::string stamps;
    const fs::path rootp = fs::path(root).lexically_normal();
    fs::path dir = fs::path(path).parent_path().lexically_normal();
    const fs::path rel = dir.lexically_relative(rootp);
    size_t depth = 0;
    if (!rel.empty() && rel.native() != ".") {
        if (*rel.begin() == "..") return "";
        depth = static_cast<size_t>(std::distance(rel.begin(), rel.end()));
    }
    for (size_t up = 0; up <= depth; ++up, dir = dir.parent_path()) {
        const std::string file = (dir / kFolderDefaults).string();
        const Stamp s = stamp_of(file);
        if (s.size < 0) continue;
        stamps += file + ":" + std::to_string(s.size) + ":" + std::to_string(s.mtime) + ";";
        const std::string label = (fs::path(file).lexically_relative(rootp)).generic_string();
        std::shared_ptr<const xmlDoc> doc = defaults_doc(file, label, s, beneath);
        const Elem r = root_of(doc.get(), label);
        r.allow({"xmlns", "id", "title"});
        for (const Elem& c : r.children()) {
            if (c.name() == "attribute") {
                // A dataset's own attribute stays, wherever it keeps it.
                AttrTable* top = dds.get_attr_table();
                AttrTable scratch;
                const bool own = top->simple_find(c.get("name")) != top->attr_end();
                apply_attribute(c, own ? scratch : globals(dds), true);
            }
            else if (c.name() == "variable") {
                c.allow({"name"});
                BaseType* v = top_level(dds, c.need("name"));
                for (const Elem& a : c.children()) {
                    if (a.name() != "attribute") c.refuse_child(a, "attribute");
                    AttrTable scratch;
                    apply_attribute(a, v ? v->get_attr_table() : scratch, true);
                }
            }
            else {
                r.refuse_child(c, "attribute, variable (a folder's defaults hold attributes only)");
            }
        }
    }
    if (stamps.empty()) return "";
    char hex[32];
    snprintf(hex, sizeof hex, "%zx", std::hash<std::string>()(stamps));
    return hex;
}

}  // namespace zezavu_server
