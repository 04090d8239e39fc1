#include "updater/plugin.hpp"

#include "desktop/channel.hpp"
#include "desktop/resources.hpp"

namespace zefo::updater {

namespace {

using Json = nlohmann::json;

struct Shared {
    Settings settings;
};

// What the calling window's resource table holds for the updater.
constexpr std::string_view kUpdateKind = "an update found by `check`";
constexpr std::string_view kDownloadKind = "a downloaded update";
struct DownloadHandle {
    std::shared_ptr<Download> download;
};

std::string no_update(std::uint32_t rid) {
    return "the handle " + std::to_string(rid) + " names no update found by `check`";
}
std::string no_download(std::uint32_t rid) {
    return "the handle " + std::to_string(rid) + " names no downloaded update";
}

std::string invalid(const desktop::Invoke& call, std::string_view key, std::string_view what) {
    return "invalid args `" + std::string(key) + "` for command `" + call.command() + "`: " + std::string(what);
}

Expected<std::vector<std::pair<std::string, std::string>>> read_headers(const desktop::Invoke& call) {
    std::vector<std::pair<std::string, std::string>> out;
    auto it = call.args().find("headers");
    if (it == call.args().end() || it->is_null()) return out;
    if (!it->is_object()) return fail(invalid(call, "headers", "expected a map of header names to values"));
    for (auto& [name, value] : it->items()) {
        if (!value.is_string()) return fail(invalid(call, "headers", "header values must be strings"));
        out.emplace_back(name, value.get<std::string>());
    }
    return out;
}

Expected<std::optional<std::chrono::milliseconds>> read_timeout(const desktop::Invoke& call) {
    auto t = desktop::Args(call).optional_i64("timeout");
    if (!t) return fail(std::move(t).error());
    if (!*t) return std::optional<std::chrono::milliseconds>();
    if (**t <= 0) return fail(invalid(call, "timeout", "expected a positive number of milliseconds"));
    return std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(**t));
}

void answer(const desktop::Responder& responder, const Expected<Json>& outcome) {
    if (outcome)
        responder.resolve(*outcome);
    else
        responder.reject(outcome.error());
}

rt::Task<void> run_check(std::shared_ptr<Shared> shared, desktop::Responder responder, desktop::Resources table,
                         CheckOptions options) {
    auto found = co_await check(shared->settings, std::move(options));
    if (!found) co_return responder.reject(found.error());
    if (!*found) co_return responder.resolve(nullptr);
    auto update = std::make_shared<const Update>(std::move(**found));
    auto added = table.add(update, std::string(kUpdateKind));
    if (!added) co_return responder.reject(added.error());
    const std::uint32_t rid = *added;
    Json out = {{"rid", rid},
                {"currentVersion", update->current_version},
                {"version", update->version},
                {"date", update->date ? Json(*update->date) : Json(nullptr)},
                {"body", update->body ? Json(*update->body) : Json(nullptr)},
                {"rawJson", update->raw_json}};
    responder.resolve(std::move(out));
}

rt::Task<void> run_download(std::shared_ptr<Shared> shared, desktop::Responder responder, desktop::Resources table,
                            std::shared_ptr<const Update> update, desktop::Channel channel, DownloadOptions options,
                            bool then_install) {
    EventSink sink = [channel](const Json& message) { channel.send(message); };
    auto got = co_await download(shared->settings, *update, std::move(options), std::move(sink));
    if (!got) co_return responder.reject(got.error());
    if (!then_install) {
        // The page names the verified file by a handle of its window.
        auto handle = std::make_shared<DownloadHandle>(DownloadHandle{std::move(*got)});
        auto rid = table.add(std::move(handle), std::string(kDownloadKind));
        if (!rid) co_return responder.reject(rid.error());
        co_return responder.resolve(*rid);
    }
    std::shared_ptr<Download> bytes = std::move(*got);
    auto done = co_await install(shared->settings, *update, *bytes);
    if (!done) co_return responder.reject(done.error());
    responder.resolve(nullptr);
}

rt::Task<void> run_install(std::shared_ptr<Shared> shared, desktop::Responder responder,
                           std::shared_ptr<const Update> update, std::shared_ptr<Download> bytes) {
    auto done = co_await install(shared->settings, *update, *bytes);
    if (!done) co_return responder.reject(done.error());
    responder.resolve(nullptr);
}

bool take_call(const std::shared_ptr<Shared>& shared, const desktop::Invoke& call) {
    const std::string& cmd = call.command();
    desktop::Args args(call);
    if (cmd == "check") {
        CheckOptions options;
        auto headers = read_headers(call);
        if (!headers) return call.reject(headers.error()), true;
        options.headers = std::move(*headers);
        auto timeout = read_timeout(call);
        if (!timeout) return call.reject(timeout.error()), true;
        options.timeout = *timeout;
        auto proxy = args.optional_text("proxy");
        if (!proxy) return call.reject(proxy.error()), true;
        if (*proxy) return call.reject("the updater takes its proxy from the environment (https_proxy, all_proxy)"), true;
        auto target = args.optional_text("target");
        if (!target) return call.reject(target.error()), true;
        options.target = *target;
        auto downgrades = args.optional_bool("allowDowngrades");
        if (!downgrades) return call.reject(downgrades.error()), true;
        options.allow_downgrades = downgrades->value_or(false);
        rt::spawn(run_check(shared, call.responder(), desktop::Resources(call), std::move(options)));
        return true;
    }
    if (cmd == "download" || cmd == "download_and_install") {
        auto rid = args.u32("rid");
        if (!rid) return call.reject(rid.error()), true;
        auto channel = desktop::Channel::from_arg(call, "onEvent");
        if (!channel) return call.reject(channel.error()), true;
        DownloadOptions options;
        auto headers = read_headers(call);
        if (!headers) return call.reject(headers.error()), true;
        options.headers = std::move(*headers);
        auto timeout = read_timeout(call);
        if (!timeout) return call.reject(timeout.error()), true;
        options.timeout = *timeout;
        desktop::Resources table(call);
        auto update = table.get<const Update>(*rid, kUpdateKind);
        if (!update) return call.reject(no_update(*rid)), true;
        rt::spawn(run_download(shared, call.responder(), table, std::move(*update), std::move(*channel),
                               std::move(options), cmd == "download_and_install"));
        return true;
    }
    if (cmd == "install") {
        auto update_rid = args.u32("updateRid");
        if (!update_rid) return call.reject(update_rid.error()), true;
        auto bytes_rid = args.u32("bytesRid");
        if (!bytes_rid) return call.reject(bytes_rid.error()), true;
        desktop::Resources table(call);
        auto update = table.get<const Update>(*update_rid, kUpdateKind);
        if (!update) return call.reject(no_update(*update_rid)), true;
        auto bytes = table.get<DownloadHandle>(*bytes_rid, kDownloadKind);
        if (!bytes) return call.reject(no_download(*bytes_rid)), true;
        rt::spawn(run_install(shared, call.responder(), std::move(*update), (*bytes)->download));
        return true;
    }
    return false;
}

}  // namespace

desktop::Plugin make_plugin(Settings settings) {
    auto shared = std::make_shared<Shared>();
    shared->settings = std::move(settings);
    desktop::Plugin plugin;
    plugin.name = "updater";
    plugin.invoke = [shared](const desktop::Invoke& call) { return take_call(shared, call); };
    return plugin;
}

}  // namespace zefo::updater
