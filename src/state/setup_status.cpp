/*
 * Turns the start-up progress record into the JSON object the page polls, and serves that object
 * from the published copy of the shared record.
 */
#include "state/setup_status.hpp"

#include <cmath>

namespace zefo::state {

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
    // An absent optional becomes JSON null, while present empty text stays "".
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

SetupStatus new_setup_status() { return SetupStatus{}; }

nlohmann::ordered_json setup_status_json(const SetupStatus& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["phase"] = s.phase;
    j["detail"] = s.detail;
    j["ollama_ready"] = s.ollama_ready;
    j["server_ready"] = s.server_ready;
    j["model_ready"] = s.model_ready;
    j["error"] = text_or_null(s.error);
    j["source"] = s.source;
    j["download_done"] = s.download_done;
    j["download_total"] = s.download_total;
    j["download_eta_secs"] =
        s.download_eta_secs ? nlohmann::ordered_json(*s.download_eta_secs) : nlohmann::ordered_json(nullptr);
    j["model"] = s.model;
    j["download_error"] = text_or_null(s.download_error);
    // JSON has no NaN or infinity, so a non-finite ram_gb goes out as null instead.
    j["ram_gb"] = std::isfinite(s.ram_gb) ? nlohmann::ordered_json(s.ram_gb) : nlohmann::ordered_json(nullptr);
    return j;
}

SharedSetupStatus make_shared_setup_status() { return SharedSetupStatus(new_setup_status()); }

nlohmann::ordered_json get_setup_status(const SharedSetupStatus& status) {
    // Serialises the snapshot, never the record a writer currently holds, so a poll does not wait
    // for a holder.
    return setup_status_json(*status.snapshot());
}

}  // namespace zefo::state
