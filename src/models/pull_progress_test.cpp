/*
 * Checks the pure parts of the pull stream. It tests line parsing against a table and against a
 * reference built on a full nlohmann parse, the per-layer sums and the time estimate, line cutting
 * across pieces, the publication gate, and PullStream's outcomes and stall rule. Every call gets
 * explicit time points, so nothing waits on the real clock or touches the network. The reference
 * test also feeds twenty thousand seeded corruptions of one real line and requires the same
 * verdict from both readers.
 */
#include "models/pull_progress.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace zefo::models;
using namespace std::chrono_literals;
using Kind = PullEvent::Kind;

namespace {
// The expected Progress event, with its fields in the order PullEvent declares them.
PullEvent progress(std::string digest, std::uint64_t completed, std::uint64_t total) {
    return {Kind::Progress, std::move(digest), completed, total};
}
// The expected event of a kind that carries no byte counts; only Error rows pass a text.
PullEvent kind(Kind k, std::string text = {}) { return {k, std::move(text), 0, 0}; }
}  // namespace

TEST(PullProgress, ParseLineTable) {
    struct Row {
        const char* line;
        std::optional<PullEvent> want;
    };
    // The rows cover blank and broken input (none), and a string error winning over success.
    // Success must be exact in case and spacing. Completed is clamped into 0..total. Totals that
    // are zero, missing, fractional, written with an exponent, string-typed or past the 64-bit
    // range give Other rather than Progress.
    const Row rows[] = {
        {"", std::nullopt},
        {"  \r\n", std::nullopt},
        {"{not json", std::nullopt},
        {"{\"a\":1} x", std::nullopt},
        {"{\"error\":\"boom\"}", kind(Kind::Error, "boom")},
        {"{\"error\":\"\"}", kind(Kind::Error, "")},
        {"{\"error\":\"e\",\"status\":\"success\"}", kind(Kind::Error, "e")},
        {"{\"error\":null,\"status\":\"success\"}", kind(Kind::Success)},
        {"{\"error\":5,\"status\":\"x\"}", kind(Kind::Other)},
        {"{\"status\":\"success\"}\r\n", kind(Kind::Success)},
        {"{\"status\":\"success\",\"digest\":\"d\",\"total\":5}", kind(Kind::Success)},
        {"{\"status\":\"Success\"}", kind(Kind::Other)},
        {"{\"status\":\" success\"}", kind(Kind::Other)},
        {"{\"digest\":\"d\",\"total\":100,\"completed\":50}", progress("d", 50, 100)},
        {"{\"digest\":\"\",\"total\":100}", progress("", 0, 100)},
        {"{\"digest\":\"d\",\"total\":100,\"completed\":150}", progress("d", 100, 100)},
        {"{\"digest\":\"d\",\"total\":100,\"completed\":-1}", progress("d", 0, 100)},
        {"{\"digest\":\"d\",\"total\":100,\"completed\":1.5}", progress("d", 0, 100)},
        {"{\"digest\":\"d\",\"total\":18446744073709551615,\"completed\":1}",
         progress("d", 1, 18446744073709551615ull)},
        {"{\"digest\":\"d\",\"total\":18446744073709551616}", kind(Kind::Other)},
        {"{\"digest\":\"d\",\"total\":0,\"completed\":0}", kind(Kind::Other)},
        {"{\"digest\":\"d\",\"completed\":5}", kind(Kind::Other)},
        {"{\"digest\":\"d\",\"total\":1.5}", kind(Kind::Other)},
        {"{\"digest\":\"d\",\"total\":1e3}", kind(Kind::Other)},
        {"{\"digest\":\"d\",\"total\":\"100\"}", kind(Kind::Other)},
        {"{\"total\":100,\"completed\":5}", kind(Kind::Other)},
        {"{\"digest\":{\"total\":100},\"x\":{\"digest\":\"d\",\"total\":100}}", kind(Kind::Other)},
        {"[\"error\",\"x\"]", kind(Kind::Other)},
        {"42", kind(Kind::Other)},
        {"{\"d\\u0069gest\":\"a\\nb\",\"total\":7}", progress("a\nb", 0, 7)},
        {"\xC2\xA0{\"status\":\"success\"}\xE2\x80\xA8", kind(Kind::Success)},
    };
    // Streaming the line into the failure message names the row that failed.
    for (const auto& row : rows) EXPECT_EQ(parse_pull_progress(row.line), row.want) << row.line;
}

