// Child program for the process tests. Usage: child_helper <mode> [args...]
//   fds            print the open descriptors, one per line
//   env NAME...    print NAME=value (or NAME unset) per name
//   cwd            print the working folder
//   exit N         exit with code N
//   out-err        write "out" to stdout and "err" to stderr
//   bytes N        write N bytes ('x') to stdout
//   stdin          read stdin to its end and print the byte count
//   grandchild     start `sleep 1000` (inheriting stdout), print its pid, sleep
//   sleep          sleep until killed
//   listen         listen on 127.0.0.1 and ::1 (free ports), print "<v4> <v6>"
//                  (v6 is 0 without IPv6), sleep until killed
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    const std::string mode = argv[1];
    if (mode == "fds") {
        DIR* d = opendir("/proc/self/fd");
        if (!d) return 101;
        const int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (std::atoi(e->d_name) == own) continue;
            std::printf("%s\n", e->d_name);
        }
        closedir(d);
    } else if (mode == "env") {
        for (int i = 2; i < argc; ++i) {
            const char* v = std::getenv(argv[i]);
            if (v) std::printf("%s=%s\n", argv[i], v);
            else std::printf("%s unset\n", argv[i]);
        }
    } else if (mode == "cwd") {
        char buf[4096];
        if (!getcwd(buf, sizeof buf)) return 102;
        std::printf("%s\n", buf);
    } else if (mode == "exit" && argc > 2) {
        return std::atoi(argv[2]);
    } else if (mode == "out-err") {
        std::fputs("out", stdout);
        std::fputs("err", stderr);
    } else if (mode == "bytes" && argc > 2) {
        const long n = std::atol(argv[2]);
        std::string chunk(4096, 'x');
        for (long done = 0; done < n;) {
            const long k = std::min<long>(n - done, static_cast<long>(chunk.size()));
            std::fwrite(chunk.data(), 1, static_cast<size_t>(k), stdout);
            done += k;
        }
    } else if (mode == "stdin") {
        long total = 0;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) total += static_cast<long>(n);
        std::printf("%ld\n", total);
    } else if (mode == "grandchild") {
        pid_t pid;
        char* args[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
        if (posix_spawnp(&pid, "sleep", nullptr, nullptr, args, environ) != 0) return 103;
        std::printf("%d\n", static_cast<int>(pid));
        std::fflush(stdout);
        for (;;) pause();
    } else if (mode == "listen") {
        auto listen_on = [](int family) -> int {
            const int fd = socket(family, SOCK_STREAM, 0);
            if (fd < 0) return 0;
            sockaddr_storage ss{};
            socklen_t len = 0;
            if (family == AF_INET) {
                auto* a = reinterpret_cast<sockaddr_in*>(&ss);
                a->sin_family = AF_INET;
                a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                len = sizeof *a;
            } else {
                auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
                a->sin6_family = AF_INET6;
                a->sin6_addr = in6addr_loopback;
                len = sizeof *a;
            }
            if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 1) != 0) return 0;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
            return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        };
        const int v4 = listen_on(AF_INET);
        const int v6 = listen_on(AF_INET6);
        if (v4 == 0) return 104;
        std::printf("%d %d\n", v4, v6);
        std::fflush(stdout);
        for (;;) pause();
    } else if (mode == "sleep") {
        for (;;) pause();
    } else {
        return 100;
    }
    return 0;
}
