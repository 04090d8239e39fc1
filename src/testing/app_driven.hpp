// The whole shell (app::run) with a test driver: see testing/driven.hpp.
#pragma once

#include <string>
#include <vector>

#include "app/run.hpp"
#include "testing/driven.hpp"
#include "testing/page.hpp"

namespace zefo::testing {

using PageDriver = std::function<std::optional<int>(const desktop::AppHandle&, Page&)>;

namespace detail {
int run_shell(std::vector<std::string> args, app::RunOptions options, Driver drive);
int run_shell_with_page(std::vector<std::string> args, app::RunOptions options, PageDriver drive);
}  // namespace detail

// Runs the shell with `args` after the program name; the driver starts once
// `options.after_setup` (when given) has run. Returns the exit code.
template <class Drive>
int run_app_driven(std::vector<std::string> args, app::RunOptions options, Drive drive) {
    return detail::run_shell(std::move(args), std::move(options), detail::as_driver(std::move(drive)));
}

// The same, the driver getting the main window's page once it has loaded
// (a page that does not load fails the test and ends the shell with 3).
template <class Drive>
int run_app_with_page(std::vector<std::string> args, app::RunOptions options, Drive drive) {
    return detail::run_shell_with_page(
        std::move(args), std::move(options),
        [drive = std::move(drive)](const desktop::AppHandle& app, Page& page) mutable -> std::optional<int> {
            if constexpr (std::is_void_v<std::invoke_result_t<Drive&, const desktop::AppHandle&, Page&>>) {
                drive(app, page);
                return 0;
            } else {
                return drive(app, page);
            }
        });
}

}  // namespace zefo::testing
