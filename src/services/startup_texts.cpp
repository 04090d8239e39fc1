/*
 * Builds the start-up's user-facing texts with fmt::format. Most failure texts end in
 * append_technical_details, which adds a "Detalhes técnicos" section only when the trimmed detail
 * has content, so empty or whitespace-only stderr or bodies add nothing. Hosts go through
 * escape_for_message, and the foreign-server texts carry the port and the lookup command from
 * port_owner_command. apply_backend_model and model_not_applied_warning work as a pair: when the
 * first returns false, the second renders the serve arguments as a quoted list for a stderr
 * warning.
 */
#include "services/startup_texts.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/text.hpp"
#include "net/http.hpp"
#include "services/ports.hpp"

namespace zefo::services {

std::string append_technical_details(std::string message, std::string_view detail) {
    // Trimming comes first, so the emptiness check sees the trimmed text; for example "\n  fatal:
    // no model  \n" becomes "fatal: no model", and "  " leaves the message unchanged.
    const auto trimmed = trim_unicode_ws(detail);
    if (trimmed.empty()) return message;
    message += "\n\nDetalhes técnicos:\n";
    message += trimmed;
    return message;
}

std::string ollama_missing_message() {
    return fmt::format("O Ollama não iniciou. Instale em {} e abra o Zefo de novo.", kEngineDownloadUrl);
}

std::optional<std::string> exit_code_text(std::optional<std::int32_t> code) {
    // A missing code stays missing, and text_or_unknown later turns it into "desconhecido"; a code
    // of 3 gives "3".
    if (!code) return std::nullopt;
    return std::to_string(*code);
}

std::string text_or_unknown(std::optional<std::string> text) {
    return text ? std::move(*text) : std::string("desconhecido");
}

std::string no_free_port_message(std::uint16_t first, std::uint16_t last) {
    return fmt::format(
        "Não foi possível iniciar o Zefo: as portas {} a {} deste computador estão ocupadas por outros "
        "programas. Feche os programas que você não está usando ou reinicie o computador e abra o Zefo de novo.",
        std::to_string(first), std::to_string(last));
}

std::string engine_not_started_message() {
    return fmt::format("O motor de IA do Zefo não iniciou. {}. Se continuar, reinicie o computador ou reinstale o Zefo.",
                kRestartHint);
}

std::string custom_server_unreachable_message(std::string_view host) {
    return fmt::format(
        "Não foi possível falar com o seu servidor de IA em {}. Abra esse servidor (por exemplo, o LM Studio), "
        "confira o endereço em Configurações e abra o Zefo de novo.",
        host.empty() ? std::string("(nenhum endereço configurado)") : escape_for_message(host));
}

std::string connecting_detail(std::string_view host) {
    return fmt::format("Conectando a {}...", escape_for_message(host));
}

std::string custom_server_save_failed_message(std::string_view detail) {
    return append_technical_details("Não foi possível salvar a configuração do seu servidor de IA.", detail);
}

std::string foreign_server_not_ready_message(std::uint16_t port) {
    return fmt::format(
        "An API server is already running on port {} but its inference engine isn't ready (HTTP 503). If this "
        "is your `zefo serve`, wait for it to finish loading and relaunch. Otherwise, stop that service or "
        "change the port.",
        std::to_string(port));
}

std::string foreign_server_message(std::uint16_t port, int status) {
    const auto p = std::to_string(port);
    return fmt::format(
        "Port {} is already in use by another service (it answered /health with HTTP {}). Stop that service or "
        "change the Zefo port, then relaunch.\n\nTo identify it:\n  {}",
        p, net::status_text(status), port_owner_command(port));
}

std::string incomplete_install_message() {
    return "A instalação do Zefo está incompleta: falta o servidor do Zefo. Reinstale o Zefo.";
}

std::string backend_spawn_failed_message(std::string_view checklist, std::string_view detail) {
    return append_technical_details(fmt::format("Não foi possível iniciar o servidor do Zefo. Confira:\n{}", checklist),
                                    detail);
}

std::string model_not_loaded_message(std::string_view body) {
    const auto contact = fmt::format("Se continuar, escreva para {} contando o que aparece aqui.", kSupportEmail);
    // kRestartHint has no final period, so the format supplies ". " after it before the contact
    // sentence.
    return append_technical_details(
        fmt::format("O servidor do Zefo abriu, mas o modelo de IA não carregou. {}. {}", kRestartHint, contact), body);
}

std::string backend_exited_message(std::optional<std::int32_t> code, std::string_view checklist,
                                   std::string_view tail) {
    // The code passes through exit_code_text and text_or_unknown: 3 prints "3", -1 prints "-1",
    // and no code prints "desconhecido".
    return append_technical_details(fmt::format("O servidor do Zefo fechou antes de ficar pronto (código {}). Confira:\n{}",
                                         text_or_unknown(exit_code_text(code)), checklist),
                                    tail);
}

std::string backend_timed_out_message(std::string_view checklist, std::string_view tail) {
    return append_technical_details(fmt::format("O Zefo não terminou de iniciar em 10 minutos. Confira:\n{}", checklist),
                                    tail);
}

bool apply_backend_model(std::vector<std::string>& args, const std::string& model) {
    // Only the first "--model" counts. A flag in last place has no value to replace, so
    // {"--agent", "orchestrator", "--model"} returns false and leaves args as they were.
    const auto it = std::find(args.begin(), args.end(), "--model");
    if (it == args.end() || it + 1 == args.end()) return false;
    *(it + 1) = model;
    return true;
}

std::string model_not_applied_warning(const std::string& model, const std::vector<std::string>& args) {
    std::string list = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) list += ", ";
        // Each argument is quoted with json_quote and separated by ", ", giving a list such as
        // ["serve", "--port", "8080"] for the warning.
        list += json_quote(args[i]);
    }
    list += "]";
    // The trailing newline makes the warning a whole stderr line of its own.
    return fmt::format("Warning: resolved model {} could not be applied; '--model <value>' not found in serve args {}\n",
                quoted_string(model), list);
}

}  // namespace zefo::services
