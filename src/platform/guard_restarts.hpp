// How often the guard starts the shell again after WebKitGTK ended it at a
// content process's start (see guard.hpp): at most kMaxEngineRestarts times
// within kEngineRestartWindow, counted across the successive shells of one
// chain, so a fault that comes back at every start never turns into a loop.
// The count travels with the shell itself: the guard hands each shell it
// starts the variable "ZEFO_ENGINE_RESTARTS", the times of the restarts so
// far as seconds of the boot clock separated by commas. Pure bookkeeping
// over a time handed in, so it is tested without a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zefo::platform {

inline constexpr const char* kEngineRestartsVariable = "ZEFO_ENGINE_RESTARTS";
inline constexpr std::size_t kMaxEngineRestarts = 3;
inline constexpr std::chrono::seconds kEngineRestartWindow{600};

struct EngineRestart {
    bool allowed = false;
    // The restarts recorded within the window before `now`.
    std::size_t recent = 0;
    // When allowed: the variable's value for the new shell (those recent
    // restarts and this one).
    std::string next;
};

// The decision for a restart at `now` (seconds of the boot clock) after the
// restarts `recorded` (the variable's value; empty when unset). Entries that
// are not a number are dropped; a time ahead of `now` counts as recent.
EngineRestart decide_engine_restart(std::string_view recorded, long long now);

// Seconds of the boot clock: it runs on through a suspend and is never set.
long long boot_clock_seconds();

}  // namespace zefo::platform
