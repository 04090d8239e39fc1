/*
 * Reads a whole file with POSIX calls and returns either its bytes or the errno of the failure
 * that stopped it.
 */
#include "state/text_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace zefo::state {

FileRead read_file_bytes(const std::filesystem::path& path) {
    FileRead result;
    // O_CLOEXEC keeps the descriptor out of any child process started while the read runs.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    std::string bytes;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried, not treated as a failure.
            if (errno == EINTR) continue;
            result.error = errno;
            ::close(fd);
            return result;
        }
        // Zero bytes marks end of file; an empty file therefore yields empty bytes, not none.
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    result.bytes = std::move(bytes);
    return result;
}

}  // namespace zefo::state
