#pragma once
// Stop-gap until the platform layer's atomic writer is on main: writes a
// file whole through a temporary file in the same folder, fsync and rename,
// so the previous file survives any failure and no temporary is left behind.

#include <filesystem>
#include <string_view>

#include "desktop/result.hpp"

namespace zefo::whatsapp {

desktop::Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zefo::whatsapp
