// Private files for downloads: a folder only the user can enter (0700) and
// files only the user can read (0600), written as a stream.
//
// PrivateDir makes a fresh folder with a random name under a parent folder
// (the system's temporary folder by default) and removes it, with all it
// holds, when the last copy goes away. PrivateFile creates a new file inside
// it (never an existing one, never through a symbolic link), takes bytes as
// they arrive, and removes the file unless commit() succeeded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace zefo::platform {

class PrivateDir {
public:
    // A new folder "<prefix>XXXXXX" under parent (empty: the temporary folder).
    static zefo::Expected<PrivateDir> create(std::string_view prefix,
                                                          std::filesystem::path parent = {});
    const std::filesystem::path& path() const;

private:
    struct Owner;
    explicit PrivateDir(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Owner> owner_;
};

class PrivateFile {
public:
    PrivateFile(PrivateFile&&) noexcept;
    PrivateFile& operator=(PrivateFile&&) noexcept;
    ~PrivateFile();  // removes the file unless committed

    // Creates `name` (a plain file name) inside dir, mode 0600. Fails when it exists.
    static zefo::Expected<PrivateFile> create(const PrivateDir& dir, std::string_view name);

    zefo::Expected<void> write(std::string_view bytes);
    // Flushes to disk, closes, and renames the file to `final_name` inside the
    // same folder (replacing a file of that name). The file is kept afterwards.
    zefo::Expected<std::filesystem::path> commit(std::string_view final_name);

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }

private:
    PrivateFile(PrivateDir dir, std::filesystem::path path, int fd)
        : dir_(std::move(dir)), path_(std::move(path)), fd_(fd) {}
    void discard();
    PrivateDir dir_;
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool committed_ = false;
};

// Removes one file; a file that is already gone counts as success.
void remove_file(const std::filesystem::path& path);

// Reserves a name: creates `path` as a new empty file (mode 0644 less the
// umask, never through a symbolic link). True when it was created, false
// when something already exists there; an error for any other failure.
zefo::Expected<bool> create_new_empty_file(const std::filesystem::path& path);

// Removes `path` when it is an empty regular file (a reservation that was
// never filled); anything else is left alone.
void remove_if_empty(const std::filesystem::path& path);

}  // namespace zefo::platform
