#include "bridge/read_commands.hpp"

namespace zefo::bridge {

const std::array<ReadCommand, 12>& read_commands() {
    using E = ReadCommand::Extra;
    static const std::array<ReadCommand, 12> table = {{
        {"check_health", "/health"},
        {"fetch_energy", "/v1/telemetry/energy"},
        {"fetch_telemetry", "/v1/telemetry/stats"},
        {"fetch_traces", "/v1/traces?limit=", E::Limit},
        {"fetch_trace", "/v1/traces/", E::TraceId},
        {"fetch_learning_stats", "/v1/learning/stats"},
        {"fetch_learning_policy", "/v1/learning/policy"},
        {"fetch_memory_stats", "/v1/memory/stats"},
        {"fetch_agents", "/v1/agents"},
        {"fetch_models", "/v1/models"},
        {"fetch_savings", "/v1/savings"},
        {"speech_health", "/v1/speech/health"},
    }};
    return table;
}

std::string read_command_url(const ReadCommand& command, std::string_view base, std::string_view extra) {
    std::string url(base);
    url += command.path;
    url += extra;
    return url;
}

}  // namespace zefo::bridge
