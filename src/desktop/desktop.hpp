#pragma once
// The desktop application framework layer: include this for all of it.
#include "desktop/app.hpp"
#include "desktop/invoke.hpp"
#include "base/expected.hpp"
#include "desktop/tray.hpp"
#include "desktop/window.hpp"
