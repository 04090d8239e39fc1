// The bridge's 23 commands, as asynchronous bodies for the command table.
//
// Each body takes its JSON arguments key by key (desktop::Args) before doing
// anything, so a missing or mistyped argument rejects the call with the
// table's text "invalid args `{}` for command `{}`: {}" and nothing is sent.
// Failures are a text, or (support commands) the transport's error value.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "bridge/support_transport.hpp"
#include "commands/command_table.hpp"
#include "desktop/app.hpp"
#include "runtime/runtime.hpp"
#include "state/backend_manager.hpp"
#include "state/setup_status.hpp"

namespace zefo::bridge {

// A value, or the rejection: a text, or (support commands) with the support
// transport's error value, which the page receives instead of the text.
using CommandAnswer = Expected<nlohmann::ordered_json>;

// One call as the bodies see it.
struct BridgeCall {
    std::string command;
    nlohmann::ordered_json args;
    std::optional<state::SharedSetupStatus> setup_status;
    std::optional<state::SharedBackendManager> backend;
};
using BridgeBody = std::function<rt::Task<CommandAnswer>(BridgeCall)>;

struct BridgeCommand {
    std::string name;
    BridgeBody body;
};

// The support service of this build (ZEFO_SUPPORT_BASE_URL).
SupportSettings product_support_settings();

// All 23 commands, the support ones talking to `support`.
std::vector<BridgeCommand> bridge_commands(SupportSettings support);

// The call as the bodies see it: command name, arguments and the managed
// records looked up through the application handle.
BridgeCall bridge_call(const desktop::AppHandle& app, const desktop::Invoke& call);

// The widget page counts a support report as failed when no answer reached it
// within 20 s; a report from the widget ends within this budget, whatever the
// key store and the support service do.
inline constexpr std::chrono::seconds kWidgetReportBudget{15};

// The widget page's support reports: compose_support_report with the records
// of `app`, to `support`; true when it went through within `budget`.
std::function<rt::Task<bool>(desktop::AppHandle, std::string)> widget_support_reporter(
    SupportSettings support = product_support_settings(), std::chrono::milliseconds budget = kWidgetReportBudget);

// Adds every command to the table: each call's answer is the body's value,
// or its rejection (with the structured value when it has one).
void add_bridge_commands(commands::CommandTable& table, SupportSettings support);

// The task that runs `body` for a call; it holds the body until it ends, as
// a body's task reads the captures the body holds.
rt::Task<CommandAnswer> run_bridge_body(BridgeBody body, BridgeCall call);

}  // namespace zefo::bridge
