/*
 * Drives a page in window_ from tests by evaluating scripts there and reading their results back
 * as JSON. invoke and run_script each take a new id from next_, set the slot window.__zefoTest[id]
 * to null and start asynchronous page code that later writes an object into it. wait_slot then
 * polls that slot with eventually until it holds one. resolves, rejects and the PrintTo overloads
 * turn the results into gtest assertions and messages.
 */
#include "testing/page.hpp"

#include "testing/eventually.hpp"

namespace zefo::testing {

void PrintTo(const Call& call, std::ostream* out) {
    *out << (call.ok ? "resolved " : "rejected ") << call.value.dump();
}

void PrintTo(const Expected<Call>& call, std::ostream* out) {
    if (call)
        PrintTo(*call, out);
    else
        *out << "no answer: " << call.error();
}

::testing::AssertionResult resolves(const Expected<Call>& call) {
    if (!call) return ::testing::AssertionFailure() << "no answer: " << call.error();
    if (!call->ok) return ::testing::AssertionFailure() << "rejected " << call->value.dump();
    return ::testing::AssertionSuccess() << "resolved " << call->value.dump();
}

::testing::AssertionResult Page::wait_loaded() {
    // Polled: it holds until the document is complete and the bridge object and body both exist,
    // and an eval error just counts as not yet.
    return eventually([&] { return gives("document.readyState === 'complete' && !!window.__ZEFO__ && !!document.body",
                                         json(true)); },
                      "the page to load with its bridge");
}

::testing::AssertionResult rejects(const Expected<Call>& call) {
    if (!call) return ::testing::AssertionFailure() << "no answer: " << call.error();
    if (call->ok) return ::testing::AssertionFailure() << "resolved " << call->value.dump();
    return ::testing::AssertionSuccess() << "rejected " << call->value.dump();
}

Expected<json> Page::eval(const std::string& script) {
    ZEFO_TRY(const std::string text, window_.eval_with_result(script));
    // The non-throwing parse marks text that is not JSON as discarded instead of throwing.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return fail("the page gave no JSON value for `" + script + "`: " + text);
    return value;
}

bool Page::gives(const std::string& script, const json& want) {
    const Expected<json> got = eval(script);
    return got && *got == want;
}

void Page::run(const std::string& script) { (void)window_.eval(script); }

Expected<json> Page::wait_slot(const std::string& slot, const std::string& what) {
    json got;
    std::string last_error;
    const auto answered = eventually(
        [&] {
            // JSON.stringify makes the slot come back as a JSON string; a null slot gives "null",
            // which parses to null and keeps the poll going until the page writes an object.
            const Expected<json> text = eval("JSON.stringify(" + slot + ")");
            if (!text) {
                last_error = text.error().message;
                return false;
            }
            got = text->is_string() ? json::parse(text->get<std::string>(), nullptr, false) : json();
            return got.is_object();
        },
        what);
    // On timeout, the last eval error, if any, is added to the message.
    if (!answered) return fail(std::string(answered.message()) + (last_error.empty() ? "" : " (" + last_error + ")"));
    return got;
}

Expected<Call> Page::invoke(const std::string& command, const json& args) {
    const int id = ++next_;
    const std::string slot = "window.__zefoTest[" + std::to_string(id) + "]";
    // An undefined result is stored as null so the answer keeps its v field; a command that
    // resolves with nothing yields Call{true, null}.
    run("window.__zefoTest = window.__zefoTest || {};" + slot + " = null;" + "window.__ZEFO__.invoke(" +
        json(command).dump() + "," + args.dump() + ")" + ".then(function (v) { " + slot +
        " = {ok: true, v: v === undefined ? null : v}; }," + " function (e) { " + slot + " = {ok: false, v: e}; });");
    ZEFO_TRY(json got, wait_slot(slot, "the answer to `" + command + "`"));
    if (!got.contains("ok") || !got["ok"].is_boolean()) return fail("a malformed answer to `" + command + "`: " + got.dump());
    return Call{got["ok"].get<bool>(), got.value("v", json())};
}

Expected<std::string> Page::stringify_last(const std::string& expression) {
    // Reads v from the slot numbered next_, that of the latest invoke, and binds it as v for the
    // expression.
    const std::string v = "window.__zefoTest[" + std::to_string(next_) + "].v";
    ZEFO_TRY(json got, eval("(function (v) { return JSON.stringify(" + expression + "); })(" + v + ")"));
    return got.is_string() ? got.get<std::string>() : got.dump();
}

Expected<json> Page::run_script(const std::string& body) {
    const int id = ++next_;
    const std::string slot = "window.__zefoTest[" + std::to_string(id) + "]";
    // The body runs in an async function with z as the bridge and call(cmd, args) returning {ok,
    // v} instead of throwing. Its return value, or {failed: message} when it throws, is stored
    // under r.
    run("window.__zefoTest = window.__zefoTest || {};" + slot + " = null;" +
        "(async function () { const z = window.__ZEFO__;"
        "const call = async (cmd, args) => { try { return {ok: true, v: await z.invoke(cmd, args)}; }"
        " catch (e) { return {ok: false, v: e}; } };" +
        body + "})().then(r => { " + slot + " = {r: r === undefined ? null : r}; }, e => { " + slot +
        " = {r: {failed: String(e)}}; });");
    ZEFO_TRY(json got, wait_slot(slot, "the page script to finish"));
    return got["r"];
}

}  // namespace zefo::testing

namespace zefo {
void PrintTo(const Expected<nlohmann::json>& got, std::ostream* out) {
    if (got)
        *out << got->dump();
    else
        *out << "no value: " << got.error();
}
}  // namespace zefo
