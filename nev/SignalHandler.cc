/*
 * Routes a few POSIX signals through one static dispatcher to registered EventHandlers, then
 * carries on with each signal's earlier handling. register_handler installs dispatcher with
 * sigaction and records the prior disposition. The singleton is created once through pthread_once
 * and deleted at process exit.
 */
#include "SignalHandler.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "InternalErr.h"
#include "util.h"

namespace zezavu {

// Both tables are indexed by signal number, so only signals 0 to 31 fit, and each function below
// checks that range.
SignalHandler* SignalHandler::d_instance = nullptr;
EventHandler* SignalHandler::d_signal_handlers[32] = {};
Sigfunc* SignalHandler::d_old_handlers[32] = {};

namespace {

pthread_once_t instance_control = PTHREAD_ONCE_INIT;

bool is_supported(int signum) {
    switch (signum) {
        case SIGHUP:
        case SIGINT:
        case SIGKILL:
        case SIGPIPE:
        case SIGALRM:
        case SIGTERM:
        case SIGUSR1:
        case SIGUSR2:
            return true;
        default:
            return false;
    }
}

}  // namespace

void SignalHandler::delete_instance() {
    for (int i = 0; i < 32; ++i) {
        d_signal_handlers[i] = nullptr;
        d_old_handlers[i] = nullptr;
    }
    delete d_instance;
    d_instance = nullptr;
}

void SignalHandler::initialize_instance() {
    d_instance = new SignalHandler;
    atexit(SignalHandler::delete_instance);
}

SignalHandler* SignalHandler::instance() {
    pthread_once(&instance_control, SignalHandler::initialize_instance);
    return d_instance;
}

// Runs the registered EventHandler, then the earlier disposition. Ignored or failed stops here.
// The default ends the process: _exit(EXIT_FAILURE) for a supported signal, abort otherwise. Any
// other recorded function gets signum.
void SignalHandler::dispatcher(int signum) {
    if (signum < 0 || signum >= 32) return;
    if (d_signal_handlers[signum]) d_signal_handlers[signum]->handle_signal(signum);

    Sigfunc* old = d_old_handlers[signum];
    if (old == SIG_IGN || old == SIG_ERR) return;
    if (old == SIG_DFL) {
        if (is_supported(signum)) _exit(EXIT_FAILURE);
        abort();
    }
    if (old) old(signum);
}

EventHandler* SignalHandler::register_handler(int signum, EventHandler* eh, bool override) {
    if (signum < 0 || signum >= 32 || !is_supported(signum)) {
        std::string msg = "Call to register_handler with unsupported signal (";
        append_long_to_string(signum, 10, msg);
        msg += ").";
        throw InternalErr(__FILE__, __LINE__, msg);
    }

    EventHandler* previous = d_signal_handlers[signum];
    d_signal_handlers[signum] = eh;

    struct sigaction sa = {};
    struct sigaction osa = {};
    sa.sa_handler = SignalHandler::dispatcher;
    sigemptyset(&sa.sa_mask);
    // An alarm must interrupt blocking input and output, not let it restart.
    sa.sa_flags = signum == SIGALRM ? 0 : SA_RESTART;
    if (sigaction(signum, &sa, &osa) < 0)
        throw InternalErr(__FILE__, __LINE__, "Could not register a signal handler.");

    // override records SIG_IGN, so dispatcher stops after eh. A second registration finds
    // dispatcher itself in osa and does not record it, so the disposition from the first
    // registration stays and dispatcher never calls itself.
    if (override)
        d_old_handlers[signum] = SIG_IGN;
    else if (osa.sa_handler != SignalHandler::dispatcher)
        d_old_handlers[signum] = osa.sa_handler;

    return previous;
}

EventHandler* SignalHandler::remove_handler(int signum) {
    if (signum < 0 || signum >= 32) return nullptr;
    EventHandler* old = d_signal_handlers[signum];
    d_signal_handlers[signum] = nullptr;
    return old;
}

}  // namespace zezavu
