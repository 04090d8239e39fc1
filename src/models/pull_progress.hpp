// Reading the model engine's pull stream: one JSON object per line, with the
// layer being downloaded, its byte counts, a final "success" or an error.
//
// Everything here is pure: the network side (pull.hpp) feeds the body's
// pieces into a PullStream as they arrive and publishes what it reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/expected.hpp"

namespace zefo::models {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kPullStallLimit{300'000};
inline constexpr std::chrono::milliseconds kPublishGate{250};
inline constexpr std::chrono::milliseconds kEtaWarmUp{3000};

struct PullEvent {
    enum class Kind { Error, Success, Progress, Other };
    Kind kind = Kind::Other;
    std::string text;             // Error: the engine's message; Progress: the digest
    std::uint64_t completed = 0;  // Progress: bytes done (never above total)
    std::uint64_t total = 0;      // Progress: bytes in all (never 0)

    bool operator==(const PullEvent&) const = default;
};

// What one line of the stream means. None for a blank line or a line that is
// not valid JSON. Keys of another JSON type than expected count as absent.
std::optional<PullEvent> parse_pull_progress(std::string_view line);

// Hash that lets the table be searched with a string_view.
struct DigestHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Digest -> (completed, total) of that layer.
using DigestProgress =
    std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>, DigestHash, std::equal_to<>>;

// (sum of completed, sum of total); (0, 0) for an empty table.
std::pair<std::uint64_t, std::uint64_t> sum_digest_progress(const DigestProgress& table);

// Seconds left at the mean rate since the first progress line, rounded up
// (saturating). None unless total > done, done grew past first_done and at
// least `warm_up` has passed.
std::optional<std::uint64_t> estimate_eta_secs(std::uint64_t done, std::uint64_t total,
                                               std::uint64_t first_done,
                                               std::chrono::nanoseconds elapsed,
                                               std::chrono::nanoseconds warm_up = kEtaWarmUp);

// Cuts a byte stream into lines ending in a line feed. Only the incomplete
// tail of the data is kept between pieces.
class LineCutter {
public:
    void append(std::string_view piece);
    // The next complete line (line feed included), or, once `ended`, the rest
    // of the data as the last line. The view lives until the next append.
    std::optional<std::string_view> next_line(bool ended);
    bool empty() const { return start_ == buf_.size(); }

private:
    std::string buf_;
    std::size_t start_ = 0;
};

struct ProgressSnapshot {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::optional<std::uint64_t> eta_secs;
    bool operator==(const ProgressSnapshot&) const = default;
};

// Decides when progress is published (at most once per gate interval) and
// what the time estimate is.
class ProgressPublisher {
public:
    explicit ProgressPublisher(std::chrono::nanoseconds gate = kPublishGate,
                               std::chrono::nanoseconds warm_up = kEtaWarmUp)
        : gate_(gate), warm_up_(warm_up) {}

    // Called for every progress line with the current sums; gives the values
    // to publish when the gate is open. Call published() once they are written.
    std::optional<ProgressSnapshot> on_progress(std::uint64_t done, std::uint64_t total,
                                                Clock::time_point now);
    void published(Clock::time_point now) { last_published_ = now; }

private:
    std::chrono::nanoseconds gate_;
    std::chrono::nanoseconds warm_up_;
    std::optional<std::pair<std::uint64_t, Clock::time_point>> first_progress_;
    std::optional<Clock::time_point> last_published_;
};

// "download parado há {} s".
std::string stall_message(std::chrono::milliseconds stall_limit);

// The state of one pull's body: cuts lines, reads them, keeps the per-layer
// byte counts and decides when the pull has ended.
class PullStream {
public:
    // Called for each progress line with the summed (done, total).
    using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total, Clock::time_point now)>;

    // `reply_arrived`: when the reply's status came (the stall clock starts there).
    PullStream(Clock::time_point reply_arrived, std::chrono::milliseconds stall_limit = kPullStallLimit,
               ProgressFn on_progress = {});

    // Handles one piece of the body; an outcome once the stream has ended.
    std::optional<Expected<void>> feed(std::string_view piece, Clock::time_point now);
    // The body has ended: the rest is the last line; without a success line
    // the pull failed.
    Expected<void> finish(Clock::time_point now);

    const DigestProgress& digests() const { return digests_; }

private:
    std::optional<Expected<void>> drain(bool ended, Clock::time_point now);

    LineCutter lines_;
    std::chrono::milliseconds stall_limit_;
    ProgressFn on_progress_;
    DigestProgress digests_;
    std::optional<std::uint64_t> last_done_;
    Clock::time_point last_change_;
};

}  // namespace zefo::models
