// GET /wms: the Web Map Service (wms/Service.h) behind the server's own
// rules: a validator per answer (the datasets' validators and the query),
// 304 for a client's fresh copy, answers kept rendered in the text cache,
// the server's deadline and its bound on bytes in flight.
#include "http/Impl.h"

namespace zezavu_server {

void HttpServer::Impl::answer_wms(const Request& rq, Pipe& pipe) {
    const size_t q = rq.target.find('?');
    const std::string query = q == std::string::npos ? "" : rq.target.substr(q + 1);
    // The address written into the capabilities, which clients follow for
    // every map: absolute, as a client may hold nothing else.
    std::string url = base_url.empty() ? rq.prefix : base_url;
    if (url.compare(0, 7, "http://") != 0 && url.compare(0, 8, "https://") != 0)
        url = "http://" + (rq.host.empty() ? options.bind : rq.host) + url;
    url += "/wms";
    // With access rules a reader sees the layers of the datasets they may
    // read, and nothing kept for another reader's capabilities: the
    // validator is made of the datasets this one sees.
    wms::Service::Visible visible;
    if (options.access) visible = [&](const std::string& d) { return readable(rq, d); };
    const std::string tag = wms.validator(query, url, visible);
    const std::string key = tag.empty() ? "" : "wms\n" + tag + '\n' + url + '\n' + query;
    auto send = [&](const RenderedText& t, int status, const std::string& type) {
        Head h;
        h.status = static_cast<unsigned>(status);
        h.type = type;
        if (!t.etag.empty()) h.fields.emplace_back("ETag", t.etag);
        const bool zip = rq.gzip && !t.gzipped.empty();
        if (!t.gzipped.empty() || type.compare(0, 5, "text/") == 0) h.fields.emplace_back("Vary", "Accept-Encoding");
        if (zip) h.fields.emplace_back("Content-Encoding", "gzip");
        const std::string& body = zip ? t.gzipped : t.body;
        pipe.begin(head_text(rq, h, false, body.size(), true), h.status, false);
        if (!rq.head) pipe.push(body);
        pipe.end(Pipe::End::finished);
    };
    if (!tag.empty() && !rq.if_none_match.empty() && none_match(rq.if_none_match, tag)) {
        Head h;
        h.status = 304;
        h.fields.emplace_back("ETag", tag);
        pipe.begin(head_text(rq, h, false, 0, false), 304, false);
        pipe.end(Pipe::End::finished);
        return;
    }
    if (!key.empty()) {
        if (auto hit = texts.get(key)) {
            send(*hit, 200, hit->type);
            return;
        }
    }
    if (busy(rq, pipe)) return;
    Limits lim;
    lim.max_ce = options.max_ce;
    lim.deadline = rq.deadline;
    wms::Reply r = wms.respond(query, url, lim, visible);
    auto rendered = std::make_shared<RenderedText>();
    rendered->body = std::move(r.body);
    const bool text = r.type.compare(0, 5, "text/") == 0 || r.type.find("xml") != std::string::npos ||
                      r.type == "application/json";
    if (text && rendered->body.size() >= kGzipMin) rendered->gzipped = gzipped(rendered->body);
    if (r.keep && !tag.empty()) {
        rendered->etag = tag;
        rendered->type = r.type;
        texts.put(key, rendered);
    }
    send(*rendered, r.status, r.type);
}

}  // namespace zezavu_server
