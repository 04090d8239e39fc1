// The body of a command request: read with a size cap, and kept off the
// event loop when it is large.

#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "desktop/command_args.hpp"
#include "desktop/internal.hpp"

namespace zefo::desktop::detail {
namespace {

// What the event-loop thread reads itself: a call's arguments are almost
// always far smaller, and one read of this size never stalls the loop.
constexpr std::size_t kFirstChunk = 64 * 1024;

enum class Read { End, Over, Failed };

// Appends the stream's bytes to `out` until its end, or until `out` holds
// more than `limit` bytes.
Read read_until(GInputStream* stream, std::string& out, std::size_t limit, std::size_t chunk) {
    std::string buffer(chunk, '\0');
    while (out.size() <= limit) {
        GError* error = nullptr;
        const gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, &error);
        if (n < 0) {
            g_clear_error(&error);
            return Read::Failed;
        }
        if (n == 0) return Read::End;
        out.append(buffer.data(), std::size_t(n));
    }
    return Read::Over;
}

// Arguments whose last holder, wherever it lets go, frees them on a thread
// of their own: the event loop hands a large call's arguments on and never
// pays for freeing them.
Invoke::SharedArgs freed_off_loop(nlohmann::ordered_json args) {
    return Invoke::SharedArgs(new nlohmann::ordered_json(std::move(args)), [](const nlohmann::ordered_json* tree) {
        try {
            std::thread([tree] { delete tree; }).detach();
        } catch (const std::system_error&) {
            delete tree;
        }
    });
}

// `large`: read and parsed on a worker, so freed off the loop too.
CommandBody finish(std::string bytes, bool ok, bool raw, const std::string& command, std::size_t limit,
                   bool large) {
    CommandBody body;
    if (!ok) {
        body.status = 400;
        body.error = "the body of command " + escape_for_message(command) + " could not be read";
    } else if (bytes.size() > limit) {
        body.status = 413;
        body.error = "the body of command " + escape_for_message(command) + " is larger than the limit of " + std::to_string(limit) +
                     " bytes";
    } else if (raw) {
        body.raw = std::move(bytes);
    } else if (auto args = read_command_args(bytes, command)) {
        body.args = large ? freed_off_loop(std::move(*args))
                          : std::make_shared<const nlohmann::ordered_json>(std::move(*args));
    } else {
        body.status = 400;
        body.error = args.error().message;
    }
    return body;
}

}  // namespace

}  // namespace zefo::desktop::detail

namespace zefo::desktop {
std::size_t default_max_command_body() { return ZEFO_MAX_COMMAND_BODY; }
}  // namespace zefo::desktop

namespace zefo::desktop::detail {

void read_command_body(const std::shared_ptr<AppState>& app, WebKitURISchemeRequest* request, bool raw,
                       const std::string& command, std::size_t limit, std::function<void(CommandBody)> done) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return done(finish({}, true, raw, command, limit, false));
    std::string bytes;
    // A small body is read and parsed here; the caller's line keeps the
    // calls in the order they came whichever way their bodies are read.
    const Read first = read_until(stream, bytes, std::min(limit, kFirstChunk), kFirstChunk);
    if (first != Read::Over || bytes.size() > limit) {
        g_object_unref(stream);
        return done(finish(std::move(bytes), first != Read::Failed, raw, command, limit, false));
    }
    // A large one is read to its end and parsed on a worker; the answer
    // path continues on the event-loop thread.
    std::thread([app, stream, bytes = std::move(bytes), raw, command, limit, done = std::move(done)]() mutable {
        const Read rest = read_until(stream, bytes, limit, 1 << 20);
        g_object_unref(stream);
        auto body = std::make_shared<CommandBody>(finish(std::move(bytes), rest != Read::Failed, raw, command, limit, true));
        run_on_main(app, [body, done = std::move(done)]() mutable { done(std::move(*body)); });
    }).detach();
}

}  // namespace zefo::desktop::detail
