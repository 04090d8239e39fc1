#include "state/setup_status.hpp"

#include <cmath>
#include <utility>

#include "platform/text.hpp"
#include "state/backend_port.hpp"
#include "state/private_mode.hpp"

namespace zefo::state {

namespace {

// Writes one JSON object into `out`: each `key` call puts the separator and
// the quoted key, and hands back the text for the value to follow.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

    std::string& key(const char* name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }
    void text(const char* name, const std::string& value) { key(name) += platform::json_quote(value); }
    void opt_text(const char* name, const std::optional<std::string>& value) {
        key(name) += value ? platform::json_quote(*value) : std::string("null");
    }
    void flag(const char* name, bool value) { key(name) += value ? "true" : "false"; }
    void number(const char* name, std::uint64_t value) { key(name) += std::to_string(value); }
    void close() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace

SetupStatus new_setup_status() { return SetupStatus{}; }

std::string serialize_setup_status(const SetupStatus& s) {
    std::string out;
    out.reserve(256 + s.detail.size() + (s.error ? s.error->size() : 0));
    ObjectWriter w(out);
    w.text("phase", s.phase);
    w.text("detail", s.detail);
    w.flag("ollama_ready", s.ollama_ready);
    w.flag("server_ready", s.server_ready);
    w.flag("model_ready", s.model_ready);
    w.opt_text("error", s.error);
    w.text("source", s.source);
    w.number("download_done", s.download_done);
    w.number("download_total", s.download_total);
    w.key("download_eta_secs") += s.download_eta_secs ? std::to_string(*s.download_eta_secs) : std::string("null");
    w.text("model", s.model);
    w.opt_text("download_error", s.download_error);
    w.key("ram_gb") += std::isfinite(s.ram_gb) ? platform::format_double(s.ram_gb) : std::string("null");
    w.close();
    return out;
}

SharedSetupStatus make_shared_setup_status() { return SharedSetupStatus(new_setup_status()); }

BackendManager new_backend_manager() { return BackendManager{std::nullopt, std::nullopt, LogTail(std::string())}; }

SharedBackendManager make_shared_backend_manager() { return SharedBackendManager(new_backend_manager()); }

std::string serialize_api_auth(const ApiAuth& a) {
    std::string out;
    ObjectWriter w(out);
    w.text("base", a.base);
    w.text("apiKey", a.api_key);
    w.flag("private", a.is_private);
    w.flag("ready", a.ready);
    w.close();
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

std::string get_setup_status(const SharedSetupStatus& status) { return serialize_setup_status(*status.snapshot()); }

rt::Task<std::string> get_api_auth(SharedSetupStatus status) {
    const bool ready = status.snapshot()->phase == "ready";
    const std::uint16_t port = backend_port().load();
    std::string key = cached_api_key();
    const bool priv = private_mode();
    co_return serialize_api_auth(make_api_auth(port, std::move(key), priv, ready));
}

}  // namespace zefo::state
