#include "bridge/support_transport.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include "bridge/backend_requests.hpp"
#include "net/http.hpp"
#include "platform/atomic_write.hpp"
#include "platform/os.hpp"
#include "state/data_home.hpp"
#include "state/text_file.hpp"

namespace zefo::bridge {

namespace {

std::mutex id_mutex;

bool is_installation_id(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string new_installation_id() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (std::uint8_t b : platform::random_bytes(16)) {
        id += kHex[b >> 4];
        id += kHex[b & 0x0F];
    }
    return id;
}

Expected<std::string> load_or_create_id() {
    const auto path = state::data_home() / std::string(kInstallationIdFile);
    std::lock_guard lock(id_mutex);
    const state::FileRead read = state::read_file_bytes(path);
    if (read.bytes) {
        std::string_view text = *read.bytes;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        if (is_installation_id(text)) return std::string(text);
        // Anything else in the file is no id of ours: replace it.
    } else if (read.error != ENOENT) {
        return unexpected(std::error_code(read.error, std::generic_category()).message());
    }
    std::string id;
    try {
        id = new_installation_id();
    } catch (const std::system_error& e) {
        return unexpected(std::string(e.what()));
    }
    if (auto written = platform::write_file_atomic(path, id + "\n", 0600); !written)
        return unexpected(std::move(written).error().message);
    return id;
}

}  // namespace

Error support_error(std::string text) {
    nlohmann::ordered_json value;
    value["message"] = text;
    return Error(std::move(text), std::move(value));
}

SupportOutcome installation_identity() {
    auto id = load_or_create_id();
    if (!id) return unexpected(support_error("Support installation id unavailable: " + id.error().message));
    nlohmann::ordered_json identity;
    identity["installation_id"] = std::move(*id);
    return identity;
}

rt::Task<SupportOutcome> support_request(SupportSettings settings, std::string path, nlohmann::ordered_json body) {
    net::Request request = net::Request::post(settings.base_url + path);
    request.json_body(body);
    request.connect_timeout(settings.connect_timeout).timeout(settings.timeout);
    auto reply = co_await net::send(std::move(request));
    if (!reply) {
        if (reply.error().in_body)
            co_return unexpected(support_error("Invalid response from the support service: " + reply.error().message));
        co_return unexpected(support_error("Support service unreachable: " + reply.error().message));
    }
    if (!reply->success()) {
        Error error = support_error("Support service answered " + reply->status_text());
        (*error.value)["status"] = reply->status;
        co_return unexpected(std::move(error));
    }
    auto value = parse_json_body(reply->body);
    if (!value) co_return unexpected(support_error("Invalid response from the support service: " + value.error().message));
    co_return std::move(*value);
}

}  // namespace zefo::bridge
