// Facts about the operating system and the running program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zefo::platform {

// Full path of the running executable (/proc/self/exe); empty if unknown.
std::filesystem::path executable_path();
// Folder holding the running executable; empty if unknown.
std::filesystem::path executable_dir();

// Splits "…/name (deleted)" as /proc shows an executable gone from disk
// (removed, or replaced by a file renamed over it). Returns the path without
// the mark and whether it was there.
std::pair<std::filesystem::path, bool> strip_deleted_mark(const std::filesystem::path& link);

// /proc/self/exe's link as read when this program was loaded, before main
// ran: the path it was started from, and so the same in every process forked
// from it. Read later, the link follows the running file wherever it is
// moved or renamed.
const std::filesystem::path& executable_path_at_start();

// What a restart of this program starts, chosen from `started` (the path it
// was started from; the kernel's " (deleted)" mark dropped, which it shows
// once an update renamed a new program over the running one): the file at
// that path when it is a regular executable one (the program installed there
// now, which keeps the program's name; after an update that moved the
// running file aside and wrote the new program in its place, that new
// program too), else the running file itself, /proc/self/exe.
struct RestartTarget {
    std::string file;  // what to execute
    std::string said;  // which file that is, for the log
};
inline constexpr const char* kRunningProgram = "/proc/self/exe";
RestartTarget restart_target(const std::filesystem::path& started = executable_path_at_start());

// Replaces this process with `target.file` with `argv` (argv[0] included)
// and this environment. Returns only on failure, with the reason.
std::string exec_self(const RestartTarget& target, const std::vector<std::string>& argv);

// Replaces this process with `file` (as restart_target chose it). Should
// that fail (the kernel refuses a file it cannot run, say a text without
// "#!"), says on the standard error what failed and that the running file
// runs instead, and replaces this process with the running file. Only
// system calls safe after a fork; returns only on failure, with errno set.
void exec_restart(const std::string& file, char* const argv[], char* const envp[]);

// Makes a SIGSEGV that nothing in this process takes for its own end the
// process, as the default action does, also once the web engine has put its
// handler in place: the engine catches SIGSEGV (and SIGBUS) when the first
// script result reaches this process, takes the faults of its own code, and
// for any other SIGSEGV puts back the action it replaced and returns. Put
// back, the default action ends the process only when the faulting
// instruction runs again; a SIGSEGV sent by another process (kill -SEGV) has
// none, so the process went on running. A handler of ours in place of the
// default action is the one the engine hands such a signal to, and it takes
// the default action at once. Leaves a handler already in place alone (a
// sanitizer's, which reports the fault itself). Call before the engine
// starts.
void die_of_unhandled_segv();

// Installed physical memory in bytes.
std::optional<std::uint64_t> installed_memory_bytes();

// Bytes available to the caller (not root's reserve) on the volume holding
// `path`. Empty when the path cannot be examined.
std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& path);

// The user's home folder ($HOME, then the password database); empty if unknown.
std::filesystem::path home_dir();

// The user's Downloads folder: XDG_DOWNLOAD_DIR of the XDG user-dirs file
// ($XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs), then
// ~/Downloads. Empty if no home folder is known.
std::filesystem::path downloads_dir();

// `n` bytes from the operating system's random source (getrandom).
// Throws std::system_error if the source fails.
std::vector<std::uint8_t> random_bytes(std::size_t n);

// The value of an environment variable when it is set and valid UTF-8;
// empty when unset or not valid UTF-8. An empty value set is returned as "".
std::optional<std::string> env_var(const std::string& name);

// Looks `name` up in the folders of PATH (as a shell does) and returns the
// first regular, executable file found. A name containing '/' is not looked up.
std::optional<std::filesystem::path> find_in_search_path(std::string_view name);

}  // namespace zefo::platform
