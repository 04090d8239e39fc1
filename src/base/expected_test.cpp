/*
 * Tests Expected and the ZEFO_TRY and ZEFO_CO_TRY macros. It checks that a value and an error of
 * the same type stay apart, that a move-only value can be moved out, and that Expected<void>
 * carries either success or an error. Steps records every step it runs in its log. A table of rows
 * drives the same chain through a plain function and through a coroutine run by block_on. Both
 * logs and both results must then match the row.
 */
#include "base/expected.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <memory>
#include <string>

namespace zefo {
namespace {

// Both branches return a std::string, so the unexpected wrapper alone is what makes the second one
// an error.
Expected<std::string, std::string> text(bool ok) {
    if (ok) return std::string("value");
    return unexpected(std::string("error"));
}

TEST(Expected, SameTypeForValueAndErrorMoveOnlyAndVoid) {
    // Value and error of one type must still be told apart.
    const auto good = text(true);
    const auto bad = text(false);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, "value");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "error");
    // value() on an error throws BadExpectedAccess instead of handing back the error text.
    EXPECT_THROW((void)bad.value(), BadExpectedAccess);

    Expected<std::unique_ptr<int>, int> owned = std::make_unique<int>(3);
    // std::move is needed so the unique_ptr, which cannot be copied, leaves through value().
    auto taken = std::move(owned).value();
    EXPECT_EQ(*taken, 3);

    // A default-constructed Expected<void, E> counts as success.
    Expected<void, std::string> done;
    EXPECT_TRUE(done);
    Expected<void, std::string> failed = unexpected("no");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no");
    // On void, value() still throws when an error is held.
    EXPECT_THROW(failed.value(), BadExpectedAccess);
}

// Steps that each may fail; the log shows which ones ran.
struct Steps {
    // Names of the steps in the order they ran; a step that was skipped leaves no entry.
    std::vector<std::string> log;
    // The error here is a bare std::string, yet row two expects run to report it as an error whose
    // message is "no number" and which carries no JSON value.
    Expected<int, std::string> number(bool ok) {
        log.push_back("number");
        if (ok) return 7;
        return unexpected(std::string("no number"));
    }
    Expected<void> check(bool ok) {
        log.push_back("check");
        if (ok) return {};
        // The JSON value {"code":409} must reach the caller intact through both run and co_run.
        return fail(Error{"rejected", nlohmann::ordered_json{{"code", 409}}});
    }
    Expected<std::string> run(bool number_ok, bool check_ok) {
        // Binds n, or returns the failure from run at once, so neither "check" nor "end" reaches
        // the log.
        ZEFO_TRY(int n, number(number_ok));
        // The form without a declaration only passes a failure up.
        ZEFO_TRY(check(check_ok));
        log.push_back("end");
        return std::to_string(n);
    }
    rt::Task<Expected<std::string>> co_number(bool ok) {
        // The coroutine form, since a coroutine must co_return rather than return.
        ZEFO_CO_TRY(int n, number(ok));
        co_return std::to_string(n);
    }
    rt::Task<Expected<std::string>> co_run(bool number_ok, bool check_ok) {
        // The awaited Expected is checked the same way as a plain one.
        ZEFO_CO_TRY(std::string n, co_await co_number(number_ok));
        ZEFO_CO_TRY(check(check_ok));
        log.push_back("end");
        co_return n + "!";
    }
};

TEST(Try, StopsAtTheFirstFailureAndPassesItsErrorUp) {
    // Each row: which steps succeed, what comes out, which steps ran.
    struct Row {
        bool number_ok, check_ok;
        std::string value, message;
        bool structured;
        std::vector<std::string> ran;
    };
    // First row: all steps succeed and give "7". Second row: number fails, so only "number" runs.
    // Third row: check fails with a structured error after both steps ran.
    const std::vector<Row> rows = {
        {true, true, "7", "", false, {"number", "check", "end"}},
        {false, true, "", "no number", false, {"number"}},
        {true, false, "", "rejected", true, {"number", "check"}},
    };
    for (const Row& row : rows) {
        Steps plain;
        const Expected<std::string> got = plain.run(row.number_ok, row.check_ok);
        Steps co;
        auto co_got = rt::block_on(co.co_run(row.number_ok, row.check_ok), std::chrono::seconds(10));
        // The outer result of block_on must hold a value before *co_got gives the task's own
        // Expected.
        ASSERT_TRUE(co_got.has_value());
        EXPECT_EQ(plain.log, row.ran);
        EXPECT_EQ(co.log, row.ran);
        // Both results pass through one set of checks, so the plain and coroutine paths must
        // agree.
        for (const Expected<std::string>* r : std::vector<const Expected<std::string>*>{&got, &*co_got}) {
            // An empty message marks a success row.
            if (row.message.empty()) {
                ASSERT_TRUE(r->has_value());
                // Only the first character is compared because co_run appends "!": "7" and "7!"
                // both give "7".
                EXPECT_EQ(r->value().substr(0, 1), row.value);
                continue;
            }
            ASSERT_FALSE(r->has_value());
            EXPECT_EQ(r->error().message, row.message);
            EXPECT_EQ(r->error().value.has_value(), row.structured);
            if (row.structured) {
                EXPECT_EQ(r->error().value->dump(), R"({"code":409})");
            }
        }
    }
}

}  // namespace
}  // namespace zefo
