#include "config/context.hpp"

#include <cctype>

namespace zefo::config {

extern const unsigned char kDefaultWindowIconRgba[1024];

std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

namespace {

std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

bool identifiers_ok(std::string_view s, bool numeric_rules) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        bool all_digits = true;
        for (char c : id) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
            all_digits &= std::isdigit(static_cast<unsigned char>(c)) != 0;
        }
        if (numeric_rules && all_digits && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!identifiers_ok(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!identifiers_ok(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    const std::size_t a = text.find('.');
    if (a == std::string_view::npos) return std::nullopt;
    const std::size_t b = text.find('.', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    const auto ma = number(text.substr(0, a));
    const auto mi = number(text.substr(a + 1, b - a - 1));
    const auto pa = number(text.substr(b + 1));
    if (!ma || !mi || !pa) return std::nullopt;
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    return v;
}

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
