// The catalogue a server shows at / and /catalog.json: for each dataset its
// title and summary (global attributes), its variables, the extents of its
// time, latitude and longitude coordinates, its size and modification time,
// grouped by folder. What a dataset shows is found once and kept for as long
// as its validator stays the same.
#ifndef ZEZAVU_SERVER_CATALOGPAGE_H
#define ZEZAVU_SERVER_CATALOGPAGE_H

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "DatasetSource.h"

namespace zezavu_server {

// A variable as its attributes name it, for those who search and harvest.
struct VariableInfo {
    std::string name, long_name, standard_name, units;
};

struct DatasetSummary {
    std::string name, title, summary;
    std::vector<std::string> keywords;   // the global attribute "keywords", split at commas and semicolons
    std::vector<std::string> variables;  // "Float32 sst[time=12][lat=90][lon=180]"
    std::vector<VariableInfo> measured;  // every variable, and each member of a structure or sequence
    bool has_time = false, has_lat = false, has_lon = false;
    std::string time_start, time_end;    // ISO 8601 when the units say "UNIT since DATE", else the numbers
    double lat_min = 0, lat_max = 0, lon_min = 0, lon_max = 0;
    long long size = -1;                 // bytes; -1: unknown
    std::string modified;                // HTTP date; "" unknown
    std::string error;                   // why the rest is missing, when the dataset could not be read
    bool file = false;                   // the dataset is one file, which the server sends as stored
};

// The summary of one dataset opened now (the extents read from the first and
// last values of its coordinates).
DatasetSummary summarize(const std::string& name, Dataset& ds);

class CatalogPage {
public:
    // The summaries of every dataset of source, in catalogue order.
    // Every listing of datasets (the catalogue, search, harvesters' documents)
    // comes through here.
    std::vector<std::shared_ptr<const DatasetSummary>> summaries(const DatasetSource& source);
    // The summary of one dataset, kept or read now; throws the Error opening
    // it throws (no_such_file when the source has no such dataset).
    std::shared_ptr<const DatasetSummary> summary(const DatasetSource& source, const std::string& name);

    // prefix is written before each link ("" or "/data" or "https://host/data").
    // failing: datasets left out as they do not open (name, why).
    static std::string html(const std::vector<std::shared_ptr<const DatasetSummary>>& all, const std::string& prefix,
                            const std::string& server,
                            const std::vector<std::pair<std::string, std::string>>& failing = {});
    static std::string json(const std::vector<std::shared_ptr<const DatasetSummary>>& all, const std::string& prefix,
                            const std::string& server,
                            const std::vector<std::pair<std::string, std::string>>& failing = {});

private:
    // The kept summary of name, or one read now (kept when its tag holds);
    // with rethrow, a failure to open throws instead of being summarized.
    std::shared_ptr<const DatasetSummary> one(const DatasetSource& source, const std::string& name, bool rethrow);

    // Keyed on the dataset's name, invalidated when its validator changes;
    // names gone from the source are dropped at each listing.
    struct Kept {
        std::string tag;
        std::shared_ptr<const DatasetSummary> summary;
    };
    std::mutex d_mutex;
    std::unordered_map<std::string, Kept> d_kept;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_CATALOGPAGE_H
