#pragma once
// Opening an address or a file with the desktop's default handler. Which
// addresses may be opened is the caller's policy; this only opens.

#include <string>

#include "base/expected.hpp"

namespace zefo::desktop {

// Opens `target` (an address with a scheme, or a path) with GIO's default
// application for it, falling back to xdg-open when GIO finds none. Does not
// wait for the handler. Usable from any thread.
Expected<void> open_with_default_handler(const std::string& target);

}  // namespace zefo::desktop
