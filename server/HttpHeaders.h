// Request header fields that clients and proxies fill in as they like, read
// strictly: each yields a well-formed value or is ignored, so that nothing a
// client writes reaches the access log, a per-client share or a link as it
// was sent. Used by the HTTP server; not installed.
#ifndef ZEZAVU_SERVER_HTTPHEADERS_H
#define ZEZAVU_SERVER_HTTPHEADERS_H

#include <string>
#include <string_view>

namespace zezavu_server {

// The client address a trusted proxy gives in X-Forwarded-For: the list's
// last entry (the one the nearest proxy added), when it is an IPv4 or IPv6
// address in one of the forms proxies send: bare (192.0.2.7, 2001:db8::1),
// an IPv6 one in brackets ([2001:db8::1]), or either with a port
// (192.0.2.7:4711, [2001:db8::1]:4711). Returned in its usual printed form
// (inet_ntop; an IPv4-mapped IPv6 address as IPv4, the port dropped), so
// that every spelling of one address is one client; "" for anything else.
std::string forwarded_client(std::string_view header);

// The prefix a trusted proxy gives in X-Forwarded-Prefix for the links the
// server writes: a path of at most kLongestPrefix bytes of unreserved
// characters, '/' and %XX escapes, beginning with a single '/', with no
// empty, "." or ".." segment (escaped or not), its trailing slash dropped;
// "" for anything else, which leaves the links as they are.
constexpr size_t kLongestPrefix = 256;
std::string forwarded_prefix(std::string_view header);

// Whether an Accept-Encoding list accepts gzip: gzip or x-gzip named with
// a weight above 0, or, when neither is named, '*' with such a weight.
// Codings compare whole and without regard to case; a weight of 0 (0.0,
// 0.000) refuses; an element with a malformed weight counts for nothing.
// Whatever the list says, the uncompressed form is what is sent otherwise.
bool accepts_gzip(std::string_view header);

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_HTTPHEADERS_H
