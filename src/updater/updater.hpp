// The signed updater: finds an update in the update server's manifest,
// downloads its installer into a private file, verifies its minisign
// signature, and hands a verified package to the system's installer.
//
// Found updates and downloaded installers are kept under numeric handles
// until released or until the Updater goes away (the process ends); a
// released or dropped download removes its private folder. Every failure is
// one line of text for the caller. The coroutines run on the runtime and
// never block it; the installer runs as a child process, without a shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "updater/minisign.hpp"

namespace zefo::updater {

inline constexpr std::string_view kFileArgument = "<file>";
inline constexpr std::string_view kSignatureArgument = "<signature>";
inline constexpr std::string_view kInstallerName = "zefo-desktop-update.deb";

struct Settings {
    // From the plugin settings.
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool insecure_transport = false;  // dangerousInsecureTransportProtocol
    // Of this build.
    std::string current_version;
    std::string os = "linux";
    std::string arch = "x86_64";
    std::string bundle_type = "deb";
    std::vector<std::string> target_keys = {"linux-x86_64", "linux-x86_64-deb"};
    std::uint64_t size_limit = std::uint64_t(512) << 20;
    // Program (absolute path) and arguments; kFileArgument stands for the
    // verified package, kSignatureArgument for its signature text. The
    // package's folder is the user's: the program must not trust the file
    // (the shipped one, zefo-update-installer, verifies its own copy).
    std::vector<std::string> install_command;
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds read_timeout{60'000};
    std::chrono::milliseconds install_limit{30 * 60'000};
    // The manifest: its whole fetch, unless the caller gives a time-out, and its size.
    std::chrono::milliseconds check_timeout{60'000};
    std::size_t manifest_limit = std::size_t(4) << 20;
    std::filesystem::path download_parent;  // empty: the temporary folder
};

// Reads "endpoints", "pubkey" and "dangerousInsecureTransportProtocol" of the
// plugin's settings value into base.
Expected<Settings> read_settings(const nlohmann::json& value, Settings base);

struct CheckOptions {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;   // in place of the proxy variables (net::Request::proxy)
    std::optional<std::string> target;  // replaces the build's target keys
    bool allow_downgrades = false;
};

struct Update {
    std::string current_version;
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    nlohmann::ordered_json raw_json;  // the manifest as received
    std::string target;
    std::string url;
    std::string signature;
};

struct DownloadOptions {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
};

// A verified installer in a private folder (removed with the last copy).
struct Download;

// Progress messages: {"event": "Started", "data": {"contentLength": n|null}},
// {"event": "Progress", "data": {"chunkLength": n}}, {"event": "Finished"}.
using EventSink = std::function<void(const nlohmann::json&)>;

// The endpoint address with its placeholders filled in.
std::string fill_endpoint(std::string_view endpoint, const Settings& settings);

rt::Task<Expected<std::optional<Update>>> check(const Settings& settings, CheckOptions options);
rt::Task<Expected<std::shared_ptr<Download>>> download(const Settings& settings, const Update& update,
                                                      DownloadOptions options, EventSink on_event);
// Verifies the package again and runs the install command; waits for it.
rt::Task<Expected<void>> install(const Settings& settings, const Update& update, const Download& download);

// The verified package's path (for tests and logs).
const std::filesystem::path& package_path(const Download& download);

}  // namespace zefo::updater
