// The texts of the start-up sequence: every user-facing failure text and the
// small helpers that build them. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/build_settings.hpp"

namespace zefo::services {

// Where the user downloads the model engine.
inline constexpr std::string_view kEngineDownloadUrl = "https://ollama.com/download";
// The support contact named when the model does not load (a build setting).
inline constexpr std::string_view kSupportEmail = config::build::support_email;
// The sentence that tells the user how to restart the shell.
inline constexpr std::string_view kRestartHint =
    "Saia do Zefo pelo ícone dele (Sair do Zefo) e abra de novo";

// `message`, then "\n\nDetalhes técnicos:\n" and the trimmed detail when the
// trimmed detail is not empty.
std::string append_technical_details(std::string message, std::string_view detail);

std::string ollama_missing_message();

// The code in decimal ("-1" for -1); none for no code.
std::optional<std::string> exit_code_text(std::optional<std::int32_t> code);
// The text, or "desconhecido".
std::string text_or_unknown(std::optional<std::string> text);

// Every backend port of the range is taken.
std::string no_free_port_message(std::uint16_t first, std::uint16_t last);
// The engine did not answer in time while the installed backend exists.
std::string engine_not_started_message();
// The custom inference server did not answer; an empty host is named as
// "(nenhum endereço configurado)". The host, as the user typed it, is
// escaped and cut as escape_for_message does (here and below).
std::string custom_server_unreachable_message(std::string_view host);
// The start-up's detail while it reaches the custom server.
std::string connecting_detail(std::string_view host);
// config.toml could not take the custom server's address.
std::string custom_server_save_failed_message(std::string_view detail);
// A server on the backend port answered /health with 503.
std::string foreign_server_not_ready_message(std::uint16_t port);
// A server on the backend port answered /health with another failure status.
std::string foreign_server_message(std::uint16_t port, int status);
// No installed backend.
std::string incomplete_install_message();
// The backend could not be started.
std::string backend_spawn_failed_message(std::string_view checklist, std::string_view detail);
// The backend answered 503: its model did not load.
std::string model_not_loaded_message(std::string_view body);
// The backend exited before it was ready.
std::string backend_exited_message(std::optional<std::int32_t> code, std::string_view checklist,
                                   std::string_view tail);
// The backend was not ready within the limit.
std::string backend_timed_out_message(std::string_view checklist, std::string_view tail);

// Puts `model` in place of the argument after the first "--model". False
// (arguments unchanged) when there is no "--model" or it is the last one.
bool apply_backend_model(std::vector<std::string>& args, const std::string& model);
// The stderr line written when apply_backend_model could not apply the model.
std::string model_not_applied_warning(const std::string& model, const std::vector<std::string>& args);

}  // namespace zefo::services
