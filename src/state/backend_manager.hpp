// The service children the shell started and the tail of the backend's
// error output: one record per process behind its own asynchronous mutex.
#pragma once

#include <optional>
#include <string>

#include "platform/process.hpp"
#include "runtime/async_mutex.hpp"

namespace zefo::state {

// The newest bytes of the backend's error output, behind a lock of its own.
using LogTail = rt::Shared<std::string>;

struct BackendManager {
    std::optional<platform::Child> engine_child;   // the model engine we started
    std::optional<platform::Child> backend_child;  // the backend server we started
    LogTail log_tail;                               // see output_tail.hpp
};

// Both slots empty and an empty tail with its own new lock.
BackendManager new_backend_manager();

using SharedBackendManager = rt::Shared<BackendManager>;
SharedBackendManager make_shared_backend_manager();

}  // namespace zefo::state
