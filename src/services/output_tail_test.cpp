#include "services/output_tail.hpp"

#include <gtest/gtest.h>

#include "services/test_support.hpp"
#include "state/backend_manager.hpp"
#include "state/output_tail.hpp"

namespace zefo::services {
namespace {

TEST(OutputTail, KeepsTheNewestBytes) {
    std::string tail;
    std::string all;
    for (int i = 0; i < 20000; ++i) all += static_cast<char>('a' + i % 26);
    for (std::size_t at = 0; at < all.size(); at += 4096) state::append_to_tail(tail, std::string_view(all).substr(at, 4096));
    EXPECT_EQ(tail, all.substr(all.size() - 16384));

    std::string full(16384, 'x');
    full[0] = 'F';
    full[1] = 'S';
    state::append_to_tail(full, "y");
    ASSERT_EQ(full.size(), 16384u);
    EXPECT_EQ(full.substr(0, 1), "S");  // exactly the oldest byte went
    EXPECT_EQ(full.back(), 'y');
}

TEST(OutputTail, TextIsLossyAndTrimmed) {
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"", ""},
        {"  \n\r\n\t ", ""},
        {"\n\nline 1\nline 2\n\n", "line 1\nline 2"},
        {"\xa9rest", "\xEF\xBF\xBDrest"},           // a character cut at the front
        {"\x80\x80 x", "\xEF\xBF\xBD\xEF\xBF\xBD x"},  // one U+FFFD per maximal subpart
        {"\xE2\x82 x\xC2\xA0", "\xEF\xBF\xBD x"},      // truncated sequence; U+00A0 trimmed
        {"\xE3\x80\x80zefo\xE2\x80\xA8", "zefo"},       // U+3000 and U+2028 are white space
    };
    for (const Case& c : cases) EXPECT_EQ(state::tail_to_text(c.bytes), c.text);
}

TEST(OutputTail, CapturesAChildsErrorOutput) {
    platform::SpawnOptions opts;
    opts.program = "/bin/sh";
    opts.args = {"-c", "printf '\\n  first\\n' >&2; head -c 20000 /dev/zero | tr '\\0' 'z' >&2; printf 'end \\n' >&2"};
    opts.stderr_mode = platform::OutputMode::Pipe;
    auto child = platform::spawn(opts);
    ASSERT_TRUE(child) << child.error();

    state::SharedBackendManager manager = state::make_shared_backend_manager();
    state::LogTail tail = [&] {
        auto g = manager.try_lock();
        return (*g)->log_tail;
    }();
    ASSERT_TRUE(rt::block_on(capture_output_tail(child->take_stderr(), tail), std::chrono::seconds(10)));
    const auto text = rt::block_on(state::output_tail_text(manager), std::chrono::seconds(5));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 16384u - 2);  // the final blank and line break trimmed
    EXPECT_EQ(text->substr(text->size() - 4), "zend");

    // Nothing written: empty text.
    platform::SpawnOptions quiet;
    quiet.program = "/bin/true";
    quiet.stderr_mode = platform::OutputMode::Pipe;
    auto q = platform::spawn(quiet);
    ASSERT_TRUE(q);
    state::SharedBackendManager m2 = state::make_shared_backend_manager();
    state::LogTail t2 = (*m2.try_lock())->log_tail;
    ASSERT_TRUE(rt::block_on(capture_output_tail(q->take_stderr(), t2), std::chrono::seconds(10)));
    EXPECT_EQ(rt::block_on(state::output_tail_text(m2), std::chrono::seconds(5)), std::string());
}

}  // namespace
}  // namespace zefo::services
