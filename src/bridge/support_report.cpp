#include "bridge/support_report.hpp"

#include <utility>

#include "base/text.hpp"
#include "bridge/backend_requests.hpp"
#include "bridge/cloud_key_store.hpp"
#include "bridge/support.hpp"
#include "state/backend_manager.hpp"
#include "state/output_tail.hpp"

#ifndef ZEFO_APP_VERSION
#error "ZEFO_APP_VERSION must be defined by the build"
#endif

namespace zefo::bridge {

namespace {

constexpr std::string_view kHeader = "\xE2\x9A\xA0\xEF\xB8\x8F Erro no Zefo (enviado pelo bot\xC3\xA3o Enviar ao suporte)\n";
constexpr std::string_view kServerHeading = "\n\n\xC3\x9Altimas linhas do servidor:\n";  // 30 characters

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if (!is_continuation(c)) ++n;
    return n;
}

// The first `n` characters.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < s.size(); ++i) {
        if (!is_continuation(s[i]) && seen++ == n) break;
    }
    return s.substr(0, i);
}

// The last `n` characters.
std::string_view last_chars(std::string_view s, std::size_t n) {
    if (n == 0) return {};
    std::size_t i = s.size();
    std::size_t seen = 0;
    while (i > 0) {
        --i;
        if (!is_continuation(s[i]) && ++seen == n) break;
    }
    return s.substr(i);
}

std::string server_tail(std::string_view output) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = output.size();
        std::string_view line = output.substr(start, end - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        if (!trim_unicode_ws(line).empty()) lines.push_back(line);
        if (last) break;
        start = end + 1;
    }
    const std::size_t from = lines.size() > kReportServerLines ? lines.size() - kReportServerLines : 0;
    std::string tail;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) tail += '\n';
        tail += lines[i];
    }
    return tail;
}

}  // namespace

std::string report_version_text() {
    return std::string("Vers\xC3\xA3o ") + ZEFO_APP_VERSION + " \xC2\xB7 linux " + std::string(kArch);
}

std::string report_status_line(const state::SetupStatus& status) {
    std::string line = status.phase + " " + status.detail;
    if (status.error) line += " \xC2\xB7 " + *status.error;
    else if (status.download_error) line += " \xC2\xB7 " + *status.download_error;
    return line;
}

std::string support_report_text(std::string_view error, std::string_view status_line, std::string_view server_output) {
    const std::string safe_error = utf8_lossy(error);
    std::string report(kHeader);
    report += first_chars(trim_unicode_ws(safe_error), kReportErrorLimit);
    report += "\n\n" + report_version_text();
    const std::string_view status = trim_unicode_ws(status_line);
    if (!status.empty()) {
        report += "\nIn\xC3\xAD" "cio do app: ";
        report += status;
    }
    const std::string tail = server_tail(server_output);
    const std::size_t n = char_count(report) + char_count(kServerHeading);
    if (!tail.empty() && n < kReportLimit) {
        report += kServerHeading;
        report += last_chars(tail, kReportLimit - n);
    }
    return report;
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (secret.size() < 8) continue;
        std::size_t pos = 0;
        while ((pos = text.find(secret, pos)) != std::string::npos) {
            text.replace(pos, secret.size(), "[redacted]");
            pos += 10;
        }
    }
    return text;
}

std::string redact_user_info(std::string text) {
    // The authority runs from "://" to the first of these (or the end).
    auto ends_authority = [](char c) {
        return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
               static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
    };
    constexpr std::string_view kMark = "[redacted]";
    for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
        const std::size_t start = at + 3;
        std::size_t end = start;
        while (end < text.size() && !ends_authority(text[end])) ++end;
        const std::size_t user_end = text.rfind('@', end == 0 ? 0 : end - 1);
        if (user_end == std::string::npos || user_end < start) continue;
        text.replace(start, user_end - start, kMark);
        at = start + kMark.size() - 3;
    }
    return text;
}

rt::Task<SupportOutcome> compose_support_report(SupportSettings settings,
                                                std::optional<state::SharedSetupStatus> status,
                                                std::optional<state::SharedBackendManager> backend,
                                                std::string error) {
    std::string status_line;
    if (status) {
        auto lock = co_await status->lock();
        status_line = report_status_line(*lock);
    }
    std::string server_output;
    if (backend) server_output = co_await state::output_tail_text(*backend);

    // The keys the report must never carry: the backend's and the stored cloud
    // keys. A key store that does not answer (a locked keyring waiting on its
    // prompt) must not hold the report back for long: past the limit the
    // report goes out with the backend key redacted only.
    std::string backend_secret = co_await backend_key();
    std::vector<std::string> secrets{std::move(backend_secret)};
    auto gather = [] {
        std::vector<std::string> stored_keys;
        for (const std::string& name : managed_key_names())
            if (auto stored = stored_cloud_key(name)) stored_keys.push_back(std::move(stored->second));
        return stored_keys;
    };
    auto gathering = rt::run_blocking(std::move(gather));
    auto stored_keys = co_await rt::with_deadline(std::move(gathering), kReportKeyLookupLimit);
    if (stored_keys) secrets.insert(secrets.end(), stored_keys->begin(), stored_keys->end());
    auto redact = [&secrets](std::string text) { return redact_user_info(redact_secrets(std::move(text), secrets)); };
    const std::string report =
        support_report_text(redact(std::move(error)), redact(std::move(status_line)), redact(std::move(server_output)));
    co_return co_await post_support_message(std::move(settings), report);
}

}  // namespace zefo::bridge
