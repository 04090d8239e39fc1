// The support report: one plain-text message with the error, the version and
// platform, the start-up state and the backend's last output lines, posted
// into the support conversation.
//
// Lengths count characters (Unicode scalar values). The error is trimmed and
// cut to 700 characters; the server section holds at most the last 15
// non-blank lines and only what fits in 2000 characters for the whole report.
// Before the text is laid out, the backend key and every stored cloud key are
// replaced by "[redacted]" wherever they appear, and so are the user
// information ("user:password@") of every address and the credentials of
// authorization headers: the report never carries a key or a password.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/support_transport.hpp"
#include "state/backend_manager.hpp"
#include "state/setup_status.hpp"

namespace zefo::bridge {

inline constexpr std::size_t kReportErrorLimit = 700;
inline constexpr std::size_t kReportLimit = 2000;
inline constexpr std::size_t kReportServerLines = 15;
// Longest wait for the stored cloud keys that the report must leave out.
inline constexpr std::chrono::seconds kReportKeyLookupLimit{3};

// "Versão 3.3.0 · linux x86_64" (the version line without its line breaks).
std::string report_version_text();

// "<phase> <detail>" then " · <error>" or else " · <download_error>" when set.
std::string report_status_line(const state::SetupStatus& status);

// Pure layout of the report text.
std::string support_report_text(std::string_view error, std::string_view status_line, std::string_view server_output);

// `text` with every occurrence of each secret (8 characters or longer) replaced
// by "[redacted]".
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

// `text` with the credentials it may carry replaced by "[redacted]": the user
// information of every "scheme://user:password@host" address
// ("https://[redacted]@host"), also JSON-escaped ("http:\/\/…") or
// percent-encoded ("http%3A%2F%2F[redacted]%40host"); "user:password@host"
// without a scheme ("[redacted]@host"; an e-mail address has no password and
// stays); and the credentials of "Authorization: Basic …" and "… Bearer …"
// headers ("Authorization: Basic [redacted]").
std::string redact_credentials(std::string text);

// Gathers the state (each part empty when its record is absent), lays the
// report out and posts it; the outcome of post_support_message unchanged.
rt::Task<SupportOutcome> compose_support_report(SupportSettings settings,
                                                std::optional<state::SharedSetupStatus> status,
                                                std::optional<state::SharedBackendManager> backend,
                                                std::string error);

}  // namespace zefo::bridge
