// The WMS endpoint: one call answers a request's query with a document or
// an image, whatever transport carries it (the HTTP server's /wms route
// calls it). Every failure is answered as a ServiceExceptionReport.
//
// Layers are named DATASET/VARIABLE, so one endpoint serves every dataset
// of a source and a client adds the server once; the layer "coastlines"
// draws shorelines over a transparent background, as a base or an overlay.
#ifndef ZEZAVU_SERVER_WMS_SERVICE_H
#define ZEZAVU_SERVER_WMS_SERVICE_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "DatasetSource.h"
#include "Serve.h"
#include "wms/Layers.h"

namespace zezavu_server {
namespace wms {

struct Reply {
    int status = 200;
    std::string type;  // media type
    std::string body;
    // Whether the body may be kept and sent again for as long as the
    // request's validator stays the same (not an exception).
    bool keep = false;
};

class Service {
public:
    // The source must outlive the service.
    explicit Service(const DatasetSource& source);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Whether the reader may see a dataset; empty: every dataset.
    using Visible = std::function<bool(const std::string& dataset)>;

    // query: the URL's query, still percent-encoded; url: this endpoint's
    // absolute address, written into the capabilities. Datasets visible
    // does not take are left out of the capabilities, and their layers
    // are answered as layers that are not there. Never throws.
    Reply respond(const std::string& query, const std::string& url, const Limits& limits = Limits(),
                  const Visible& visible = Visible());

    // A validator of the answer to query, found without drawing: the
    // validators of the datasets it reads and the query itself; "" when
    // the answer cannot be kept (a dataset without a validator, a request
    // the endpoint would refuse). Never throws.
    std::string validator(const std::string& query, const std::string& url, const Visible& visible = Visible());

private:
    struct Impl;
    std::unique_ptr<Impl> d_impl;
};

}  // namespace wms
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_WMS_SERVICE_H
