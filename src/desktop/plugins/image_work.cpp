#include "desktop/plugins/image_work.hpp"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "desktop/plugins/images.hpp"

namespace zefo::desktop::plugins {
namespace {

std::mutex slots_mu;
std::size_t slots_busy = 0;

bool take_slot() {
    std::lock_guard lk(slots_mu);
    if (slots_busy >= kMaxImageJobs) return false;
    ++slots_busy;
    return true;
}

void give_slot() {
    std::lock_guard lk(slots_mu);
    --slots_busy;
}

Error busy() {
    return Error{"the image facility is busy with " + std::to_string(kMaxImageJobs) +
                 " other images: try again when they are done"};
}

// What a job hands on once its slot is free again.
using Delivery = std::function<void()>;

// Starts `body` on a detached thread holding a job slot, and runs what it
// returns after the slot is given back; when no slot or no thread is to be
// had the call is rejected here and false returned.
bool start_job(const Responder& responder, std::function<Delivery()> body) {
    if (!take_slot()) return responder.reject(busy()), false;
    try {
        std::thread([body = std::move(body)] {
            Delivery deliver = body();
            give_slot();
            deliver();
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        give_slot();
        responder.reject(Error{std::string("no thread for the image: ") + e.what()});
        return false;
    }
}

struct Decoding {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Expected<Image>> result;
};

}  // namespace

void decode_off_loop(const Responder& responder, Decode decode, std::function<void(Expected<Image>)> finish) {
    auto job = std::make_shared<Decoding>();
    const auto deadline = std::chrono::steady_clock::now() + kDecodeTimeLimit;
    const bool started = start_job(responder, [job, deadline, decode = std::move(decode)]() -> Delivery {
        auto out = std::make_shared<Expected<Image>>(decode(deadline));
        return [job, out] {
            std::lock_guard lk(job->mu);
            job->result = std::move(*out);
            job->done.notify_all();
        };
    });
    if (!started) return;
    // The watch: answers with the outcome, or with a refusal at the limit
    // when the decoder is stuck inside one piece of input.
    auto watch = [job, deadline, responder, finish = std::move(finish)] {
        std::unique_lock lk(job->mu);
        if (!job->done.wait_until(lk, deadline + std::chrono::milliseconds(100),
                                  [&] { return job->result.has_value(); })) {
            lk.unlock();
            return responder.reject(Error{too_slow_to_decode()});
        }
        Expected<Image> out = std::move(*job->result);
        lk.unlock();
        finish(std::move(out));
    };
    try {
        std::thread(std::move(watch)).detach();
    } catch (const std::system_error& e) {
        responder.reject(Error{std::string("no thread for the image: ") + e.what()});
    }
}

void answer_rgba_off_loop(const Responder& responder, std::shared_ptr<const Image> image) {
    start_job(responder, [responder, image = std::move(image)]() -> Delivery {
        // "[r,g,b,a,...]": at most four characters a byte.
        auto text = std::make_shared<std::string>();
        text->reserve(image->rgba.size() * 4 + 2);
        *text += '[';
        char digits[4];
        for (std::size_t i = 0; i < image->rgba.size(); ++i) {
            if (i) *text += ',';
            const auto end = std::to_chars(digits, digits + sizeof digits, unsigned(image->rgba[i])).ptr;
            text->append(digits, end);
        }
        *text += ']';
        return [responder, text] { responder.resolve_json_text(std::move(*text)); };
    });
}

}  // namespace zefo::desktop::plugins
