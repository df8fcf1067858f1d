// Routing: a request's URL to what answers it (the catalogue, the service
// endpoints, a dataset's own file, a description or data response of a
// dataset, a netCDF file of a selection), and the answer of each kind made
// into its pipe. Runs on the workers, except answer_at_once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include "CatalogPage.h"
#include "FileOutput.h"
#include "Harvest.h"
#include "Metrics.h"
#include "Serve.h"
#include "http/Impl.h"
#include "http/ResponseBuf.h"
#include "maps/Coastlines.h"
#include "outputs/Output.h"

namespace zezavu_server {

// The dataset page, embedded at build time.
extern const char kDatasetPage[];
extern const size_t kDatasetPageSize;

namespace {

// A descriptor this server opened, closed when this goes.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Hands the descriptor over; the caller closes it.
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Pushes length bytes of fd from offset into the pipe, a piece at a time.
void push_file(Pipe& pipe, int fd, uint64_t offset, uint64_t length) {
    while (length > 0) {
        std::string piece(static_cast<size_t>(std::min<uint64_t>(length, kPiece)), '\0');
        size_t got = 0;
        while (got < piece.size()) {
            const ssize_t n = pread(fd, &piece[got], piece.size() - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw Error(zezavu::cannot_read_file, std::string("Could not read the file: ") +
                                                                 (n < 0 ? strerror(errno) : "it is shorter than it was"));
            got += static_cast<size_t>(n);
        }
        offset += got;
        length -= got;
        pipe.push(std::move(piece));
    }
}

}  // namespace

std::string error_text(const Error& e) {
    std::ostringstream os;
    sendable(e).print(os);
    return os.str();
}

void HttpServer::Impl::send_whole(const Request& rq, Pipe& pipe, Head h, std::string body, bool compressible) {
    if (compressible) {
        h.fields.emplace_back("Vary", "Accept-Encoding");
        if (rq.gzip && body.size() >= kGzipMin) {
            body = gzipped(body);
            h.fields.emplace_back("Content-Encoding", "gzip");
        }
    }
    pipe.begin(head_text(rq, h, false, body.size(), true), h.status, false);
    if (!rq.head) pipe.push(std::move(body));
    pipe.end(Pipe::End::finished);
}

void HttpServer::Impl::send_rendered(const Request& rq, Pipe& pipe, RequestKind kind, const RenderedText& t) {
    Head h;
    h.type = content_type(kind);
    if (!t.etag.empty()) h.fields.emplace_back("ETag", t.etag);
    if (!t.last_modified.empty()) h.fields.emplace_back("Last-Modified", t.last_modified);
    for (const std::string& w : t.warnings) h.fields.emplace_back("Warning", warning_header(w));
    h.fields.emplace_back("Vary", "Accept-Encoding");
    const bool zip = rq.gzip && !t.gzipped.empty();
    if (zip) h.fields.emplace_back("Content-Encoding", "gzip");
    const std::string& body = zip ? t.gzipped : t.body;
    pipe.begin(head_text(rq, h, false, body.size(), true), h.status, false);
    if (!rq.head) pipe.push(body);
    pipe.end(Pipe::End::finished);
}

void HttpServer::Impl::send_coastlines(const Request& rq, Pipe& pipe) {
    static const std::string zipped = gzipped(maps::coastlines_json());
    static const std::string etag = "\"coast-" + std::to_string(maps::coastlines_json().size()) + "\"";
    Head h;
    h.type = "application/json";
    h.fields = {{"ETag", etag}, {"Cache-Control", "public, max-age=86400"}, {"Vary", "Accept-Encoding"}};
    if (!rq.if_none_match.empty() && none_match(rq.if_none_match, etag)) {
        h.status = 304;
        pipe.begin(head_text(rq, h, false, 0, false), 304, false);
        pipe.end(Pipe::End::finished);
        return;
    }
    if (rq.gzip) h.fields.emplace_back("Content-Encoding", "gzip");
    const std::string& body = rq.gzip ? zipped : maps::coastlines_json();
    pipe.begin(head_text(rq, h, false, body.size(), true), h.status, false);
    if (!rq.head) pipe.push(body);
    pipe.end(Pipe::End::finished);
}

bool HttpServer::Impl::busy(const Request& rq, Pipe& pipe) {
    if (in_flight.load() <= options.max_in_flight) return false;
    send_error(rq, pipe, Error(zezavu::unknown_error, "The server is busy; try again later."), 503,
               {{"Retry-After", "1"}});
    return true;
}

void HttpServer::Impl::send_error(const Request& rq, Pipe& pipe, const Error& e, unsigned status,
                                  std::vector<std::pair<std::string, std::string>> fields) {
    Head h;
    h.status = status ? status : static_cast<unsigned>(http_status(e));
    h.type = "text/plain; charset=utf-8";
    h.fields = std::move(fields);
    send_whole(rq, pipe, std::move(h), error_text(e), false);
}

void HttpServer::Impl::answer(const Request& asked, Pipe& pipe) {
    if (options.access && asked.path == "/_auth" && !asked.metrics_only) {
        Request r = asked;
        answer_auth(r, pipe);
        return;
    }
    // With access rules, the reader is known before anything is answered.
    std::optional<Request> checked;
    if (options.access && !asked.preflight) {
        checked.emplace(asked);
        if (!identify(*checked, pipe)) return;
    }
    const Request& rq = checked ? *checked : asked;
    const std::string& path = rq.path;
    Head h;
    if (rq.preflight) {
        h.status = 204;
        h.fields = {{"Allow", "GET, HEAD, OPTIONS"},
                    {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
                    {"Access-Control-Allow-Headers", "Accept-Encoding, If-None-Match, If-Modified-Since, Range"},
                    {"Access-Control-Max-Age", "86400"}};
        pipe.begin(head_text(rq, h, false, 0, false), 204, false);
        pipe.end(Pipe::End::finished);
        return;
    }
    if (path == "/" || path == "/catalog.json") {
        auto all = catalog_page.summaries(source);
        auto failing = source.failing();
        if (options.access) {
            all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& s) { return !readable(rq, s->name); }),
                      all.end());
            failing.erase(std::remove_if(failing.begin(), failing.end(),
                                         [&](const auto& f) { return !readable(rq, f.first); }),
                          failing.end());
        }
        const std::string prefix = base_url.empty() ? rq.prefix : base_url;
        if (path == "/") {
            h.type = "text/html; charset=utf-8";
            send_whole(rq, pipe, std::move(h), CatalogPage::html(all, prefix, server_version(), failing), true);
        }
        else {
            h.type = "application/json";
            send_whole(rq, pipe, std::move(h), CatalogPage::json(all, prefix, server_version(), failing), true);
        }
        return;
    }
    if (path == "/healthz") {
        h.type = "text/plain; charset=utf-8";
        if (stopping) h.status = 503;
        send_whole(rq, pipe, std::move(h), stopping ? "stopping\n" : "ok\n", false);
        return;
    }
    if (rq.metrics_only && path != "/metrics" && path != "/healthz") {
        send_error(rq, pipe, Error(zezavu::no_such_file, "This address answers /metrics and /healthz only."));
        return;
    }
    if (path == "/metrics" && (rq.metrics_only || (options.metrics && options.metrics_port < 0))) {
        h.type = "text/plain; version=0.0.4; charset=utf-8";
        size_t datasets = 0;
        try {
            datasets = source.names().size();
        }
        catch (const Error&) {
        }
        send_whole(rq, pipe, std::move(h), metrics.text(datasets, source.rescans()), true);
        return;
    }
    if (path == "/coastlines.json") {
        send_coastlines(rq, pipe);
        return;
    }
    if (path == "/version") {
        h.type = "text/plain; charset=utf-8";
        send_whole(rq, pipe, std::move(h),
                   server_version() + "\n" + "protocol " + protocol_version() + "\n" + zezavu::nev_version() + "\n",
                   true);
        return;
    }
    if (path == "/wms") {
        answer_wms(rq, pipe);
        return;
    }
    if (answer_search(rq, pipe)) return;
    const size_t dot = path.rfind('.');
    // A file's own bytes are tried only where the reader may read them.
    auto try_file = [&](const std::string& file) {
        const Access::Verdict v = verdict(rq, file);
        if (v == Access::Verdict::closed) {
            refuse_reader(rq, pipe, file);
            return true;
        }
        return v == Access::Verdict::open && answer_file(rq, pipe, file);
    };
    auto not_found = [&] {
        if (options.access && !options.access->may_know_missing(rq.who, path.substr(1)))
            refuse_reader(rq, pipe, path.substr(1));
        else
            send_error(rq, pipe, Error(zezavu::no_such_file, "No such resource: " + path));
    };
    if (path.size() < 2 || path[0] != '/' || dot == std::string::npos || dot < 2) {
        if (path.size() >= 2 && path[0] == '/' && try_file(path.substr(1))) return;
        not_found();
        return;
    }
    const std::string name = path.substr(1, dot - 1);
    const std::string suffix = path.substr(dot + 1);
    // A data file's own name: the file itself, before any dataset is opened
    // (a remote netCDF reader sends many small Range requests).
    if ((suffix == "nc" || suffix == "nc4" || suffix == "cdf" || suffix == "netcdf" || suffix == "csv") &&
        try_file(path.substr(1)))
        return;
    if (suffix == "html") {
        if (!admit(rq, pipe, name)) return;
        // The page is the same for every dataset but for what harvesters
        // read in its head.
        std::shared_ptr<const DatasetSummary> summary;
        if (!try_or_answer(rq, pipe, [&] { summary = catalog_page.summary(source, name); })) return;
        const std::string prefix = base_url.empty() ? rq.prefix : base_url;
        h.type = "text/html; charset=utf-8";
        send_whole(rq, pipe, std::move(h),
                   with_jsonld(std::string(kDatasetPage, kDatasetPageSize),
                               dataset_jsonld(*summary, prefix, server_version())),
                   true);
        return;
    }
    RequestKind kind;
    if (suffix == "data" || !kind_from_name(suffix, kind)) {
        // A dataset's own name: its file as stored.
        if (try_file(path.substr(1))) return;
        not_found();
        return;
    }
    answer_dataset(rq, pipe, name, kind);
}

