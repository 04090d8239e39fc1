// The one error type of the shell.
//
// An Error is a text for people (logs, dialogs, the page's rejected
// promise) and, when the failure has a shape the page reads, a JSON value:
// the bridge sends `value` instead of the text when it is set.
//
// A text converts to an Error implicitly, so an `Expected<T, std::string>`
// or a plain message passes up into an `Expected<T, Error>` unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace zefo {

struct Error {
    std::string message;
    std::optional<nlohmann::ordered_json> value;

    Error() = default;
    Error(std::string text) : message(std::move(text)) {}
    Error(const char* text) : message(text) {}
    Error(std::string text, nlohmann::ordered_json structured)
        : message(std::move(text)), value(std::move(structured)) {}

    bool operator==(const Error&) const = default;
};

// For logs and test messages: the text, then the JSON value when there is one.
inline std::ostream& operator<<(std::ostream& out, const Error& error) {
    out << error.message;
    if (error.value) out << " " << error.value->dump();
    return out;
}

}  // namespace zefo
