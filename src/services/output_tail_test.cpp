/*
 * Runs real shell children with a piped error stream, feeds that pipe to capture_output_tail, and
 * reads the result back through output_tail_text on the manager whose log_tail was handed over.
 */
#include "services/output_tail.hpp"

#include <gtest/gtest.h>

#include "services/test_support.hpp"
#include "state/backend_manager.hpp"
#include "state/output_tail.hpp"

namespace zefo::services {
namespace {

TEST(OutputTail, CapturesAChildsErrorOutput) {
    platform::SpawnOptions opts;
    opts.program = "/bin/sh";
    // The error output is "\n  first\n" (9 bytes), then 20000 'z' bytes, then "end \n", which is
    // more than the tail keeps, so only its end can survive.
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
    // The z run alone is longer than the 16384 bytes expected here, so the leading "first" line
    // has dropped out entirely.
    EXPECT_EQ(text->size(), 16384u - 2);  // the final blank and line break trimmed
    EXPECT_EQ(text->substr(text->size() - 4), "zend");

    // Nothing written: empty text.
    platform::SpawnOptions quiet;
    // /bin/true writes nothing, so the first read reaches end of file and the task returns at
    // once.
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
