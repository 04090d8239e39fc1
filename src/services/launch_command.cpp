/*
 * Builds the backend's program, arguments and environment, and the checklist shown when its start
 * fails. The port is read from the shared backend port on each call, so the arguments and the
 * checklist reflect whatever port is stored at that moment.
 */
#include "services/launch_command.hpp"

#include "base/text.hpp"
#include "state/backend_port.hpp"
#include "state/private_mode.hpp"

namespace zefo::services {

std::string backend_program(const std::filesystem::path& installed_backend) {
    return utf8_lossy(installed_backend.native());
}

std::vector<std::string> backend_args() { return {"serve", "--port", std::to_string(state::backend_port().load())}; }

std::vector<std::pair<std::string, std::string>> backend_env(const std::string& key) {
    return {{"ZEFO_API_KEY", key}, {"ZEFO_SERVE_UI", "0"}};
}

std::string startup_checklist_for(bool private_mode, std::uint16_t port) {
    // The private-mode text ignores the port argument and offers restart and reinstall steps
    // instead.
    if (private_mode)
        return "1. Saia do Zefo pelo ícone dele (Sair do Zefo) e abra de novo\n"
               "2. Se continuar, reinicie o computador; se ainda assim não abrir, reinstale o Zefo";
    return "1. Nenhum outro programa está usando a porta " + std::to_string(port) +
           "\n2. A instalação do Zefo está completa (reinstale o Zefo se continuar)";
}

std::string startup_checklist() {
    const bool priv = state::private_mode();
    return startup_checklist_for(priv, state::backend_port().load());
}

}  // namespace zefo::services
