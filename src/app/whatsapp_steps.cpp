#include "app/whatsapp_steps.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "config/build_settings.hpp"
#include "desktop/notification.hpp"
#include "desktop/shell_open.hpp"
#include "state/data_home.hpp"
#include "whatsapp/commands.hpp"
#include "whatsapp/plugin.hpp"
#include "whatsapp/settings.hpp"
#include "whatsapp/window.hpp"

namespace zefo::app {

namespace {

// The notification service is reached with blocking D-Bus calls: they run on
// one worker thread of their own, in the order the page raised them, so the
// page's calls never hold up the event loop. A page that raises more than
// kMaxWaiting notifications faster than the service takes them loses the
// newest ones.
class NotificationQueue {
public:
    static constexpr std::size_t kMaxWaiting = 100;

    void push(std::string title, std::string body) {
        std::lock_guard lk(mu_);
        if (waiting_.size() >= kMaxWaiting) return;
        waiting_.emplace_back(std::move(title), std::move(body));
        if (!running_) {
            running_ = true;
            try {
                std::thread([this] { drain(); }).detach();
            } catch (const std::exception&) {
                running_ = false;  // no thread to be had: the next push tries again
            }
        }
        cv_.notify_one();
    }

private:
    void drain() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return !waiting_.empty(); });
            auto [title, body] = std::move(waiting_.front());
            waiting_.pop_front();
            lk.unlock();
            (void)desktop::show_notification(title, body);
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<std::string, std::string>> waiting_;
    bool running_ = false;
};

NotificationQueue& notification_queue() {
    static auto* queue = new NotificationQueue;  // lives as long as the process, like its thread
    return *queue;
}

}  // namespace

whatsapp::SharedContext product_whatsapp_context() {
    auto ctx = std::make_shared<whatsapp::WhatsappContext>();
    ctx->web_url = std::string(config::build::whatsapp_web_url);
    ctx->data_home = [] { return state::data_home(); };
    ctx->notify = [](const std::string& title, const std::string& body) -> Expected<void> {
        notification_queue().push(title, body);
        return {};
    };
    ctx->open_with_default_handler = [](const std::string& target) { return desktop::open_with_default_handler(target); };
    return ctx;
}

void add_whatsapp(SubsystemSteps& steps, whatsapp::SharedContext ctx) {
    steps.whatsapp.reopen_window = [ctx](const desktop::AppHandle& app) { whatsapp::reopen_whatsapp_window(app, ctx); };
    steps.whatsapp.show_window = [ctx](const desktop::AppHandle& app) { return whatsapp::show_whatsapp_window(app, ctx); };
    steps.whatsapp.plugin_handler = whatsapp::whatsapp_plugin_handler(ctx);
    steps.add_commands.push_back([ctx](CommandTable& table) { whatsapp::add_whatsapp_commands(table, ctx); });
}

}  // namespace zefo::app
