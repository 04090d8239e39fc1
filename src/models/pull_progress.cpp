#include "models/pull_progress.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <limits>
#include <string>

#include <vector>

#include "models/fill.hpp"
#include "platform/text.hpp"

namespace zefo::models {

namespace {

// A strict JSON reader for one pull line. It validates the whole text as
// JSON (RFC 8259: the same texts nlohmann::json accepts) but keeps only the
// five top-level members a pull line may carry, as views into the line (or
// into a scratch buffer when the text had escapes). This is the hot path of
// a download: no document is built and nothing is allocated for a line
// without escapes.
struct Member {
    enum class Type { Absent, String, Unsigned, Other };
    Type type = Type::Absent;
    std::string_view text;
    std::uint64_t number = 0;
};

struct LineFields {
    Member error, status, digest, total, completed;
};

}  // namespace

// Buffers reused from line to line.
struct PullLineScratch {
    std::string repaired, key, error, status, digest, skip;
    std::vector<char> stack;
    LineFields fields;
};

namespace {

class LineReader {
public:
    LineReader(std::string_view text, PullLineScratch& scratch)
        : p_(text.data()), end_(text.data() + text.size()), s_(scratch) {}

    // False when the text is not exactly one JSON value.
    bool read(LineFields& out) {
        skip_ws();
        if (p_ < end_ && *p_ == '{') {
            if (!read_top_object(out)) return false;
        } else if (!skip_value()) {
            return false;
        }
        skip_ws();
        return p_ == end_;
    }

private:
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool hex4(unsigned& v) {
        if (end_ - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(p_[i]);
            if (h < 0) return false;
            v = v * 16 + static_cast<unsigned>(h);
        }
        p_ += 4;
        return true;
    }
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A string at p_ (which is '"'). Its content goes to `out`: a view into
    // the text, or into `scratch` when it had escapes. The bytes are known to
    // be valid UTF-8 already.
    bool read_string(std::string_view& out, std::string& scratch) {
        ++p_;
        const char* start = p_;
        while (p_ < end_) {
            const char c = *p_;
            if (c == '"') {
                out = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c == '\\') break;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            ++p_;
        }
        if (p_ >= end_) return false;
        // Escapes: decode into scratch.
        scratch.assign(start, static_cast<std::size_t>(p_ - start));
        while (p_ < end_) {
            const char c = *p_;
            if (c == '"') {
                out = scratch;
                ++p_;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                scratch += c;
                ++p_;
                continue;
            }
            if (++p_ >= end_) return false;
            switch (*p_++) {
                case '"': scratch += '"'; break;
                case '\\': scratch += '\\'; break;
                case '/': scratch += '/'; break;
                case 'b': scratch += '\b'; break;
                case 'f': scratch += '\f'; break;
                case 'n': scratch += '\n'; break;
                case 'r': scratch += '\r'; break;
                case 't': scratch += '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned low = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    put_utf8(scratch, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    bool skip_string() {
        std::string_view ignored;
        return read_string(ignored, s_.skip);
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // A number at p_; `is_unsigned` when it is a non-negative integer that
    // fits in 64 bits.
    bool read_number(bool& is_unsigned, std::uint64_t& value) {
        const char* number_start = p_;
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
        }
        if (p_ >= end_) return false;
        const char* int_start = p_;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && digit(*p_)) ++p_;
        } else {
            return false;
        }
        const char* int_end = p_;
        bool integer = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ >= end_ || !digit(*p_)) return false;
            while (p_ < end_ && digit(*p_)) ++p_;
            integer = false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || !digit(*p_)) return false;
            while (p_ < end_ && digit(*p_)) ++p_;
            integer = false;
        }
        is_unsigned = false;
        if (integer) {
            std::uint64_t v = 0;
            bool fits = true;
            for (const char* q = int_start; q < int_end && fits; ++q) {
                const auto d = static_cast<std::uint64_t>(*q - '0');
                if (v > (~std::uint64_t{0} - d) / 10) fits = false;
                else v = v * 10 + d;
            }
            if (fits && !negative) {
                value = v;
                is_unsigned = true;
                return true;
            }
            if (fits && v <= (std::uint64_t{1} << 63)) return true;  // a negative 64-bit integer
        }
        // Read as a double: a number too large for one is not valid JSON to
        // the usual parsers (nlohmann::json, serde_json), so not to us either.
        return !overflows_double(number_start, p_);
    }

    static bool overflows_double(const char* first, const char* last) {
        double d = 0;
        const auto r = std::from_chars(first, last, d);
        if (r.ec != std::errc::result_out_of_range) return false;
        // Out of range either way: too large, or so small it rounds to zero.
        const char* q = first;
        if (*q == '-') ++q;
        long magnitude = 0;  // decimal exponent of the leading digit, roughly
        bool leading = true;
        long int_digits = 0;
        for (; q < last && digit(*q); ++q) {
            if (leading && *q == '0') continue;
            leading = false;
            ++int_digits;
        }
        long frac_zeros = 0;
        if (q < last && *q == '.') {
            for (++q; q < last && digit(*q); ++q) {
                if (leading && *q == '0') ++frac_zeros;
                else leading = false;
            }
        }
        long exponent = 0;
        if (q < last && (*q == 'e' || *q == 'E')) {
            ++q;
            const bool neg = q < last && *q == '-';
            if (q < last && (*q == '+' || *q == '-')) ++q;
            for (; q < last && digit(*q); ++q) exponent = std::min(exponent * 10 + (*q - '0'), 100000L);
            if (neg) exponent = -exponent;
        }
        magnitude = (int_digits > 0 ? int_digits : -frac_zeros) + exponent;
        return magnitude > 0;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // One scalar value at p_ (not an object or array).
    bool skip_scalar() {
        switch (*p_) {
            case '"': return skip_string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: {
                bool u = false;
                std::uint64_t v = 0;
                return read_number(u, v);
            }
        }
    }

    // "key" : with the white space around; the key is read by the caller when needed.
    bool expect_colon() {
        skip_ws();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    // Any value, nested containers included, without recursion.
    bool skip_value() {
        s_.stack.clear();
        for (;;) {
            skip_ws();
            if (p_ >= end_) return false;
            const char c = *p_;
            if (c == '{' || c == '[') {
                ++p_;
                skip_ws();
                if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
                    ++p_;
                } else {
                    s_.stack.push_back(c == '{' ? '}' : ']');
                    if (c == '{') {
                        if (p_ >= end_ || *p_ != '"' || !skip_string() || !expect_colon()) return false;
                    }
                    continue;  // the first value of the container
                }
            } else if (!skip_scalar()) {
                return false;
            }
            // After a value: close containers or move to the next element.
            for (;;) {
                if (s_.stack.empty()) return true;
                skip_ws();
                if (p_ >= end_) return false;
                if (*p_ == s_.stack.back()) {
                    ++p_;
                    s_.stack.pop_back();
                    continue;
                }
                if (*p_ != ',') return false;
                ++p_;
                if (s_.stack.back() == '}') {
                    skip_ws();
                    if (p_ >= end_ || *p_ != '"' || !skip_string() || !expect_colon()) return false;
                }
                break;
            }
        }
    }

    Member* member_for(std::string_view key, LineFields& f) {
        switch (key.size()) {
            case 5:
                if (key == "error") return &f.error;
                if (key == "total") return &f.total;
                return nullptr;
            case 6:
                if (key == "status") return &f.status;
                if (key == "digest") return &f.digest;
                return nullptr;
            case 9:
                return key == "completed" ? &f.completed : nullptr;
            default:
                return nullptr;
        }
    }

    bool read_top_object(LineFields& f) {
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (p_ >= end_ || *p_ != '"') return false;
            std::string_view key;
            if (!read_string(key, s_.key) || !expect_colon()) return false;
            skip_ws();
            if (p_ >= end_) return false;
            Member* m = member_for(key, f);
            if (!m) {
                if (!skip_value()) return false;
            } else if (*p_ == '"') {
                std::string& scratch = m == &f.error ? s_.error : m == &f.status ? s_.status : s_.digest;
                std::string_view text;
                if (!read_string(text, scratch)) return false;
                *m = Member{Member::Type::String, text, 0};
            } else if (*p_ == '-' || digit(*p_)) {
                bool u = false;
                std::uint64_t v = 0;
                if (!read_number(u, v)) return false;
                *m = u ? Member{Member::Type::Unsigned, {}, v} : Member{Member::Type::Other, {}, 0};
            } else {
                if (!skip_value()) return false;
                *m = Member{Member::Type::Other, {}, 0};
            }
            skip_ws();
            if (p_ >= end_) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
        }
    }

    const char* p_;
    const char* end_;
    PullLineScratch& s_;
};

