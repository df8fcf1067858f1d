// Where a server's datasets come from. A source names the datasets it has and
// builds, for each request, a private copy of one: its variables (made by the
// source's own factory, whose read() fetches the values), with the
// attributes already merged in. Requests never share a Dataset, so a source
// may be asked for datasets from several threads at once.
#ifndef ZEZAVU_SERVER_DATASETSOURCE_H
#define ZEZAVU_SERVER_DATASETSOURCE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zezavu.h>

namespace zezavu_server {

// One request's dataset. The factory made the variables and must outlive
// the DDS, so it is declared first and destroyed last.
struct Dataset {
    std::unique_ptr<zezavu::BaseTypeFactory> factory;
    std::unique_ptr<zezavu::DDS> dds;  // attributes already transferred
    bool has_values = true;            // false: descriptions only (no data requests)
    std::string last_modified;         // HTTP date of the data, or "" when unknown
    std::string etag;                  // a validator of the data, or ""
    long long size = -1;               // bytes of the data as stored, or -1 when unknown
};

// A grid of a source whose array and maps each read themselves: read()
// reads the parts being sent, or all of them when the grid is read for
// another purpose (a function's argument).
class PartwiseGrid : public zezavu::Grid {
public:
    explicit PartwiseGrid(const std::string& n) : Grid(n) {}

    bool read(const std::string& dataset) override {
        std::vector<zezavu::BaseType*> parts;
        if (array_var()) parts.push_back(array_var());
        parts.insert(parts.end(), map_begin(), map_end());
        for (zezavu::BaseType* p : parts)
            if ((!send_p() || p->send_p()) && !p->read_p()) p->read(dataset);
        BaseType::set_read_p(true);
        return true;
    }
};

// A PartwiseGrid whose parts also send themselves: serialize() leaves the
// reading to each part being sent, so that an array that sends its values
// in pieces as it reads them (a file's) never holds them whole.
class SelfSendingGrid : public PartwiseGrid {
public:
    explicit SelfSendingGrid(const std::string& n) : PartwiseGrid(n) {}

    bool serialize(const std::string& dataset, zezavu::ConstraintEvaluator& eval, zezavu::DDS& dds,
                   zezavu::Marshaller& m, bool ce_eval) override {
        if (read_p()) return Grid::serialize(dataset, eval, dds, m, ce_eval);
        if (ce_eval && !eval.eval_selection(dds, dataset)) return true;
        if (array_var() && array_var()->send_p()) array_var()->serialize(dataset, eval, dds, m, false);
        for (zezavu::Map_iter i = map_begin(); i != map_end(); ++i)
            if ((*i)->send_p()) (*i)->serialize(dataset, eval, dds, m, false);
        return true;
    }
};

class DatasetSource {
public:
    virtual ~DatasetSource() = default;

    // The names of the datasets this source serves, in the order a catalogue
    // lists them. May look again (a folder rescanned).
    virtual std::vector<std::string> names() const = 0;

    // The datasets this source has but cannot open, with the reason of
    // each, as of the last names() call: a catalogue lists them as failing.
    virtual std::vector<std::pair<std::string, std::string>> failing() const { return {}; }

    // A fresh copy of the named dataset. Throws zezavu::Error with
    // no_such_file when the source has no such dataset, and with
    // cannot_read_file when it has it but cannot read it. Thread-safe.
    virtual Dataset open(const std::string& name) const = 0;

    // The same, for a request whose constraint expression is ce: a source
    // that keeps its datasets read may copy only the top-level variables
    // whose names ce holds somewhere (in its projection, selection or a
    // function's arguments), as no answer to ce shows the others. By
    // default, and whenever ce has no projection, the whole dataset.
    virtual Dataset open_for(const std::string& name, const std::string& ce) const {
        (void)ce;
        return open(name);
    }

    // Whether the source has the named dataset as far as it can tell
    // cheaply, and in tag the ETag open(name) would give, found without
    // opening it (from a file's size and time, say), or "" when it cannot
    // tell. A server keeps what it rendered of a dataset for as long as its
    // tag stays the same. By default: perhaps, with no tag. Thread-safe.
    virtual bool validator(const std::string& name, std::string& tag) const {
        (void)name;
        tag.clear();
        return true;
    }

    // The path of the one file the named dataset is stored in, as the
    // server may send it unchanged; "" when the dataset is not one file
    // (the demo, an aggregation) or the source has no such dataset.
    // Thread-safe.
    virtual std::string file_of(const std::string& name) const {
        (void)name;
        return "";
    }

    // The file of file_of(name) opened for reading, as the server sends it;
    // the caller closes the descriptor. -1 when there is none or it cannot
    // be opened. A source that knows where its files may lie checks the
    // file it opened (see FolderSource); by default the path file_of gives
    // is opened as it is. Thread-safe.
    virtual int open_file(const std::string& name) const;

    // How many times the source has looked again for its datasets (walked
    // its folders), for monitoring; 0 for a source that never does.
    virtual unsigned long long rescans() const { return 0; }
};

inline int DatasetSource::open_file(const std::string& name) const {
    const std::string path = file_of(name);
    if (path.empty()) return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_DATASETSOURCE_H
