#include "app/shell_events.hpp"

#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace zefo::app {

namespace {

class WidgetShellEvents final : public state::ShellEvents {
public:
    WidgetShellEvents(const desktop::AppHandle& app, WidgetSteps widget) : app_(app), widget_(std::move(widget)) {}

    void backend_port_changed(std::uint16_t) override { run_detached(widget_.refresh_page); }
    void startup_finished(bool ready) override {
        if (ready) run_detached(widget_.refresh_page);
    }
    void start_run_finished() override { run_detached(widget_.enable_once); }

private:
    void run_detached(const std::function<void(const desktop::AppHandle&)>& step) const {
        if (!step) return;
        auto app = app_.lock();
        if (!app) return;  // the application has ended
        try {
            std::thread([step, app = std::move(*app)] { step(app); }).detach();
        } catch (const std::system_error&) {
            // No thread: the widget simply keeps its old state.
        }
    }

    // The application holds these events as managed state: a weak reference,
    // so neither keeps the other alive.
    const desktop::WeakAppHandle app_;
    const WidgetSteps widget_;
};

}  // namespace

state::SharedShellEvents make_shell_events(const desktop::AppHandle& app, const WidgetSteps& widget) {
    return std::make_shared<WidgetShellEvents>(app, widget);
}

}  // namespace zefo::app