TEST(PullProgress, InvalidUtf8IsReplacedNotRejected) {
    // A byte that is not valid UTF-8 inside a string does not make the line unreadable; it comes
    // back as the replacement bytes the next check expects.
    const auto ev = parse_pull_progress("{\"error\":\"bad \xFF byte\"}");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, Kind::Error);
    EXPECT_EQ(ev->text, "bad \xEF\xBF\xBD byte");
}

TEST(PullProgress, SumsAndEstimate) {
    DigestProgress t;
    // An empty table sums to (0, 0).
    EXPECT_EQ(sum_digest_progress(t), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    t["a"] = {50, 100};
    t["b"] = {0, 300};
    // 50 + 0 done and 100 + 300 in all.
    EXPECT_EQ(sum_digest_progress(t), std::make_pair(std::uint64_t{50}, std::uint64_t{400}));

    // 100,000,000 bytes gained over 10 s is 10,000,000 per second; 800,000,000 left gives exactly
    // 80 s.
    EXPECT_EQ(estimate_eta_secs(200'000'000, 1'000'000'000, 100'000'000, 10s), 80u);
    // 99,999,999 gained leaves 800,000,001 bytes, a little over 80 s at that rate, which rounds up
    // to 81.
    EXPECT_EQ(estimate_eta_secs(199'999'999, 1'000'000'000, 100'000'000, 10s), 81u);
    // One millisecond short of the 3 s warm-up gives no estimate; at exactly 3 s, 100 bytes gained
    // leave 800 bytes for 24 s.
    EXPECT_EQ(estimate_eta_secs(200, 1000, 100, 2999ms), std::nullopt);
    EXPECT_EQ(estimate_eta_secs(200, 1000, 100, 3000ms), 24u);
    EXPECT_EQ(estimate_eta_secs(100, 1000, 100, 10s), std::nullopt);  // nothing gained
    EXPECT_EQ(estimate_eta_secs(1000, 1000, 100, 10s), std::nullopt);  // finished
    // 1 byte per 1000 s with almost 2^64 bytes left overflows, so the result is held at the
    // largest value.
    EXPECT_EQ(estimate_eta_secs(1, ~0ull, 0, 1000s), ~0ull);           // saturates
}

TEST(PullProgress, LineCutter) {
    LineCutter c;
    c.append("ab");
    // No line feed yet, so the two bytes stay buffered.
    EXPECT_EQ(c.next_line(false), std::nullopt);
    c.append("c\nde\nf");
    EXPECT_EQ(c.next_line(false), "abc\n");
    EXPECT_EQ(c.next_line(false), "de\n");
    // The trailing f has no line feed and waits for the next piece.
    EXPECT_EQ(c.next_line(false), std::nullopt);
    c.append("g");
    // With ended set, the leftover f plus the new g comes back as the last line, with no line
    // feed.
    EXPECT_EQ(c.next_line(true), "fg");
    EXPECT_EQ(c.next_line(true), std::nullopt);
    EXPECT_TRUE(c.empty());
}

TEST(PullProgress, PublisherGateAndEstimate) {
    const auto t0 = Clock::time_point{} + 1h;
    ProgressPublisher p;
    auto s = p.on_progress(100, 1000, t0);
    ASSERT_TRUE(s);
    // The first call passes the gate and has no estimate, since no time has passed since the first
    // progress.
    EXPECT_EQ(*s, (ProgressSnapshot{100, 1000, std::nullopt}));
    p.published(t0);
    // 249 ms after the last publication, the 250 ms gate is still shut.
    EXPECT_FALSE(p.on_progress(150, 1000, t0 + 249ms));
    // A skipped publication (lock busy) leaves the gate where it was.
    ASSERT_TRUE(p.on_progress(150, 1000, t0 + 250ms));
    // published() was not called at 250 ms, so the gate still counts from t0 and stays open at 260
    // ms.
    ASSERT_TRUE(p.on_progress(160, 1000, t0 + 260ms));
    p.published(t0 + 260ms);
    s = p.on_progress(200, 1000, t0 + 10s);
    ASSERT_TRUE(s);
    // From the first line (100 at t0) to 200 at 10 s is 10 bytes per second; the 800 left give 80
    // s.
    EXPECT_EQ(s->eta_secs, 80u);
}

TEST(PullProgress, StreamSplitLinesAndBatches) {
    const auto t0 = Clock::now();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    // The callback records each summed (done, total) it is handed.
    PullStream s(t0, kPullStallLimit, [&](auto d, auto t, auto) { seen.emplace_back(d, t); });
    // The piece is cut mid-key, so nothing is read until its line feed arrives.
    EXPECT_FALSE(s.feed("{\"digest\":\"a\",\"total\":100,\"comp", t0));
    EXPECT_TRUE(seen.empty());
    // Completes a's line and carries b's line ending in CR LF; both are read.
    EXPECT_FALSE(s.feed("leted\":50}\n{\"digest\":\"b\",\"total\":300}\r\n", t0));
    EXPECT_FALSE(s.feed("{\"digest\":\"a\",\"total\":100,\"completed\":100}\n", t0));
    // Sums after each progress line: a at 50 of 100, then b adds 0 of 300, then a reaches 100.
    EXPECT_EQ(seen, (decltype(seen){{50, 100}, {50, 400}, {100, 400}}));
    auto end = s.feed("{\"status\":\"success\"}", t0);
    EXPECT_FALSE(end);  // no line feed yet: the body may go on
    // finish takes the unterminated success line as the last line, so the pull succeeds.
    EXPECT_TRUE(s.finish(t0).has_value());
}

TEST(PullProgress, StreamOutcomes) {
    const auto t0 = Clock::now();
    // Feeds the pieces in order and returns the first outcome feed reports, else finish's.
    auto run = [&](std::vector<std::string> pieces) -> zefo::Expected<void> {
        PullStream s(t0);
        for (auto& p : pieces)
            if (auto r = s.feed(p, t0)) return *r;
        return s.finish(t0);
    };
    // The first terminal line decides: a success before an error ends the pull as a success.
    EXPECT_TRUE(run({"{\"status\":\"success\"}\n{\"error\":\"late\"}\n"}).has_value());
    EXPECT_EQ(run({"{\"error\":\"first\"}\n{\"status\":\"success\"}\n"}).error(), "first");
    EXPECT_EQ(run({}).error(), "download interrompido antes do fim");
    EXPECT_EQ(run({"{\"digest\":\"a\",\"total\":9,\"completed\":1}\n"}).error(),
              "download interrompido antes do fim");
    // A null error and a numeric one are not errors, so the body ends with no success line.
    EXPECT_EQ(run({"{\"error\":null}\n{\"error\":7}\n"}).error(), "download interrompido antes do fim");
}

TEST(PullProgress, StreamStallsWhenTheSumDoesNotMove) {
    const auto t0 = Clock::now();
    // A 300 s limit, with the reply arriving at t0.
    PullStream s(t0, 300s);
    const std::string line = "{\"digest\":\"a\",\"total\":9,\"completed\":1}\n";
    EXPECT_FALSE(s.feed(line, t0 + 1s));  // first count: a change
    // The same sum at 300 s is only 299 s after the change at 1 s.
    EXPECT_FALSE(s.feed(line, t0 + 300s));
    // A line without byte counts does not restart the stall clock; otherwise the next feed would
    // not fail.
    EXPECT_FALSE(s.feed("{\"status\":\"pulling\"}\n", t0 + 300s));
    // At 301 s the unchanged sum is 300 s old, and the stream fails with the limit in its message.
    auto r = s.feed(line, t0 + 301s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error(), "download parado há 300 s");

    // A sum that goes down counts as a change.
    PullStream d(t0, 300s);
    EXPECT_FALSE(d.feed("{\"digest\":\"a\",\"total\":9,\"completed\":5}\n", t0));
    // The drop from 5 to 4 moves the last change to 299 s.
    EXPECT_FALSE(d.feed("{\"digest\":\"a\",\"total\":9,\"completed\":4}\n", t0 + 299s));
    // 598 s is 299 s after that change, so the blank line brings no stall.
    EXPECT_FALSE(d.feed("\n", t0 + 598s));
}

namespace {

// The meaning of a line worked out through a whole nlohmann document: the
// reference the line reader must agree with.
std::optional<PullEvent> reference(std::string_view line) {
    std::string text(line);
    // Trims spaces, tabs, CR and LF at both ends; a line of nothing else gives none.
    const auto b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    text = text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
    // A parse that does not throw: any syntax error yields a discarded value, which maps to none.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    PullEvent ev;
    // Valid JSON that is not an object is Other.
    if (!doc.is_object()) return ev;
    // Yields a pointer only for a string-typed value, so keys of other types count as absent.
    auto str = [&](const char* k) -> const std::string* {
        auto it = doc.find(k);
        return it != doc.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    auto uns = [&](const char* k) -> std::optional<std::uint64_t> {
        auto it = doc.find(k);
        // Only values nlohmann holds as unsigned integers qualify; floats, negatives and strings
        // do not.
        if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    // The order sets precedence: a string error, then an exact success, then a digest with a
    // nonzero unsigned total. A missing completed is 0, and a larger one is clamped to total.
    if (auto e = str("error")) return PullEvent{Kind::Error, *e, 0, 0};
    if (auto s = str("status"); s && *s == "success") return PullEvent{Kind::Success, {}, 0, 0};
    auto d = str("digest");
    auto t = uns("total");
    if (d && t && *t != 0) return PullEvent{Kind::Progress, *d, std::min(uns("completed").value_or(0), *t), *t};
    return ev;
}

}  // namespace

TEST(PullProgress, AgreesWithAFullJsonParser) {
    // Syntax near-misses, escapes and surrogates, control characters, duplicate keys, trailing
    // data and nesting: both readers must give the same verdict.
    const char* lines[] = {
        "{}", "[]", "[1,[2,{\"a\":[]}],\"x\"]", "{\"a\":{\"b\":[1,2,{\"c\":null}]},\"status\":\"success\"}",
        "{\"status\":\"success\",}", "{,}", "[1,]", "{\"a\" 1}", "{\"a\":}", "{'a':1}", "tru", "nulls", "true",
        "{\"digest\":\"d\",\"total\":01}", "{\"digest\":\"d\",\"total\":-0}", "{\"total\":1.,\"digest\":\"d\"}",
        "{\"total\":.5}", "{\"total\":1e}", "{\"total\":1e+}", "{\"total\":+1}", "{\"total\":-}",
        "{\"digest\":\"a\\u0000b\",\"total\":3}", "{\"error\":\"\\ud83d\\ude00\"}", "{\"error\":\"\\ud83d\"}",
        "{\"error\":\"\\ude00\"}", "{\"error\":\"\\ud83dx\"}", "{\"error\":\"\\x\"}", "{\"error\":\"\\u12g4\"}",
        "{\"error\":\"a\tb\"}", "{\"error\":\"a\\tb\"}", "{\"err\\u006fr\":\"k\"}", "{\"error\":\"a\",\"error\":5}",
        "{\"total\":5,\"digest\":\"x\",\"total\":7}", "{\"status\":\"success\"}{}", "\"success\"", "  {\"a\" : [ ] }  ",
        "{\"digest\":\"d\",\"total\":9,\"completed\":10,\"completed\":3}", "{\"a\":[[[[[[[[[[]]]]]]]]]]}",
        "{\"a\":[[[[[[[[[[]]]]]]]]]}", "{\"a\":\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"}",
    };
    for (const char* line : lines) EXPECT_EQ(parse_pull_progress(line), reference(line)) << line;
    // Numbers beyond the double range, vanishing fractions, signed 64-bit extremes, a value one
    // past the unsigned range and 400-digit literals.
    const std::string numbers[] = {"1e400", "-1e400", "1e-400", "0.0000e999", "-9223372036854775808",
                                   "-9223372036854775809", "18446744073709551616", std::string(400, '9'),
                                   "0." + std::string(400, '0') + "1"};
    for (const auto& n : numbers) {
        const auto line = "{\"digest\":\"d\",\"total\":" + n + "}";
        EXPECT_EQ(parse_pull_progress(line), reference(line)) << line;
    }

    // Every corruption of a real line that stays valid UTF-8: the same verdict.
    const std::string base =
        "{\"status\":\"pulling 8eeb\",\"digest\":\"sha256:8e\\u00e9b\",\"total\":4920734272,\"completed\":12,"
        "\"x\":[true,false,null,-1.5e3,{\"y\":\"z\"}]}";
    const std::string alphabet = "{}[]\":,\\u0123456789-+.eE tfnl\"ax";
    std::uint32_t seed = 12345;
    // A linear congruential step on a fixed seed makes the corruptions repeat on every run.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 20000; ++i) {
        std::string s = base;
        // One to three edits per copy: replace, erase or insert one character from the alphabet,
        // which is all ASCII.
        for (int k = 1 + static_cast<int>(next() % 3); k > 0; --k) {
            const auto at = next() % s.size();
            switch (next() % 3) {
                case 0: s[at] = alphabet[next() % alphabet.size()]; break;
                case 1: s.erase(at, 1); break;
                default: s.insert(at, 1, alphabet[next() % alphabet.size()]); break;
            }
        }
        // ASSERT stops at the first disagreement, so one fault does not report thousands of
        // failures.
        ASSERT_EQ(parse_pull_progress(s), reference(s)) << s;
    }
}
