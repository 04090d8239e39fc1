// Replays a fuzz target's corpus in the ordinary build: every file of the
// folders given is fed to the target once. Ends with 1 when a folder holds
// no file (a corpus that went missing is a failure, not a pass).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    std::size_t total = 0;
    for (int i = 1; i < argc; ++i) {
        std::size_t here = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i])) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++here;
        }
        if (here == 0) {
            std::fprintf(stderr, "no input in %s\n", argv[i]);
            return 1;
        }
        total += here;
    }
    std::printf("%zu inputs replayed\n", total);
    return 0;
}
