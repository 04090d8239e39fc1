/*
 * Fetches and installs updates. check tries the endpoints in order, parses the first manifest it
 * can read, decides whether its version is offered and picks a platform entry. download streams
 * that entry's package into a private file under size limits, reports progress, hashes as it goes
 * for pre-hashed signatures, and commits the file only once its signature verifies. install
 * verifies the committed file again and runs the configured program on it. An Update carries the
 * data from check to the other two, and a Download owns the folder and file that install reads.
 */
#include "updater/updater.hpp"

#include <cstdio>
#include <memory>

#include "net/http.hpp"
#include "platform/private_file.hpp"
#include "platform/process.hpp"
#include "updater/manifest.hpp"
#include "updater/version.hpp"

namespace zefo::updater {

namespace {

constexpr std::string_view kInsecure = "The configured updater endpoint must use a secure protocol like `https`.";
constexpr std::string_view kInsecureDownload = "The update's download address must use a secure protocol like `https`.";
constexpr std::string_view kNoRelease = "Could not fetch a valid release JSON from the remote";

// The search resumes after the inserted text, so a replacement that contains `from` is never
// scanned again. Filling "a/{{arch}}/b" with "x86_64" gives "a/x86_64/b".
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// An equal length plus a case-insensitive prefix match amounts to equal names ignoring case:
// "Accept" matches "accept".
bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && starts_with_nocase(k, name)) return true;
    return false;
}

// The whole body, or an error once it passes limit bytes.
rt::Task<Expected<std::string>> read_body(net::Reply& reply, std::size_t limit) {
    // An empty chunk ends the body. The limit is checked before appending, so the body never grows
    // past it; a transport error ends the read with its message.
    std::string body;
    for (;;) {
        auto chunk = co_await reply.next_chunk();
        if (!chunk) co_return zefo::unexpected(chunk.error().message);
        if (chunk->empty()) co_return body;
        if (body.size() + chunk->size() > limit)
            co_return zefo::unexpected("the answer is larger than " + std::to_string(limit) + " bytes");
        body += *chunk;
    }
}

void log(const std::string& text) { std::fprintf(stderr, "[updater] %s\n", text.c_str()); }

}  // namespace

// The folder and the committed package inside it; callers reach the file through package_path.
struct Download {
    platform::PrivateDir dir;
    std::filesystem::path file;
};

const std::filesystem::path& package_path(const Download& download) { return download.file; }

// Overlays the JSON onto base. `endpoints`, when present, replaces the whole list; `pubkey` is
// required. The insecure flag is taken only when it is a boolean; any other type leaves base's
// value.
Expected<Settings> read_settings(const nlohmann::json& value, Settings base) {
    if (!value.is_object()) return zefo::unexpected(std::string("invalid type: expected the updater's settings object"));
    if (auto it = value.find("endpoints"); it != value.end()) {
        if (!it->is_array()) return zefo::unexpected(std::string("invalid type for `endpoints`: expected a list"));
        base.endpoints.clear();
        for (const auto& e : *it) {
            if (!e.is_string()) return zefo::unexpected(std::string("invalid type in `endpoints`: expected a URL"));
            base.endpoints.push_back(e.get<std::string>());
        }
    }
    auto key = value.find("pubkey");
    if (key == value.end()) return zefo::unexpected(std::string("missing field `pubkey`"));
    if (!key->is_string()) return zefo::unexpected(std::string("invalid type for `pubkey`: expected a string"));
    base.pubkey = key->get<std::string>();
    if (auto it = value.find("dangerousInsecureTransportProtocol"); it != value.end() && it->is_boolean())
        base.insecure_transport = it->get<bool>();
    return base;
}

std::string fill_endpoint(std::string_view endpoint, const Settings& s) {
    std::string out(endpoint);
    const std::pair<std::string_view, const std::string*> names[] = {
        {"current_version", &s.current_version}, {"target", &s.os}, {"arch", &s.arch}, {"bundle_type", &s.bundle_type}};
    for (const auto& [name, value] : names) {
        std::string n(name);
        replace_all(out, "{{" + n + "}}", *value);
        replace_all(out, "%7B%7B" + n + "%7D%7D", *value);
        replace_all(out, "%7b%7b" + n + "%7d%7d", *value);
    }
    return out;
}

