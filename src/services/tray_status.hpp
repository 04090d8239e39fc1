// The status line of the tray menu: one endless task that keeps the item's
// text current from SetupStatus and, once the services are ready, from the
// backend's health endpoint.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "state/setup_status.hpp"

namespace zefo::services {

inline constexpr std::string_view kTrayStarting = "Status: iniciando...";
inline constexpr std::string_view kTrayReady = "Status: pronto";
inline constexpr std::string_view kTrayNoAnswer = "Status: sem resposta";
inline constexpr std::string_view kTrayFailed = "Status: erro ao iniciar";

// Sets the tray item's text; true on success. It may block while the event
// loop carries the change out (it is called off the runtime's threads).
using TraySetText = std::function<bool(const std::string&)>;

struct TrayStatusOptions {
    std::chrono::milliseconds health_limit{2000};
    std::chrono::milliseconds ready_pause{15000};
    std::chrono::milliseconds starting_pause{3000};
    // Stop after this many passes (tests); none = never.
    std::optional<int> max_passes;
};

// The line for an error flag, a "ready" phase and (only asked when ready
// without an error) whether the backend answered.
std::string_view tray_status_text(bool has_error, bool phase_ready, bool healthy);

// Never returns unless options.max_passes is set.
rt::Task<void> update_tray_status(TraySetText set_text, state::SharedSetupStatus status,
                                  TrayStatusOptions options = {});

}  // namespace zefo::services
