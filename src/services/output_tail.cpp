/*
 * Drains a child's pipe chunk by chunk into a shared log tail, holding the tail's lock only while
 * each chunk is appended.
 */
#include "services/output_tail.hpp"
#include "state/backend_manager.hpp"

#include <string>

namespace zefo::services {

rt::Task<void> capture_output_tail(platform::Pipe pipe, state::LogTail tail) {
    if (!pipe.valid()) co_return;
    for (;;) {
        zefo::Expected<std::string> chunk = co_await pipe.read_some();
        if (!chunk || chunk->empty()) co_return;  // end of output, or a read error
        auto guard = co_await tail.lock();
        state::append_to_tail(*guard, *chunk);
    }
}

}  // namespace zefo::services
