// Helpers of the application's GUI tests (included by *_gui_test.cpp only):
// the test kit's waiting, page and runner, and the tray menu as the D-Bus
// menu protocol exports it.
#pragma once

#include <nlohmann/json.hpp>

#include "desktop/test_support_gui.hpp"
#include "testing/app_driven.hpp"
#include "testing/eventually.hpp"
#include "testing/page.hpp"

namespace zefo::app::testing {

using nlohmann::json;
using namespace std::chrono_literals;

using zefo::testing::Call;
using zefo::testing::eventually;
using zefo::testing::Page;
using zefo::testing::rejected;
using zefo::testing::rejects;
using zefo::testing::resolved;
using zefo::testing::resolves;
using zefo::testing::run_app_driven;
using zefo::testing::run_app_with_page;

// The tray menu as a tray host reads and clicks it over D-Bus.
using desktop::testing::MenuRow;
using TrayBus = desktop::testing::TrayMenuBus;

}  // namespace zefo::app::testing
