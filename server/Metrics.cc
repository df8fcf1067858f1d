/*
 * Counts requests for monitoring and writes them as a Prometheus scrape. finished() is called once
 * per response: it bumps atomic totals, adds the time to one histogram bucket, and counts the
 * (kind, status) pair in a map under the mutex. text() reads the atomics without a lock and copies
 * the map under the same mutex. The in-flight gauge is the difference between started() and
 * finished() calls, and endpoint_kind keeps the kind label to a fixed set.
 */
#include "Metrics.h"

#include <cstdio>

namespace zezavu_server {

// Gives the static constexpr array storage, since finished() and text() index it through a
// reference, which needs a definition before C++17.
constexpr std::array<double, 11> Metrics::kBuckets;

std::string endpoint_kind(const std::string& path) {
    if (path == "/" || path == "/catalog.json") return "catalog";
    if (path == "/version") return "version";
    if (path == "/healthz") return "healthz";
    if (path == "/metrics") return "metrics";
    // The suffix is taken after the last dot. A path such as "/a.b/c", with a slash after that
    // dot, has no suffix and counts as other.
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "other";
    static const char* const known[] = {"dds", "das", "ddx", "dat", "csv", "html", "nc", "json", "ncml"};
    const std::string suffix = path.substr(dot + 1);
    for (const char* k : known)
        if (suffix == k) return suffix;
    return "other";
}

void Metrics::finished(const std::string& kind, unsigned status, uint64_t bytes, double seconds, bool cut) {
    ++d_finished;
    d_bytes += bytes;
    if (cut) ++d_cut;
    // Finds the first bound the time does not exceed. For example, 0.03 s passes 0.005, 0.01 and
    // 0.025 and lands in the 0.05 bucket (index 3). A time above 10 s goes to the extra overflow
    // slot at index 11.
    size_t b = 0;
    while (b < kBuckets.size() && seconds > kBuckets[b]) ++b;
    ++d_buckets[b];
    // Kept in whole microseconds, so the exposed sum is truncated to that precision.
    d_micros += static_cast<uint64_t>(seconds * 1e6);
    // Only the (kind, status) map needs the lock. The counters above are atomics and are updated
    // before it is taken.
    std::lock_guard<std::mutex> l(d_mutex);
    ++d_requests[{kind, status}];
}

std::string Metrics::text(size_t datasets, unsigned long long rescans) const {
    std::string out;
    char line[256];
    auto add = [&](const char* fmt, auto... v) {
        snprintf(line, sizeof line, fmt, v...);
        out += line;
    };
    out += "# HELP zezavu_requests_total Requests answered, by endpoint kind and status.\n"
           "# TYPE zezavu_requests_total counter\n";
    {
        std::lock_guard<std::mutex> l(d_mutex);
        for (const auto& r : d_requests)
            add("zezavu_requests_total{kind=\"%s\",status=\"%u\"} %llu\n", r.first.first.c_str(), r.first.second,
                static_cast<unsigned long long>(r.second));
    }
    out += "# HELP zezavu_response_bytes_total Body bytes sent.\n# TYPE zezavu_response_bytes_total counter\n";
    add("zezavu_response_bytes_total %llu\n", static_cast<unsigned long long>(d_bytes.load()));
    out += "# HELP zezavu_response_seconds Time from the request head to the end of its response.\n"
           "# TYPE zezavu_response_seconds histogram\n";
    // Prometheus buckets are cumulative, so each line adds its bucket to the running total. The
    // +Inf line then adds the overflow slot, and that grand total also serves as _count.
    uint64_t below = 0;
    for (size_t b = 0; b < kBuckets.size(); ++b) {
        below += d_buckets[b].load();
        add("zezavu_response_seconds_bucket{le=\"%g\"} %llu\n", kBuckets[b], static_cast<unsigned long long>(below));
    }
    below += d_buckets[kBuckets.size()].load();
    add("zezavu_response_seconds_bucket{le=\"+Inf\"} %llu\n", static_cast<unsigned long long>(below));
    add("zezavu_response_seconds_sum %.6f\n", static_cast<double>(d_micros.load()) / 1e6);
    add("zezavu_response_seconds_count %llu\n", static_cast<unsigned long long>(below));
    // The two counters are loaded one after the other, so a request can start and finish in
    // between. finished may then exceed started, hence the clamp to 0.
    const uint64_t started = d_started.load(), finished = d_finished.load();
    out += "# HELP zezavu_requests_in_flight Requests read and not yet answered in full.\n"
           "# TYPE zezavu_requests_in_flight gauge\n";
    add("zezavu_requests_in_flight %llu\n", static_cast<unsigned long long>(started > finished ? started - finished : 0));
    out += "# HELP zezavu_responses_cut_total Responses the server cut short (a late failure, the deadline).\n"
           "# TYPE zezavu_responses_cut_total counter\n";
    add("zezavu_responses_cut_total %llu\n", static_cast<unsigned long long>(d_cut.load()));
    out += "# HELP zezavu_datasets Datasets in the catalogue.\n# TYPE zezavu_datasets gauge\n";
    add("zezavu_datasets %zu\n", datasets);
    out += "# HELP zezavu_rescans_total Walks of the served folders.\n# TYPE zezavu_rescans_total counter\n";
    add("zezavu_rescans_total %llu\n", rescans);
    return out;
}

}  // namespace zezavu_server
