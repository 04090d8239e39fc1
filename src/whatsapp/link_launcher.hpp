#pragma once
// Opening the page's links with the desktop's default handler without
// letting a page flood the desktop or hold the event loop.
//
// Starting a handler takes tens of milliseconds, so launches run one after
// another on a thread of the launcher's own (started when there is work,
// ending when there is none); the caller only queues. Launches are bounded:
// a burst of `burst`, then `per_second` a second, and the same address at
// most once in `same_address`. An address over the bounds is not opened and
// the caller gets an error saying so.
//
//   LinkLauncher links;
//   auto queued = links.launch("https://example.com", open);  // returns at once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/expected.hpp"

namespace zefo::whatsapp {

struct LinkLimits {
    double burst = 8;
    double per_second = 4;
    std::chrono::milliseconds same_address{1000};
    std::size_t waiting = 16;  // launches queued behind the running one
};

class LinkLauncher {
public:
    using Limits = LinkLimits;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Opener = std::function<Expected<void>(const std::string&)>;

    explicit LinkLauncher(Limits limits = {}, Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Queues `url` for `open` on the launcher's thread, or says why it was
    // dropped. Never waits for a launch. The opener's own failure is dropped.
    Expected<void> launch(const std::string& url, Opener open);

    // Waits until nothing is queued or running, at most `limit` (tests).
    bool wait_idle(std::chrono::milliseconds limit) const;

    struct State;

private:
    std::shared_ptr<State> state_;  // shared with the launching thread
};

}  // namespace zefo::whatsapp
