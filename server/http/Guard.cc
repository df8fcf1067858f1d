// Access at the HTTP door: the reader of a request found from its headers,
// and each dataset name a request touches checked against the rules. A
// name that is not there is refused exactly as one the reader may not read,
// so that names cannot be probed.
#include <cmath>

#include "http/Impl.h"

namespace zezavu_server {

namespace {

const char kChallenge[] = "Basic realm=\"zezavu\", Bearer realm=\"zezavu\"";

}  // namespace

bool HttpServer::Impl::identify(Request& rq, Pipe& pipe) {
    if (!options.access) return true;
    const Access::Who w = options.access->identify(rq.authorization, rq.remote_user, rq.peer,
                                                   rq.client.empty() ? rq.peer : rq.client);
    switch (w.outcome) {
    case Access::Outcome::known:
    case Access::Outcome::slow:  // not asked quick
        rq.who = w.identity;
        rq.private_answer = !rq.who.anonymous();
        return true;
    case Access::Outcome::wrong:
        send_error(rq, pipe, Error(zezavu::unknown_error, "The credential given is not valid."), 401,
                   {{"WWW-Authenticate", kChallenge}});
        return false;
    case Access::Outcome::limited:
        send_error(rq, pipe,
                   Error(zezavu::unknown_error, "Too many failed sign-ins from this address; try again later."), 429,
                   {{"Retry-After", "2"}});
        return false;
    case Access::Outcome::plain:
        send_error(rq, pipe,
                   Error(zezavu::unknown_error,
                         "Credentials are taken over HTTPS (through the proxy) or from this machine only."),
                   403);
        return false;
    }
    return false;
}

Access::Verdict HttpServer::Impl::verdict(const Request& rq, const std::string& name) const {
    if (!options.access) return Access::Verdict::open;
    return options.access->verdict(rq.who, source, name);
}

void HttpServer::Impl::refuse_reader(const Request& rq, Pipe& pipe, const std::string& name) {
    if (rq.who.anonymous())
        send_error(rq, pipe,
                   Error(zezavu::no_such_file, "No such dataset, or one that needs signing in: " + name + "."), 401,
                   {{"WWW-Authenticate", kChallenge}});
    else
        send_error(rq, pipe, Error(zezavu::no_such_file, "No such dataset, or one you may not read: " + name + "."),
                   403);
}

bool HttpServer::Impl::admit(const Request& rq, Pipe& pipe, const std::string& name) {
    if (!options.access) return true;
    const Access::Verdict v = verdict(rq, name);
    // A name that is not there goes on to be answered 404 where saying so
    // tells nothing of what is restricted.
    if (v == Access::Verdict::open || (v == Access::Verdict::absent && options.access->may_know_missing(rq.who, name)))
        return true;
    refuse_reader(rq, pipe, name);
    return false;
}

void HttpServer::Impl::answer_auth(Request& rq, Pipe& pipe) {
    Head h;
    h.status = 204;
    h.fields.emplace_back("Cache-Control", "no-store");
    if (!options.access) {
        send_error(rq, pipe, Error(zezavu::no_such_file, "No such resource: " + rq.path));
        return;
    }
    const Access::Who w = options.access->identify(rq.authorization, "", rq.peer, rq.client.empty() ? rq.peer : rq.client);
    // auth_request knows 2xx, 401 and 403 only: every other refusal is a 403.
    if (w.outcome == Access::Outcome::wrong) {
        send_error(rq, pipe, Error(zezavu::unknown_error, "The credential given is not valid."), 401,
                   {{"WWW-Authenticate", kChallenge}});
        return;
    }
    if (w.outcome != Access::Outcome::known && w.outcome != Access::Outcome::slow) {
        send_error(rq, pipe, Error(zezavu::unknown_error, "The credential is refused from this address now."), 403);
        return;
    }
    if (!w.identity.anonymous()) h.fields.emplace_back("X-Remote-User", w.identity.user);
    pipe.begin(head_text(rq, h, false, 0, false), 204, false);
    pipe.end(Pipe::End::finished);
}

}  // namespace zezavu_server
