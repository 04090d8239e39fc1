#include "desktop/csp.hpp"

#include "base/text.hpp"

#include <vector>

namespace zefo::desktop::detail {
namespace {

std::string name_of(std::string_view directive) {
    directive = trim_ascii(directive);
    return ascii_lower(directive.substr(0, directive.find_first_of(" \t")));
}

// Whether the directive already lists `source` (sources are compared without
// regard to case, as schemes and hosts are).
bool lists_source(std::string_view directive, std::string_view source) {
    const std::string wanted = ascii_lower(source);
    size_t i = 0;
    while (i < directive.size()) {
        while (i < directive.size() && (directive[i] == ' ' || directive[i] == '\t')) ++i;
        size_t end = directive.find_first_of(" \t", i);
        if (end == std::string_view::npos) end = directive.size();
        if (i < end && ascii_lower(directive.substr(i, end - i)) == wanted) return true;
        i = end;
    }
    return false;
}

}  // namespace

std::string add_bridge_to_csp(std::string_view policy) {
    // Directives are separated by ";"; the text between them is kept as is.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = policy.find(';', start);
        parts.emplace_back(policy.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    auto append_source = [](std::string& directive) {
        size_t keep = directive.find_last_not_of(" \t");
        std::string tail = directive.substr(keep + 1);
        directive = directive.substr(0, keep + 1) + " " + std::string(kBridgeOrigin) + tail;
    };
    for (auto& part : parts)
        if (name_of(part) == "connect-src") {
            // 'none' alone would make the added source void the directive's
            // intent; a policy that lists the bridge already keeps one copy.
            if (ascii_lower(part).find("'none'") == std::string::npos && !lists_source(part, kBridgeOrigin))
                append_source(part);
            std::string out;
            for (size_t i = 0; i < parts.size(); ++i) out += (i ? ";" : "") + parts[i];
            return out;
        }
    for (auto& part : parts)
        if (name_of(part) == "default-src") {
            if (ascii_lower(part).find("'none'") != std::string::npos) return std::string(policy);
            // connect-src falls back to default-src: give it the same sources plus the bridge.
            std::string sources(trim_ascii(part));
            sources = "connect-src" + sources.substr(std::string("default-src").size());
            if (!lists_source(sources, kBridgeOrigin)) sources += " " + std::string(kBridgeOrigin);
            std::string out(policy);
            size_t last = out.find_last_not_of(" \t");
            bool ends_with_separator = last != std::string::npos && out[last] == ';';
            return out + (ends_with_separator ? " " : "; ") + sources;
        }
    return std::string(policy);
}

}  // namespace zefo::desktop::detail
