#pragma once
// The two pattern kinds of the access tables: glob patterns over window and
// web-view labels, and URL patterns (URL Pattern standard syntax) over the
// addresses of remote pages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zefo::config {

// `*` any run of characters, `?` one character, `[…]` one of a set
// (ranges "a-z", negation "[!…]" or "[^…]"), `\` takes the next character
// literally. Matched against the whole label.
class GlobPattern {
public:
    static std::optional<GlobPattern> compile(std::string_view text);
    bool matches(std::string_view label) const;
    const std::string& source() const { return source_; }

private:
    std::string source_;
};

// A URL pattern in the constructor-string form "scheme://host[:port]/path
// [?search][#hash]". Each part may hold `*` (any run of characters) and
// named groups ":name" (one host label or one path segment); `\` escapes.
// An absent or empty search or hash becomes "*", an absent or empty path
// or "/" becomes "*", absent user name and password are "*", and an absent
// port matches only the scheme's default port. Regular-expression groups,
// optional groups and modifiers are not supported and fail to compile.
class UrlPattern {
public:
    static std::optional<UrlPattern> compile(std::string_view text);
    bool matches(std::string_view url) const;
    const std::string& source() const { return source_; }

    struct Part {
        enum class Kind { Literal, Any, Segment };
        Kind kind;
        std::string text;
    };
    using Component = std::vector<Part>;

private:
    std::string source_;
    Component protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

}  // namespace zefo::config
