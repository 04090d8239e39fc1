#include "config/context.hpp"

#include <cctype>

namespace zefo::config {

extern const unsigned char kDefaultWindowIconRgba[1024];

IconImage default_window_icon() {
    return IconImage{std::span<const std::uint8_t>(kDefaultWindowIconRgba, sizeof kDefaultWindowIconRgba), 16, 16};
}

ApplicationContext generate_context(EmbeddedFiles assets) {
    ApplicationContext ctx;
    // 1. The configuration record with its plugin settings.
    try {
        ctx.config = app_config();
    } catch (const std::exception& e) {
        throw ContextError(std::string("configuration: ") + e.what());
    }
    // 2. The provider, in one heap block the context owns.
    ctx.assets = std::make_unique<EmbeddedFiles>(std::move(assets));
    // 3. Package information.
    const auto version = parse_semver(kVersion);
    if (!version) throw ContextError("the version text " + std::string(kVersion) + " is not a semantic version");
    ctx.package_info = PackageInfo{std::string(kProductName), *version, std::string{}, std::string(kPackageDescription),
                                   "zefo-desktop"};
    // 4.-6. Manifests, the access table (patterns compiled here) and the authority.
    ManifestMap manifests = permission_manifests();
    AccessTable table;
    try {
        table = access_table();
    } catch (const std::exception& e) {
        throw ContextError(std::string("access tables: ") + e.what());
    }
    ctx.access_authority = std::make_shared<const AccessAuthority>(std::move(manifests), std::move(table));
    // 7. The rest.
    ctx.default_window_icon = default_window_icon();
    ctx.pattern = ctx.config.app.security.pattern;
    return ctx;
}

}  // namespace zefo::config