bool HttpServer::Impl::answer_kept(const Request& rq, Pipe& pipe, const std::string& name, RequestKind kind,
                                   std::string& tag, std::string& key) {
    // A dataset whose validator is known without opening it: a fresh copy
    // in the client's cache, or a description rendered before, needs no
    // opening at all.
    try {
        source.validator(name, tag);
    }
    catch (...) {
        tag.clear();
    }
    if (tag.empty()) return false;
    const Output& output = output_of(kind);
    tag = output.etag(tag, rq.query);
    if (!rq.if_none_match.empty() && none_match(rq.if_none_match, tag)) {
        Head h;
        h.status = 304;
        h.fields.emplace_back("ETag", tag);
        pipe.begin(head_text(rq, h, false, 0, false), 304, false);
        pipe.end(Pipe::End::finished);
        return true;
    }
    if (output.needs_values() && !output.kept()) return false;
    key = name + '\n' + tag + '\n' + suffix_of(kind) + '\n' + rq.query;
    auto hit = texts.get(key);
    if (!hit) return false;
    // A kept text answers If-Modified-Since as the dataset it was made from.
    if (still_fresh(rq.if_none_match, rq.if_modified_since, hit->etag, hit->last_modified)) {
        Head h;
        h.status = 304;
        if (!hit->etag.empty()) h.fields.emplace_back("ETag", hit->etag);
        if (!hit->last_modified.empty()) h.fields.emplace_back("Last-Modified", hit->last_modified);
        pipe.begin(head_text(rq, h, false, 0, false), 304, false);
        pipe.end(Pipe::End::finished);
        return true;
    }
    send_rendered(rq, pipe, kind, *hit);
    return true;
}

