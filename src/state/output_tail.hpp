// The tail of the backend's error output (the newest 16,384 bytes) as the
// support report and the start-up's error texts read it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "state/backend_manager.hpp"

namespace zefo::state {

inline constexpr std::size_t kOutputTailLimit = 16384;

// Appends `bytes` to `tail` and drops bytes from its front until at most
// `limit` remain.
void append_to_tail(std::string& tail, std::string_view bytes, std::size_t limit = kOutputTailLimit);

// The tail as text: UTF-8 with one U+FFFD per maximal ill-formed subpart,
// Unicode white space trimmed from both ends.
std::string tail_to_text(std::string_view bytes);

// Locks the manager only to take the tail's handle, then the tail only to
// copy it; returns tail_to_text of the copy. Never fails.
rt::Task<std::string> output_tail_text(SharedBackendManager manager);

}  // namespace zefo::state
