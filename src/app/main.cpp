// zefo-desktop: the desktop shell of Zefo.
#include "app/run.hpp"
#include "app/widget_wiring.hpp"

namespace {

int program_main(int argc, char** argv) {
    zefo::app::RunOptions options;
    options.steps.widget = zefo::app::widget_steps();
    options.steps.add_commands.push_back(
        [](zefo::app::CommandTable& table) { zefo::app::add_widget_commands(table, {}); });
    return zefo::app::run(argc, argv, std::move(options));
}

}  // namespace

int main(int argc, char** argv) { return program_main(argc, argv); }
