// Fibers on Boost.Context. A task's life: start() posts its first slice;
// a slice (run on a worker) switches to the task's stack and comes back
// when the job ends or suspends. A suspending task is parked: nothing holds
// a thread for it; wake() posts its next slice. wake() may come before the
// task has got back to its worker (the client took bytes meanwhile): the
// wake is remembered, and the slice goes on at once.
//
// A fiber may go on on another thread than the one it left, so its code
// holds nothing of a thread's across a suspension (NoSuspend says where it
// does). The sanitizers are told of every switch, so that they follow the
// stacks.
#include "Task.h"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <mutex>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define ZEZAVU_TASK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEZAVU_TASK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ZEZAVU_TASK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEZAVU_TASK_TSAN 1
#endif
#endif
#ifdef ZEZAVU_TASK_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef ZEZAVU_TASK_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace ctx = boost::context;

namespace zezavu_server {

namespace {

// A job's stack: room for the library's writers, netCDF and HDF5 under
// them, and a sanitizer's larger frames. Only the pages a job touches take
// memory; a guard page below ends a job that would run past it.
constexpr size_t kStackBytes = size_t(4) << 20;

// Stacks of ended tasks, kept for the next ones: a fresh one costs its
// mapping and a fault for every page it touches again.
class StackPool {
public:
    ctx::stack_context get() {
        {
            std::lock_guard<std::mutex> l(d_mutex);
            if (!d_free.empty()) {
                ctx::stack_context s = d_free.back();
                d_free.pop_back();
                return s;
            }
        }
        return ctx::protected_fixedsize_stack(kStackBytes).allocate();
    }
    void put(ctx::stack_context s) {
#ifdef ZEZAVU_TASK_ASAN
        // The frames of the job that ended leave their poison behind.
        ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(s.sp) - s.size, s.size);
#endif
        {
            std::lock_guard<std::mutex> l(d_mutex);
            if (d_free.size() < kKept) {
                d_free.push_back(s);
                return;
            }
        }
        ctx::protected_fixedsize_stack(kStackBytes).deallocate(s);
    }

private:
    static constexpr size_t kKept = 64;
    std::mutex d_mutex;
    std::vector<ctx::stack_context> d_free;
};

StackPool& stacks() {
    static StackPool* p = new StackPool;  // never destroyed: tasks may end until the end
    return *p;
}

// The stack allocator a fiber is made with: from the pool, back to it.
struct PooledStack {
    ctx::stack_context allocate() { return stacks().get(); }
    void deallocate(ctx::stack_context& s) noexcept { stacks().put(s); }
};

// The thread's running task and its NoSuspend count. Reached through
// functions the compiler does not inline: code on a fiber may find itself on
// another thread after a switch, and must not keep the address of the first
// thread's copy.
thread_local Task::Impl* t_running = nullptr;
thread_local int t_pinned = 0;

__attribute__((noinline)) Task::Impl*& running() { return t_running; }
__attribute__((noinline)) int& pinned() { return t_pinned; }

}  // namespace

class Task::Impl {
public:
    Impl(Post post, std::function<void()> job, std::function<void()> done, std::atomic<size_t>* active)
        : d_post(std::move(post)), d_job(std::move(job)), d_done(std::move(done)), d_active(active) {}

    // A slice, on a worker: runs the job until it ends or parks.
    static void slice(const std::shared_ptr<Task>& task) {
        Impl& d = *task->d_impl;
        if (!d.d_fiber) d.make_fiber();
        running() = &d;
        d.switch_in();
        running() = nullptr;
        if (d.d_ended) {
            d.d_fiber = ctx::fiber();
#ifdef ZEZAVU_TASK_TSAN
            __tsan_destroy_fiber(d.d_tsan_fiber);
#endif
            if (d.d_done) d.d_done();
            return;
        }
        // It suspended: parked, unless woken meanwhile. A parked task holds
        // itself until woken: nothing else need keep it.
        {
            std::lock_guard<std::mutex> l(d.d_mutex);
            if (!d.d_woken) {
                d.d_state = State::parked;
                d.d_parked = task;
                if (d.d_active) --*d.d_active;
                return;
            }
            d.d_woken = false;
            d.d_state = State::running;
        }
        d.d_post([task] { slice(task); });
    }

    void suspend() {
        {
            std::lock_guard<std::mutex> l(d_mutex);
            if (d_woken) {
                d_woken = false;
                return;
            }
            d_state = State::suspending;
        }
        switch_out(false);
    }

