/*
 * Builds the "updater" command plugin. Each command reads and checks all of its arguments at once,
 * then hands a coroutine to the runtime that calls check, download or install with the Settings
 * held in one Shared object captured by every handler. Found updates and verified downloads travel
 * between commands as integer handles in the calling window's resource table, stored and fetched
 * under a kind string. A download's handle holds a shared_ptr, and an install copies that pointer,
 * so closing the handle while an install runs does not free the bytes under it.
 */
#include "updater/plugin.hpp"

#include "desktop/channel.hpp"
#include "desktop/on_runtime.hpp"
#include "desktop/resources.hpp"
#include "net/http.hpp"

namespace zefo::updater {

namespace {

using Json = nlohmann::json;
using desktop::Answer;

// One instance per plugin, reached through a shared_ptr held by every handler and every running
// task.
struct Shared {
    Settings settings;
};

// What the calling window's resource table holds for the updater.
constexpr std::string_view kUpdateKind = "an update found by `check`";
// Resources are added and looked up with the same kind string, so a handle is only found under the
// kind it was stored with.
constexpr std::string_view kDownloadKind = "a downloaded update";
// The table holds this wrapper; start_install copies the inner pointer out of it for the task.
struct DownloadHandle {
    std::shared_ptr<Download> download;
};

std::string no_update(std::uint32_t rid) {
    return "the handle " + std::to_string(rid) + " names no update found by `check`";
}
std::string no_download(std::uint32_t rid) {
    return "the handle " + std::to_string(rid) + " names no downloaded update";
}

// A missing or null `headers` gives an empty list. A non-object, or any non-string value, refuses
// the whole call. nlohmann::json keeps object keys sorted, so headers come out in name order.
Expected<std::vector<std::pair<std::string, std::string>>> read_headers(const desktop::Invoke& call) {
    std::vector<std::pair<std::string, std::string>> out;
    auto it = call.args().find("headers");
    if (it == call.args().end() || it->is_null()) return out;
    if (!it->is_object()) return fail(desktop::invalid_args(call, "headers", "expected a map of header names to values"));
    for (auto& [name, value] : it->items()) {
        if (!value.is_string()) return fail(desktop::invalid_args(call, "headers", "header values must be strings"));
        out.emplace_back(name, value.get<std::string>());
    }
    return out;
}

// Absent gives no timeout; 0 or a negative number is refused. 1500 becomes 1500 ms.
Expected<std::optional<std::chrono::milliseconds>> read_timeout(const desktop::Invoke& call) {
    ZEFO_TRY(const auto t, desktop::Args(call).optional_i64("timeout"));
    if (!t) return std::optional<std::chrono::milliseconds>();
    if (*t <= 0) return fail(desktop::invalid_args(call, "timeout", "expected a positive number of milliseconds"));
    return std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(*t));
}

// The optional `proxy`: an address libcurl takes, or the call is refused.
Expected<std::optional<std::string>> read_proxy(const desktop::Invoke& call) {
    // The error text of check_proxy_address becomes the invalid-args message, so the page sees why
    // the address was refused.
    ZEFO_TRY(auto proxy, desktop::Args(call).optional_text("proxy"));
    if (proxy)
        if (auto checked = net::check_proxy_address(*proxy); !checked)
            return fail(desktop::invalid_args(call, "proxy", checked.error().message));
    return proxy;
}

// An empty result from check answers null. Otherwise the update is stored in the window's table
// and its handle is returned with the fields the page shows; date and body are null when the
// manifest has none.
rt::Task<Answer> run_check(std::shared_ptr<Shared> shared, desktop::Resources table, CheckOptions options) {
    ZEFO_CO_TRY(auto found, co_await check(shared->settings, std::move(options)));
    if (!found) co_return nullptr;
    // Stored as const: download and install only read the update, however many times its handle is
    // used.
    auto update = std::make_shared<const Update>(std::move(*found));
    ZEFO_CO_TRY(const std::uint32_t rid, table.add(update, std::string(kUpdateKind)));
    using Ordered = nlohmann::ordered_json;  // rawJson keeps the manifest's own key order
    Ordered out = {{"rid", rid},
                   {"currentVersion", update->current_version},
                   {"version", update->version},
                   {"date", update->date ? Ordered(*update->date) : Ordered(nullptr)},
                   {"body", update->body ? Ordered(*update->body) : Ordered(nullptr)},
                   {"rawJson", update->raw_json}};
    co_return out;
}

rt::Task<Answer> run_download(std::shared_ptr<Shared> shared, desktop::Resources table,
                              std::shared_ptr<const Update> update, desktop::Channel channel, DownloadOptions options,
                              bool then_install) {
    // The sink copies the channel, so every Started, Progress and Finished event reaches the page
    // while the task runs.
    EventSink sink = [channel](const Json& message) { channel.send(message); };
    ZEFO_CO_TRY(std::shared_ptr<Download> bytes,
                co_await download(shared->settings, *update, std::move(options), std::move(sink)));
    // For `download` the verified Download, which holds its folder, lives on through the handle
    // until that is closed or the window's table goes.
    if (!then_install) {
        // The page names the verified file by a handle of its window.
        auto handle = std::make_shared<DownloadHandle>(DownloadHandle{std::move(bytes)});
        ZEFO_CO_TRY(const std::uint32_t rid, table.add(std::move(handle), std::string(kDownloadKind)));
        co_return rid;
    }
    // install verifies the file again before running the installer; on success the answer is null.
    ZEFO_CO_TRY(co_await install(shared->settings, *update, *bytes));
    co_return nullptr;
}

rt::Task<Answer> run_install(std::shared_ptr<Shared> shared, std::shared_ptr<const Update> update,
                             std::shared_ptr<Download> bytes) {
    ZEFO_CO_TRY(co_await install(shared->settings, *update, *bytes));
    co_return nullptr;
}

// Each command ends on the runtime: its arguments, read at once, give the
// task whose answer answers the call, or the error that answers it now.
using Started = Expected<desktop::Later>;

// Every argument is read before the task starts, so a malformed one answers the call at once
// without any request. allowDowngrades defaults to false.
Started start_check(const std::shared_ptr<Shared>& shared, const desktop::Invoke& call) {
    desktop::Args args(call);
    CheckOptions options;
    ZEFO_TRY(options.headers, read_headers(call));
    ZEFO_TRY(options.timeout, read_timeout(call));
    ZEFO_TRY(options.proxy, read_proxy(call));
    ZEFO_TRY(options.target, args.optional_text("target"));
    ZEFO_TRY(const auto downgrades, args.optional_bool("allowDowngrades"));
    options.allow_downgrades = downgrades.value_or(false);
    // Resources(call) binds the calling window's table, where the found update is stored.
    return desktop::on_runtime(run_check(shared, desktop::Resources(call), std::move(options)));
}

// download and download_and_install.
Started start_download(const std::shared_ptr<Shared>& shared, const desktop::Invoke& call) {
    // `rid` and the `onEvent` channel are required; a value that is not a channel is refused with
    // "expected a channel".
    ZEFO_TRY(const std::uint32_t rid, desktop::Args(call).u32("rid"));
    ZEFO_TRY(auto channel, desktop::Channel::from_arg(call, "onEvent"));
    DownloadOptions options;
    ZEFO_TRY(options.headers, read_headers(call));
    ZEFO_TRY(options.timeout, read_timeout(call));
    ZEFO_TRY(options.proxy, read_proxy(call));
    desktop::Resources table(call);
    // The handle is looked up before the task starts, so an unknown or closed rid answers at once
    // with no_update's text.
    auto update = table.get<const Update>(rid, kUpdateKind);
    if (!update) return fail(no_update(rid));
    // One start function serves both commands; only the command name decides whether the task
    // installs after downloading.
    return desktop::on_runtime(run_download(shared, table, std::move(*update), std::move(channel), std::move(options),
                                            call.command() == "download_and_install"));
}

Started start_install(const std::shared_ptr<Shared>& shared, const desktop::Invoke& call) {
    desktop::Args args(call);
    ZEFO_TRY(const std::uint32_t update_rid, args.u32("updateRid"));
    ZEFO_TRY(const std::uint32_t bytes_rid, args.u32("bytesRid"));
    desktop::Resources table(call);
    auto update = table.get<const Update>(update_rid, kUpdateKind);
    if (!update) return fail(no_update(update_rid));
    auto bytes = table.get<DownloadHandle>(bytes_rid, kDownloadKind);
    if (!bytes) return fail(no_download(bytes_rid));
    // Passes a copy of the Download pointer, so the bytes outlive a `resources|close` of their
    // handle during the install.
    return desktop::on_runtime(run_install(shared, std::move(*update), (*bytes)->download));
}

}  // namespace

// with_settings turns a start function into a handler that captures the Shared pointer, so all
// four commands see the same settings.
desktop::Plugin make_plugin(Settings settings) {
    auto shared = std::make_shared<Shared>();
    shared->settings = std::move(settings);
    auto with_settings = [shared](Started (*start)(const std::shared_ptr<Shared>&, const desktop::Invoke&)) {
        return [shared, start](const desktop::Invoke& call) { return start(shared, call); };
    };
    return desktop::command_plugin("updater", {},
                                   {{"check", with_settings(start_check)},
                                    {"download", with_settings(start_download)},
                                    {"download_and_install", with_settings(start_download)},
                                    {"install", with_settings(start_install)}});
}

}  // namespace zefo::updater
