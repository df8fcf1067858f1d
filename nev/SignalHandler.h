#ifndef ZEZAVU_SIGNALHANDLER_H
#define ZEZAVU_SIGNALHANDLER_H

#include <csignal>

namespace zezavu {

// An object that reacts to a signal; registered with SignalHandler, which
// does not own it.
class EventHandler {
public:
    virtual ~EventHandler() = default;
    virtual int handle_signal(int signum) = 0;
};

typedef void Sigfunc(int);

// The process-wide dispatcher of a few POSIX signals to EventHandlers. After
// the registered handler runs, the handling the signal had before goes on.
class SignalHandler {
public:
    virtual ~SignalHandler() = default;

    // The one instance, created on first use (also when threads race).
    static SignalHandler* instance();

    // Returns the handler registered before for signum, or null; the
    // caller keeps eh. With override, nothing runs after eh.
    EventHandler* register_handler(int signum, EventHandler* eh, bool override = false);
    // Returns the handler that was registered, or null. The dispatcher
    // stays installed.
    EventHandler* remove_handler(int signum);

private:
    SignalHandler() = default;
    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;

    static void initialize_instance();
    static void delete_instance();
    static void dispatcher(int signum);

    static SignalHandler* d_instance;
    static EventHandler* d_signal_handlers[32];
    static Sigfunc* d_old_handlers[32];
};

}  // namespace zezavu

#endif  // ZEZAVU_SIGNALHANDLER_H