bool HttpServer::Impl::answer_at_once(Request& rq, Pipe& pipe) {
    // The metrics listener answers /metrics and /healthz alone; a preflight
    // is answered as such.
    if (rq.metrics_only || rq.preflight) return false;
    // A reader known at once (a token, a password verified lately, the
    // proxy's word) is answered here what they may read, as the anonymous
    // are; one whose password must be hashed, or whose credential is
    // refused, is found on a worker, where a failure is counted once.
    if (options.access && (!rq.authorization.empty() || !rq.remote_user.empty())) {
        const Access::Who w = options.access->identify(rq.authorization, rq.remote_user, rq.peer,
                                                       rq.client.empty() ? rq.peer : rq.client, true);
        if (w.outcome != Access::Outcome::known) return false;
        rq.who = w.identity;
        rq.private_answer = !rq.who.anonymous();
    }
    const std::string& path = rq.path;
    const size_t dot = path.rfind('.');
    if (path.size() < 2 || path[0] != '/' || dot == std::string::npos || dot < 2) return false;
    RequestKind kind;
    const beast::string_view suffix = beast::string_view(path).substr(dot + 1);
    // A file's own bytes, as answer() tries them: a 304, a short range or
    // a small file is a page-cache read, which costs less than the hop to
    // a worker and back; a larger body streams from a worker.
    const bool file_suffix =
        suffix == "nc" || suffix == "nc4" || suffix == "cdf" || suffix == "netcdf" || suffix == "csv";
    if (file_suffix || suffix == "data" || !kind_from_name(std::string(suffix), kind)) {
        if (suffix == "html") return false;
        if (options.access && !readable(rq, path.substr(1))) return false;
        try {
            return answer_file(rq, pipe, path.substr(1), kSmallFileBody);
        }
        catch (...) {
            // Not begun: the worker tries again and answers the failure.
            if (!pipe.begun()) return false;
            pipe.end(Pipe::End::failed);
            return true;
        }
    }
    for (unsigned char c : rq.query)
        if (c >= 0x80) return false;
    std::string tag, key;
    if (options.access && !readable(rq, path.substr(1, dot - 1))) return false;
    return answer_kept(rq, pipe, path.substr(1, dot - 1), kind, tag, key);
}

