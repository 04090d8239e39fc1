/*
 * Bounds and serialises link launches. Under one mutex, launch refills a token bucket, forgets
 * addresses older than `same_address`, refuses repeats, an empty bucket or a full queue, and
 * queues the opener. It starts a detached draining thread only when none runs. That thread opens
 * the entries one at a time outside the lock. The state is shared so the thread keeps it alive
 * past the launcher, and wait_idle sleeps on `idle` until `draining` turns false.
 */
#include "whatsapp/link_launcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace zefo::whatsapp {

struct LinkLauncher::State {
    Limits limits;
    Clock clock;
    mutable std::mutex mu;
    mutable std::condition_variable idle;
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled{};
    std::map<std::string, std::chrono::steady_clock::time_point> recent;  // address → its last launch
    std::deque<std::pair<std::string, Opener>> queue;
    bool draining = false;
};

namespace {

using State = LinkLauncher::State;

void drain(const std::shared_ptr<State>& s) {
    for (;;) {
        std::pair<std::string, LinkLauncher::Opener> next;
        {
            std::lock_guard lk(s->mu);
            if (s->queue.empty()) {
                // Clearing `draining` under the same lock that found the queue empty means a
                // concurrent launch either sees it still true, and its entry is popped here, or
                // sees false and starts a new thread.
                s->draining = false;
                s->idle.notify_all();
                return;
            }
            next = std::move(s->queue.front());
            s->queue.pop_front();
        }
        if (auto opened = next.second(next.first); !opened)
            std::fprintf(stderr, "[whatsapp] could not open a link: %s\n", opened.error().message.c_str());
    }
}

}  // namespace

LinkLauncher::LinkLauncher(Limits limits, Clock clock) : state_(std::make_shared<State>()) {
    state_->limits = limits;
    state_->clock = std::move(clock);
    state_->tokens = limits.burst;
    state_->refilled = state_->clock();
}

Expected<void> LinkLauncher::launch(const std::string& url, Opener open) {
    const std::shared_ptr<State>& s = state_;
    {
        std::lock_guard lk(s->mu);
        const auto now = s->clock();
        const double seconds = std::chrono::duration<double>(now - s->refilled).count();
        // Tokens grow by per_second for each elapsed second, capped at burst, and a clock that
        // went back adds none. With 0 tokens and per_second 2, 500 ms later there is exactly 1.
        s->tokens = std::min(s->limits.burst, s->tokens + std::max(0.0, seconds) * s->limits.per_second);
        s->refilled = now;
        std::erase_if(s->recent, [&](const auto& entry) { return now - entry.second >= s->limits.same_address; });
        if (s->recent.count(url))
            return fail("the link was not opened: the same address was opened less than a second ago");
        // The tolerance lets a refill that rounds a hair below 1 still count as one token. The
        // queue size leaves out the entry being opened, because drain pops it before running it.
        if (s->tokens < 1 - 1e-9 || s->queue.size() >= s->limits.waiting)
            return fail("the link was not opened: too many links were opened at once");
        s->tokens -= 1;
        s->recent[url] = now;
        s->queue.emplace_back(url, std::move(open));
        if (s->draining) return {};
        s->draining = true;
    }
    try {
        std::thread([s] { drain(s); }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lk(s->mu);
        s->queue.clear();
        s->draining = false;
        s->idle.notify_all();
        return fail("the link was not opened: no thread could be started for it");
    }
    return {};
}

bool LinkLauncher::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lk(state_->mu);
    return state_->idle.wait_for(lk, limit, [&] { return !state_->draining; });
}

}  // namespace zefo::whatsapp
