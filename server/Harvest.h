// What harvesters read: schema.org JSON-LD (a Dataset on each dataset's page,
// a DataCatalog on the catalogue's) and a STAC 1.0.0 catalogue (the root
// catalog, a collection per folder, an item per dataset), all made from the
// catalogue's summaries. prefix is written before each link, as the
// catalogue page's; absolute links need the server's base URL.
#ifndef ZEZAVU_SERVER_HARVEST_H
#define ZEZAVU_SERVER_HARVEST_H

#include <memory>
#include <string>
#include <vector>

#include "CatalogPage.h"

namespace zezavu_server {

using Summaries = std::vector<std::shared_ptr<const DatasetSummary>>;

// A schema.org Dataset of one dataset, as JSON.
std::string dataset_jsonld(const DatasetSummary& s, const std::string& prefix, const std::string& server);
// A schema.org DataCatalog of every dataset that opens, as JSON.
std::string catalog_jsonld(const Summaries& all, const std::string& prefix, const std::string& server);
// JSON as the text of a <script> element: no "</script>" can end it early.
std::string script_json(const std::string& json);
// page with a <script type="application/ld+json"> of json put before its </head>.
std::string with_jsonld(const std::string& page, const std::string& json);

// Which STAC document a path names: the root catalog, the collection of a
// folder ("" for the datasets outside any folder) or the item of a dataset.
enum class StacDocument { none, catalog, collection, item };
StacDocument stac_document(const std::string& path, std::string& folder_or_name);

std::string stac_catalog(const Summaries& all, const std::string& prefix, const std::string& server);
// Throws Error (no_such_file) when no dataset that opens is in folder.
std::string stac_collection(const Summaries& all, const std::string& folder, const std::string& prefix);
// Throws Error (no_such_file) for a dataset STAC cannot place (one that
// does not open, or that has neither a time axis nor a modification time).
std::string stac_item(const DatasetSummary& s, const std::string& prefix);

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_HARVEST_H
