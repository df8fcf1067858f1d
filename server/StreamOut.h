// Ways for a dataset source to put bytes already in their wire form into a
// response without the copies of the marshaller's own path: a stream buffer
// that lends its put area, and a marshaller that tells its stream.
#ifndef ZEZAVU_SERVER_STREAMOUT_H
#define ZEZAVU_SERVER_STREAMOUT_H

#include <cstddef>
#include <ostream>
#include <streambuf>

#include <zezavu.h>

namespace zezavu_server {

// A stream buffer whose put area a source may fill itself (a pread straight
// into the piece that goes to the client) instead of handing its bytes to
// write() to be copied there.
class SpanBuf : public std::streambuf {
public:
    // Room at the put position, after sending what filled the put area;
    // n receives its size (at least 1). Null when there is none to lend.
    char* room(size_t& n) {
        if (!pbase()) return nullptr;
        if (pptr() == epptr() && traits_type::eq_int_type(overflow(traits_type::eof()), traits_type::eof()))
            return nullptr;
        n = static_cast<size_t>(epptr() - pptr());
        return n ? pptr() : nullptr;
    }
    // The first n bytes of the room have been written.
    void commit(size_t n) { pbump(static_cast<int>(n)); }
};

// The XDR marshaller of a response, which also tells the stream it writes
// to. The stream marshaller keeps nothing back, so what a source writes to
// the stream itself and what goes through the marshaller never reorder.
class StreamOut : public zezavu::XDRStreamMarshaller {
public:
    explicit StreamOut(std::ostream& out) : XDRStreamMarshaller(out), d_out(out) {}
    std::ostream& stream() { return d_out; }

private:
    std::ostream& d_out;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_STREAMOUT_H
