// The answers to /search (an HTML page with the search form and a page of
// results) and /search.json (the same results as JSON), with links to the
// pages before and after. prefix is written before each link.
#ifndef ZEZAVU_SERVER_SEARCHPAGE_H
#define ZEZAVU_SERVER_SEARCHPAGE_H

#include <string>

#include "SearchIndex.h"

namespace zezavu_server {

std::string search_html(const SearchQuery& q, const SearchResults& r, const std::string& prefix,
                        const std::string& server);
std::string search_json(const SearchQuery& q, const SearchResults& r, const std::string& prefix,
                        const std::string& server);
// The search form, as the catalogue page and the search page show it, with
// the values of q in its fields.
std::string search_form(const SearchQuery& q, const std::string& prefix);

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_SEARCHPAGE_H
