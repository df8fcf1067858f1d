/*
 * Indexes dataset summaries for word, place and time search, and parses the search form's query.
 * update() turns each summary into a Doc of per-field word counts, a longitude/latitude box and a
 * time span. It then builds an immutable Snapshot with BM25-style postings and swaps it in under
 * the mutex. search() takes the current snapshot under the mutex and works outside it, so updates
 * never block a running search. It intersects the postings of every query word, filters by box,
 * time and visibility, and returns one page ranked by score. Time texts on both sides are read by
 * iso_interval as seconds from cf::days_from_civil's day count.
 */
#include "SearchIndex.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "cf/Calendar.h"

namespace zezavu_server {

using namespace zezavu;

namespace {

// Where a word was found, and how much a find there weighs: a dataset's
// title and the names of its variables say what it holds; its summary
// mostly says how it was made.
enum Field { title, names, long_names, keywords, units, summary, kFields };
// Indexed by Field, in the enum's order. A find in a title counts four times one in units or
// summary.
constexpr std::array<double, kFields> kWeight = {4, 3, 2, 2, 1, 1};
// BM25's saturation of repeated words and its weight of a field's length.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// Returns -1 for a byte that is not a hex digit, which form_decoded uses to leave a bad escape as
// it stands.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A form field's text: %XX escapes and '+' for a space, as a browser's form sends it.
std::string form_decoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        }
        else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        }
        else {
            out += s[i];
        }
    }
    return out;
}

// Accepts only text that parses as a number to its last byte and is finite, so "10x", "nan" and
// "inf" are refused.
bool number(const std::string& text, double& v) {
    if (text.empty()) return false;
    char* end = nullptr;
    v = strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(v);
}

bool count(const std::string& text, size_t& v) {
    // Allowing at most nine digits keeps the value within what strtoul and size_t hold on any
    // platform, so there is no overflow check.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    v = static_cast<size_t>(strtoul(text.c_str(), nullptr, 10));
    return true;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads n digits at text[at]; false when they are not there.
bool digits(const std::string& text, size_t& at, size_t n, int& v) {
    // On failure `at` is left where it was, but v may already be partly written.
    if (at + n > text.size()) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!isdigit(static_cast<unsigned char>(text[at + i]))) return false;
        v = v * 10 + (text[at + i] - '0');
    }
    at += n;
    return true;
}

// The west end and the width, in degrees, of a span of longitudes from
// west to east; 360 when it goes all the way round.
void lon_span(double west, double east, double& start, double& width) {
    // A box across the antimeridian has west above east. For example, west 170 and east -170 give
    // -340 + 360 = 20 degrees from 170. A span of 360 or more, such as -180 to 180, is treated as
    // the whole circle.
    width = east - west;
    if (width < 0) width += 360;
    if (east - west >= 360) width = 360;
    start = west;
}

// Whether two spans of longitude meet, one of them possibly shifted by
// whole turns (0..360 against -180..180).
bool lon_meet(double a, double wa, double b, double wb) {
    if (wa >= 360 || wb >= 360) return true;
    // d is how far a's start lies east of b's start, in 0..360. The spans meet when a starts
    // inside b (d <= wb) or b starts inside a (d + wa wraps past 360). For example, a = 350 with
    // width 20 and b = 0 with width 10 give d = 350, and 350 + 20 >= 360, so they meet.
    double d = std::fmod(a - b, 360.0);
    if (d < 0) d += 360;
    return d <= wb || d + wa >= 360;
}

void add_words(const std::string& text, Field f,
               std::unordered_map<std::string, std::array<unsigned, kFields>>& counts,
               std::array<double, kFields>& length) {
    // Each word adds one find to its field and one to that field's length, so repeated words raise
    // both.
    for (std::string& w : search_words(text)) {
        ++counts[std::move(w)][f];
        ++length[f];
    }
}

}  // namespace

std::vector<std::string> search_words(const std::string& text) {
    std::vector<std::string> out;
    std::string w;
    auto flush = [&] {
        // "temperatures" finds "temperature"; "sst" and "gas" stay as they are.
        if (w.size() > 3 && w.back() == 's' && w[w.size() - 2] != 's') w.pop_back();
        if (!w.empty()) out.push_back(std::move(w));
        w.clear();
    };
    for (unsigned char c : text) {
        // Bytes of UTF-8 sequences are letters: a word of another script is a word.
        if (isalnum(c) || c >= 0x80)
            w += static_cast<char>(tolower(c));
        else
            flush();
    }
    flush();
    return out;
}

