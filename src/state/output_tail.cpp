/*
 * Keeps a bounded tail of output bytes and turns it into display text. output_tail_text copies the
 * shared tail handle under the manager's lock, then copies the bytes under the tail's own lock.
 */
#include "state/output_tail.hpp"

#include <utility>

#include "base/text.hpp"

namespace zefo::state {

// Appends, then drops bytes from the front until at most limit remain; for example, tail "abcd"
// plus "ef" with limit 4 gives "cdef".
void append_to_tail(std::string& tail, std::string_view bytes, std::size_t limit) {
    tail.append(bytes);
    if (tail.size() > limit) tail.erase(0, tail.size() - limit);
}

std::string tail_to_text(std::string_view bytes) {
    const std::string text = utf8_lossy(bytes);
    return std::string(trim_unicode_ws(text));
}

rt::Task<std::string> output_tail_text(SharedBackendManager manager) {
    // The two locks are never held together.
    LogTail tail(std::string{});
    {
        auto guard = co_await manager.lock();
        tail = guard->log_tail;
    }
    std::string copy;
    {
        auto guard = co_await tail.lock();
        copy = *guard;
    }
    co_return tail_to_text(copy);
}

}  // namespace zefo::state
