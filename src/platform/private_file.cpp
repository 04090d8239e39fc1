/*
 * Creates a fresh folder with mkdtemp, held by one shared Owner that removes the folder and
 * everything in it when the last PrivateDir copy goes away; each PrivateFile keeps a copy of its
 * PrivateDir, so the folder outlives its files. A PrivateFile owns a descriptor opened
 * exclusively, takes bytes through write(), and commit() flushes, closes and renames it; until
 * then discard() unlinks it. The free functions reserve names as empty files and clear unused
 * reservations.
 */
#include "platform/private_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace zefo::platform {

namespace fs = std::filesystem;

namespace {
// Reads errno when called, so callers call it right after the failing system call.
std::string errno_text(std::string_view what, const fs::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}
// Keeps dir / name directly inside dir: "a/b", ".." and "" are refused.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}
}  // namespace

// Removal errors are swallowed into ec, so destruction never throws.
struct PrivateDir::Owner {
    fs::path path;
    ~Owner() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

zefo::Expected<PrivateDir> PrivateDir::create(std::string_view prefix, fs::path parent) {
    if (parent.empty()) {
        std::error_code ec;
        parent = fs::temp_directory_path(ec);
        if (ec) return zefo::unexpected("no temporary folder: " + ec.message());
    }
    // mkdtemp rewrites the six X's in place and needs writable NUL-ended text, hence the copy into
    // buffer; for example, prefix "dl-" under /tmp gives "/tmp/dl-XXXXXX".
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) return zefo::unexpected(errno_text("cannot create a private folder in", parent));
    auto owner = std::make_shared<Owner>();
    owner->path = fs::path(buffer.data());
    return PrivateDir(std::move(owner));
}

const fs::path& PrivateDir::path() const { return owner_->path; }

PrivateFile::PrivateFile(PrivateFile&& o) noexcept
    : dir_(o.dir_), path_(std::move(o.path_)), fd_(o.fd_), size_(o.size_), committed_(o.committed_) {
    // The source is left closed and committed, so its destructor neither closes this fd nor
    // unlinks the file now owned here.
    o.fd_ = -1;
    o.committed_ = true;
}

PrivateFile& PrivateFile::operator=(PrivateFile&& o) noexcept {
    if (this != &o) {
        // Drops this object's own uncommitted file before taking over o's.
        discard();
        dir_ = o.dir_;
        path_ = std::move(o.path_);
        fd_ = o.fd_;
        size_ = o.size_;
        committed_ = o.committed_;
        o.fd_ = -1;
        o.committed_ = true;
    }
    return *this;
}

PrivateFile::~PrivateFile() { discard(); }

void PrivateFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
    // Marking committed makes a second discard, from the destructor, a no-op.
    committed_ = true;
}

zefo::Expected<PrivateFile> PrivateFile::create(const PrivateDir& dir, std::string_view name) {
    if (!plain_name(name)) return zefo::unexpected("not a plain file name: " + std::string(name));
    fs::path path = dir.path() / std::string(name);
    // O_EXCL with O_NOFOLLOW fails on any existing entry, symbolic links included, so no existing
    // file is ever written. The explicit fchmod applies 0600 even when the umask would have
    // narrowed open's mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return zefo::unexpected(errno_text("cannot create", path));
    ::fchmod(fd, 0600);  // whatever the umask
    return PrivateFile(dir, std::move(path), fd);
}

zefo::Expected<void> PrivateFile::write(std::string_view bytes) {
    if (fd_ < 0) return zefo::unexpected("the file " + path_.string() + " is closed");
    // write may take fewer bytes than asked; the loop resends the rest and retries on EINTR, and
    // size_ counts only bytes accepted.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return zefo::unexpected(errno_text("cannot write", path_));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

zefo::Expected<fs::path> PrivateFile::commit(std::string_view final_name) {
    if (fd_ < 0) return zefo::unexpected("the file " + path_.string() + " is closed");
    if (!plain_name(final_name)) return zefo::unexpected("not a plain file name: " + std::string(final_name));
    // The data reaches disk before the final name appears. fd_ is cleared before close so a failed
    // close is not retried, and committed_ stays false so a failed commit still removes the file.
    if (::fsync(fd_) != 0) return zefo::unexpected(errno_text("cannot flush", path_));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return zefo::unexpected(errno_text("cannot close", path_));
    fs::path target = path_.parent_path() / std::string(final_name);
    if (target != path_ && ::rename(path_.c_str(), target.c_str()) != 0)
        return zefo::unexpected(errno_text("cannot rename", path_));
    path_ = target;
    committed_ = true;
    return path_;
}

void remove_file(const fs::path& path) { ::unlink(path.c_str()); }

zefo::Expected<bool> create_new_empty_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // EEXIST means the name is taken, not an error.
    if (errno == EEXIST) return false;
    return zefo::unexpected(errno_text("cannot create", path));
}

void remove_if_empty(const fs::path& path) {
    struct stat st {};
    // lstat does not follow links, so only an empty regular file itself is unlinked.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path.c_str());
}

}  // namespace zefo::platform
