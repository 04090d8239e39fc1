/*
 * Turns a runtime task into a Later. Invoking the Later spawns a coroutine that awaits the shared
 * task and then either answers through the given Responder or rejects with the exception's text.
 */
#include "desktop/on_runtime.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zefo::desktop {

namespace {

// Only the await sits inside the try: an exception thrown by responder.answer itself is not caught
// and turned into a rejection. A non-std exception has no text, so it gets a fixed one.
rt::Task<void> answer_when_done(Responder responder, std::shared_ptr<rt::Task<Answer>> task) {
    std::optional<Answer> answer;
    std::string failure;
    try {
        Answer done = co_await std::move(*task);
        answer.emplace(std::move(done));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "the command failed";
    }
    if (answer) responder.answer(std::move(*answer));
    else responder.reject(failure);
}

}  // namespace

Later on_runtime(rt::Task<Answer> task) {
    // A Later is copyable; the task is not, so its copies share it.
    auto held = std::make_shared<rt::Task<Answer>>(std::move(task));
    return [held](Responder responder) { rt::spawn(answer_when_done(std::move(responder), held)); };
}

}  // namespace zefo::desktop
