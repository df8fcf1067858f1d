/*
 * Serves several dataset sources as one by asking them in the order they were added. Each lookup
 * first asks every source for the name as given and takes the first answer; only when none answers
 * does labelled split LABEL/NAME and ask the one source with that label, so sources added with an
 * empty label never take part in that second step.
 */
#include "Catalog.h"

#include <set>

namespace zezavu_server {

using zezavu::Error;

// An empty label is kept however many sources share it; any other is tried, then label-2, label-3
// and so on: adding "data" three times gives "data", "data-2", "data-3".
void Catalog::add(std::shared_ptr<const DatasetSource> source, const std::string& label) {
    if (!source) return;
    std::string unique = label;
    for (int n = 2; !unique.empty(); ++n) {
        bool taken = false;
        for (const Entry& e : d_sources) taken = taken || e.label == unique;
        if (!taken) break;
        unique = label + "-" + std::to_string(n);
    }
    d_sources.push_back(Entry{std::move(source), unique});
}

// Each name appears once; a name already given by an earlier source becomes LABEL/NAME, and is
// dropped when its source has no label or that form was already listed.
std::vector<std::string> Catalog::names() const {
    std::vector<std::string> all;
    std::set<std::string> seen;
    for (const Entry& e : d_sources)
        for (const std::string& n : e.source->names()) {
            if (seen.insert(n).second)
                all.push_back(n);
            else if (!e.label.empty() && seen.insert(e.label + "/" + n).second)
                all.push_back(e.label + "/" + n);
        }
    return all;
}

// Takes the first labelled entry whose label is followed in name by a slash and at least one
// character: label "a" turns "a/b" into inner "b", but does not match "a/".
const Catalog::Entry* Catalog::labelled(const std::string& name, std::string& inner) const {
    for (size_t i = 0; i < d_sources.size(); ++i) {
        const Entry& e = d_sources[i];
        if (e.label.empty() || name.size() <= e.label.size() + 1 || name.compare(0, e.label.size(), e.label) != 0 ||
            name[e.label.size()] != '/')
            continue;
        inner = name.substr(e.label.size() + 1);
        return &e;
    }
    return nullptr;
}

std::vector<std::pair<std::string, std::string>> Catalog::failing() const {
    std::vector<std::pair<std::string, std::string>> all;
    for (const Entry& e : d_sources)
        for (auto& f : e.source->failing()) all.push_back(std::move(f));
    return all;
}

Dataset Catalog::open(const std::string& name) const { return open_for(name, ""); }

Dataset Catalog::open_for(const std::string& name, const std::string& ce) const {
    for (const Entry& e : d_sources) {
        try {
            return e.source->open_for(name, ce);
        }
        catch (const Error& err) {
            // Only no_such_file moves on to the next source; any other failure reaches the caller.
            if (err.get_error_code() != zezavu::no_such_file) throw;
        }
    }
    std::string inner;
    // A source holding a dataset literally named LABEL/NAME is found by the loop above before this
    // split.
    if (const Entry* e = labelled(name, inner)) return e->source->open_for(inner, ce);
    throw Error(zezavu::no_such_file, "No such dataset: " + name);
}

bool Catalog::validator(const std::string& name, std::string& tag) const {
    for (const Entry& e : d_sources)
        if (e.source->validator(name, tag)) return true;
    std::string inner;
    if (const Entry* e = labelled(name, inner)) return e->source->validator(inner, tag);
    // When no source answers, the caller gets false with an empty tag.
    tag.clear();
    return false;
}

std::string Catalog::file_of(const std::string& name) const {
    for (const Entry& e : d_sources) {
        std::string path = e.source->file_of(name);
        if (!path.empty()) return path;
    }
    std::string inner;
    if (const Entry* e = labelled(name, inner)) return e->source->file_of(inner);
    return "";
}

int Catalog::open_file(const std::string& name) const {
    for (const Entry& e : d_sources) {
        const int fd = e.source->open_file(name);
        if (fd >= 0) return fd;
    }
    std::string inner;
    if (const Entry* e = labelled(name, inner)) return e->source->open_file(inner);
    return -1;
}

unsigned long long Catalog::rescans() const {
    unsigned long long n = 0;
    for (const Entry& e : d_sources) n += e.source->rescans();
    return n;
}

}  // namespace zezavu_server
