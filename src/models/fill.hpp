// Filling "{}" placeholders of a message template (g++ 12 has no <format>).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zefo::models {

// Replaces each "{}" of `tmpl`, left to right, by the next argument; extra
// placeholders stay as they are, extra arguments are ignored.
inline std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(tmpl.size() + 32);
    auto arg = args.begin();
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        const auto hole = tmpl.find("{}", pos);
        if (hole == std::string_view::npos || arg == args.end()) {
            out.append(tmpl.substr(pos));
            break;
        }
        out.append(tmpl.substr(pos, hole - pos));
        out.append(*arg++);
        pos = hole + 2;
    }
    return out;
}

}  // namespace zefo::models
