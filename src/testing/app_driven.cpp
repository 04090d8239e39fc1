/*
 * Runs the whole shell under a test driver. It builds an argv with a fixed program name, chains
 * the driver's start after any after_setup hook the caller gave, and joins the driver thread once
 * app::run returns.
 */
#include "testing/app_driven.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace zefo::testing::detail {

int run_shell(std::vector<std::string> args, app::RunOptions options, Driver drive) {
    // storage owns the strings and argv points into them, ending with nullptr, so storage must
    // outlive app::run.
    std::vector<std::string> storage{"zefo-desktop"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::thread driver;
    // The caller's hook runs first, then the driver starts. The lambda captures driver by
    // reference, which stays valid because this frame waits for app::run.
    options.after_setup = [&, first = std::move(options.after_setup)](const desktop::AppHandle& app) {
        if (first) first(app);
        start_driver(driver, app, std::move(drive));
    };
    const int code = app::run(static_cast<int>(storage.size()), argv.data(), std::move(options));
    // The thread is not joinable when setup never reached the hook.
    if (driver.joinable()) driver.join();
    return code;
}

int run_shell_with_page(std::vector<std::string> args, app::RunOptions options, PageDriver drive) {
    return run_shell(std::move(args), std::move(options),
                     [drive = std::move(drive)](const desktop::AppHandle& app) -> std::optional<int> {
                         auto main = app.window("main");
                         // No main window ends the shell with 2; this return value passes through
                         // start_driver to app.exit.
                         if (!main) {
                             ADD_FAILURE() << "the shell has no main window";
                             return 2;
                         }
                         Page page(*main);
                         // A page that never loads fails the test and ends the shell with 3,
                         // before the caller's driver is ever called.
                         if (!page.wait_loaded()) {
                             ADD_FAILURE() << "the main window's page did not load";
                             return 3;
                         }
                         return drive(app, page);
                     });
}

}  // namespace zefo::testing::detail
