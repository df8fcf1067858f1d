// Search over the catalogue's summaries: the words of each dataset's title,
// summary, keywords and variables (names, long names, standard names and
// units), ranked by BM25 with the title and the variables' names weighing
// more than the summary, and filtered by a latitude/longitude box and a time
// range. The index is rebuilt from the summaries the catalogue keeps, each
// dataset's words read again only when its summary is a new one, and a query
// costs one look-up per word and a pass over the datasets that hold them.
#ifndef ZEZAVU_SERVER_SEARCHINDEX_H
#define ZEZAVU_SERVER_SEARCHINDEX_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CatalogPage.h"

namespace zezavu_server {

struct SearchQuery {
    std::string q;  // the words, as typed
    bool has_box = false;
    double west = 0, south = 0, east = 0, north = 0;  // west > east: the box crosses the antimeridian
    bool has_time = false;
    double time_from = 0, time_to = 0;  // seconds since 1970-01-01, [from, to); open ends are infinite
    std::string bbox_text, time_text;   // as given, for links to further pages
    size_t limit = 20, offset = 0;

    static constexpr size_t kMaxLimit = 100;
    static constexpr size_t kMaxWords = 16;
};

// The query of a /search request from its query string as sent (still
// percent-encoded): q, bbox=W,S,E,N, time=START/END (ISO 8601; each end
// stands for the whole year, month, day ... it names; ".." leaves it open),
// limit and offset. Throws Error (malformed_expression) naming the
// parameter that is wrong.
SearchQuery parse_search_query(const std::string& raw_query);

// The interval an ISO 8601 date or time denotes by its precision ("2023" a
// year, "2023-01-07" a day, "2023-01-07T12:30:00Z" a second), in seconds
// since 1970-01-01 (proleptic Gregorian); false when text is not one.
bool iso_interval(const std::string& text, double& from, double& to);

// Lower-cased words of text, split at anything but letters and digits
// ("sea_surface_temperature" is three words), a plural's final s dropped.
std::vector<std::string> search_words(const std::string& text);

struct SearchHit {
    std::shared_ptr<const DatasetSummary> summary;
    double score = 0;
};

struct SearchResults {
    size_t total = 0;  // the datasets that match, of which hits is the page asked for
    std::vector<SearchHit> hits;
};

class SearchIndex {
public:
    SearchIndex();
    ~SearchIndex();
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    // Makes the index hold these datasets, in this order; a summary already
    // indexed (the same object) keeps its words. Thread-safe: searches go on
    // meanwhile over the index as it was.
    void update(const std::vector<std::shared_ptr<const DatasetSummary>>& all);
    // The datasets holding every word of q.q (all of them when it has none)
    // that meet the filters, best first, catalogue order among equals.
    // Datasets of unknown extent never meet a filter on it. Given visible,
    // only the datasets it takes (by name) count, in the total as in the
    // hits, so a reader's pages hold nothing they may not see. Thread-safe.
    SearchResults search(const SearchQuery& q,
                         const std::function<bool(const std::string&)>& visible = nullptr) const;
    // Whether update() was called at all.
    bool built() const;
    size_t size() const;

private:
    struct Doc;
    struct Snapshot;
    // Builds the words and extents of one dataset.
    static std::shared_ptr<const Doc> document(const std::shared_ptr<const DatasetSummary>& s);

    mutable std::mutex d_mutex;  // guards what follows
    // Replaced whole by update(); a search holds the one it started with.
    std::shared_ptr<const Snapshot> d_now;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_SEARCHINDEX_H
