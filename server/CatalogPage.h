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

struct DatasetSummary {
    std::string name, title, summary;
    std::vector<std::string> variables;  // "Float32 sst[time=12][lat=90][lon=180]"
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
    std::vector<std::shared_ptr<const DatasetSummary>> summaries(const DatasetSource& source);

    // prefix is written before each link ("" or "/data" or "https://host/data").
    // failing: datasets left out as they do not open (name, why).
    static std::string html(const std::vector<std::shared_ptr<const DatasetSummary>>& all, const std::string& prefix,
                            const std::string& server,
                            const std::vector<std::pair<std::string, std::string>>& failing = {});
    static std::string json(const std::vector<std::shared_ptr<const DatasetSummary>>& all, const std::string& prefix,
                            const std::string& server,
                            const std::vector<std::pair<std::string, std::string>>& failing = {});

private:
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
