// The signal handler.
//
// Registering a handler changes the signal handling of the whole process, so
// every test that registers does so inside a death-test child (a fresh
// process in the "threadsafe" style), never in the test runner itself. The
// child reports what it saw on its standard error stream and through its
// exit status.

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

using namespace zezavu;
using namespace zezavu_test;

namespace {

// Writes text with write(2), which may be used inside a signal handler.
void say(const char* text) {
    // strlen is taken before the call and nothing is allocated, so say can be called from a signal
    // handler; the byte count returned is discarded.
    ssize_t r = write(STDERR_FILENO, text, strlen(text));
    (void)r;
}

// Records its calls and says "<tag> <signum>;" on each.
class Recorder : public EventHandler {
public:
    // Only the tag pointer is kept, so the tag text must outlive the recorder; every caller here
    // passes a string literal.
    explicit Recorder(const char* tag) : d_tag(tag) {}
    // Runs when the signal arrives. It formats into a stack buffer and writes with say, so output
    // such as "second 2;" reaches standard error, where the death-test regex is matched against
    // it. It returns 0 in every case.
    int handle_signal(int signum) override {
        ++d_calls;
        d_last = signum;
        char buf[64];
        snprintf(buf, sizeof buf, "%s %d;", d_tag, signum);
        say(buf);
        return 0;
    }
    // volatile sig_atomic_t makes the test body's reads after raise() see the values the handler
    // stored, rather than values held over from before the call.
    volatile sig_atomic_t d_calls = 0;
    volatile sig_atomic_t d_last = 0;

private:
    const char* d_tag;
};

// Each death-test child is a fresh process, so this counter starts at zero in every test that uses
// it.
volatile sig_atomic_t g_previous_calls = 0;

// Acts as handling installed before registration; the tests count its calls and its "previous
// <n>;" output to see whether the dispatcher chains to it.
void previous_function(int signum) {
    ++g_previous_calls;
    char buf[64];
    snprintf(buf, sizeof buf, "previous %d;", signum);
    say(buf);
}

// Installs f as the plain handling of signum, as a program might have done
// before registering.
void install(int signum, void (*f)(int)) {
    // The zeroed sigaction leaves sa_flags at 0, so there is no SA_RESTART and no SA_SIGINFO, and
    // the mask is empty; the old action is not kept. f may also be SIG_DFL or SIG_IGN.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = f;
    sigemptyset(&sa.sa_mask);
    sigaction(signum, &sa, nullptr);
}

// Fails (status 3) with a message unless cond holds.
void require(bool cond, const char* what) {
    // _exit(3) ends the child without running exit handlers. Status 3 differs from the 0 and 1 the
    // tests expect, so a failed check shows up as a wrong status, with the reason on standard
    // error.
    if (!cond) {
        say("FAILED: ");
        say(what);
        say("\n");
        _exit(3);
    }
}

// Registers a stack Recorder and returns the InternalErr message. If nothing is thrown, or a
// different type is thrown, it records a failure and returns "". It runs in the test process, so
// it may only be used for signals rejected before any handling changes.
std::string message_of_register(int signum) {
    Recorder r("r");
    try {
        SignalHandler::instance()->register_handler(signum, &r);
    }
    catch (const InternalErr& e) {
        // The rejection must carry the internal_error code as well as a message.
        EXPECT_EQ(internal_error, e.get_error_code());
        return e.get_error_message();
    }
    catch (...) {
        ADD_FAILURE() << "not an InternalErr";
        return "";
    }
    ADD_FAILURE() << "no InternalErr for signal " << signum;
    return "";
}

// Sets the death-test style before each test, so every EXPECT_EXIT child starts from a fresh
// process and not from a fork of a multithreaded runner.
class SignalHandlerTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

// Successive calls must return one and the same non-null pointer.
TEST_F(SignalHandlerTest, InstanceIsTheSameObjectEveryTime) {
    SignalHandler* first = SignalHandler::instance();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, SignalHandler::instance());
    EXPECT_EQ(first, SignalHandler::instance());
}

// Eight threads call instance at once, each writing only its own slot. After all threads are
// joined, every slot must equal the main thread's pointer, so no thread got a second object.
TEST_F(SignalHandlerTest, InstanceIsCreatedOnceAcrossThreads) {
    std::vector<SignalHandler*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = SignalHandler::instance(); });
    for (auto& t : threads) t.join();
    for (SignalHandler* s : seen) EXPECT_EQ(SignalHandler::instance(), s);
}

