// A window's page driven from a test thread through its command bridge.
// Every helper that waits returns an Expected (or an assertion result): a
// page that does not answer in time is a failed check saying what was waited
// for, never an exception or a null value a test indexes into.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "desktop/window.hpp"

namespace zefo::testing {

using nlohmann::json;

// The outcome of one command call made by the page: resolved with a value,
// or rejected with one.
struct Call {
    bool ok = false;
    json value;
    bool operator==(const Call&) const = default;
};
inline Call resolved(json value) { return {true, std::move(value)}; }
inline Call rejected(json value) { return {false, std::move(value)}; }

void PrintTo(const Call& call, std::ostream* out);
void PrintTo(const Expected<Call>& call, std::ostream* out);
inline bool operator==(const Expected<Call>& got, const Call& want) { return got && *got == want; }

// Passes when the call was answered and resolved (rejected).
::testing::AssertionResult resolves(const Expected<Call>& call);
::testing::AssertionResult rejects(const Expected<Call>& call);

class Page {
public:
    explicit Page(desktop::Window window) : window_(std::move(window)) {}

    desktop::Window& window() { return window_; }

    // Waits until the document has loaded with the bridge in place.
    ::testing::AssertionResult wait_loaded();

    // The value of one expression (as JSON), or why there is none.
    Expected<json> eval(const std::string& script);
    // Whether `script` gives `want` now (for eventually).
    bool gives(const std::string& script, const json& want);
    // Fire and forget.
    void run(const std::string& script);

    // Calls a command through the page's bridge and waits for its answer.
    Expected<Call> invoke(const std::string& command, const json& args = json::object());
    // The page's own JSON.stringify of an expression over the last answer
    // (`v`): shows the key order the page received.
    Expected<std::string> stringify_last(const std::string& expression = "v");

    // Runs the body of an async page function (which returns a value) with
    // `z` = window.__ZEFO__ and `call(cmd, args)` = {ok, v} of one call, and
    // waits for its value; a thrown error gives {failed: "text"}.
    Expected<json> run_script(const std::string& body);

private:
    // Waits until the JSON text in `slot` is an object.
    Expected<json> wait_slot(const std::string& slot, const std::string& what);

    desktop::Window window_;
    int next_ = 0;
};

}  // namespace zefo::testing

namespace zefo {
// EXPECT_EQ(page.eval("document.title"), "Zefo"): equal when the page gave
// that value; a failure prints the value or why there was none.
inline bool operator==(const Expected<nlohmann::json>& got, const nlohmann::json& want) { return got && *got == want; }
void PrintTo(const Expected<nlohmann::json>& got, std::ostream* out);
}  // namespace zefo

// Binds the value of an Expected to a declaration, or fails the test with its
// error and returns (in a function returning void, as ASSERT_* does).
//   ZEFO_ASSERT_VALUE(const json r, page.run_script("return 1;"));
#define ZEFO_ASSERT_VALUE(decl, expr)                                          \
    auto ZEFO_DETAIL_TMP = (expr);                                             \
    ASSERT_TRUE(ZEFO_DETAIL_TMP.has_value()) << ZEFO_DETAIL_TMP.error();       \
    decl = std::move(*ZEFO_DETAIL_TMP)
