#pragma once
// A command whose answer comes from a task on the asynchronous runtime.

#include "desktop/app.hpp"
#include "runtime/runtime.hpp"

namespace zefo::desktop {

// The rest of a command (see LaterCommand) that runs `task` on the runtime
// and answers the call with its Answer; a task that throws rejects the call
// with the exception's text.
Later on_runtime(rt::Task<Answer> task);

}  // namespace zefo::desktop
