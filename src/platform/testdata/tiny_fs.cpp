// Test helper: runs a program with a small, private tmpfs mounted on a folder,
// so a test can meet a really full file system.
//   tiny_fs <folder> <size, e.g. 64k> <program> [args...]
// The mount lives in a mount namespace of its own (a user namespace too when
// not run as root) and vanishes with the program. Exits 77 when this system
// allows no such mount (the test then skips).
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

bool write_text(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

bool enter_namespaces() {
    if (::unshare(CLONE_NEWNS) == 0) return true;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_text("/proc/self/setgroups", "deny");
    return write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    if (!enter_namespaces()) {
        std::perror("tiny_fs: unshare");
        return 77;
    }
    // Our mounts must not reach the parent namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("tiny_fs: private /");
        return 77;
    }
    const std::string options = std::string("size=") + argv[2] + ",mode=0777";
    if (::mount("tmpfs", argv[1], "tmpfs", 0, options.c_str()) != 0) {
        std::perror("tiny_fs: mount");
        return 77;
    }
    ::execv(argv[3], argv + 3);
    std::perror("tiny_fs: exec");
    return 127;
}
