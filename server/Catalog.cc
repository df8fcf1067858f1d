#include "Catalog.h"

#include <algorithm>

namespace zezavu_server {

using zezavu::Error;

void Catalog::add(std::shared_ptr<const DatasetSource> source) {
    if (source) d_sources.push_back(std::move(source));
}

std::vector<std::string> Catalog::names() const {
    std::vector<std::string> all;
    for (const auto& s : d_sources)
        for (const std::string& n : s->names())
            if (std::find(all.begin(), all.end(), n) == all.end()) all.push_back(n);
    return all;
}

std::vector<std::pair<std::string, std::string>> Catalog::failing() const {
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto& s : d_sources)
        for (auto& f : s->failing()) all.push_back(std::move(f));
    return all;
}

Dataset Catalog::open(const std::string& name) const {
    for (const auto& s : d_sources) {
        try {
            return s->open(name);
        }
        catch (const Error& e) {
            if (e.get_error_code() != zezavu::no_such_file) throw;
        }
    }
    throw Error(zezavu::no_such_file, "No such dataset: " + name);
}

}  // namespace zezavu_server