// What one line means, with the error text or digest as a view that lives
// as long as `line` and `scratch`.
struct LineEvent {
    PullEvent::Kind kind = PullEvent::Kind::Other;
    std::string_view text;
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
};

std::optional<LineEvent> read_line(std::string_view line, PullLineScratch& scratch) {
    if (!platform::is_valid_utf8(line)) {
        scratch.repaired = platform::utf8_lossy(line);
        line = scratch.repaired;
    }
    const auto text = platform::trim_unicode_ws(line);
    if (text.empty()) return std::nullopt;
    LineFields& fields = scratch.fields;
    fields = LineFields{};
    LineReader reader(text, scratch);
    if (!reader.read(fields)) return std::nullopt;

    using T = Member::Type;
    LineEvent ev;
    if (fields.error.type == T::String) {
        ev.kind = PullEvent::Kind::Error;
        ev.text = fields.error.text;
    } else if (fields.status.type == T::String && fields.status.text == "success") {
        ev.kind = PullEvent::Kind::Success;
    } else if (fields.digest.type == T::String && fields.total.type == T::Unsigned && fields.total.number != 0) {
        ev.kind = PullEvent::Kind::Progress;
        ev.text = fields.digest.text;
        ev.total = fields.total.number;
        ev.completed = fields.completed.type == T::Unsigned ? std::min(fields.completed.number, ev.total) : 0;
    }
    return ev;
}

}  // namespace

