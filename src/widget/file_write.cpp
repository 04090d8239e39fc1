#include "widget/file_write.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zefo::widget {

namespace {

std::string os_error_text(int err) {
    return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

std::optional<std::string> replace_file_atomically(const std::filesystem::path& path, const std::string& text) {
    if (path.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    std::string temp = path.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return os_error_text(errno);
    auto fail = [&](int err) -> std::optional<std::string> {
        ::close(fd);
        ::unlink(temp.c_str());
        return os_error_text(err);
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0644) != 0) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return os_error_text(err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return os_error_text(err);
    }
    return std::nullopt;
}

void write_widget_file(const std::filesystem::path& path, const std::string& text) {
    if (auto error = replace_file_atomically(path, text))
        std::fprintf(stderr, "[widget] could not write %s: %s\n", path.string().c_str(), error->c_str());
}

}  // namespace zefo::widget