rt::Task<Expected<std::optional<Update>>> check(const Settings& settings, CheckOptions options) {
    using Result = Expected<std::optional<Update>>;
    // An unparsable current version fails the check before any request.
    auto running = parse_semver(settings.current_version);
    if (!running) co_return Result(zefo::unexpected(running.error()));
    // A transport error, an unsuccessful status or a failed body read only logs and tries the next
    // endpoint. An insecure address, a bad request, a bad manifest or no matching platform ends
    // the whole check.
    for (const auto& endpoint : settings.endpoints) {
        std::string url = fill_endpoint(endpoint, settings);
        // Checked on the filled address, so a placeholder value cannot change which scheme is
        // judged.
        if (!settings.insecure_transport && !starts_with_nocase(url, "https://"))
            co_return Result(zefo::unexpected(std::string(kInsecure)));
        auto request = net::Request::get(url);
        if (!settings.insecure_transport) request.https_only();
        for (const auto& [name, value] : options.headers) request.header(name, value);
        if (options.proxy) request.proxy(*options.proxy);
        // The default Accept is added only when the caller gave none, in any letter case.
        if (!has_header(options.headers, "accept")) request.header("Accept", "application/json");
        request.connect_timeout(settings.connect_timeout).read_timeout(settings.read_timeout);
        // The call's own timeout replaces check_timeout for this endpoint.
        request.timeout(options.timeout ? *options.timeout : settings.check_timeout);
        if (request.failure()) co_return Result(zefo::unexpected(*request.failure()));
        auto reply = co_await net::open(std::move(request));
        if (!reply) {
            log("update check of " + url + " failed: " + reply.error().message);
            continue;
        }
        // 204 means no update; no later endpoint is tried.
        if (reply->status == 204) co_return Result(std::optional<Update>());
        if (!reply->success()) {
            log("update check of " + url + " answered " + reply->status_text());
            continue;
        }
        auto body = co_await read_body(*reply, settings.manifest_limit);
        if (!body) {
            log("update check of " + url + " failed: " + body.error().message);
            continue;
        }
        auto manifest = parse_manifest(*body);
        if (!manifest) co_return Result(zefo::unexpected(manifest.error()));
        const int order = compare(manifest->version, *running);
        // Without downgrades only a newer version is offered; with them, any version that differs.
        // Running 3.3.0, a manifest of 3.4.0 is offered either way, and 3.2.0 only with
        // allowDowngrades.
        const bool offered = options.allow_downgrades ? order != 0 : order > 0;
        if (!offered) co_return Result(std::optional<Update>());
        std::vector<std::string> keys = settings.target_keys;
        // A `target` from the call replaces the whole list of target keys.
        if (options.target) keys = {*options.target};
        auto chosen = choose_platform(*manifest, keys);
        if (!chosen) co_return Result(zefo::unexpected(chosen.error()));
        Update update;
        update.current_version = settings.current_version;
        update.version = manifest->version.to_string();
        update.date = manifest->pub_date;
        update.body = manifest->notes;
        update.raw_json = std::move(manifest->document);
        update.target = chosen->first;
        update.url = chosen->second.url;
        update.signature = chosen->second.signature;
        co_return Result(std::optional<Update>(std::move(update)));
    }
    // Reached only when every endpoint failed.
    co_return Result(zefo::unexpected(std::string(kNoRelease)));
}

