#pragma once
// The application context: the one value the application is built from.
// `generate_context` assembles it once, on the context thread, from
// constants only: the configuration record with its plugin settings, the
// embedded interface files, the default window icon, the package
// information, the command-bridge pattern and the access authority.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.hpp"
#include "config/access.hpp"
#include "config/app_config.hpp"
#include "config/embedded_files.hpp"

namespace zefo::config {

// A failed check of a constant while the context is built. The context
// thread lets it end the thread abnormally (the start-up then exits with
// code 101).
struct ContextError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct IconImage {
    std::span<const std::uint8_t> rgba;  // borrowed constant data: 4 bytes a pixel, rows top to bottom
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The 16 x 16 application icon (1024 bytes of RGBA, from icons/16x16.png).
IconImage default_window_icon();

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

inline constexpr std::string_view kPackageDescription =
    "Zefo Desktop \xE2\x80\x94 Native AI assistant with energy monitoring, trace debugging, and learning "
    "visualization";

struct ApplicationContext {
    Config config;
    std::unique_ptr<EmbeddedFiles> assets;
    std::optional<IconImage> default_window_icon;
    std::optional<std::vector<std::uint8_t>> app_icon;
    std::optional<IconImage> tray_icon;
    PackageInfo package_info;
    BridgePattern pattern = BridgePattern::Direct;
    std::shared_ptr<const AccessAuthority> access_authority;
    std::optional<std::vector<std::string>> global_api_scripts;
};

// Builds the context. Throws ContextError when a constant fails its check
// (development server address, version text, a window pattern or a URL
// pattern); with this program's constants none can fail.
ApplicationContext generate_context(EmbeddedFiles assets);

}  // namespace zefo::config