std::optional<PullEvent> parse_pull_progress(std::string_view line) {
    PullLineScratch scratch;
    const auto ev = read_line(line, scratch);
    if (!ev) return std::nullopt;
    return PullEvent{ev->kind, std::string(ev->text), ev->completed, ev->total};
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
    if (total <= done || done <= first_done) return std::nullopt;
    if (elapsed < warm_up) return std::nullopt;
    const double secs = std::chrono::duration<double>(elapsed).count();
    if (!(secs > 0.0)) return std::nullopt;
    const double rate = static_cast<double>(done - first_done) / secs;
    const double eta = std::ceil(static_cast<double>(total - done) / rate);
    // 2^64 as a double; anything at or above it saturates.
    if (!(eta < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(eta);
}

void LineCutter::append(std::string_view piece) {
    if (piece.empty()) return;
    if (start_ > 0 && start_ >= buf_.size() / 2) {
        buf_.erase(0, start_);
        start_ = 0;
    }
    buf_.append(piece);
}

std::optional<std::string_view> LineCutter::next_line(bool ended) {
    if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
        return std::nullopt;
    }
    const auto lf = buf_.find('\n', start_);
    if (lf == std::string::npos) {
        if (!ended) return std::nullopt;
        std::string_view rest(buf_.data() + start_, buf_.size() - start_);
        start_ = buf_.size();
        return rest;
    }
    std::string_view line(buf_.data() + start_, lf + 1 - start_);
    start_ = lf + 1;
    return line;
}

std::optional<ProgressSnapshot> ProgressPublisher::on_progress(std::uint64_t done, std::uint64_t total,
                                                               Clock::time_point now) {
    if (!first_progress_) first_progress_.emplace(done, now);
    if (last_published_ && now - *last_published_ < gate_) return std::nullopt;
    ProgressSnapshot snap{done, total, std::nullopt};
    snap.eta_secs = estimate_eta_secs(done, total, first_progress_->first, now - first_progress_->second,
                                      warm_up_);
    return snap;
}

std::string stall_message(std::chrono::milliseconds stall_limit) {
    return fill("download parado há {} s",
                {std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall_limit).count())});
}

PullStream::PullStream(Clock::time_point reply_arrived, std::chrono::milliseconds stall_limit,
                       ProgressFn on_progress)
    : stall_limit_(stall_limit),
      on_progress_(std::move(on_progress)),
      last_change_(reply_arrived),
      scratch_(std::make_unique<PullLineScratch>()) {}

PullStream::~PullStream() = default;
PullStream::PullStream(PullStream&&) noexcept = default;
PullStream& PullStream::operator=(PullStream&&) noexcept = default;

std::optional<PullOutcome> PullStream::feed(std::string_view piece, Clock::time_point now) {
    lines_.append(piece);
    return drain(false, now);
}

PullOutcome PullStream::finish(Clock::time_point now) { return *drain(true, now); }

std::optional<PullOutcome> PullStream::drain(bool ended, Clock::time_point now) {
    while (auto line = lines_.next_line(ended)) {
        if (auto ev = read_line(*line, *scratch_)) {
            switch (ev->kind) {
                case PullEvent::Kind::Success:
                    return PullOutcome{};
                case PullEvent::Kind::Error:
                    return PullOutcome(unexpected(std::string(ev->text)));
                case PullEvent::Kind::Progress: {
                    auto it = digests_.find(ev->text);
                    if (it == digests_.end()) {
                        digests_.emplace(std::string(ev->text), std::make_pair(ev->completed, ev->total));
                    } else {
                        it->second = {ev->completed, ev->total};
                    }
                    const auto [done, total] = sum_digest_progress(digests_);
                    if (on_progress_) on_progress_(done, total, now);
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
        if (now - last_change_ >= stall_limit_) return PullOutcome(unexpected(stall_message(stall_limit_)));
    }
    if (ended) return PullOutcome(unexpected(std::string("download interrompido antes do fim")));
    return std::nullopt;
}

}  // namespace zefo::models
