/*
 * Checks the start-up texts by exact string: how technical details are added to a message, how an
 * exit code becomes text, the fixed messages with their ports and HTTP status, and how the
 * backend's argument list takes a resolved model. Each check calls a helper directly with literal
 * input and needs no process or network.
 */
#include "services/startup_texts.hpp"

#include <gtest/gtest.h>

namespace zefo::services {
namespace {

TEST(StartupTexts, TechnicalDetails) {
    // Details made only of whitespace add nothing, the same as empty details. Otherwise they are
    // trimmed at both ends and added after a blank line and a heading, so "\n boom \n" becomes
    // "boom" on the check below.
    EXPECT_EQ(append_technical_details("M", "  \n\t "), "M");
    EXPECT_EQ(append_technical_details("M", ""), "M");
    EXPECT_EQ(append_technical_details("M", "\n boom \n"), "M\n\nDetalhes técnicos:\nboom");
    EXPECT_EQ(exit_code_text(-5), "-5");
    EXPECT_EQ(exit_code_text(0), "0");
    // A missing exit code stays missing as text, and text_or_unknown replaces it with the fallback
    // word that the exited message prints inside its parentheses.
    EXPECT_EQ(exit_code_text(std::nullopt), std::nullopt);
    EXPECT_EQ(text_or_unknown(exit_code_text(std::nullopt)), "desconhecido");
    // With empty details, the exited message ends at the checklist text "C" and has no details
    // section.
    EXPECT_EQ(backend_exited_message(std::nullopt, "C", ""),
              "O servidor do Zefo fechou antes de ficar pronto (código desconhecido). Confira:\nC");
}

TEST(StartupTexts, FixedTexts) {
    EXPECT_EQ(no_free_port_message(8000, 8019),
              "Não foi possível iniciar o Zefo: as portas 8000 a 8019 deste computador estão ocupadas por outros "
              "programas. Feche os programas que você não está usando ou reinicie o computador e abra o Zefo de "
              "novo.");
    EXPECT_EQ(engine_not_started_message(),
              "O motor de IA do Zefo não iniciou. Saia do Zefo pelo ícone dele (Sair do Zefo) e abra de novo. Se "
              "continuar, reinicie o computador ou reinstale o Zefo.");
    EXPECT_EQ(foreign_server_message(8000, 404),
              "Port 8000 is already in use by another service (it answered /health with HTTP 404 Not Found). Stop "
              "that service or change the Zefo port, then relaunch.\n\nTo identify it:\n  ss -ltnp 'sport = "
              ":8000'");
    // A status with no known reason phrase, such as 599, still produces the message, with a
    // placeholder in place of the phrase.
    EXPECT_NE(foreign_server_message(8000, 599).find("HTTP 599 <unknown status code>)"), std::string::npos);
    EXPECT_EQ(custom_server_save_failed_message("Invalid config.toml: x"),
              "Não foi possível salvar a configuração do seu servidor de IA.\n\nDetalhes técnicos:\nInvalid "
              "config.toml: x");
    // Details of only whitespace give the same message as no details.
    EXPECT_EQ(model_not_loaded_message(" \n"), model_not_loaded_message(""));
    EXPECT_EQ(backend_timed_out_message("C", "t"),
              "O Zefo não terminou de iniciar em 10 minutos. Confira:\nC\n\nDetalhes técnicos:\nt");
}

TEST(StartupTexts, BackendModelArgument) {
    std::vector<std::string> args{"serve", "--port", "8000", "--engine", "ollama", "--model", "a", "--model", "b"};
    EXPECT_TRUE(apply_backend_model(args, "x"));
    // The value after the first "--model", at index 6, is overwritten in place, and the call
    // reports success.
    EXPECT_EQ(args[6], "x");
    EXPECT_EQ(args[8], "b");  // only the first "--model" counts
    // A trailing "--model" with no value after it is not applied: the call returns false and
    // leaves the list exactly as it was.
    std::vector<std::string> last{"serve", "--model"};
    EXPECT_FALSE(apply_backend_model(last, "x"));
    EXPECT_EQ(last, (std::vector<std::string>{"serve", "--model"}));
    // The warning quotes the model with its inner quote escaped and prints the arguments as a
    // bracketed list of quoted items.
    EXPECT_EQ(model_not_applied_warning("q\"x", {"serve", "--port", "8000"}),
              "Warning: resolved model \"q\\\"x\" could not be applied; '--model <value>' not found in serve args "
              "[\"serve\", \"--port\", \"8000\"]\n");
}

}  // namespace
}  // namespace zefo::services