// Each rejected number appears in parentheses in the message: standard signals outside the
// supported set, raw numbers 32 and 64, zero and a negative value.
TEST_F(SignalHandlerTest, UnsupportedSignalsThrowWithTheNumber) {
    // Thrown before anything changes, so this runs in the test process.
    std::string m = message_of_register(SIGSEGV);
    EXPECT_NE(std::string::npos,
              m.find("Call to register_handler with unsupported signal (" + std::to_string(SIGSEGV) + ")."))
        << m;
    // The InternalErr carries its location.
    EXPECT_NE(std::string::npos, m.find("An internal error was encountered in ")) << m;
    EXPECT_NE(std::string::npos, m.find("SignalHandler.cc")) << m;

    // 32 and 64 are given as plain numbers, so the message reflects the argument as given.
    m = message_of_register(32);
    EXPECT_NE(std::string::npos, m.find("Call to register_handler with unsupported signal (32).")) << m;
    m = message_of_register(64);
    EXPECT_NE(std::string::npos, m.find("unsupported signal (64).")) << m;
    m = message_of_register(SIGQUIT);
    EXPECT_NE(std::string::npos, m.find("unsupported signal (" + std::to_string(SIGQUIT) + ").")) << m;
    m = message_of_register(SIGCHLD);
    EXPECT_NE(std::string::npos, m.find("unsupported signal (" + std::to_string(SIGCHLD) + ").")) << m;
    m = message_of_register(0);
    EXPECT_NE(std::string::npos, m.find("unsupported signal (0).")) << m;
    m = message_of_register(-1);
    EXPECT_NE(std::string::npos, m.find("unsupported signal (-1).")) << m;
}

// remove_handler with nothing registered returns null without throwing, for a supported signal,
// for an unsupported one and for out-of-range numbers.
TEST_F(SignalHandlerTest, RemoveWithNothingRegisteredReturnsNull) {
    // Removing changes no operating-system handling.
    EXPECT_EQ(nullptr, SignalHandler::instance()->remove_handler(SIGUSR2));
    EXPECT_EQ(nullptr, SignalHandler::instance()->remove_handler(SIGSEGV));
    EXPECT_EQ(nullptr, SignalHandler::instance()->remove_handler(40));
    EXPECT_EQ(nullptr, SignalHandler::instance()->remove_handler(-3));
}

// The expected message differs from the unsupported-signal text, so SIGKILL gets past the number
// check and fails later. A child exits 0 only when an InternalErr is caught, and exits 2 when
// nothing is thrown.
TEST_F(SignalHandlerTest, SigkillCannotBeRegistered) {
    EXPECT_EXIT(
        {
            Recorder r("r");
            try {
                SignalHandler::instance()->register_handler(SIGKILL, &r);
                say("no exception");
                _exit(2);
            }
            catch (const InternalErr& e) {
                say(e.get_error_message().c_str());
                _exit(0);
            }
        },
        testing::ExitedWithCode(0), "Could not register a signal handler\\.");
}

// SIGINT is 2 here, as the regex shows. The first raise runs only the second handler, then the
// recorded previous_function ("second 2;previous 2;"). After removal, the second raise prints only
// "previous 2;", then "done". A second remove finds nothing.
TEST_F(SignalHandlerTest, RegisterTwiceReturnsTheFirstAndRemoveTheSecond) {
    EXPECT_EXIT(
        {
            install(SIGINT, previous_function);
            Recorder first("first");
            Recorder second("second");
            SignalHandler* sh = SignalHandler::instance();
            require(sh->register_handler(SIGINT, &first) == nullptr, "first registration returns null");
            require(sh->register_handler(SIGINT, &second) == &first, "second registration returns the first");
            raise(SIGINT);
            require(first.d_calls == 0, "first handler not called");
            require(second.d_calls == 1 && second.d_last == SIGINT, "second handler called once");
            // The second registration kept the recorded previous handling.
            require(g_previous_calls == 1, "previous handling runs after the handler");
            require(sh->remove_handler(SIGINT) == &second, "remove returns the second");
            require(sh->remove_handler(SIGINT) == nullptr, "a second remove returns null");
            // Only the previous handling runs now; the dispatcher stays.
            raise(SIGINT);
            require(second.d_calls == 1, "removed handler not called again");
            require(g_previous_calls == 2, "previous handling still runs");
            struct sigaction now;
            sigaction(SIGINT, nullptr, &now);
            require(now.sa_handler != previous_function, "the dispatcher stays installed");
            say("done");
            _exit(0);
        },
        testing::ExitedWithCode(0), "^second 2;previous 2;previous 2;done$");
}

