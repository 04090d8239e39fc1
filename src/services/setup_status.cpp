/*
 * Turns the setup record and the API auth into JSON text by hand and builds the default records.
 * It also provides the two coroutines the interface calls: one copies the record under its lock
 * and serializes the copy, and the other combines the ready phase with the stored port, the cached
 * key and private mode.
 */
#include "services/setup_status.hpp"

#include <cmath>
#include <utility>

#include "platform/text.hpp"
#include "services/ports.hpp"

namespace zefo::services {

namespace {

// Writes "key": with no spaces; the keys are literals, so they are not escaped.
void append_key(std::string& out, const char* key) {
    out += '"';
    out += key;
    out += "\":";
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// An absent text becomes JSON null, and a present one is quoted, even when it is empty.
void append_opt_text(std::string& out, const std::optional<std::string>& value) {
    if (value) {
        out += platform::json_quote(*value);
    } else {
        out += "null";
    }
}

}  // namespace

SetupStatus new_setup_status() { return SetupStatus{}; }

std::string serialize_setup_status(const SetupStatus& s) {
    std::string out;
    // A size guess: the fixed keys and short fields, plus the two longest free texts; the string
    // still grows if more is needed.
    out.reserve(256 + s.detail.size() + (s.error ? s.error->size() : 0));
    out += '{';
    append_key(out, "phase");
    out += platform::json_quote(s.phase);
    out += ',';
    append_key(out, "detail");
    out += platform::json_quote(s.detail);
    out += ',';
    append_key(out, "ollama_ready");
    append_bool(out, s.ollama_ready);
    out += ',';
    append_key(out, "server_ready");
    append_bool(out, s.server_ready);
    out += ',';
    append_key(out, "model_ready");
    append_bool(out, s.model_ready);
    out += ',';
    append_key(out, "error");
    append_opt_text(out, s.error);
    out += ',';
    append_key(out, "source");
    out += platform::json_quote(s.source);
    out += ',';
    append_key(out, "download_done");
    out += std::to_string(s.download_done);
    out += ',';
    append_key(out, "download_total");
    out += std::to_string(s.download_total);
    out += ',';
    append_key(out, "download_eta_secs");
    // A missing estimate is written as JSON null, not as 0.
    out += s.download_eta_secs ? std::to_string(*s.download_eta_secs) : std::string("null");
    out += ',';
    append_key(out, "model");
    out += platform::json_quote(s.model);
    out += ',';
    append_key(out, "download_error");
    append_opt_text(out, s.download_error);
    out += ',';
    append_key(out, "ram_gb");
    // JSON has no NaN or infinity, so a non-finite figure becomes null.
    out += std::isfinite(s.ram_gb) ? platform::format_double(s.ram_gb) : std::string("null");
    out += '}';
    return out;
}

SharedSetupStatus make_shared_setup_status() { return SharedSetupStatus(new_setup_status()); }

// Two empty optional members and an empty log tail.
BackendManager new_backend_manager() { return BackendManager{std::nullopt, std::nullopt, LogTail(std::string())}; }

SharedBackendManager make_shared_backend_manager() { return SharedBackendManager(new_backend_manager()); }

std::string serialize_api_auth(const ApiAuth& a) {
    std::string out = "{\"base\":";
    out += platform::json_quote(a.base);
    out += ",\"apiKey\":";
    out += platform::json_quote(a.api_key);
    out += ",\"private\":";
    append_bool(out, a.is_private);
    out += ",\"ready\":";
    append_bool(out, a.ready);
    out += '}';
    return out;
}

ApiAuth make_api_auth(std::uint16_t port, std::string key, bool private_mode, bool ready) {
    ApiAuth auth;
    auth.base = local_backend_base(port);
    auth.is_private = private_mode;
    auth.ready = ready;
    // In private mode the generated key is handed out only once the backend
    // that knows it is ready.
    if (!(private_mode && !ready)) auth.api_key = std::move(key);
    return auth;
}

rt::Task<std::string> get_setup_status(SharedSetupStatus status) {
    SetupStatus copy;
    {
        auto guard = co_await status.lock();
        // The copy lets the lock be released before the serialization runs.
        copy = *guard;
    }
    co_return serialize_setup_status(copy);
}

rt::Task<std::string> get_api_auth(SharedSetupStatus status) {
    bool ready = false;
    {
        auto guard = co_await status.lock();
        // Only the exact phase text "ready" counts as ready.
        ready = guard->phase == "ready";
    }
    const std::uint16_t port = backend_port().load();
    std::string key = cached_api_key();
    const bool priv = private_mode();
    co_return serialize_api_auth(make_api_auth(port, std::move(key), priv, ready));
}

}  // namespace zefo::services