    void wake() {
        std::shared_ptr<Task> task;
        {
            std::lock_guard<std::mutex> l(d_mutex);
            if (d_state != State::parked) {
                d_woken = true;
                return;
            }
            d_state = State::running;
            task = std::move(d_parked);
            if (d_active) ++*d_active;
        }
        d_post([task] { slice(task); });
    }

    std::weak_ptr<Task> weak;  // the task this is the Impl of

private:
    enum class State { running, suspending, parked };

    void make_fiber() {
        ctx::stack_context stack = stacks().get();
#ifdef ZEZAVU_TASK_ASAN
        d_stack_bottom = static_cast<char*>(stack.sp) - stack.size;
        d_stack_size = stack.size;
#endif
        // The fiber's own record goes at the top of the stack; the pool has
        // the stack back when the fiber ends.
        ctx::preallocated at(stack.sp, stack.size, stack);
        d_fiber = ctx::fiber(std::allocator_arg, at, PooledStack(), [this](ctx::fiber&& back) {
            d_back = std::move(back);
            arrived();
            try {
                d_job();
            }
            catch (const ctx::detail::forced_unwind&) {
                throw;
            }
            catch (...) {
                // The job answers its own failures; nothing may leave the
                // fiber but its end.
            }
            d_job = nullptr;
            d_ended = true;
            leave(true);
            return std::move(d_back);
        });
#ifdef ZEZAVU_TASK_TSAN
        d_tsan_fiber = __tsan_create_fiber(0);
#endif
    }

    // The worker's side of a switch onto the task's stack, and back.
    void switch_in() {
#ifdef ZEZAVU_TASK_ASAN
        void* fake = nullptr;
        __sanitizer_start_switch_fiber(&fake, d_stack_bottom, d_stack_size);
#endif
#ifdef ZEZAVU_TASK_TSAN
        d_tsan_worker = __tsan_get_current_fiber();
        __tsan_switch_to_fiber(d_tsan_fiber, 0);
#endif
        d_fiber = std::move(d_fiber).resume();
#ifdef ZEZAVU_TASK_ASAN
        __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    }

    // The task's side: arrived on its stack (first run or back from a
    // suspension), and leaving it.
    void arrived() {
#ifdef ZEZAVU_TASK_ASAN
        const void* bottom = nullptr;
        size_t size = 0;
        __sanitizer_finish_switch_fiber(d_fake, &bottom, &size);
        d_worker_bottom = bottom;
        d_worker_size = size;
#endif
    }
    void leave(bool ending) {
#ifdef ZEZAVU_TASK_ASAN
        __sanitizer_start_switch_fiber(ending ? nullptr : &d_fake, d_worker_bottom, d_worker_size);
#else
        (void)ending;
#endif
#ifdef ZEZAVU_TASK_TSAN
        __tsan_switch_to_fiber(d_tsan_worker, 0);
#endif
    }
    void switch_out(bool ending) {
        leave(ending);
        d_back = std::move(d_back).resume();
        arrived();
    }

    Post d_post;
    std::function<void()> d_job, d_done;
    std::atomic<size_t>* d_active;
    ctx::fiber d_fiber;  // the task, while on a worker's side
    ctx::fiber d_back;   // the worker, while on the task's side
    bool d_ended = false;
    std::mutex d_mutex;  // guards what follows
    State d_state = State::running;
    bool d_woken = false;
    std::shared_ptr<Task> d_parked;  // the task itself, while parked
#ifdef ZEZAVU_TASK_ASAN
    void* d_fake = nullptr;
    const void* d_worker_bottom = nullptr;
    size_t d_worker_size = 0;
    const void* d_stack_bottom = nullptr;
    size_t d_stack_size = 0;
#endif
#ifdef ZEZAVU_TASK_TSAN
    void* d_tsan_fiber = nullptr;
    void* d_tsan_worker = nullptr;
#endif
};

Task::Task(std::unique_ptr<Impl> impl) : d_impl(std::move(impl)) {}

Task::~Task() = default;

void Task::start(Post post, std::function<void()> job, std::function<void()> done, std::atomic<size_t>* active) {
    Post p = post;
    std::shared_ptr<Task> task(
        new Task(std::make_unique<Impl>(std::move(post), std::move(job), std::move(done), active)));
    task->d_impl->weak = task;
    p([task] { Impl::slice(task); });
}

std::shared_ptr<Task> Task::suspendable() {
    Impl* d = running();
    if (!d || pinned() > 0) return nullptr;
    return d->weak.lock();
}

void Task::suspend() { d_impl->suspend(); }

void Task::wake() { d_impl->wake(); }

NoSuspend::NoSuspend() { ++pinned(); }

NoSuspend::~NoSuspend() { --pinned(); }

}  // namespace zezavu_server
