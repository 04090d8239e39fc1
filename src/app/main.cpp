// zefo-desktop: the desktop shell of Zefo.
#include "app/commands.hpp"
#include "app/run.hpp"
#include "app/widget_wiring.hpp"
#include "bridge/commands.hpp"
#include "app/whatsapp_steps.hpp"

namespace {

// The bridge's commands in the table; a rejection keeps its structured value
// (the support transport's error), which the page receives as JSON.
void add_bridge_commands(zefo::app::CommandTable& table) {
    for (auto& command : zefo::bridge::bridge_commands(zefo::bridge::product_support_settings())) {
        table.add_async(command.name, [body = std::move(command.body)](zefo::desktop::AppHandle app,
                                                                      zefo::desktop::Invoke call)
                                          -> zefo::rt::Task<zefo::app::Answer> {
            auto bridge_call = zefo::bridge::bridge_call(app, call);
            zefo::bridge::CommandAnswer answer = co_await body(std::move(bridge_call));
            zefo::app::Answer out = nlohmann::json(nullptr);
            if (answer) out = nlohmann::json(std::move(*answer));
            else out = zefo::fail(std::move(answer).error());
            co_return out;
        });
    }
}

int program_main(int argc, char** argv) {
    zefo::app::RunOptions options;
    options.steps.widget = zefo::app::widget_steps();
    options.steps.add_commands.push_back([](zefo::app::CommandTable& table) {
        zefo::app::add_widget_commands(table, zefo::bridge::widget_support_reporter());
    });
    options.steps.add_commands.push_back(add_bridge_commands);
    zefo::app::add_whatsapp(options.steps, zefo::app::product_whatsapp_context());
    return zefo::app::run(argc, argv, std::move(options));
}

}  // namespace

int main(int argc, char** argv) { return program_main(argc, argv); }
