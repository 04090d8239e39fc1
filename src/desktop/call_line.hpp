#pragma once
// The command calls of one web view, dispatched in the order they arrived.
//
// A call takes its place in the line when it arrives and is ready once its
// body has been read (or refused); it is dispatched when it is ready and
// every call ahead of it has been dispatched. So a call whose large body is
// still being read on a worker holds back the later calls of its own view,
// and only those: every view has a line of its own. A body that fails to
// read or is refused is ready too (its dispatch answers the refusal), so it
// releases the calls behind it. Event-loop thread only.

#include <cstdint>
#include <functional>
#include <map>

namespace zefo::desktop::detail {

class CallLine {
public:
    using Place = std::uint64_t;

    // The place of a call that has just arrived.
    Place arrive() { return next_++; }

    // Marks the call at `place` ready with what dispatches it; runs it now
    // when every earlier call has been dispatched, then the ready calls
    // that were waiting behind it, in order.
    void ready(Place place, std::function<void()> dispatch);

private:
    Place next_ = 0;   // the place of the next call to arrive
    Place front_ = 0;  // the oldest place not yet dispatched
    std::map<Place, std::function<void()>> ready_;  // ready, behind a call still being read
};

}  // namespace zefo::desktop::detail
