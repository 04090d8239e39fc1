#pragma once
// For benchmarks only: lets the ipc scheme answer "ipc://localhost/__echo__"
// with the request body at once, skipping origin checks and dispatch, as the
// baseline the full command bridge is measured against.

#include "desktop/app.hpp"

namespace zefo::desktop::testing {

void enable_ipc_echo(const AppHandle& app);

}  // namespace zefo::desktop::testing
