#include "app/shell_events.hpp"

#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace zefo::app {

namespace {

void run_detached(const std::function<void()>& fn) {
    if (!fn) return;
    try {
        std::thread(fn).detach();
    } catch (const std::system_error&) {
        // No thread: the widget simply keeps its old state.
    }
}

class WidgetShellEvents final : public state::ShellEvents {
public:
    explicit WidgetShellEvents(WidgetSteps widget) : widget_(std::move(widget)) {}

    void backend_port_changed(std::uint16_t) override { run_detached(widget_.refresh_page); }
    void startup_finished(bool ready) override {
        if (ready) run_detached(widget_.refresh_page);
    }
    void start_run_finished() override { run_detached(widget_.enable_once); }

private:
    const WidgetSteps widget_;
};

}  // namespace

state::SharedShellEvents make_shell_events(const WidgetSteps& widget) {
    return std::make_shared<WidgetShellEvents>(widget);
}

}  // namespace zefo::app
