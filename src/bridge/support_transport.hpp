// The support transport: how the shell talks to the maker's support service.
//
// support_request POSTs a JSON object (compact, "Content-Type:
// application/json") to <base URL><path> over a fresh connection, with a
// connect limit and a limit for the whole request, and gives back the reply
// body as JSON. Every body starts from the installation's identification:
//   {"installation_id": "<32 lower-case hex digits>"}
// The id is 16 bytes from the OS random source, made at the first use and
// kept in the data home ("installation-id"), so it never says anything about
// the user. Errors are JSON objects {"message": "<one line>"} (plus "status"
// for an error reply), which the commands reject with unchanged:
//   "Support installation id unavailable: {}"   the id cannot be read or made
//   "Support service unreachable: {}"            no reply (refused, TLS, time-out)
//   "Support service answered {}"                a status outside 2xx ("503 Service Unavailable")
//   "Invalid response from the support service: {}"  a 2xx reply that is not JSON
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "runtime/runtime.hpp"

namespace zefo::bridge {

struct SupportSettings {
    std::string base_url;  // the build setting ZEFO_SUPPORT_BASE_URL in the product
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds timeout{20000};
};

// A reply value, or an Error whose value is the transport's error value
// {"message": …} (the page gets that object, not the text).
using SupportOutcome = Expected<nlohmann::ordered_json>;

inline constexpr std::string_view kInstallationIdFile = "installation-id";

// The text, with the value {"message": text}.
Error support_error(std::string text);

// {"installation_id": id} with the id of the data home, made when missing or
// unusable. Serialised within the process, so concurrent first uses agree.
SupportOutcome installation_identity();

rt::Task<SupportOutcome> support_request(SupportSettings settings, std::string path, nlohmann::ordered_json body);

}  // namespace zefo::bridge
