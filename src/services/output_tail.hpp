// The tail of the backend's error output (the newest 16,384 bytes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "services/setup_status.hpp"

namespace zefo::services {

inline constexpr std::size_t kOutputTailLimit = 16384;
inline constexpr std::size_t kOutputReadBuffer = 4096;

// Appends `bytes` to `tail` and drops bytes from its front until at most
// `limit` remain.
void append_to_tail(std::string& tail, std::string_view bytes, std::size_t limit = kOutputTailLimit);

// The tail as text: UTF-8 with one U+FFFD per maximal ill-formed subpart,
// Unicode white space trimmed from both ends.
std::string tail_to_text(std::string_view bytes);

// Background task: copies the pipe into `tail` until end of file or a read
// error. Start it with rt::spawn right after the backend's spawn.
rt::Task<void> capture_output_tail(platform::Pipe pipe, LogTail tail);

// Locks the manager only to take the tail's handle, then the tail only to
// copy it; returns tail_to_text of the copy. Never fails.
rt::Task<std::string> output_tail_text(SharedBackendManager manager);

}  // namespace zefo::services
