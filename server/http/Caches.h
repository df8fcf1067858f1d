// What the HTTP server keeps from one response for the next: body pieces
// to fill again, and descriptions rendered before. Used by the HTTP server;
// not installed.
#ifndef ZEZAVU_SERVER_HTTP_CACHES_H
#define ZEZAVU_SERVER_HTTP_CACHES_H

#include <algorithm>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/Pipe.h"

namespace zezavu_server {

// Pieces written and handed back, kept for the next responses to fill: a
// fresh 256 KiB string costs its allocation, its zeroing and its pages (the
// allocator maps such sizes anew, and gives them back, each time). At most
// kSparePieces are kept, 16 MiB.
class SparePieces {
public:
    static constexpr size_t kSparePieces = 64;
    void put(std::vector<std::string>& used) {
        // A small answer has no piece to keep, and takes no lock.
        if (std::none_of(used.begin(), used.end(), [](const std::string& s) { return keeps(s); }))
            return used.clear();
        std::lock_guard<std::mutex> l(d_mutex);
        for (std::string& s : used)
            if (keeps(s) && d_spare.size() < kSparePieces)
                d_spare.push_back(std::move(s));
        used.clear();
    }
    // A string of kPiece bytes, their content unspecified.
    std::string get() {
        std::string s;
        {
            std::lock_guard<std::mutex> l(d_mutex);
            if (!d_spare.empty()) {
                s = std::move(d_spare.back());
                d_spare.pop_back();
            }
        }
        s.resize(kPiece);
        return s;
    }

private:
    static bool keeps(const std::string& s) { return s.capacity() >= kPiece && s.capacity() < 2 * kPiece; }

    std::mutex d_mutex;
    std::vector<std::string> d_spare;
};

// The pieces kept for the whole process.
SparePieces& spare_pieces();

// Descriptions rendered once for each dataset (as long as its validator
// stays the same), expression and kind, with their gzip form; bounded in
// bytes, the least recently used dropped first.
struct RenderedText {
    std::string body, gzipped;
    std::string etag, last_modified;
    std::vector<std::string> warnings;
    std::string type;  // the media type, for answers whose kind does not tell it (WMS)
};

class TextCache {
public:
    explicit TextCache(size_t max_bytes) : d_max(max_bytes) {}

    std::shared_ptr<const RenderedText> get(const std::string& key) {
        std::lock_guard<std::mutex> l(d_mutex);
        auto i = d_index.find(key);
        if (i == d_index.end()) return nullptr;
        d_order.splice(d_order.begin(), d_order, i->second);
        return i->second->second;
    }

    void put(const std::string& key, std::shared_ptr<const RenderedText> text) {
        const size_t size = key.size() + text->body.size() + text->gzipped.size();
        if (size > d_max / 8) return;  // one entry never crowds out the rest
        std::lock_guard<std::mutex> l(d_mutex);
        if (d_index.count(key)) return;
        d_order.emplace_front(key, std::move(text));
        d_index[key] = d_order.begin();
        d_bytes += size;
        while (d_bytes > d_max && !d_order.empty()) {
            auto& last = d_order.back();
            d_bytes -= last.first.size() + last.second->body.size() + last.second->gzipped.size();
            d_index.erase(last.first);
            d_order.pop_back();
        }
    }

private:
    const size_t d_max;
    std::mutex d_mutex;
    std::list<std::pair<std::string, std::shared_ptr<const RenderedText>>> d_order;
    std::unordered_map<std::string, std::list<std::pair<std::string, std::shared_ptr<const RenderedText>>>::iterator>
        d_index;
    size_t d_bytes = 0;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_HTTP_CACHES_H
