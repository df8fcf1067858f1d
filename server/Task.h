// Jobs that wait without a thread. A worker answers a request by running
// the library's writers, which call down to a stream and expect it to take
// what they write; when the client is slower than the writer, the stream
// must wait. A job started here runs on a stack of its own (a fiber), so
// that such a wait suspends the job and hands its worker thread back to the
// pool; woken, the job goes on, on whichever worker takes it first.
#ifndef ZEZAVU_SERVER_TASK_H
#define ZEZAVU_SERVER_TASK_H

#include <atomic>
#include <functional>
#include <memory>

namespace zezavu_server {

class Task {
public:
    // How a task gets a worker: post(f) runs f on one of them, later.
    using Post = std::function<void(std::function<void()>)>;

    // Runs job, then done (on the worker thread, once the job's stack is
    // gone). While the task is suspended, active (when given) counts one
    // less.
    static void start(Post post, std::function<void()> job, std::function<void()> done,
                      std::atomic<size_t>* active = nullptr);

    // The task whose job runs on this thread, if any, when it may suspend
    // here: null on a plain thread, or while a NoSuspend is held.
    static std::shared_ptr<Task> suspendable();

    // From the task itself: returns once wake() has been called, at once
    // when it was called since the last return. Returns spuriously at times;
    // callers check what they wait for, as with a condition variable.
    void suspend();
    // From any thread: the task goes on (or will not suspend next time).
    void wake();

    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    class Impl;

private:
    explicit Task(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d_impl;
};

// Held while the thread holds something that is the thread's own (a locked
// mutex, a library's per-thread state) and must not travel: the task does
// not suspend meanwhile; a wait blocks its thread as on a plain thread.
class NoSuspend {
public:
    NoSuspend();
    ~NoSuspend();
    NoSuspend(const NoSuspend&) = delete;
    NoSuspend& operator=(const NoSuspend&) = delete;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_TASK_H