void HttpServer::Impl::answer_dataset(const Request& rq, Pipe& pipe, const std::string& name, RequestKind kind) {
    // Every output of a dataset comes through here: the rules are checked
    // once for all of them.
    if (!admit(rq, pipe, name)) return;
    for (unsigned char c : rq.query)
        if (c >= 0x80) {
            char hex[8];
            snprintf(hex, sizeof hex, "%02X", c);
            send_error(rq, pipe,
                       Error(zezavu::malformed_expression,
                             std::string("The constraint expression holds the byte 0x") + hex +
                                 ", which is not ASCII; names and strings are sent with %XX escapes."),
                       400);
            return;
        }
    Limits lim;
    lim.max_ce = options.max_ce;
    lim.deadline = rq.deadline;
    std::unique_ptr<Answer> prepared;
    Head h;
    const Output& output = output_of(kind);
    // Descriptions, and pictures, are made whole and kept.
    const bool text = !output.needs_values() || output.kept();
    std::string tag, key;
    if (answer_kept(rq, pipe, name, kind, tag, key)) return;
    FileOptions fopt;
    try {
        std::string ce = rq.query;
        if (output.in_file()) {
            split_file_options(rq.query, ce, fopt);
            fopt.request = rq.path.substr(1) + (ce.empty() ? "" : "?" + ce);
        }
        // A DAS shows every variable, whatever the expression.
        Dataset ds = source.open_for(name, output.opens_whole() ? "" : ce);
        ds.etag = output.etag(ds.etag, rq.query);
        if (!ds.etag.empty()) h.fields.emplace_back("ETag", ds.etag);
        if (!ds.last_modified.empty()) h.fields.emplace_back("Last-Modified", ds.last_modified);
        if (still_fresh(rq.if_none_match, rq.if_modified_since, ds.etag, ds.last_modified)) {
            h.status = 304;
            pipe.begin(head_text(rq, h, false, 0, false), 304, false);
            pipe.end(Pipe::End::finished);
            return;
        }
        prepared.reset(new Answer(std::move(ds), kind, ce, lim));
    }
    catch (const Error& e) {
        // "/new.nc", a file the last walk of the folders did not list yet:
        // the source opens it where it is.
        if (e.get_error_code() == zezavu::no_such_file && !prepared && readable(rq, rq.path.substr(1)) &&
            answer_file(rq, pipe, rq.path.substr(1)))
            return;
        send_error(rq, pipe, e);
        return;
    }
    catch (const std::exception& e) {
        send_error(rq, pipe, Error(zezavu::unknown_error, e.what()));
        return;
    }
    h.type = content_type(kind);
    for (const std::string& w : prepared->warnings()) h.fields.emplace_back("Warning", warning_header(w));
    if (output.in_file()) {
        answer_netcdf(rq, pipe, *prepared, fopt, std::move(h));
        return;
    }
    if (text) {
        if (output.kept() && busy(rq, pipe)) return;
        std::ostringstream os;
        try {
            prepared->write(os);
        }
        catch (const Error& e) {
            send_error(rq, pipe, e);
            return;
        }
        auto rendered = std::make_shared<RenderedText>();
        rendered->body = os.str();
        if (!output.kept() && rendered->body.size() >= kGzipMin) rendered->gzipped = gzipped(rendered->body);
        rendered->etag = prepared->dataset().etag;
        rendered->last_modified = prepared->dataset().last_modified;
        rendered->warnings = prepared->warnings();
        // Kept only when the dataset opened is the one the tag names (the
        // file did not change in between).
        if (!key.empty() && rendered->etag == tag) texts.put(key, rendered);
        send_rendered(rq, pipe, kind, *rendered);
        return;
    }

    // Data, CSV and JSON: streamed as they are read, saved under a name that
    // tells the dataset and the selection.
    h.fields.emplace_back("Content-Disposition", content_disposition(prepared->file_name()));
    const bool gzip = rq.gzip && (output.compressible() || options.gzip_data);
    h.fields.emplace_back("Vary", "Accept-Encoding");
    if (gzip) h.fields.emplace_back("Content-Encoding", "gzip");
    // The size of a data response of numbers is known from the shapes
    // alone: it goes out with its Content-Length (unless compressed).
    uint64_t length = 0;
    if (gzip || !prepared->length(length)) length = 0;
    if (rq.head) {
        // The same headers, and no value read.
        pipe.begin(head_text(rq, h, !length && rq.version >= 11, static_cast<size_t>(length), length != 0), 200,
                   false);
        pipe.end(Pipe::End::finished);
        return;
    }
    if (busy(rq, pipe)) return;
    // An HTTP/1.0 client knows no chunks: its response ends where the
    // connection does.
    Request r10 = rq;
    if (rq.version < 11) r10.close = true;
    ResponseBuf buf(
        pipe,
        [this, &r10, &h](bool chunked, size_t n) { return head_text(r10, h, chunked && r10.version >= 11, n, !chunked); },
        gzip ? kGzipStream : 0, rq.deadline, length);
    std::ostream os(&buf);
    os.exceptions(std::ios::badbit);
    // Before the first piece has gone out, a failure is still answered
    // with an error object; after, the response is cut short.
    auto failed = [&](const Error& e) {
        if (!buf.committed() && !pipe.closed()) {
            h.fields.clear();
            send_error(rq, pipe, e);
        }
        else {
            pipe.end(Pipe::End::failed);
        }
    };
    try {
        prepared->write(os);
        buf.finish();
    }
    catch (const Gone&) {
        pipe.end(Pipe::End::failed);
    }
    catch (const Error& e) {
        failed(e);
    }
    catch (const std::exception& ex) {
        failed(Error(zezavu::unknown_error, ex.what()));
    }
}

