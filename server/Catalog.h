// Several dataset sources served as one: the names of all of them, in the
// order the sources were added. A name that an earlier source has too is
// listed, and opened, as LABEL/NAME, LABEL being the label its source was
// added with (a folder's own name, say), so that both datasets are served;
// a source added without a label leaves such names to the earlier one.
#ifndef ZEZAVU_SERVER_CATALOG_H
#define ZEZAVU_SERVER_CATALOG_H

#include <memory>
#include <string>
#include <vector>

#include "DatasetSource.h"

namespace zezavu_server {

class Catalog : public DatasetSource {
public:
    // A label already taken gets -2, -3 ... after it.
    void add(std::shared_ptr<const DatasetSource> source, const std::string& label = "");
    bool empty() const { return d_sources.empty(); }

    std::vector<std::string> names() const override;
    std::vector<std::pair<std::string, std::string>> failing() const override;
    // Throws Error with no_such_file when no source has the dataset.
    Dataset open(const std::string& name) const override;
    Dataset open_for(const std::string& name, const std::string& ce) const override;
    // The tag of the first source that may have the dataset.
    bool validator(const std::string& name, std::string& tag) const override;
    // The file of the first source that has one for the name.
    std::string file_of(const std::string& name) const override;
    // The file of the first source that opens one for the name.
    int open_file(const std::string& name) const override;
    unsigned long long rescans() const override;

private:
    struct Entry {
        std::shared_ptr<const DatasetSource> source;
        std::string label;
    };
    // The source and its own name for a name of the form LABEL/NAME.
    const Entry* labelled(const std::string& name, std::string& inner) const;

    std::vector<Entry> d_sources;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_CATALOG_H
