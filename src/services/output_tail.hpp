// Copies the backend's error output into the tail kept in its BackendManager.
#pragma once

#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "state/backend_manager.hpp"
#include "state/output_tail.hpp"

namespace zefo::services {


// Background task: copies the pipe into `tail` until end of file or a read
// error. Start it with rt::spawn right after the backend's spawn.
rt::Task<void> capture_output_tail(platform::Pipe pipe, state::LogTail tail);

}  // namespace zefo::services
