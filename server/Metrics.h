// What a server counts for monitoring, written in the Prometheus text
// format: requests by endpoint kind and status, bytes sent, a histogram of
// response times, requests in flight, responses cut short. Every counter is
// updated without a lock but the table of (kind, status) pairs, which takes a
// short one.
#ifndef ZEZAVU_SERVER_METRICS_H
#define ZEZAVU_SERVER_METRICS_H

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace zezavu_server {

// The kind of endpoint a request path names, a small fixed set so that the
// series stay few: catalog, version, healthz, metrics, dds, das, ddx, dat,
// csv, html, another suffix a server answers, or other.
std::string endpoint_kind(const std::string& path);

class Metrics {
public:
    // A request head has been read (or a connection refused before one).
    void started() { ++d_started; }
    // Its response has ended; cut: the server cut it short.
    void finished(const std::string& kind, unsigned status, uint64_t bytes, double seconds, bool cut);

    // The whole text of a scrape; datasets and rescans come from the source.
    std::string text(size_t datasets, unsigned long long rescans) const;

    // Upper bounds of the histogram's buckets, in seconds.
    static constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                        0.5,   1,    2.5,   5,    10};

private:
    std::atomic<uint64_t> d_started{0}, d_finished{0}, d_bytes{0}, d_cut{0};
    std::array<std::atomic<uint64_t>, kBuckets.size() + 1> d_buckets{};  // the last: beyond every bound
    std::atomic<uint64_t> d_micros{0};  // the sum of the response times
    mutable std::mutex d_mutex;
    std::map<std::pair<std::string, unsigned>, uint64_t> d_requests;  // by kind and status
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_METRICS_H
