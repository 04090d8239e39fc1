// The one way this program writes a file: whole and atomically.
//
// The bytes go to a temporary file in the target's own folder, which is
// flushed to disk (fsync) and then renamed over the target; the folder is
// flushed after the rename so the new name survives a power cut. A reader
// sees the old file or the new one, never a part. When anything fails (a
// full disk, a read-only folder, a missing permission) the previous file is
// left exactly as it was and the temporary file is removed.
//
// The file ends with the permission bits `mode` (less the umask), by default
// readable by its user only: the shell's files hold conversations, settings
// and ids. That holds for a rewrite too: a target that was readable by others
// (0644, 0666) is not left so. Missing parent folders are created entered by
// their user only (0700); existing folders keep their modes. A symbolic link
// at the target is replaced by the file, not followed.
//
// Example:
//   if (auto done = write_file_atomic(home / "inference.json", text); !done)
//       report("Failed to save: " + done.error());   // "No space left on device (os error 28)"
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace zefo::platform {

// Error: the operating system's text of the failing step with its number,
// e.g. "Permission denied (os error 13)".
zefo::Expected<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Creates the missing folders of `path` (itself included), each 0700 less
// the umask; existing ones are left as they are. Error as above.
zefo::Expected<void> create_private_folders(const std::filesystem::path& path);

// Like create_private_folders, and `path` itself, when it exists already
// open to others, is made the user's alone (0700): for folders whose content
// nobody else may read, whoever made them first.
zefo::Expected<void> make_private_folder(const std::filesystem::path& path);

// "<text of err> (os error <err>)".
std::string os_error_text(int err);

}  // namespace zefo::platform
