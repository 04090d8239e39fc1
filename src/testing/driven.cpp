/*
 * Runs a test driver on its own thread once an application's setup is done, and turns the driver's
 * outcome into the application's exit code.
 */
#include "testing/driven.hpp"

#include <exception>
#include <thread>

#include <gtest/gtest.h>

namespace zefo::testing::detail {

void start_driver(std::thread& thread, const desktop::AppHandle& app, Driver drive) {
    thread = std::thread([app, drive = std::move(drive)] {
        // Starts at 1, so a driver that throws leaves code 1 and the application still exits. A
        // nullopt result leaves the exit to the application itself.
        std::optional<int> code = 1;
        try {
            code = drive(app);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the test driver threw: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "the test driver threw";
        }
        if (code) app.exit(*code);
    });
}

int run_desktop_app(desktop::App& app, Driver drive, std::function<Expected<void>(const desktop::AppHandle&)> before) {
    std::thread driver;
    app.setup([&](const desktop::AppHandle& handle) -> Expected<void> {
        if (before) {
            ZEFO_TRY(before(handle));
        }
        // The driver starts only after before has returned without an error, still inside the
        // setup hook.
        start_driver(driver, handle, std::move(drive));
        return {};
    });
    char name[] = "zefo-test";
    char* argv[] = {name, nullptr};
    const int code = app.run(1, argv);
    // Joined after run returns, so the driver thread never outlives this call.
    if (driver.joinable()) driver.join();
    return code;
}

}  // namespace zefo::testing::detail
