/*
 * Reads and writes whole files through POSIX calls, looping over partial reads and writes and
 * retrying any call that a signal interrupts. A failed read reports the raw errno. A failed write
 * reports the system's message with the number added after it.
 */
#include "services/text_file.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace zefo::services {

namespace {

// For err 13, the text is the system's message followed by " (os error 13)".
std::string os_error_text(int err) { return std::system_category().message(err) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

FileRead read_file_bytes(const std::filesystem::path& path) {
    FileRead result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The bytes stay unset, so a caller can tell a failure from an empty file, which gives
        // empty bytes and error 0.
        result.error = errno;
        return result;
    }
    std::string bytes;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            ::close(fd);
            return result;
        }
        // A read that returns 0 marks the end of the file.
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    result.bytes = std::move(bytes);
    return result;
}

std::optional<std::string> write_file_whole(const std::filesystem::path& path, const std::string& text) {
    if (path.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return os_error_text(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may accept fewer bytes than asked. done moves forward by n and the loop sends
        // the rest.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return os_error_text(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // A close that a signal interrupts is counted as a success.
    if (::close(fd) != 0 && errno != EINTR) return os_error_text(errno);
    return std::nullopt;
}

}  // namespace zefo::services
