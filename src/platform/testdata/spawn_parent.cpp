// A parent for the process tests: starts `<helper> sleep` through
// platform::spawn (ending with us when the second argument is "ends"),
// prints the child's pid and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/process.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    zefo::platform::SpawnOptions o;
    o.program = argv[1];
    o.args = {"sleep"};
    o.end_with_parent = std::string(argv[2]) == "ends";
    auto child = zefo::platform::spawn(o);
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().message.c_str());
        return 101;
    }
    std::printf("%d\n", *child->pid());
    std::fflush(stdout);
    for (;;) pause();
}
