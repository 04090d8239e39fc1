/*
 * Checks the launch pieces for the backend: its arguments follow the stored port, its environment
 * carries the key and turns the UI off, its program path passes through as text, and the start-up
 * checklist differs by private mode and names the current port.
 */
#include "services/launch_command.hpp"
#include "state/backend_port.hpp"

#include <gtest/gtest.h>


namespace zefo::services {
namespace {

TEST(LaunchCommand, Pieces) {
    state::backend_port().store(8003);
    EXPECT_EQ(backend_args(), (std::vector<std::string>{"serve", "--port", "8003"}));
    // An empty key still yields the ZEFO_API_KEY entry, and it comes first, so the next check can
    // read the key at index 0.
    EXPECT_EQ(backend_env(""), (std::vector<std::pair<std::string, std::string>>{{"ZEFO_API_KEY", ""}, {"ZEFO_SERVE_UI", "0"}}));
    EXPECT_EQ(backend_env("k")[0].second, "k");
    EXPECT_EQ(backend_program("/opt/zefo/backend/zefo-backend"), "/opt/zefo/backend/zefo-backend");
    // A byte that is not valid UTF-8 comes back as the replacement character U+FFFD, encoded as EF
    // BF BD.
    EXPECT_EQ(backend_program(std::string("/opt/z\xff/zefo-backend")), "/opt/z\xEF\xBF\xBD/zefo-backend");
}

TEST(LaunchCommand, Checklist) {
    EXPECT_EQ(startup_checklist_for(false, 8000),
              "1. Nenhum outro programa está usando a porta 8000\n"
              "2. A instalação do Zefo está completa (reinstale o Zefo se continuar)");
    const std::string priv = startup_checklist_for(true, 8000);
    EXPECT_EQ(priv,
              "1. Saia do Zefo pelo ícone dele (Sair do Zefo) e abra de novo\n"
              "2. Se continuar, reinicie o computador; se ainda assim não abrir, reinstale o Zefo");
    // Outside private mode (no resource folder in this process) the current port shows.
    state::backend_port().store(8007);
    EXPECT_EQ(startup_checklist(), startup_checklist_for(false, 8007));
}

}  // namespace
}  // namespace zefo::services
