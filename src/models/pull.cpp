/*
 * Runs a streaming pull request to the engine and turns its outcome into Expected results for two
 * callers. The background pull publishes throttled progress into the shared setup record. The pull
 * command checks free disk space first and publishes nothing. Both go through run_pull_stream,
 * which feeds the reply's chunks into a PullStream until it reports success, an engine error, a
 * stall or the end of the stream.
 */
#include "models/pull.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "models/catalogue.hpp"
#include "net/http.hpp"

namespace zefo::models {

namespace {

std::string compact(const nlohmann::json& j) {
    return compact_json(j);
}

// Waits for the lock, unlike the progress publications, so the reset is not skipped when the
// record is busy.
rt::Task<void> reset_download_fields(const state::SharedSetupStatus& status) {
    auto s = co_await status.lock();
    s->download_done = 0;
    s->download_total = 0;
    s->download_eta_secs.reset();
}

}  // namespace

rt::Task<std::optional<std::uint64_t>> PullOptions::free_gb() const {
    // An unset disk_free falls back to models_disk_free.
    std::function<std::optional<std::uint64_t>()> ask = disk_free ? disk_free : models_disk_free;
    std::optional<std::uint64_t> free = co_await rt::run_blocking(std::move(ask));
    co_return free;
}

rt::Task<Expected<void>> run_pull_stream(std::string model, const PullOptions& options,
                                      PullStream::ProgressFn on_progress) {
    nlohmann::json body;
    body["name"] = model;
    body["stream"] = true;
    // The read time-out equals the stall limit. A silent stream ends in a time-out error, while a
    // stream that keeps sending lines without growing its byte count is caught by PullStream.
    auto request = net::Request::post(engine_base_url(options.port) + "/api/pull");
    request.body(compact(body), "application/json")
        .connect_timeout(options.connect_timeout)
        .read_timeout(options.stall_limit);

    auto reply = co_await net::open(std::move(request));
    if (!reply) co_return Expected<void>(unexpected("Pull request failed: " + reply.error().message));
    if (!reply->success())
        co_return Expected<void>(unexpected("Pull returned status " + net::status_text(reply->status)));

    PullStream stream(Clock::now(), options.stall_limit, std::move(on_progress));
    for (;;) {
        auto piece = co_await reply->next_chunk();
        if (!piece) {
            // A read time-out is reported with the same stall message PullStream gives.
            if (piece.error().timeout) co_return Expected<void>(unexpected(stall_message(options.stall_limit)));
            co_return Expected<void>(unexpected("download interrompido: " + piece.error().message));
        }
        // An empty chunk marks the end of the body. finish drains a last unterminated line and
        // fails with the end-of-stream message unless that line is a success or error line.
        if (piece->empty()) co_return stream.finish(Clock::now());
        // feed yields a value only when a line ended the pull (success, engine error or stall);
        // otherwise reading continues.
        if (auto outcome = stream.feed(*piece, Clock::now())) co_return std::move(*outcome);
    }
}

rt::Task<Expected<void>> pull_model_with_progress(std::string model, state::SharedSetupStatus status,
                                               PullOptions options) {
    co_await reset_download_fields(status);
    ProgressPublisher publisher(options.publish_gate, options.eta_warm_up);
    // Publications only try the lock: a busy record skips this one and the
    // next progress line tries again.
    PullStream::ProgressFn publish = [&publisher, status](std::uint64_t done, std::uint64_t total, Clock::time_point now) {
        auto snap = publisher.on_progress(done, total, now);
        if (!snap) return;
        auto guard = status.try_lock();
        if (!guard) return;
        (*guard)->download_done = snap->done;
        (*guard)->download_total = snap->total;
        (*guard)->download_eta_secs = snap->eta_secs;
        // The gate restarts only after a real write, so a line skipped for a busy lock does not
        // delay the next attempt.
        publisher.published(now);
    };
    Expected<void> outcome;
    // Exceptions from the stream become an ordinary error, so the second reset below still runs.
    try {
        outcome = co_await run_pull_stream(std::move(model), options, publish);
    } catch (const std::exception& e) {
        outcome = Expected<void>(unexpected(std::string("download interrompido: ") + e.what()));
    }
    co_await reset_download_fields(status);
    co_return outcome;
}

rt::Task<Expected<nlohmann::ordered_json>> pull_ollama_model(std::string model_name, PullOptions options) {
    const std::optional<std::uint64_t> free = co_await options.free_gb();
    // disk_space_message gives a message only when the free space is not enough for this model.
    if (auto message = disk_space_message(model_name, free))
        co_return unexpected(std::move(*message));
    PullStream::ProgressFn no_progress;
    auto outcome = co_await run_pull_stream(model_name, options, std::move(no_progress));
    // Both the name and the engine's error go through escape_for_message before they are joined.
    if (!outcome) co_return unexpected("Failed to pull " + escape_for_message(model_name) + ": " +
                                             escape_for_message(outcome.error().message));
    nlohmann::ordered_json answer;
    answer["model"] = model_name;
    answer["status"] = "ok";
    co_return answer;
}

}  // namespace zefo::models