bool HttpServer::Impl::answer_file(const Request& rq, Pipe& pipe, const std::string& name, uint64_t at_most) {
    // The source opens the file where it is now (and refuses one a link
    // makes lead where it may not); its path is never looked up here.
    Fd f(source.open_file(name));
    if (f.fd < 0) return false;
    struct stat st;
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (at_most != kWholeFile) return false;  // the worker answers the error
        send_error(rq, pipe, Error(zezavu::cannot_read_file, name + ": cannot read the file: " + strerror(errno)));
        return true;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    char tag[96];
    snprintf(tag, sizeof tag, "\"f%llx-%llx.%lx\"", static_cast<unsigned long long>(size),
             static_cast<unsigned long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
    const std::string etag = tag, modified = http_date_of(st.st_mtim.tv_sec);
    const size_t ext = name.rfind('.');
    const std::string suffix = ext == std::string::npos ? "" : name.substr(ext + 1);
    Head h;
    h.type = suffix == "csv" ? "text/csv; charset=utf-8"
                             : suffix == "nc" || suffix == "nc4" || suffix == "cdf" || suffix == "netcdf"
                                   ? "application/x-netcdf"
                                   : "application/octet-stream";
    h.fields = {{"ETag", etag}, {"Last-Modified", modified}, {"Accept-Ranges", "bytes"}};
    if (still_fresh(rq.if_none_match, rq.if_modified_since, etag, modified)) {
        h.status = 304;
        pipe.begin(head_text(rq, h, false, 0, false), 304, false);
        pipe.end(Pipe::End::finished);
        return true;
    }
    uint64_t first = 0, last = size ? size - 1 : 0;
    RangeAsk ask = RangeAsk::whole;
    // If-Range: the range only while the file is the one the client knows.
    if (!rq.range.empty() && (rq.if_range.empty() || rq.if_range == etag || rq.if_range == modified))
        ask = byte_range(rq.range, size, first, last);
    const uint64_t length = size ? last - first + 1 : 0;
    if (ask != RangeAsk::unsatisfiable && !rq.head && length > at_most) return false;
    if (ask == RangeAsk::unsatisfiable) {
        send_error(rq, pipe,
                   Error(zezavu::malformed_expression, "The range '" + rq.range + "' lies past the end of " + name +
                                                           ", which has " + std::to_string(size) + " bytes."),
                   416, {{"Content-Range", "bytes */" + std::to_string(size)}});
        return true;
    }
    if (ask == RangeAsk::part) {
        h.status = 206;
        h.fields.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                   std::to_string(size));
    }
    pipe.begin(head_text(rq, h, false, length, true), h.status, false);
    // A large body goes from the file to the socket without passing
    // through here; a small one is read now, as the connection's thread
    // may be the one answering.
    if (!rq.head && length > kSmallFileBody) {
        pipe.end_with_file(std::make_shared<const OpenFile>(f.release()), first, length);
        return true;
    }
    if (!rq.head) {
        try {
            push_file(pipe, f.fd, first, length);
        }
        catch (const Error&) {
            pipe.end(Pipe::End::failed);
            return true;
        }
    }
    pipe.end(Pipe::End::finished);
    return true;
}