rt::Task<Expected<std::shared_ptr<Download>>> download(const Settings& settings, const Update& update,
                                                      DownloadOptions options, EventSink on_event) {
    using Result = Expected<std::shared_ptr<Download>>;
    // Both texts are checked before a byte is fetched.
    auto key = parse_public_key(settings.pubkey);
    if (!key) co_return Result(zefo::unexpected(key.error()));
    auto signature = parse_signature(update.signature);
    if (!signature) co_return Result(zefo::unexpected(signature.error()));

    // The folder is created under download_parent with the given prefix.
    auto dir = platform::PrivateDir::create("zefo-update-", settings.download_parent);
    if (!dir) co_return Result(zefo::unexpected(dir.error()));
    auto created = platform::PrivateFile::create(*dir, "download.part");
    if (!created) co_return Result(zefo::unexpected(created.error()));
    // Shared with the writes on the blocking pool, which a cancelled download
    // leaves to finish.
    const auto file = std::make_shared<platform::PrivateFile>(std::move(*created));

    // Integrity rests on the signature; the user's privacy and the offered
    // version do not, so the package comes over https only, redirects too.
    if (!settings.insecure_transport && !starts_with_nocase(update.url, "https://"))
        co_return Result(zefo::unexpected(std::string(kInsecureDownload)));
    // https_only is set whenever insecure transport is off, including for redirects.
    auto request = net::Request::get(update.url);
    if (!settings.insecure_transport) request.https_only();
    for (const auto& [name, value] : options.headers) request.header(name, value);
    if (options.proxy) request.proxy(*options.proxy);
    // The default Accept is added only when the caller gave none.
    if (!has_header(options.headers, "accept")) request.header("Accept", "application/octet-stream");
    request.connect_timeout(settings.connect_timeout).read_timeout(settings.read_timeout);
    // Unlike check, there is no overall timeout unless the call gives one.
    if (options.timeout) request.timeout(*options.timeout);
    auto reply = co_await net::open(std::move(request));
    if (!reply) co_return Result(zefo::unexpected("failed to download the update: " + reply.error().message));
    if (!reply->success())
        co_return Result(zefo::unexpected("failed to download the update: the server answered " + reply->status_text()));

    const std::string limit_text =
        "the update is larger than the limit of " + std::to_string(settings.size_limit) + " bytes";
    nlohmann::json length = nullptr;
    // A declared length over the limit is refused before Started. A header stoull cannot parse
    // leaves contentLength null and the download goes on.
    if (auto header = reply->header("content-length")) {
        try {
            std::uint64_t n = std::stoull(*header);
            if (n > settings.size_limit) co_return Result(zefo::unexpected(limit_text));
            length = n;
        } catch (const std::exception&) {
        }
    }
    nlohmann::json started = {{"event", "Started"}, {"data", {{"contentLength", length}}}};
    // Started is sent once, before any chunk arrives.
    on_event(started);

    std::optional<Prehash> hash;
    // The hash is taken as the bytes stream in, so a pre-hashed signature needs no second read of
    // the file.
    if (signature->prehashed) hash.emplace();
    for (;;) {
        auto chunk = co_await reply->next_chunk();
        if (!chunk) co_return Result(zefo::unexpected("failed to download the update: " + chunk.error().message));
        if (chunk->empty()) break;
        // The running total is checked before each write: with a limit of 100 bytes, 80 written
        // and 30 arriving, the download is refused.
        if (file->size() + chunk->size() > settings.size_limit) co_return Result(zefo::unexpected(limit_text));
        if (hash) hash->update(*chunk);
        const std::size_t length = chunk->size();
        // Writes wait on the disk (and on its write-back when memory fills):
        // off the runtime's threads, as the flush below.
        auto write = [file, bytes = std::move(*chunk)] { return file->write(bytes); };
        // The chunk is moved into the lambda, so the bytes live as long as the write on the
        // blocking pool needs them.
        auto written = co_await rt::run_blocking(std::move(write));
        if (!written) co_return Result(zefo::unexpected(written.error()));
        nlohmann::json progress = {{"event", "Progress"}, {"data", {{"chunkLength", length}}}};
        // Progress is sent only after its chunk is on disk.
        on_event(progress);
    }
    nlohmann::json finished = {{"event", "Finished"}};
    // Finished reports the end of the transfer, not verification; only the command's answer tells
    // whether the bytes verified.
    on_event(finished);

    // The bytes become a package only once their signature verified.
    Expected<void> verified;
    // A pre-hashed signature checks the hash built during the transfer.
    if (hash) {
        verified = verify_prehashed(*key, *signature, hash->finish());
    } else {
        // A legacy signature covers the whole file: checked off the runtime's threads.
        auto check_whole = [key = *key, signature = *signature, path = file->path()] {
            // The lambda holds copies of key, signature and path, so it does not depend on the
            // coroutine's frame.
            return verify_file(key, signature, path);
        };
        verified = co_await rt::run_blocking(std::move(check_whole));
    }
    if (!verified) co_return Result(zefo::unexpected(verified.error()));
    // Only after verification is the part file committed under kInstallerName; the path it returns
    // is the package.
    auto commit = [file] { return file->commit(kInstallerName); };
    auto path = co_await rt::run_blocking(std::move(commit));
    if (!path) co_return Result(zefo::unexpected(path.error()));
    // Download takes the folder together with the file, so both stay as long as the Download does.
    auto out = std::make_shared<Download>(Download{std::move(*dir), std::move(*path)});
    co_return Result(std::move(out));
}

// The file on disk is verified again before it is run, so a package changed since download is
// refused.
rt::Task<Expected<void>> install(const Settings& settings, const Update& update, const Download& download) {
    auto key = parse_public_key(settings.pubkey);
    if (!key) co_return zefo::unexpected(key.error());
    auto signature = parse_signature(update.signature);
    if (!signature) co_return zefo::unexpected(signature.error());
    auto checked = [&] { return verify_file(*key, *signature, download.file); };
    auto verified = co_await rt::run_blocking(std::move(checked));
    if (!verified) co_return zefo::unexpected(verified.error());

    // The program must be an absolute path; anything else is refused before spawning.
    if (settings.install_command.empty() || settings.install_command.front().empty() ||
        settings.install_command.front().front() != '/')
        co_return zefo::unexpected(std::string("the install program of this build is not an absolute path"));
    platform::SpawnOptions spawn;
    spawn.program = settings.install_command.front();
    for (std::size_t i = 1; i < settings.install_command.size(); ++i) {
        const std::string& arg = settings.install_command[i];
        // kFileArgument becomes the package path and kSignatureArgument the signature text; other
        // arguments are passed as written.
        spawn.args.push_back(arg == kFileArgument ? download.file.string() : arg == kSignatureArgument ? update.signature : arg);
    }
    // stdout is discarded; stderr is kept for the error message.
    spawn.stdout_mode = platform::OutputMode::Discard;
    spawn.stderr_mode = platform::OutputMode::Pipe;
    auto run = co_await platform::run_capture(std::move(spawn), settings.install_limit);
    if (!run) co_return zefo::unexpected("the installer could not be run: " + run.error().message);
    if (run->code != 0) {
        std::string err = run->err;
        while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
        // Keeps only the last line of stderr: "warn\nE: broken\n" gives "E: broken".
        if (auto nl = err.rfind('\n'); nl != std::string::npos) err.erase(0, nl + 1);
        std::string text = "the installer failed with exit code " + std::to_string(run->code);
        if (!err.empty()) text += ": " + err;
        co_return zefo::unexpected(std::move(text));
    }
    co_return Expected<void>();
}

}  // namespace zefo::updater
