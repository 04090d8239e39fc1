/*
 * Reads the engine's newline-delimited pull stream. LineCutter cuts received chunks into lines,
 * and parse_pull_progress turns each line into an event. PullStream keeps the latest byte counts
 * per digest, sums them for its progress callback, and decides when the pull has succeeded, failed
 * or stalled. ProgressPublisher throttles those sums and adds a time-left estimate from
 * estimate_eta_secs.
 */
#include "models/pull_progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "models/engine_client.hpp"

namespace zefo::models {

namespace {

using nlohmann::json;

// The member `key` when it is a string.
const std::string* string_member(const json& doc, const char* key) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The member `key` when it is a whole number from 0 to 2^64-1 written
// without fraction or exponent (anything else counts as absent).
std::optional<std::uint64_t> unsigned_member(const json& doc, const char* key) {
    const auto it = doc.find(key);
    // is_number_unsigned rejects negatives and floats, so "total":5.0 or -1 counts as absent.
    if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

}  // namespace

// A line is one JSON text (RFC 8259) with surrounding white space; invalid
// UTF-8 is replaced first. Of an object only the top-level members "error",
// "status", "digest", "total" and "completed" matter; of repeated names the
// last one counts.
std::optional<PullEvent> parse_pull_progress(std::string_view line) {
    std::string repaired;
    // Invalid UTF-8 is replaced into a local copy, so `line` points at valid text for the trim and
    // the parse.
    if (!is_valid_utf8(line)) {
        repaired = utf8_lossy(line);
        line = repaired;
    }
    const std::string_view text = trim_unicode_ws(line);
    // A blank line, or text that is not JSON, gives no event at all; drain passes over it but
    // still runs its stall check.
    if (text.empty()) return std::nullopt;
    auto parsed = parse_json(text, kMaxEngineAnswerDepth);
    if (!parsed) return std::nullopt;
    const json doc = std::move(*parsed);

    PullEvent ev;
    // Any valid JSON that is not an object yields a default event.
    if (!doc.is_object()) return ev;
    // When one line has several of these members, an error wins over success, and success over
    // progress.
    if (const std::string* error = string_member(doc, "error")) {
        ev.kind = PullEvent::Kind::Error;
        ev.text = *error;
    } else if (const std::string* status = string_member(doc, "status"); status && *status == "success") {
        ev.kind = PullEvent::Kind::Success;
    } else if (const std::string* digest = string_member(doc, "digest")) {
        const std::optional<std::uint64_t> total = unsigned_member(doc, "total");
        // A digest line with a missing or zero total stays a default event. completed is clamped,
        // e.g. total 5 and completed 9 give 5.
        if (total && *total != 0) {
            ev.kind = PullEvent::Kind::Progress;
            ev.text = *digest;
            ev.total = *total;
            ev.completed = std::min(unsigned_member(doc, "completed").value_or(0), *total);
        }
    }
    return ev;
}

std::pair<std::uint64_t, std::uint64_t> sum_digest_progress(const DigestProgress& table) {
    std::uint64_t done = 0, total = 0;
    for (const auto& [digest, counts] : table) {
        done += counts.first;
        total += counts.second;
    }
    return {done, total};
}

std::optional<std::uint64_t> estimate_eta_secs(std::uint64_t done, std::uint64_t total,
                                               std::uint64_t first_done,
                                               std::chrono::nanoseconds elapsed,
                                               std::chrono::nanoseconds warm_up) {
    // No estimate once done has reached total, or while nothing has arrived since the first
    // progress.
    if (total <= done || done <= first_done) return std::nullopt;
    if (elapsed < warm_up) return std::nullopt;
    const double secs = std::chrono::duration<double>(elapsed).count();
    if (!(secs > 0.0)) return std::nullopt;
    // The rate counts only bytes since the first progress. E.g. first 0, done 1000, total 3000
    // after 2 s gives 500 per second and ceil(2000 / 500) = 4 seconds.
    const double rate = static_cast<double>(done - first_done) / secs;
    const double eta = std::ceil(static_cast<double>(total - done) / rate);
    // 2^64 as a double; anything at or above it saturates.
    if (!(eta < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(eta);
}

void LineCutter::append(std::string_view piece) {
    if (piece.empty()) return;
    // The consumed prefix is dropped only once it is at least half the buffer, which keeps erasing
    // rare. Erasing invalidates views from earlier next_line calls, so each line must be used
    // before the next append.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
        buf_.erase(0, start_);
        start_ = 0;
    }
    buf_.append(piece);
}

std::optional<std::string_view> LineCutter::next_line(bool ended) {
    // All text is consumed: the buffer is emptied in place.
    if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
        return std::nullopt;
    }
    const auto lf = buf_.find('\n', start_);
    if (lf == std::string::npos) {
        // Without a newline, the partial line waits for more text unless the stream has ended;
        // then the rest comes out as the last line. E.g. "a\nb" gives "a\n", then nothing, then
        // "b" once ended.
        if (!ended) return std::nullopt;
        std::string_view rest(buf_.data() + start_, buf_.size() - start_);
        start_ = buf_.size();
        return rest;
    }
    // Returned lines keep their newline; the parser trims it.
    std::string_view line(buf_.data() + start_, lf + 1 - start_);
    start_ = lf + 1;
    return line;
}

std::optional<ProgressSnapshot> ProgressPublisher::on_progress(std::uint64_t done, std::uint64_t total,
                                                               Clock::time_point now) {
    // The first call fixes the baseline for the ETA; later calls do not move it.
    if (!first_progress_) first_progress_.emplace(done, now);
    // The gate counts from the last actual publication, which the caller reports through
    // published().
    if (last_published_ && now - *last_published_ < gate_) return std::nullopt;
    ProgressSnapshot snap{done, total, std::nullopt};
    snap.eta_secs = estimate_eta_secs(done, total, first_progress_->first, now - first_progress_->second,
                                      warm_up_);
    return snap;
}

std::string stall_message(std::chrono::milliseconds stall_limit) {
    // The limit is shown in whole seconds, truncated.
    return fmt::format("download parado há {} s",
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall_limit).count()));
}

