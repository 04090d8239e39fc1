// The minisign texts the updater reads from outside: the signature of a
// manifest entry and the public key of the build. Invariants: each is read or
// refused with one line of text; nothing reads past the input.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/minisign.hpp"

namespace {

void check_refusal(const zefo::Error& error) {
    if (error.message.empty() || error.message.find('\n') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zefo::updater;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto signature = parse_signature(text);
    if (!signature) check_refusal(signature.error());
    const auto key = parse_public_key(text);
    if (!key) check_refusal(key.error());
    if (signature && key) {
        const auto verified = verify(*key, *signature, text);
        if (!verified) check_refusal(verified.error());
    }
    return 0;
}
