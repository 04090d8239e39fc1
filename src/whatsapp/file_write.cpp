/*
 * Writes a file whole through a uniquely named temporary in the same folder, which gets mode 0644,
 * is flushed with fsync, closed and then renamed over the target. Any failure after the temporary
 * exists removes it and returns the system's message with the error number.
 */
#include "whatsapp/file_write.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zefo::whatsapp {

namespace {

desktop::Error os_error(int err) {
    return desktop::Error{std::system_category().message(err) + " (os error " + std::to_string(err) + ")"};
}

}  // namespace

desktop::Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    std::string tmp = path.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    auto fail = [&](int err) -> desktop::Result<void> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return os_error(err);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A write cut short by a signal is retried, and a short write advances `done` so the
            // loop sends the rest.
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += std::size_t(n);
    }
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return os_error(err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return os_error(err);
    }
    return {};
}

}  // namespace zefo::whatsapp