bool iso_interval(const std::string& text, double& from, double& to) {
    size_t at = 0;
    int y = 0, mo = 1, d = 1, h = 0, mi = 0, s = 0;
    if (!digits(text, at, 4, y)) return false;
    // The precision reached decides how long the interval is. "2023" covers the year and "2023-02"
    // the month, up to a single second or its fraction.
    int precision = 0;  // 0 year, 1 month, 2 day, 3 hour, 4 minute, 5 second
    double fraction = 0, fraction_unit = 1;
    if (at < text.size() && text[at] == '-') {
        ++at;
        if (!digits(text, at, 2, mo) || mo < 1 || mo > 12) return false;
        precision = 1;
        if (at < text.size() && text[at] == '-') {
            ++at;
            static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            // The day is checked against its month, with February given 29 days in leap years, so
            // "2023-02-29" is refused.
            if (!digits(text, at, 2, d) || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap(y))) return false;
            precision = 2;
            if (at < text.size() && (text[at] == 'T' || text[at] == 't' || text[at] == ' ')) {
                ++at;
                if (!digits(text, at, 2, h) || h > 23) return false;
                precision = 3;
                if (at < text.size() && text[at] == ':') {
                    ++at;
                    if (!digits(text, at, 2, mi) || mi > 59) return false;
                    precision = 4;
                    if (at < text.size() && text[at] == ':') {
                        ++at;
                        // 60 is allowed so a leap second is accepted.
                        if (!digits(text, at, 2, s) || s > 60) return false;
                        precision = 5;
                        if (at < text.size() && text[at] == '.') {
                            ++at;
                            size_t n = 0;
                            // At most nine fractional digits are read; a tenth digit is then left
                            // over and the text is refused by the end check. "12:00:00.25" gives a
                            // fraction of 0.25 with fraction_unit 0.01.
                            while (at < text.size() && isdigit(static_cast<unsigned char>(text[at])) && n < 9) {
                                fraction_unit /= 10;
                                fraction += (text[at] - '0') * fraction_unit;
                                ++at;
                                ++n;
                            }
                            // A dot with no digit after it is refused.
                            if (n == 0) return false;
                        }
                    }
                }
            }
        }
    }
    // Only an optional Z is accepted after the time; any other offset leaves text over and fails.
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) ++at;
    if (at != text.size()) return false;
    // from is the start of the named unit. to is the start of the next one: for "2023-02", from is
    // Feb 1 00:00 and to is Mar 1, computed from days rather than a fixed month length.
    const double day = static_cast<double>(cf::days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)));
    from = day * 86400 + h * 3600 + mi * 60 + s + fraction;
    switch (precision) {
    case 0: to = static_cast<double>(cf::days_from_civil(y + 1, 1, 1)) * 86400; break;
    case 1:
        to = static_cast<double>(mo == 12 ? cf::days_from_civil(y + 1, 1, 1)
                                          : cf::days_from_civil(y, static_cast<unsigned>(mo + 1), 1)) *
             86400;
        break;
    case 2: to = from + 86400; break;
    case 3: to = from + 3600; break;
    case 4: to = from + 60; break;
    // A time with seconds covers one fraction_unit: 1 s with no fraction, 0.01 s after ".25".
    default: to = from + fraction_unit; break;
    }
    return true;
}