// With override true, the process keeps running after each delivery (SIGTERM is 15) instead of
// taking the signal's usual action.
TEST_F(SignalHandlerTest, OverrideRunsTheHandlerAndTheProcessContinues) {
    EXPECT_EXIT(
        {
            Recorder r("handled");
            SignalHandler::instance()->register_handler(SIGTERM, &r, true);
            raise(SIGTERM);
            require(r.d_calls == 1, "handler ran");
            raise(SIGTERM);
            require(r.d_calls == 2, "handler ran again");
            say("continued");
            _exit(0);
        },
        testing::ExitedWithCode(0), "handled 15;handled 15;continued");
}

// With override, the earlier previous_function is never called: the counter stays 0 and its text
// never appears.
TEST_F(SignalHandlerTest, OverrideSkipsAnEarlierFunction) {
    EXPECT_EXIT(
        {
            install(SIGUSR1, previous_function);
            Recorder r("handled");
            SignalHandler::instance()->register_handler(SIGUSR1, &r, true);
            raise(SIGUSR1);
            require(g_previous_calls == 0, "previous function not called with override");
            say("continued");
            _exit(0);
        },
        testing::ExitedWithCode(0), "^handled [0-9]+;continued$");
}

// With SIG_DFL recorded and no override, the handler runs and then the child ends with status 1
// instead of being killed by SIGTERM. "still running" is never printed.
TEST_F(SignalHandlerTest, WithoutOverrideTheDefaultActionEndsWithStatusOne) {
    EXPECT_EXIT(
        {
            install(SIGTERM, SIG_DFL);
            Recorder r("handled");
            SignalHandler::instance()->register_handler(SIGTERM, &r);
            raise(SIGTERM);
            say("still running");
            _exit(0);
        },
        testing::ExitedWithCode(1), "^handled 15;$");
}

// Each supported signal gets its own child and is sent with kill(getpid()). The streamed signal
// number tells which iteration failed.
TEST_F(SignalHandlerTest, DefaultActionOfEachSupportedSignalIsExitOne) {
    const int signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2};
    for (int sig : signals) {
        EXPECT_EXIT(
            {
                install(sig, SIG_DFL);
                Recorder r("handled");
                SignalHandler::instance()->register_handler(sig, &r);
                kill(getpid(), sig);
                say("still running");
                _exit(0);
            },
            testing::ExitedWithCode(1), "^handled " + std::to_string(sig) + ";$")
            << "signal " << sig;
    }
}

// When SIG_IGN was recorded, the process continues after the handler runs, so the ignore is kept.
TEST_F(SignalHandlerTest, IgnoredBeforeStaysIgnoredAfterTheHandler) {
    EXPECT_EXIT(
        {
            install(SIGUSR2, SIG_IGN);
            Recorder r("handled");
            SignalHandler::instance()->register_handler(SIGUSR2, &r);
            raise(SIGUSR2);
            require(r.d_calls == 1, "handler ran");
            say("continued");
            _exit(0);
        },
        testing::ExitedWithCode(0), "handled [0-9]+;continued");
}

// After removal the signal still ends the child with status 1 and prints nothing, so the recorded
// default still applies while no handler is registered.
TEST_F(SignalHandlerTest, RemovedHandlerLeavesTheDefaultAction) {
    EXPECT_EXIT(
        {
            install(SIGHUP, SIG_DFL);
            Recorder r("handled");
            SignalHandler* sh = SignalHandler::instance();
            sh->register_handler(SIGHUP, &r);
            require(sh->remove_handler(SIGHUP) == &r, "remove returns the handler");
            raise(SIGHUP);
            say("still running");
            _exit(0);
        },
        testing::ExitedWithCode(1), "^$");
}

// Only b runs and the exit status is 1, so the SIG_DFL seen by the first registration still
// decides what happens after the handler.
TEST_F(SignalHandlerTest, SecondRegistrationKeepsTheFirstRecordedHandling) {
    // The first registration saw SIG_DFL; registering again (now the
    // dispatcher is installed) must not record the dispatcher as previous.
    EXPECT_EXIT(
        {
            install(SIGUSR1, SIG_DFL);
            Recorder a("a");
            Recorder b("b");
            SignalHandler::instance()->register_handler(SIGUSR1, &a);
            SignalHandler::instance()->register_handler(SIGUSR1, &b);
            raise(SIGUSR1);
            _exit(0);
        },
        testing::ExitedWithCode(1), "^b [0-9]+;$");
}

