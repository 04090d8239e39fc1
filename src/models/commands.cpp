/*
 * Registers the two model commands as async entries in the command table. Each one reads the
 * "modelName" text argument and awaits the matching engine operation in models/pull. The Answer it
 * gets back is returned as is, so the reply shapes and errors come from those functions.
 */
#include "models/commands.hpp"

#include <string>
#include <utility>

#include "models/engine_client.hpp"
#include "models/pull.hpp"

namespace zefo::models {

namespace {

using commands::Answer;

rt::Task<Answer> pull_command(desktop::AppHandle, desktop::Invoke call) {
    ZEFO_CO_TRY(std::string model, desktop::Args(call).text("modelName"));
    Answer answer = co_await pull_ollama_model(std::move(model));
    co_return answer;
}

rt::Task<Answer> delete_command(desktop::AppHandle, desktop::Invoke call) {
    ZEFO_CO_TRY(std::string model, desktop::Args(call).text("modelName"));
    Answer answer = co_await delete_ollama_model(std::move(model));
    co_return answer;
}

}  // namespace

void add_models_commands(commands::CommandTable& table) {
    table.add_async("pull_ollama_model", pull_command);
    table.add_async("delete_ollama_model", delete_command);
}

}  // namespace zefo::models
