// The twelve read commands: each is one GET of a backend path, the reply body
// handed back as JSON. `fetch_traces` adds "?limit=<n>", `fetch_trace` adds
// the trace id as received (no escaping).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zefo::bridge {

struct ReadCommand {
    enum class Extra { None, Limit, TraceId };
    std::string_view name;
    std::string_view path;
    Extra extra = Extra::None;
};

const std::array<ReadCommand, 12>& read_commands();

// base + path (+ limit in decimal, or + the trace id).
std::string read_command_url(const ReadCommand& command, std::string_view base, std::string_view extra = {});

}  // namespace zefo::bridge