SearchQuery parse_search_query(const std::string& raw_query) {
    SearchQuery q;
    size_t start = 0;
    // The <= bound makes an empty query or a trailing '&' yield one empty field, which matches no
    // key and is ignored. A key given twice keeps its last value.
    while (start <= raw_query.size()) {
        const size_t end = std::min(raw_query.find('&', start), raw_query.size());
        const std::string field = raw_query.substr(start, end - start);
        start = end + 1;
        const size_t eq = field.find('=');
        const std::string key = form_decoded(field.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : form_decoded(field.substr(eq + 1));
        if (key == "q") {
            q.q = value;
        }
        else if (key == "bbox") {
            q.bbox_text = value;
            double v[4];
            size_t n = 0, at = 0;
            bool ok = true;
            // Reads up to four comma-separated numbers. After a fourth, `at` passes the end only
            // when no more text follows. "0,1,2,3" leaves at = 8 > 7, while a fifth field leaves
            // at within the string and is refused.
            while (ok && n < 4 && at <= value.size()) {
                const size_t comma = std::min(value.find(',', at), value.size());
                ok = number(value.substr(at, comma - at), v[n++]);
                at = comma + 1;
            }
            // Latitudes must be ordered and within ±90. West may exceed east, so a box across the
            // antimeridian is allowed, and longitudes may be in -180..360 to take either
            // convention.
            if (!ok || n != 4 || at <= value.size() || v[1] > v[3] || v[1] < -90 || v[3] > 90 || v[0] < -180 ||
                v[0] > 360 || v[2] < -180 || v[2] > 360)
                throw Error(malformed_expression,
                            "bbox=" + value +
                                ": a box is four numbers of degrees, WEST,SOUTH,EAST,NORTH, south not above north "
                                "(west above east for a box across the antimeridian).");
            q.has_box = true;
            q.west = v[0];
            q.south = v[1];
            q.east = v[2];
            q.north = v[3];
        }
        else if (key == "time") {
            q.time_text = value;
            const size_t slash = value.find('/');
            // Without a slash both ends are the same text, so "time=2023" means the whole year.
            const std::string a = value.substr(0, slash), b = slash == std::string::npos ? a : value.substr(slash + 1);
            const double inf = std::numeric_limits<double>::infinity();
            double a0 = -inf, a1 = inf, b0 = -inf, b1 = inf;
            const bool a_open = a.empty() || a == "..", b_open = b.empty() || b == "..";
            // Refused when both ends are open, when an end does not parse, or when the end's
            // interval closes at or before the start's begins. The range runs from the start of
            // the first interval to the end of the second: "2023-01/2023-03" ends at the start of
            // April.
            if ((a_open && b_open) || (!a_open && !iso_interval(a, a0, a1)) || (!b_open && !iso_interval(b, b0, b1)) ||
                (!a_open && !b_open && b1 <= a0))
                throw Error(malformed_expression,
                            "time=" + value +
                                ": a time range is START/END, each an ISO 8601 date or time (2023-01-01, "
                                "2023-01-07T12:00Z) or .. for an open end, the end not before the start.");
            q.has_time = true;
            q.time_from = a_open ? -inf : a0;
            q.time_to = b_open ? inf : b1;
        }
        else if (key == "limit") {
            // A limit above kMaxLimit is refused here; search() also caps it.
            if (!count(value, q.limit) || q.limit > SearchQuery::kMaxLimit)
                throw Error(malformed_expression, "limit=" + value + ": the number of results a page shows is 0 to " +
                                                      std::to_string(SearchQuery::kMaxLimit) + ".");
        }
        else if (key == "offset") {
            if (!count(value, q.offset))
                throw Error(malformed_expression, "offset=" + value + ": the results skipped, a whole number.");
        }
    }
    return q;
}

// One dataset as the index holds it.
struct SearchIndex::Doc {
    std::shared_ptr<const DatasetSummary> summary;
    bool has_box = false;
    double lon_start = 0, lon_width = 0, lat_min = 0, lat_max = 0;
    bool has_time = false;
    double time_start = 0, time_end = 0;
    // A word found in several fields keeps one count per field, so the same word can weigh as both
    // title and summary.
    std::unordered_map<std::string, std::array<unsigned, kFields>> counts;  // by word, its finds in each field
    std::array<double, kFields> length{};                                   // words in each field
};

struct SearchIndex::Snapshot {
    struct Posting {
        uint32_t doc;
        // Stored as float to keep postings small; the score itself is summed in double.
        float weight;  // the word's finds in the dataset, weighed by field and normalized by the fields' lengths
    };
    std::vector<std::shared_ptr<const Doc>> docs;  // catalogue order
    std::unordered_map<std::string, std::vector<Posting>> postings;
    // By name, for the next update.
    std::unordered_map<std::string, std::shared_ptr<const Doc>> by_name;
};

SearchIndex::SearchIndex() = default;
SearchIndex::~SearchIndex() = default;

std::shared_ptr<const SearchIndex::Doc> SearchIndex::document(const std::shared_ptr<const DatasetSummary>& s) {
    auto d = std::make_shared<Doc>();
    d->summary = s;
    // The dataset's own name counts as a variable name, in the names field.
    add_words(s->title, title, d->counts, d->length);
    add_words(s->name, names, d->counts, d->length);
    add_words(s->summary, summary, d->counts, d->length);
    for (const std::string& k : s->keywords) add_words(k, keywords, d->counts, d->length);
    for (const VariableInfo& v : s->measured) {
        add_words(v.name, names, d->counts, d->length);
        add_words(v.standard_name, names, d->counts, d->length);
        add_words(v.long_name, long_names, d->counts, d->length);
        add_words(v.units, units, d->counts, d->length);
    }
    // A box is kept only when both axes are known and all four limits are finite; otherwise a box
    // query never matches this dataset.
    if (s->has_lat && s->has_lon && std::isfinite(s->lat_min) && std::isfinite(s->lat_max) &&
        std::isfinite(s->lon_min) && std::isfinite(s->lon_max)) {
        d->has_box = true;
        // A dataset's longitudes run from its least to its greatest, which
        // may pass 180 (0 to 360) but never wrap.
        d->lon_start = s->lon_min;
        // The span's width is capped at 360, which lon_meet takes as the whole circle.
        d->lon_width = std::min(360.0, s->lon_max - s->lon_min);
        d->lat_min = s->lat_min;
        d->lat_max = s->lat_max;
    }
    double a1, b1;
    // Both ends must parse. time_end is the start of the end text's interval, not its close, and
    // the intervals' ends a1 and b1 are dropped.
    if (s->has_time && iso_interval(s->time_start, d->time_start, a1) && iso_interval(s->time_end, d->time_end, b1))
        d->has_time = true;
    return d;
}

void SearchIndex::update(const std::vector<std::shared_ptr<const DatasetSummary>>& all) {
    // The old snapshot is taken under the lock but the new one is built outside it, so searches
    // continue meanwhile against the old one.
    std::shared_ptr<const Snapshot> before;
    {
        std::lock_guard<std::mutex> l(d_mutex);
        before = d_now;
    }
    auto next = std::make_shared<Snapshot>();
    next->docs.reserve(all.size());
    for (const auto& s : all) {
        std::shared_ptr<const Doc> d;
        if (before) {
            auto k = before->by_name.find(s->name);
            // A Doc is reused only when its summary is the same shared object, so unchanged
            // datasets are not split into words again.
            if (k != before->by_name.end() && k->second->summary == s) d = k->second;
        }
        if (!d) d = document(s);
        // When two summaries share a name, only the first is indexed.
        if (next->by_name.emplace(s->name, d).second) next->docs.push_back(d);
    }
    std::array<double, kFields> average{};
    for (const auto& d : next->docs)
        for (int f = 0; f < kFields; ++f) average[f] += d->length[f];
    // The average length per field is at least 1, so an empty field never divides by zero and
    // fields of a word or two are not weighed too heavily.
    for (int f = 0; f < kFields; ++f) average[f] = next->docs.empty() ? 1 : std::max(1.0, average[f] / next->docs.size());
    for (uint32_t i = 0; i < next->docs.size(); ++i) {
        const Doc& d = *next->docs[i];
        std::array<double, kFields> norm;
        // BM25 length normalization: a field at the average length gives norm 1, and one twice the
        // average gives 0.25 + 0.75·2 = 1.75, lowering its finds.
        for (int f = 0; f < kFields; ++f) norm[f] = 1 - kB + kB * d.length[f] / average[f];
        for (const auto& c : d.counts) {
            double w = 0;
            // For example, a word found once in a title of average length gives w = 4·1/1 = 4.
            for (int f = 0; f < kFields; ++f) w += kWeight[f] * c.second[f] / norm[f];
            next->postings[c.first].push_back({i, static_cast<float>(w)});
        }
    }
    // Swapped under the lock; searches already holding the old snapshot keep it alive through
    // their shared_ptr.
    std::lock_guard<std::mutex> l(d_mutex);
    d_now = std::move(next);
}

bool SearchIndex::built() const {
    std::lock_guard<std::mutex> l(d_mutex);
    return d_now != nullptr;
}

size_t SearchIndex::size() const {
    std::lock_guard<std::mutex> l(d_mutex);
    return d_now ? d_now->docs.size() : 0;
}

SearchResults SearchIndex::search(const SearchQuery& q, const std::function<bool(const std::string&)>& visible) const {
    std::shared_ptr<const Snapshot> now;
    {
        std::lock_guard<std::mutex> l(d_mutex);
        now = d_now;
    }
    SearchResults out;
    // Before the first update(), every search has no results.
    if (!now) return out;
    const size_t n = now->docs.size();
    std::vector<std::string> words = search_words(q.q);
    std::sort(words.begin(), words.end());
    // Duplicate query words are dropped, so repeating a word neither raises a score nor counts
    // twice against kMaxWords.
    words.erase(std::unique(words.begin(), words.end()), words.end());
    if (words.size() > SearchQuery::kMaxWords) words.resize(SearchQuery::kMaxWords);

    // Each word's datasets, the rarest first: a dataset must hold every word.
    std::vector<const std::vector<Snapshot::Posting>*> lists;
    for (const std::string& w : words) {
        auto p = now->postings.find(w);
        // Every word must be found somewhere, so a word in no dataset empties the whole result.
        if (p == now->postings.end()) return out;
        lists.push_back(&p->second);
    }
    // Walking the rarest list first keeps few datasets in play, since only those in every list
    // survive.
    std::sort(lists.begin(), lists.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
    std::vector<double> score;
    std::vector<uint8_t> held;
    std::vector<uint32_t> found;
    // With no words every dataset matches with score 0, so results stay in catalogue order.
    if (lists.empty()) {
        found.resize(n);
        for (uint32_t i = 0; i < n; ++i) found[i] = i;
        score.assign(n, 0);
    }
    else {
        score.assign(n, 0);
        held.assign(n, 0);
        for (size_t k = 0; k < lists.size(); ++k) {
            const double df = static_cast<double>(lists[k]->size());
            // BM25's inverse document frequency. With n = 100 and a word in 9 datasets, log(1 +
            // 91.5/9.5) ≈ 2.36; a word in every dataset gives a little above 0.
            const double idf = std::log(1 + (static_cast<double>(n) - df + 0.5) / (df + 0.5));
            for (const Snapshot::Posting& p : *lists[k]) {
                // held counts the lists a dataset has been found in so far. A dataset missing from
                // an earlier list falls behind and is skipped by every later list, so it gains no
                // more score.
                if (held[p.doc] != k) continue;
                held[p.doc] = static_cast<uint8_t>(k + 1);
                // Saturates repeated finds: a weight of 4 adds 4·2.2/5.2 ≈ 1.69 times idf, and
                // more finds approach 2.2 times idf.
                score[p.doc] += idf * p.weight * (kK1 + 1) / (p.weight + kK1);
            }
        }
        // Only datasets found in all lists reach held == lists.size(). They are collected from the
        // last list, then sorted back into catalogue order.
        for (const Snapshot::Posting& p : *lists.back())
            if (held[p.doc] == lists.size()) found.push_back(p.doc);
        std::sort(found.begin(), found.end());
    }

    double q_start = 0, q_width = 0;
    if (q.has_box) lon_span(q.west, q.east, q_start, q_width);
    std::vector<uint32_t> kept;
    kept.reserve(found.size());
    for (uint32_t i : found) {
        const Doc& d = *now->docs[i];
        if (q.has_box && (!d.has_box || d.lat_min > q.north || d.lat_max < q.south ||
                          !lon_meet(d.lon_start, d.lon_width, q_start, q_width)))
            continue;
        // A dataset is kept when its span overlaps the query's [from, to). With an open end, from
        // or to is infinite, so that side never excludes.
        if (q.has_time && (!d.has_time || d.time_start >= q.time_to || d.time_end < q.time_from)) continue;
        if (visible && !visible(d.summary->name)) continue;
        kept.push_back(i);
    }
    // total counts every match after the filters, not only the page.
    out.total = kept.size();
    const size_t first = std::min(q.offset, kept.size());
    // kMaxLimit is applied again here for queries not built by parse_search_query. An offset past
    // the end gives first == last and an empty page.
    const size_t last = std::min(kept.size(), first + std::min(q.limit, SearchQuery::kMaxLimit));
    // Higher scores come first, with ties kept in catalogue order, so pages are stable between
    // equal scores.
    auto better = [&](uint32_t a, uint32_t b) { return score[a] != score[b] ? score[a] > score[b] : a < b; };
    // Only the first `last` places are fully sorted, which is all the page needs.
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(last), kept.end(), better);
    for (size_t i = first; i < last; ++i) out.hits.push_back(SearchHit{now->docs[kept[i]]->summary, score[kept[i]]});
    return out;
}

}  // namespace zezavu_server