// A null handler is accepted at registration; delivery then runs only the earlier function and the
// process continues.
TEST_F(SignalHandlerTest, NullHandlerRunsOnlyThePreviousHandling) {
    EXPECT_EXIT(
        {
            install(SIGUSR2, previous_function);
            SignalHandler::instance()->register_handler(SIGUSR2, nullptr);
            raise(SIGUSR2);
            require(g_previous_calls == 1, "previous handling ran");
            say("continued");
            _exit(0);
        },
        testing::ExitedWithCode(0), "^previous [0-9]+;continued$");
}

// SIGINT must have SA_RESTART and SIGALRM must not. SIGTERM is checked as a sample to show the old
// fully filled mask was not copied into the new action.
TEST_F(SignalHandlerTest, SigactionFlagsAndMask) {
    EXPECT_EXIT(
        {
            Recorder r("r");
            SignalHandler* sh = SignalHandler::instance();
            // Block a signal in the mask of an earlier handling: the new
            // mask must be empty.
            struct sigaction old;
            memset(&old, 0, sizeof old);
            old.sa_handler = SIG_IGN;
            sigfillset(&old.sa_mask);
            sigaction(SIGINT, &old, nullptr);
            sh->register_handler(SIGINT, &r, true);
            sh->register_handler(SIGALRM, &r, true);
            struct sigaction now;
            sigaction(SIGINT, nullptr, &now);
            require((now.sa_flags & SA_RESTART) != 0, "SIGINT restarts calls");
            require(sigismember(&now.sa_mask, SIGTERM) == 0, "SIGINT mask is empty");
            require(now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL, "dispatcher installed for SIGINT");
            sigaction(SIGALRM, nullptr, &now);
            require((now.sa_flags & SA_RESTART) == 0, "SIGALRM does not restart calls");
            require(now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL, "dispatcher installed for SIGALRM");
            say("ok");
            _exit(0);
        },
        testing::ExitedWithCode(0), "^ok$");
}

// Without SA_RESTART on SIGALRM, the 50 ms alarm makes read return -1 with EINTR. If the read were
// restarted instead, the helper's byte at two seconds would end it with n == 1, so the require
// fails rather than hangs. errno is saved before kill and waitpid can overwrite it.
TEST_F(SignalHandlerTest, AlarmInterruptsBlockingInput) {
    EXPECT_EXIT(
        {
            Recorder r("alarm");
            SignalHandler::instance()->register_handler(SIGALRM, &r, true);
            int fds[2];
            require(pipe(fds) == 0, "pipe");
            // A helper writes after two seconds, so that a read that is
            // restarted instead of interrupted still ends (and fails).
            const pid_t helper = fork();
            if (helper == 0) {
                // The forked helper ends with _exit, so it leaves without running the copied test
                // process's exit handling.
                sleep(2);
                ssize_t w = write(fds[1], "x", 1);
                (void)w;
                _exit(0);
            }
            ualarm(50000, 0);
            char c;
            const ssize_t n = read(fds[0], &c, 1);
            const int err = errno;
            kill(helper, SIGKILL);
            waitpid(helper, nullptr, 0);
            require(n == -1 && err == EINTR, "read interrupted");
            say("interrupted");
            _exit(0);
        },
        testing::ExitedWithCode(0), "alarm [0-9]+;interrupted");
}

// SIGUSR1 registered with override has SA_RESTART, so the read blocked on the pipe resumes after
// the handler and returns the byte written later.
TEST_F(SignalHandlerTest, OtherSignalsRestartBlockingInput) {
    EXPECT_EXIT(
        {
            Recorder r("usr1");
            SignalHandler::instance()->register_handler(SIGUSR1, &r, true);
            int fds[2];
            require(pipe(fds) == 0, "pipe");
            const pid_t parent = getpid();
            // A second process signals, then writes; the read restarts after
            // the signal and gets the byte.
            const pid_t child = fork();
            if (child == 0) {
                // The 50 ms waits let the parent block in read first. If the signal comes before
                // the read starts, the byte still arrives, so the check holds either way.
                usleep(50000);
                kill(parent, SIGUSR1);
                usleep(50000);
                ssize_t w = write(fds[1], "x", 1);
                (void)w;
                _exit(0);
            }
            char c = 0;
            const ssize_t n = read(fds[0], &c, 1);
            waitpid(child, nullptr, 0);
            require(n == 1 && c == 'x', "read restarted and completed");
            say("restarted");
            _exit(0);
        },
        testing::ExitedWithCode(0), "usr1 [0-9]+;restarted");
}
