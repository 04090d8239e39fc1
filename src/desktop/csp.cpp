#include "desktop/csp.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace zefo::desktop::detail {
namespace {

constexpr std::string_view kConnect = "connect-src";
constexpr std::string_view kDefault = "default-src";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The length of the run of non-blank bytes at s[i].
size_t word_length(std::string_view s, size_t i) {
    size_t end = i;
    while (end < s.size() && !is_blank(s[end])) ++end;
    return end - i;
}

// Whether the directive lists `source` (sources are compared without regard
// to case, as schemes and hosts are).
bool lists_source(std::string_view directive, std::string_view source) {
    size_t i = 0;
    while (i < directive.size()) {
        while (i < directive.size() && is_blank(directive[i])) ++i;
        const size_t length = word_length(directive, i);
        if (length == source.size() && ascii_iequals(directive.substr(i, length), source)) return true;
        i += length;
    }
    return false;
}

bool mentions_none(std::string_view directive) {
    for (size_t q = directive.find('\''); q != std::string_view::npos; q = directive.find('\'', q + 1))
        if (ascii_iequals(directive.substr(q, 6), "'none'")) return true;
    return false;
}

// The first directive named `name` (compared without regard to case), as a
// view into `policy` (directives are separated by ";"); empty data when
// there is none.
std::string_view first_directive(std::string_view policy, std::string_view name) {
    for (size_t start = 0;;) {
        size_t i = start;
        while (i < policy.size() && is_blank(policy[i])) ++i;
        size_t n = i;
        while (n < policy.size() && !is_blank(policy[n]) && policy[n] != ';') ++n;
        const size_t end = std::min(policy.find(';', n), policy.size());
        if (n - i == name.size() && ascii_iequals(policy.substr(i, n - i), name))
            return policy.substr(start, end - start);
        if (end == policy.size()) return {};
        start = end + 1;
    }
}

}  // namespace

void add_bridge_to_csp(std::string& policy) {
    // The text between the directives is kept as is.
    if (const std::string_view connect = first_directive(policy, kConnect); connect.data()) {
        // 'none' alone would make the added source void the directive's
        // intent; a policy that lists the bridge already keeps one copy.
        if (mentions_none(connect) || lists_source(connect, kBridgeOrigin)) return;
        const size_t keep = connect.find_last_not_of(" \t");
        const size_t at =
            static_cast<size_t>(connect.data() - policy.data()) + (keep == std::string_view::npos ? 0 : keep + 1);
        policy.insert(at, " ");
        policy.insert(at + 1, kBridgeOrigin);
        return;
    }
    const std::string_view fallback = first_directive(policy, kDefault);
    if (!fallback.data() || mentions_none(fallback)) return;
    // connect-src falls back to default-src: give it the same sources plus the bridge.
    std::string sources(kConnect);
    sources += trim_ascii(fallback).substr(kDefault.size());
    if (!lists_source(sources, kBridgeOrigin)) (sources += ' ') += kBridgeOrigin;
    const size_t last = policy.find_last_not_of(" \t");
    policy += last != std::string::npos && policy[last] == ';' ? " " : "; ";
    policy += sources;
}

}  // namespace zefo::desktop::detail
