#include "platform/atomic_write.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zefo::platform {

namespace {

zefo::Unexpected<std::string> failure(int err) { return zefo::unexpected(os_error_text(err)); }

bool write_all(int fd, std::string_view bytes, int& err) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The process's umask, read without changing it (umask(2) can only read it
// by setting it, which would race with other threads creating files).
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

// Flushes the folder's entries (the rename) to disk.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

zefo::Expected<void> create_private_folders(const fs::path& path) {
    if (path.empty()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return failure(ENOTDIR);
    }
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path)
        if (auto made = create_private_folders(parent); !made) return made;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return failure(errno);
    return {};
}

zefo::Expected<void> make_private_folder(const fs::path& path) {
    ZEFO_TRY(create_private_folders(path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failure(errno);
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 07700) != 0) return failure(errno);
    return {};
}

std::string os_error_text(int err) {
    return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

zefo::Expected<void> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    (void)create_private_folders(folder);  // a failure shows in the open below

    // The target's own mode is not carried over: a file once written or
    // copied readable by others becomes the user's alone again.
    const mode_t file_mode = mode & ~current_umask();

    // The same folder, so the rename never crosses file systems; a leading
    // dot keeps it out of plain listings while it exists.
    std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).native();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return failure(errno);

    int err = 0;
    bool ok = write_all(fd, bytes, err);
    if (ok && ::fchmod(fd, file_mode) != 0) ok = false, err = errno;
    if (ok && ::fsync(fd) != 0) ok = false, err = errno;
    if (::close(fd) != 0 && ok && errno != EINTR) ok = false, err = errno;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false, err = errno;
    if (!ok) {
        ::unlink(temp.c_str());
        return failure(err);
    }
    // The new content is in place under its name; a failing folder flush
    // only weakens how it survives a power cut and is not reported.
    sync_folder(folder);
    return {};
}

}  // namespace zefo::platform