PullStream::PullStream(Clock::time_point reply_arrived, std::chrono::milliseconds stall_limit,
                       ProgressFn on_progress)
    : stall_limit_(stall_limit), on_progress_(std::move(on_progress)), last_change_(reply_arrived) {}

std::optional<Expected<void>> PullStream::feed(std::string_view piece, Clock::time_point now) {
    lines_.append(piece);
    return drain(false, now);
}

// drain with ended set returns a value on every path, so the dereference holds.
Expected<void> PullStream::finish(Clock::time_point now) { return *drain(true, now); }

std::optional<Expected<void>> PullStream::drain(bool ended, Clock::time_point now) {
    while (auto line = lines_.next_line(ended)) {
        if (auto ev = parse_pull_progress(*line)) {
            switch (ev->kind) {
                case PullEvent::Kind::Success:
                    return Expected<void>{};
                case PullEvent::Kind::Error:
                    return Expected<void>(unexpected(std::move(ev->text)));
                case PullEvent::Kind::Progress: {
                    // Counts are kept per digest and replaced by each newer line, so the sum
                    // reflects the latest state of every digest rather than adding lines up.
                    auto it = digests_.find(ev->text);
                    if (it == digests_.end()) {
                        digests_.emplace(std::move(ev->text), std::make_pair(ev->completed, ev->total));
                    } else {
                        it->second = {ev->completed, ev->total};
                    }
                    const auto [done, total] = sum_digest_progress(digests_);
                    if (on_progress_) on_progress_(done, total, now);
                    // Only a change in the summed done count restarts the stall clock; repeated
                    // lines with equal counts do not.
                    if (!last_done_ || *last_done_ != done) {
                        last_done_ = done;
                        last_change_ = now;
                    }
                    break;
                }
                case PullEvent::Kind::Other:
                    break;
            }
        }
        // Checked after every drained line, unparsed ones included; a stream that falls silent is
        // left to the read time-out instead.
        if (now - last_change_ >= stall_limit_) return Expected<void>(unexpected(stall_message(stall_limit_)));
    }
    // The stream ended without a success or error line.
    if (ended) return Expected<void>(unexpected(std::string("download interrompido antes do fim")));
    return std::nullopt;
}

}  // namespace zefo::models
