// A command's body as the command bridge reads it, through to the typed
// arguments the commands take. Invariants: every reader answers a value or
// one line of text naming the key and the command; none throws.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/command_args.hpp"
#include "desktop/invoke.hpp"

namespace {

template <class T>
void check(const zefo::Expected<T>& read) {
    if (read) return;
    const std::string& text = read.error().message;
    if (!text.starts_with("invalid args `") || text.find("`fuzz`") == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zefo::desktop;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto args = read_command_args(body, "fuzz");
    if (!args) return 0;
    const Args read("fuzz", *args);
    for (const char* key : {"a", "text", "n", "rid", "payload", "audioData", "enabled"}) {
        check(read.text(key));
        check(read.optional_text(key));
        check(read.u32(key));
        check(read.optional_i64(key));
        check(read.optional_bool(key));
        check(read.bytes(key));
        check(read.value(key));
    }
    return 0;
}
