// The model engine's pull stream, cut into lines and read. The input is
// cut into pieces at the positions its first bytes give. Invariants: every
// progress line has 0 < total and completed <= total; the stream ends with
// an outcome, never a crash.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/pull_progress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zefo::models;
    if (size < 2) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    LineCutter cutter;
    cutter.append(rest);
    while (auto line = cutter.next_line(true)) {
        if (auto event = parse_pull_progress(*line); event && event->kind == PullEvent::Kind::Progress)
            if (event->total == 0 || event->completed > event->total) std::abort();
    }

    const Clock::time_point t0{};
    PullStream stream(t0, std::chrono::milliseconds(1000), [](std::uint64_t done, std::uint64_t total, Clock::time_point) {
        if (done > total) std::abort();
    });
    std::optional<zefo::Expected<void>> outcome;
    for (std::size_t at = 0; at < rest.size() && !outcome; at += piece)
        outcome = stream.feed(rest.substr(at, piece), t0);
    if (!outcome) (void)stream.finish(t0);
    (void)sum_digest_progress(stream.digests());
    return 0;
}