void HttpServer::Impl::answer_netcdf(const Request& rq, Pipe& pipe, Answer& prepared, const FileOptions& fopt, Head h) {
    if (!options.netcdf) {
        send_error(rq, pipe, Error(zezavu::unknown_error, "This server writes no netCDF files."), 501);
        return;
    }
    h.fields.emplace_back("Content-Disposition", "attachment; filename=\"" + prepared.file_name() + "\"");
    uint64_t size = 0;
    try {
        size = options.netcdf->size_of(prepared, fopt);
    }
    catch (const Error& e) {
        send_error(rq, pipe, e);
        return;
    }
    if (size > options.max_file_bytes) {
        send_error(rq, pipe,
                   Error(zezavu::unknown_error, "The netCDF file of this request would take " + std::to_string(size) +
                                                    " bytes, more than the " + std::to_string(options.max_file_bytes) +
                                                    " this server writes; ask for a smaller part."),
                   413);
        return;
    }
    if (rq.head) {
        // A classic file's length is known from its header, laid out
        // without reading a value: HEAD gives it, as GET will. A file made
        // whole first is not made for a HEAD.
        uint64_t length = 0;
        bool known = false;
        if (!try_or_answer(rq, pipe, [&] { known = options.netcdf->streamed_length(prepared, fopt, length); })) return;
        pipe.begin(head_text(rq, h, false, static_cast<size_t>(length), known), 200, false);
        pipe.end(Pipe::End::finished);
        return;
    }
    if (busy(rq, pipe)) return;
    // A classic file streamed as it is read, or a netCDF-4 one made in
    // memory: no temporary file, and its length known before its first byte.
    std::unique_ptr<FileStream> streamed;
    if (!try_or_answer(rq, pipe, [&] { streamed = options.netcdf->stream(prepared, fopt); })) return;
    if (streamed) {
        send_stream(rq, pipe, *streamed, std::move(h));
        return;
    }
    // The budget stays what it was at start: a file that passes it alone
    // would never fit, and asking again later is of no use (413, not 503).
    const uint64_t needed = reserve_for(size);
    if (needed > temp->limit()) {
        send_error(rq, pipe,
                   Error(zezavu::unknown_error,
                         "The netCDF file of this request would take " + std::to_string(size) + " bytes, more than the " +
                             std::to_string(temp->limit()) +
                             " of temporary space this server has for such files; ask for a smaller part."),
                   413);
        return;
    }
    // Held until the file is sent or given up: declared before the
    // descriptor, it is given back once the file is closed. The wait asked
    // for is about the time an answer of a few hundred MiB in flight takes
    // to be written and read by its client: sooner would mostly meet the
    // same full budget.
    TemporaryFiles::Reservation held;
    if (!temp->reserve(needed, held)) {
        send_error(rq, pipe,
                   Error(zezavu::unknown_error,
                         "The server's temporary space for netCDF files is taken by the answers being sent now; try "
                         "again in a few seconds."),
                   503, {{"Retry-After", "5"}});
        return;
    }
    auto full = [&](const std::string& why) {
        send_error(rq, pipe,
                   Error(zezavu::unknown_error, "The netCDF file of this request could not be written: the server's "
                                                "temporary folder is full (" + why +
                                                "); try again later or ask for a smaller part."),
                   507);
    };
    std::unique_ptr<Fd> f;
    struct stat st;
    try {
        const std::string no_room = temp->no_room_for(size);
        if (!no_room.empty()) return full(no_room);
        std::optional<TemporaryPath> tmp(std::in_place, temp->folder(), ".nc");
        try {
            options.netcdf->write(prepared, fopt, tmp->path());
        }
        catch (...) {
            const std::string why = temp->out_of_space(tmp->path(), errno, size);
            // Gone before the answer is: its bytes are free for the next
            // request once the client reads the 507.
            tmp->discard();
            tmp.reset();
            if (why.empty()) throw;
            return full(why);
        }
        f.reset(new Fd(::open(tmp->path().c_str(), O_RDONLY | O_CLOEXEC)));
        if (f->fd < 0 || fstat(f->fd, &st) != 0)
            throw Error(zezavu::unknown_error, std::string("Could not read back the netCDF file: ") + strerror(errno));
        // The name goes now; the open descriptor keeps the file until sent.
    }
    catch (const Error& e) {
        send_error(rq, pipe, e);
        return;
    }
    catch (const std::exception& e) {
        send_error(rq, pipe, Error(zezavu::unknown_error, e.what()));
        return;
    }
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    held.resize(length);
    pipe.begin(head_text(rq, h, false, length, true), 200, false);
    try {
        push_file(pipe, f->fd, 0, length);
    }
    catch (const Error&) {
        pipe.end(Pipe::End::failed);
        return;
    }
    pipe.end(Pipe::End::finished);
}

void HttpServer::Impl::send_stream(const Request& rq, Pipe& pipe, FileStream& file, Head h) {
    Request r10 = rq;
    if (rq.version < 11) r10.close = true;
    ResponseBuf buf(
        pipe,
        [this, &r10, &h](bool chunked, size_t n) { return head_text(r10, h, chunked && r10.version >= 11, n, !chunked); },
        0, rq.deadline, file.length());
    std::ostream os(&buf);
    os.exceptions(std::ios::badbit);
    try {
        // What is known before any value is read goes out at once: the
        // client sees the file begin while its values are being read.
        file.write_header(os);
        buf.commit();
        file.write_values(os);
        buf.finish();
    }
    catch (const Gone&) {
        pipe.end(Pipe::End::failed);
    }
    catch (const Error& e) {
        if (!buf.committed() && !pipe.closed()) {
            h.fields.clear();
            send_error(rq, pipe, e);
        }
        else {
            pipe.end(Pipe::End::failed);
        }
    }
    catch (const std::exception& ex) {
        if (!buf.committed() && !pipe.closed())
            send_error(rq, pipe, Error(zezavu::unknown_error, ex.what()));
        else
            pipe.end(Pipe::End::failed);
    }
}

}  // namespace zezavu_server
