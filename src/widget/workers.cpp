/*
 * Runs widget actions on detached threads in two ways. start_worker gives each action its own
 * thread up to kMaxWorkerThreads; past that it queues up to kMaxQueuedActions and drops the rest.
 * post_latest keeps one thread per named line, which runs that line's newest waiting action. One
 * mutex guards the shared Pool, and `running` counts threads of both kinds, so wait_workers_idle
 * can wait for both to finish.
 */
#include "widget/workers.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace zefo::widget {

namespace {

// An empty `waiting` means nothing is pending. `draining` stays true from the post that starts a
// thread until that thread finds nothing waiting.
struct Line {
    std::function<void()> waiting;  // the newest action not yet started
    bool draining = false;          // a thread runs the line
};

struct Pool {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;        // pool threads and line threads
    std::deque<std::function<void()>> queue;
    std::map<std::string, Line, std::less<>> lines;
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: detached threads may outlive main
    return *p;
}

// Catching everything keeps one failing action from ending its thread and stranding the queued
// actions behind it.
void run_action(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[widget] a widget action failed: %s\n", e.what());
    } catch (...) {
        std::fputs("[widget] a widget action failed\n", stderr);
    }
}

void thread_main(std::function<void()> action) {
    Pool& p = pool();
    for (;;) {
        run_action(action);
        // The empty check and the decrement share the lock with start_worker's check, so an action
        // that was queued always has a live thread left to take it.
        std::lock_guard lock(p.mutex);
        if (p.queue.empty()) {
            --p.running;
            p.idle.notify_all();
            return;
        }
        action = std::move(p.queue.front());
        p.queue.pop_front();
    }
}

void line_main(std::string name) {
    Pool& p = pool();
    for (;;) {
        std::function<void()> action;
        {
            std::lock_guard lock(p.mutex);
            // Clearing `draining` in the same locked section as the empty check means a post that
            // sees `draining` true can rely on this thread to run its action.
            Line& line = p.lines[name];
            if (!line.waiting) {
                line.draining = false;
                --p.running;
                p.idle.notify_all();
                return;
            }
            action = std::move(line.waiting);
            line.waiting = nullptr;
        }
        // The action runs outside the lock, so posts can replace the waiting action meanwhile.
        run_action(action);
    }
}

}  // namespace

// Suppose A runs on a line and B waits there. Posting C replaces B, so B never runs, and C runs
// after A.
void post_latest(std::string_view name, std::function<void()> action) {
    Pool& p = pool();
    {
        std::lock_guard lock(p.mutex);
        auto it = p.lines.find(name);
        if (it == p.lines.end()) it = p.lines.emplace(std::string(name), Line{}).first;
        it->second.waiting = std::move(action);
        if (it->second.draining) return;
        it->second.draining = true;
        ++p.running;
    }
    try {
        std::thread(line_main, std::string(name)).detach();
    } catch (const std::system_error& e) {
        // No thread to be had: run the line here rather than lose its newest action.
        std::fprintf(stderr, "[widget] could not start a thread: %s\n", e.what());
        // `running` was already counted above, and line_main releases it. The caller blocks here
        // until the line empties.
        line_main(std::string(name));
    }
}

void start_worker(std::function<void()> action) {
    Pool& p = pool();
    {
        std::lock_guard lock(p.mutex);
        // At the limit the action is queued. Once 256 are queued, each further action is dropped
        // with one stderr line.
        if (p.running >= kMaxWorkerThreads) {
            if (p.queue.size() >= kMaxQueuedActions) {
                std::fputs("[widget] too many widget actions at once: one was dropped\n", stderr);
                return;
            }
            p.queue.push_back(std::move(action));
            return;
        }
        ++p.running;
    }
    try {
        std::thread(thread_main, std::move(action)).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "[widget] could not start a thread: %s\n", e.what());
        // The action is lost; restoring the count keeps wait_workers_idle from waiting on a thread
        // that never started.
        std::lock_guard lock(p.mutex);
        --p.running;
        p.idle.notify_all();
    }
}

std::size_t running_worker_threads() {
    std::lock_guard lock(pool().mutex);
    return pool().running;
}

bool wait_workers_idle(int ms) {
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    // With a predicate, wait_for returns the predicate's value at the timeout.
    return p.idle.wait_for(lock, std::chrono::milliseconds(ms), [&] { return p.running == 0 && p.queue.empty(); });
}

}  // namespace zefo::widget
