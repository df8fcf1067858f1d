// Routing of what searches and harvests the catalogue: /search and
// /search.json over the search index, and the STAC catalogue under /stac/.
// Every document lists datasets through the catalogue page's summaries.
#include "Harvest.h"
#include "SearchPage.h"
#include "http/Impl.h"

namespace zezavu_server {

void HttpServer::Impl::refresh_search() {
    {
        std::lock_guard<std::mutex> l(search_mutex);
        // The first build runs under the lock, so concurrent first searches block until the index
        // exists and then find it built.
        if (!search_index.built()) {
            // The first search waits for the index; the others share its wait.
            search_index.update(catalog_page.summaries(source));
            search_updated = Clock::now();
            return;
        }
        // At most one background refresh runs at once, none within kSearchRefresh of the last one,
        // and none without a pool.
        if (search_refreshing || Clock::now() - search_updated < kSearchRefresh || !pool) return;
        search_refreshing = true;
    }
    net::post(*pool, [this] {
        try {
            // Rebuilt outside the lock, so searches keep using the current index while the update
            // runs.
            search_index.update(catalog_page.summaries(source));
        }
        catch (...) {
            // The index stays as it was; the next search asks again.
        }
        std::lock_guard<std::mutex> l(search_mutex);
        search_refreshing = false;
        // Set even after a failure, so a failing rebuild is retried only after another
        // kSearchRefresh.
        search_updated = Clock::now();
    });
}

bool HttpServer::Impl::answer_search(const Request& rq, Pipe& pipe) {
    const std::string& path = rq.path;
    std::string what;
    const StacDocument stac = stac_document(path, what);
    // False leaves the request to other routes; from here on true is returned even when an error
    // was sent.
    if (path != "/search" && path != "/search.json" && stac == StacDocument::none) return false;
    // A configured base_url takes precedence over the forwarded prefix in the links of every
    // document.
    const std::string prefix = base_url.empty() ? rq.prefix : base_url;
    Head h;
    try {
        if (stac == StacDocument::none) {
            const size_t q = rq.target.find('?');
            const SearchQuery query = parse_search_query(q == std::string::npos ? "" : rq.target.substr(q + 1));
            refresh_search();
            std::function<bool(const std::string&)> visible;
            // Without access control visible stays empty and is passed as an empty function.
            if (options.access) visible = [&](const std::string& name) { return readable(rq, name); };
            const SearchResults found = search_index.search(query, visible);
            if (path == "/search") {
                h.type = "text/html; charset=utf-8";
                send_whole(rq, pipe, std::move(h), search_html(query, found, prefix, server_version()), true);
            }
            else {
                h.type = "application/json";
                send_whole(rq, pipe, std::move(h), search_json(query, found, prefix, server_version()), true);
            }
            return true;
        }
        std::string body;
        if (stac == StacDocument::item) {
            // When admit returns false nothing more is sent here, yet the request still counts as
            // handled.
            if (!admit(rq, pipe, what)) return true;
            body = stac_item(*catalog_page.summary(source, what), prefix);
            h.type = "application/geo+json";
        }
        else {
            auto all = catalog_page.summaries(source);
            // Datasets the reader may not read are removed before the catalogue or collection is
            // written.
            if (options.access)
                all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& s) { return !readable(rq, s->name); }),
                          all.end());
            body = stac == StacDocument::catalog ? stac_catalog(all, prefix, server_version())
                                                 : stac_collection(all, what, prefix);
            h.type = "application/json";
        }
        send_whole(rq, pipe, std::move(h), body + "\n", true);
    }
    catch (const Error& e) {
        // A malformed expression in the query gets 400; every other Error passes 0 as the status.
        send_error(rq, pipe, e, e.get_error_code() == zezavu::malformed_expression ? 400 : 0);
    }
    catch (const std::exception& e) {
        send_error(rq, pipe, Error(zezavu::unknown_error, e.what()));
    }
    return true;
}

}  // namespace zezavu_server
