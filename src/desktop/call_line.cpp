#include "desktop/call_line.hpp"

namespace zefo::desktop::detail {

void CallLine::ready(Place place, std::function<void()> dispatch) {
    ready_.emplace(place, std::move(dispatch));
    // Each call leaves the line before it runs: a dispatch that runs a nested
    // event loop may ready further calls, and those continue the line from
    // the next place.
    while (!ready_.empty() && ready_.begin()->first == front_) {
        auto next = std::move(ready_.begin()->second);
        ready_.erase(ready_.begin());
        ++front_;
        next();
    }
}

}  // namespace zefo::desktop::detail
