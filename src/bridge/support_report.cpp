#include "bridge/support_report.hpp"

#include <cctype>
#include <utility>

#include "base/text.hpp"
#include "bridge/backend_requests.hpp"
#include "bridge/cloud_key_store.hpp"
#include "bridge/support.hpp"
#include "config/build_settings.hpp"
#include "state/backend_manager.hpp"
#include "state/output_tail.hpp"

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
    return std::string("Vers\xC3\xA3o ") + std::string(config::build::app_version) + " \xC2\xB7 linux " +
           std::string(kArch);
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

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// `word` at `at` in `text`, letters in any case.
bool word_at(std::string_view text, std::size_t at, std::string_view word) {
    return at <= text.size() && ascii_iequals(text.substr(at, word.size()), word);
}

// Where `word` first appears in `text` from `from` on, letters in any case.
std::size_t find_ascii_ci(std::string_view text, std::string_view word, std::size_t from = 0) {
    for (std::size_t i = from; i + word.size() <= text.size(); ++i)
        if (word_at(text, i, word)) return i;
    return std::string_view::npos;
}

// What a text puts around an address: it ends the address in any form.
bool ends_address(char c) {
    return c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || static_cast<unsigned char>(c) <= 0x20 ||
           c == 0x7F;
}

// The ways an address's "://" is written: plainly, escaped in JSON text
// ("http:\/\/…") and percent-encoded inside another address's query
// ("http%3A%2F%2F…"). `authority` gives how many characters at `i` belong to
// the authority in that form: 0 where it ends.
struct AddressForm {
    std::string_view separator;
    std::size_t (*authority)(std::string_view text, std::size_t i);
};

std::size_t plain_authority(std::string_view text, std::size_t i) {
    const char c = text[i];
    return ends_address(c) || c == '/' || c == '?' || c == '#' ? 0 : 1;
}

std::size_t json_authority(std::string_view text, std::size_t i) {
    // "\\" is one escaped backslash of the user information; any other
    // escape ("\/", "\"", "\n") ends the authority.
    if (text[i] == '\\') return i + 1 < text.size() && text[i + 1] == '\\' ? 2 : 0;
    return plain_authority(text, i);
}

std::size_t percent_authority(std::string_view text, std::size_t i) {
    // Inside an encoded address "/", "?" and "#" are encoded; a plain "&" or
    // "=" belongs to the address around it.
    for (std::string_view encoded : {"%2F", "%3F", "%23"})
        if (word_at(text, i, encoded)) return 0;
    return text[i] == '&' || text[i] == '=' ? 0 : plain_authority(text, i);
}

constexpr AddressForm kAddressForms[] = {
    {"://", plain_authority}, {":\\/\\/", json_authority}, {"%3A%2F%2F", percent_authority}};

// The user information ends at the last "@" before the host, written plainly
// or percent-encoded ("%40").
std::size_t user_info_end(std::string_view text, std::size_t from, std::size_t to) {
    std::size_t found = std::string_view::npos;
    for (std::size_t i = from; i < to; ++i)
        if (text[i] == '@' || word_at(text.substr(0, to), i, "%40")) found = i;
    return found;
}

// "scheme://user:password@host" in each form: the user information (a token
// alone, "https://token@host", too) becomes the mark.
void redact_address_user_info(std::string& text, const AddressForm& form) {
    for (std::size_t at = 0; (at = find_ascii_ci(text, form.separator, at)) != std::string::npos;) {
        const std::size_t start = at + form.separator.size();
        std::size_t end = start;
        while (end < text.size())
            if (const std::size_t n = form.authority(text, end)) end += n;
            else break;
        const std::size_t user_end = user_info_end(text, start, end);
        if (user_end == std::string::npos) {
            at = start;
            continue;
        }
        text.replace(start, user_end - start, kRedacted);
        at = start + kRedacted.size();
    }
}

// A character of "user:password@host" written without a scheme. Brackets and
// slashes cannot be part of it; they end the address that a scheme form left
// ("http://[redacted]@host").
bool in_bare_address(char c) {
    return !ends_address(c) && c != '/' && c != '?' && c != '#' && c != '[' && c != ']' && c != '{' && c != '}' &&
           c != '|';
}

// "user:password@host" with no scheme, plainly or percent-encoded: only with
// a password (a colon before the "@"), so an e-mail address stays, and not
// after "mailto:".
void redact_bare_user_info(std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!in_bare_address(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && in_bare_address(text[end])) ++end;
        const std::size_t user_end = user_info_end(text, i, end);
        if (user_end != std::string::npos) {
            const std::string_view user = std::string_view(text).substr(i, user_end - i);
            const bool password =
                user.find(':') != std::string_view::npos || find_ascii_ci(user, "%3A") != std::string::npos;
            if (password && !word_at(user, 0, "mailto:")) {
                text.replace(i, user.size(), kRedacted);
                end = end - user.size() + kRedacted.size();
            }
        }
        i = end;
    }
}

// The credentials of "Authorization: Basic …" and "… Bearer …" header lines,
// the header named in any case (so "Proxy-Authorization" too), also as a
// quoted key of JSON or of a printed dictionary.
void redact_authorization(std::string& text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    auto in_token = [](char c) {  // base64 and the token characters of the header
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' ||
               c == '+' || c == '/' || c == '=';
    };
    constexpr std::string_view kHeaderName = "authorization";
    for (std::size_t at = 0; (at = find_ascii_ci(text, kHeaderName, at)) != std::string::npos;) {
        std::size_t i = at + kHeaderName.size();
        at = i;
        while (i < text.size() && (text[i] == '"' || text[i] == '\'' || text[i] == '\\')) ++i;
        while (i < text.size() && is_space(text[i])) ++i;
        if (i >= text.size() || text[i] != ':') continue;
        ++i;
        while (i < text.size() && (is_space(text[i]) || text[i] == '"' || text[i] == '\'' || text[i] == '\\')) ++i;
        std::size_t scheme = 0;
        for (std::string_view name : {"basic", "bearer"})
            if (word_at(text, i, name)) scheme = name.size();
        if (scheme == 0 || i + scheme >= text.size() || !is_space(text[i + scheme])) continue;
        i += scheme;
        while (i < text.size() && is_space(text[i])) ++i;
        std::size_t end = i;
        // "\/" is a slash of the token in JSON text.
        while (end < text.size() &&
               (in_token(text[end]) || (text[end] == '\\' && end + 1 < text.size() && text[end + 1] == '/')))
            end += text[end] == '\\' ? 2 : 1;
        if (end == i) continue;
        text.replace(i, end - i, kRedacted);
        at = i + kRedacted.size();
    }
}

}  // namespace

std::string redact_credentials(std::string text) {
    for (const AddressForm& form : kAddressForms) redact_address_user_info(text, form);
    redact_bare_user_info(text);
    redact_authorization(text);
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
    auto redact = [&secrets](std::string text) { return redact_credentials(redact_secrets(std::move(text), secrets)); };
    const std::string report =
        support_report_text(redact(std::move(error)), redact(std::move(status_line)), redact(std::move(server_output)));
    co_return co_await post_support_message(std::move(settings), report);
}

}  // namespace zefo::bridge
