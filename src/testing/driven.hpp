// Running an application with a test driver: once the application's setup is
// done, the driver runs on a thread of its own (where it may wait, call the
// page, click the tray); when it returns the application exits with the code
// it gave (0 for a driver that returns nothing; nullopt: the driver made the
// application end itself). A driver that throws is a failed test and ends
// the application with 1, never an abort.
#pragma once

#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "desktop/app.hpp"

namespace zefo::testing {

using Driver = std::function<std::optional<int>(const desktop::AppHandle&)>;

namespace detail {
template <class Drive>
Driver as_driver(Drive drive) {
    return [drive = std::move(drive)](const desktop::AppHandle& app) mutable -> std::optional<int> {
        if constexpr (std::is_void_v<std::invoke_result_t<Drive&, const desktop::AppHandle&>>) {
            drive(app);
            return 0;
        } else {
            return drive(app);
        }
    };
}
// Starts `drive` on `thread`; the thread ends the application when it returns.
void start_driver(std::thread& thread, const desktop::AppHandle& app, Driver drive);
int run_desktop_app(desktop::App& app, Driver drive, std::function<Expected<void>(const desktop::AppHandle&)> before);
}  // namespace detail

// Runs a desktop App (argv: the program name only). `before` runs first in
// the setup hook, on the event-loop thread.
template <class Drive>
int run_driven(desktop::App& app, Drive drive, std::function<Expected<void>(const desktop::AppHandle&)> before = {}) {
    return detail::run_desktop_app(app, detail::as_driver(std::move(drive)), std::move(before));
}

}  // namespace zefo::testing
