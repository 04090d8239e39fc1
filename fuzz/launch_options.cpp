// Launch options from a second launch's arguments (NUL-separated here).
// Invariants: never fails; no option read means a plain launch.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/launch_options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zefo::app;
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) args.emplace_back();
        else args.back().push_back(static_cast<char>(data[i]));
    }
    const LaunchOptions o = parse_launch_args(args);
    if (!o.any_option && (o.widget_action || o.widget_screen || o.widget_accent)) std::abort();
    if (o.widget_action) (void)to_string(*o.widget_action);
    if (o.widget_screen) (void)to_string(*o.widget_screen);
    if (o.widget_accent) (void)to_string(*o.widget_accent);
    (void)initial_widget_visible(o, size % 2 == 0);
    return 0;
}
