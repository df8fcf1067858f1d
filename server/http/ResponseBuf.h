// The stream buffer a streamed response is written into. Used by the HTTP
// server; not installed.
#ifndef ZEZAVU_SERVER_HTTP_RESPONSEBUF_H
#define ZEZAVU_SERVER_HTTP_RESPONSEBUF_H

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "StreamOut.h"
#include "http/Caches.h"
#include "http/Pipe.h"
#include "http/Rules.h"

namespace zezavu_server {

// The body of a streamed response, written by Answer::write: cut into
// pieces (compressed when asked) and pushed into the pipe. The first piece
// is held back until it is full: a response that ends before then goes out
// whole with its Content-Length, and one that fails before then can still
// be answered with an error object.
class ResponseBuf : public SpanBuf {
public:
    // head(chunked, length) makes the response head. length: the body's
    // size when it is known before the first byte (it then goes out with
    // that Content-Length, not in chunks), else 0.
    ResponseBuf(Pipe& pipe, std::function<std::string(bool, size_t)> head, int gzip_level, Clock::time_point deadline,
                uint64_t length = 0)
        : d_pipe(pipe), d_head(std::move(head)), d_deadline(deadline), d_length(length) {
        if (gzip_level) d_gzip.reset(new Gzip(gzip_level));
        fresh_area();
    }
    ~ResponseBuf() override {
        std::vector<std::string> unused;
        unused.push_back(std::move(d_area));
        spare_pieces().put(unused);
    }
    ResponseBuf(const ResponseBuf&) = delete;
    ResponseBuf& operator=(const ResponseBuf&) = delete;

    bool committed() const { return d_committed; }
    uint64_t total() const { return d_total; }

    // Sends the head and what is written so far now, not once a piece is
    // full: a failure after this cuts the response short.
    void commit() {
        flush_buf(false);
        if (d_committed) return;
        d_pipe.begin(d_head(d_length == 0, d_length), 200, d_length == 0);
        d_committed = true;
        d_pipe.push(std::move(d_held));
        d_held.clear();
    }

    // Sends what is left and ends the response. A body that did not come
    // to the length announced is cut short, never passed off as whole.
    void finish() {
        flush_buf(true);
        if (!d_committed) {
            const size_t n = d_held.size();
            d_pipe.begin(d_head(false, n), 200, false);
            d_pipe.push(std::move(d_held));
        }
        d_pipe.end(d_committed && d_length && d_total != d_length ? Pipe::End::failed : Pipe::End::finished);
    }

protected:
    int_type overflow(int_type c) override {
        flush_buf(false);
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::streamsize done = 0;
        while (done < n) {
            if (pptr() == epptr()) flush_buf(false);
            const size_t k = std::min(static_cast<size_t>(n - done), static_cast<size_t>(epptr() - pptr()));
            std::memcpy(pptr(), s + done, k);
            pbump(static_cast<int>(k));
            done += static_cast<std::streamsize>(k);
        }
        return n;
    }

    int sync() override { return 0; }  // pieces go out when full or at the end

private:
    void flush_buf(bool last) {
        if (Clock::now() > d_deadline) throw Error(zezavu::unknown_error, "The response took longer than the server allows.");
        const size_t n = static_cast<size_t>(pptr() - pbase());
        if (d_gzip) {
            std::string out;
            d_gzip->put(pbase(), n, last, out);
            setp(pbase(), epptr());
            forward(std::move(out));
        }
        else if (n) {
            // The put area itself goes to the pipe, without a copy.
            d_area.resize(n);
            setp(nullptr, nullptr);
            forward(std::move(d_area));
            fresh_area();
        }
    }

    // A piece-sized put area: a string a connection has written and
    // handed back, or a new one.
    void fresh_area() {
        d_area = spare_pieces().get();
        setp(&d_area[0], &d_area[0] + kPiece);
    }

    void forward(std::string bytes) {
        d_total += bytes.size();
        if (d_committed) {
            d_pipe.push(std::move(bytes));
            return;
        }
        if (d_held.empty())
            d_held = std::move(bytes);
        else
            d_held += bytes;
        if (d_held.size() >= kPiece) {
            d_pipe.begin(d_head(d_length == 0, d_length), 200, d_length == 0);
            d_committed = true;
            d_pipe.push(std::move(d_held));
            d_held.clear();
        }
    }

    Pipe& d_pipe;
    std::function<std::string(bool, size_t)> d_head;
    const Clock::time_point d_deadline;
    const uint64_t d_length;
    std::string d_area;  // the put area
    std::unique_ptr<Gzip> d_gzip;
    std::string d_held;
    uint64_t d_total = 0;
    bool d_committed = false;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_HTTP_RESPONSEBUF_H
