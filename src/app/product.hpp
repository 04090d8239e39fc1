// The product's assembly of the application: every subsystem's steps and
// commands as zefo-desktop runs them. The executable runs exactly this; the
// fault-injection test runs it in its own process to drive the real page.
#pragma once

#include "app/run.hpp"

namespace zefo::app {

// The run options of the product: widget, WhatsApp window and the API
// bridge's commands; the resource folder and background tasks as defaults.
RunOptions product_run_options();

}  // namespace zefo::app
