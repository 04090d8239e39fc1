/*
 * Collects named JSON events from any thread and lets a test block until a chosen occurrence of a
 * name arrives. The same file also serves one HTML page in one small window and lists this
 * process's child web content processes.
 */
#include "desktop/test_support.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/desktop.hpp"
#include "platform/processes.hpp"
#include "testing/eventually.hpp"

namespace zefo::desktop::testing {

void Recorder::push(std::string name, nlohmann::json value) {
    {
        std::lock_guard lk(mu_);
        entries_.emplace_back(std::move(name), std::move(value));
    }
    // The notification comes after the lock is released, so woken waiters do not immediately block
    // on the mutex that push still holds.
    cv_.notify_all();
}

// Each wake rescans all entries, counting only those called `name`, so with entries a, b, a and
// nth = 1 the second `a` is returned. On timeout `found` stays empty and nullopt is returned.
std::optional<nlohmann::json> Recorder::wait_for(const std::string& name, std::chrono::milliseconds limit, size_t nth) {
    std::unique_lock lk(mu_);
    std::optional<nlohmann::json> found;
    cv_.wait_for(lk, zefo::testing::scaled(limit), [&] {
        size_t seen = 0;
        for (auto& [n, v] : entries_)
            if (n == name && seen++ == nth) {
                found = v;
                return true;
            }
        return false;
    });
    return found;
}

size_t Recorder::count(const std::string& name) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& e : entries_) n += e.first == name;
    return n;
}

std::vector<std::string> Recorder::names() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& e : entries_) out.push_back(e.first);
    return out;
}

void show_one_page(App& app, std::string html) {
    app.protocol([html = std::move(html)](const ProtocolRequest& req) {
        if (req.path != "/index.html") return ProtocolResponse{404, {}, "not found"};
        return ProtocolResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, html};
    });
    WindowConfig main;
    main.label = "main";
    main.inner_size = LogicalSize{320, 240};
    app.window(main);
}

std::vector<pid_t> web_processes() {
    std::vector<pid_t> out;
    const int self = getpid();
    // Only direct children of this process whose executable file name is WebKitWebProcess are
    // kept; their own children are not listed.
    const auto snapshot = platform::ProcessSnapshot::take([self](const platform::ProcessInfo& p) {
        return p.ppid == self && p.exe.filename() == "WebKitWebProcess";
    });
    for (const platform::ProcessInfo& p : snapshot.processes()) out.push_back(pid_t(p.pid));
    return out;
}

}  // namespace zefo::desktop::testing
