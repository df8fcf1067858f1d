// Several dataset sources served as one: the names of all of them, in the
// order the sources were added; a name that two sources have is opened
// from the first.
#ifndef ZEZAVU_SERVER_CATALOG_H
#define ZEZAVU_SERVER_CATALOG_H

#include <memory>
#include <string>
#include <vector>

#include "DatasetSource.h"

namespace zezavu_server {

class Catalog : public DatasetSource {
public:
    void add(std::shared_ptr<const DatasetSource> source);
    bool empty() const { return d_sources.empty(); }

    std::vector<std::string> names() const override;
    std::vector<std::pair<std::string, std::string>> failing() const override;
    // Throws Error with no_such_file when no source has the dataset.
    Dataset open(const std::string& name) const override;

private:
    std::vector<std::shared_ptr<const DatasetSource>> d_sources;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_CATALOG_H
