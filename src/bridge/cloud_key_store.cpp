/*
 * Reads, writes and removes cloud API keys as Secret Service items through libsecret. Each public
 * operation validates the key name, takes one deadline from the process-wide limit, opens a
 * service connection, then runs one lookup, store or clear. Every service call goes through
 * call_store, which drives the asynchronous libsecret call with AsyncCall on a private main
 * context. Failures are sorted by classify and worded by detail_text. The managed name list joins
 * the fixed provider names with a name derived from a custom inference engine.
 */
#include "bridge/cloud_key_store.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include <libsecret/secret.h>

#include "base/text.hpp"
#include "state/inference_config.hpp"

namespace zefo::bridge {

namespace {

// The secret items: found by the service name and the key name.
const SecretSchema* cloud_key_schema() {
    // Both attributes are strings matched exactly; the entry with a null name ends the attribute
    // list, and the trailing fields are left zero.
    static const SecretSchema schema = {
        "com.zefo.desktop.CloudKey",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// explicit_bzero is not removed as a dead store, so the key bytes are overwritten before the
// clear, not just forgotten.
void wipe(std::string& s) {
    if (!s.empty()) ::explicit_bzero(s.data(), s.size());
    s.clear();
}

// How one store failure reads as a detail text.
enum class Failure { Unreachable, NotFound, Other };

struct StoreError {
    Failure kind = Failure::Other;
    std::string message;
};

// Unreachable and Other append the store's own message; NotFound has a fixed text and drops it.
std::string detail_text(const StoreError& e) {
    switch (e.kind) {
        case Failure::Unreachable: return "Couldn't access platform secure storage: " + e.message;
        case Failure::NotFound: return "No matching entry found in secure storage";
        case Failure::Other: break;
    }
    return "Platform secure storage failure: " + e.message;
}

StoreError classify(const GError* error, bool timed_out) {
    // A time-out comes with no GError; it reads as unreachable, with a hint about a locked
    // keyring.
    if (timed_out) return {Failure::Unreachable, "the secret service did not answer in time (is the keyring locked?)"};
    StoreError e;
    // The message is set before the null check, so a missing error still gives kind Other with
    // "unknown error".
    e.message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error == nullptr) return e;
    if (error->domain == SECRET_ERROR) {
        // A locked collection counts as unreachable. A missing object counts as NotFound, which
        // the removal in write_cloud_key accepts as success.
        if (error->code == SECRET_ERROR_IS_LOCKED) e.kind = Failure::Unreachable;
        if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) e.kind = Failure::NotFound;
    } else if (error->domain == G_DBUS_ERROR) {
        // No secret service on the bus, or no bus at all.
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_FAILED:
                e.kind = Failure::Unreachable;
                break;
            default: break;
        }
    } else if (error->domain == G_IO_ERROR) {
        // Connecting to the session bus failed, or the prompt was cancelled.
        e.kind = Failure::Unreachable;
    }
    return e;
}

// Runs one asynchronous libsecret call on a main context of its own, owned by
// the calling thread, and waits for its completion at most until `deadline`;
// then the call is cancelled (a locked keyring's prompt is dismissed with it).
// The completion is always awaited briefly after a cancel; should it still
// not come, the call is abandoned and its state freed by the late callback.
class AsyncCall {
public:
    using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

    // Returns the finished result (a new reference) or nullptr on time-out.
    static GAsyncResult* run(const Start& start, std::chrono::steady_clock::time_point deadline) {
        // The state lives on the heap because the completion callback can run after run has
        // returned when the call is abandoned; whichever side releases last deletes it.
        auto* state = new State();
        state->refs = 2;  // the caller and the callback
        GMainContext* ctx = g_main_context_new();
        // With ctx as the thread default when the call starts, libsecret delivers the completion
        // to ctx, so iterating ctx below is what runs on_done.
        g_main_context_push_thread_default(ctx);
        start(state->cancellable, &AsyncCall::on_done, state);

        const auto now = std::chrono::steady_clock::now();
        // A deadline already past gives 0 ms, so the timer fires on the first iteration and
        // cancels at once. Example: a 10000 ms budget with 7000 ms left after opening the
        // connection gives the lookup a 7000 ms timer.
        const auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                         : std::chrono::milliseconds(0);
        GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
        g_source_set_callback(timer, &AsyncCall::on_timeout, state, nullptr);
        g_source_attach(timer, ctx);
        GSource* grace = nullptr;
        while (!state->done) {
            // The grace timer is armed once, on the first pass after the cancel, giving the
            // cancelled call 2000 ms to report completion.
            if (state->cancelled && grace == nullptr) {
                grace = g_timeout_source_new(2000);
                g_source_set_callback(grace, &AsyncCall::on_grace, state, nullptr);
                g_source_attach(grace, ctx);
            }
            // Checked before blocking again, so the loop leaves as soon as on_grace has run.
            if (state->abandoned) break;
            // Blocks until a source is ready: the completion, the deadline timer or the grace
            // timer.
            g_main_context_iteration(ctx, TRUE);
        }
        // Both timers are destroyed before the context is released, so neither can fire later on
        // this state.
        g_source_destroy(timer);
        g_source_unref(timer);
        if (grace != nullptr) {
            g_source_destroy(grace);
            g_source_unref(grace);
        }
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);

        GAsyncResult* result = nullptr;
        // A completion that arrives after a cancel is dropped even if it succeeded, so a time-out
        // always reads as a time-out; ~State frees the dropped result.
        if (state->done && !state->cancelled) result = std::exchange(state->result, nullptr);
        // Drops the caller's reference; if the callback has not run yet, the state stays alive
        // until it does.
        release(state);
        return result;
    }

private:
    struct State {
        GCancellable* cancellable = g_cancellable_new();
        GAsyncResult* result = nullptr;
        bool done = false;
        bool cancelled = false;
        bool abandoned = false;
        // Atomic because the last release can come from the late callback rather than from the
        // caller.
        std::atomic<int> refs{0};
        ~State() {
            if (result != nullptr) g_object_unref(result);
            g_object_unref(cancellable);
        }
    };

    static void release(State* s) {
        // fetch_sub returns the value before the decrement, so 1 means this was the last
        // reference.
        if (s->refs.fetch_sub(1) == 1) delete s;
    }

    static void on_done(GObject*, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        // The result passed in is only borrowed for the callback, so it takes a reference of its
        // own.
        s->result = G_ASYNC_RESULT(g_object_ref(result));
        s->done = true;
        release(s);
    }

    static gboolean on_timeout(gpointer data) {
        auto* s = static_cast<State*>(data);
        s->cancelled = true;
        // Cancelling makes libsecret finish the call with an error, and that completion still
        // reaches on_done through the loop.
        g_cancellable_cancel(s->cancellable);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_grace(gpointer data) {
        static_cast<State*>(data)->abandoned = true;
        return G_SOURCE_REMOVE;
    }
};

// The connection to the secret service with an open session.
struct Connection {
    // Holds the one reference that secret_service_get_finish returned; it is dropped when the
    // Connection leaves scope.
    SecretService* service = nullptr;
    ~Connection() {
        if (service != nullptr) g_object_unref(service);
    }
};

// Read again at each operation's start, so a changed limit applies from the next operation on.
std::atomic<std::int64_t> store_timeout_ms{kCloudKeyStoreTimeout.count()};

std::chrono::steady_clock::time_point deadline_from_now() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(store_timeout_ms.load());
}

// Takes a finished call's result: true when the call succeeded, otherwise
// false with `error` set where the store gave one.
using Finish = std::function<bool(GAsyncResult* result, GError** error)>;

// Runs one call to the secret service until `deadline` and finishes it with
// `finish`. Returns the failure (a time-out or the store's error), nullopt
// when the call succeeded.
std::optional<StoreError> call_store(const AsyncCall::Start& start, const Finish& finish,
                                     std::chrono::steady_clock::time_point deadline) {
    // Null means the deadline passed, whatever stage the call had reached.
    GAsyncResult* result = AsyncCall::run(start, deadline);
    if (result == nullptr) return classify(nullptr, true);
    GError* error = nullptr;
    // finish reads the result before it is unreffed on the next line.
    const bool ok = finish(result, &error);
    g_object_unref(result);
    if (ok) return std::nullopt;
    // classify copies the message into the StoreError, so the GError can be freed right after.
    StoreError failure = classify(error, false);
    if (error != nullptr) g_error_free(error);
    return failure;
}

// Connects to the secret service to reach the key `name`.
zefo::Expected<void> open_store(Connection& conn, const std::string& name,
                                std::chrono::steady_clock::time_point deadline) {
    // Opening uses the caller's deadline, so the connection and the following lookup, store or
    // clear share one time limit.
    const auto failure = call_store(
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            // SECRET_SERVICE_OPEN_SESSION also opens the session through which secret values are
            // transferred later.
            secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, d);
        },
        [&](GAsyncResult* result, GError** error) {
            conn.service = secret_service_get_finish(result, error);
            return conn.service != nullptr;
        },
        deadline);
    // The key name only labels the message; the connection itself is not tied to one key.
    if (failure) return zefo::fail("Failed to open secure key storage for " + name + ": " + detail_text(*failure));
    return {};
}

GHashTable* attributes_for(const std::string& name) {
    // The variadic list ends with nullptr; "service" is always kCloudKeyService and "account" is
    // the key name.
    return secret_attributes_build(cloud_key_schema(), "service", kCloudKeyService, "account", name.c_str(), nullptr);
}

std::string label_for(const std::string& name) { return name + " (" + kCloudKeyService + ")"; }

}  // namespace

void set_cloud_key_store_timeout(std::chrono::milliseconds limit) { store_timeout_ms = limit.count(); }

// Kept unsorted here; managed_key_names sorts its own copy.
const std::vector<std::string>& fixed_key_names() {
    static const std::vector<std::string> names = {
        "OPENAI_API_KEY",     "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY",
        "OPENROUTER_API_KEY", "MINIMAX_API_KEY",   "TAVILY_API_KEY", "OPENAI_CODEX_API_KEY"};
    return names;
}

zefo::Expected<void> validate_key_name(const std::string& name) {
    static constexpr std::string_view kSuffix = "_API_KEY";
    // The size check comes first, so the suffix substring never starts before the name: "API_KEY"
    // (7 bytes) fails there. "_API_KEY" is the shortest valid name, and 128 bytes is the longest.
    bool ok = name.size() >= 8 && name.size() <= 128 &&
              std::string_view(name).substr(name.size() - kSuffix.size()) == kSuffix;
    if (ok) {
        // Checked byte by byte, so any non-ASCII byte fails, as does any lowercase letter.
        ok = std::all_of(name.begin(), name.end(),
                         [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
    }
    if (ok) return {};
    // The name is escaped for the message; the tests expect a newline to show as a backslash and
    // n.
    return zefo::fail("Invalid API key name: " + zefo::escape_for_message(name));
}

std::string custom_key_name(const std::string& engine) {
    std::string mapped;
    // Character by character: a multi-byte UTF-8 character (or a stray byte
    // of an invalid sequence) becomes one "_".
    for (std::size_t i = 0; i < engine.size();) {
        const unsigned char c = static_cast<unsigned char>(engine[i]);
        if (c < 0x80) {
            if (c >= 'a' && c <= 'z') {
                mapped += static_cast<char>(c - 'a' + 'A');
            } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
                mapped += static_cast<char>(c);
            } else {
                mapped += '_';
            }
            ++i;
            continue;
        }
        // The lead byte gives the sequence length: F0 and up four, E0 and up three, C0 and up two;
        // a lone continuation byte counts one.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // An invalid sequence consumes only its first byte, so the bytes after it are examined
        // again.
        if (len > 1 && !is_valid_utf8(engine.substr(i, len))) len = 1;
        mapped += '_';
        i += len;
    }
    const std::size_t first = mapped.find_first_not_of('_');
    // Only leading and trailing underscores are stripped; inner runs stay, so "a__b" gives A__B
    // and "--vllm--" gives VLLM.
    std::string core = first == std::string::npos ? std::string() : mapped.substr(first, mapped.find_last_not_of('_') - first + 1);
    // An engine with no letters or digits falls back to the LMSTUDIO name.
    if (core.empty()) core = "LMSTUDIO";
    return core + "_API_KEY";
}

std::vector<std::string> managed_key_names() {
    std::vector<std::string> names = fixed_key_names();
    const state::InferenceConfig config = state::load_inference_config();
    if (config.kind == state::InferenceKind::Custom) {
        // A custom source without an engine is named as lmstudio.
        std::string name = custom_key_name(config.engine.value_or("lmstudio"));
        // A name over 128 bytes fails validation and is left out; an engine of 130 letters gives
        // 138 bytes.
        if (validate_key_name(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    // unique after sort drops a custom name equal to a fixed one, so an engine of openai leaves
    // OPENAI_API_KEY in the list once.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<std::pair<std::string, std::string>> stored_cloud_keys() {
    std::vector<std::pair<std::string, std::string>> keys;
    for (const auto& name : managed_key_names()) {
        // Each read opens its own connection with its own deadline, so the total wait grows with
        // the number of names.
        if (auto pair = stored_cloud_key(name)) keys.push_back(std::move(*pair));
    }
    return keys;
}

std::optional<std::size_t> utf16_byte_length(const std::string& utf8) {
    if (!is_valid_utf8(utf8)) return std::nullopt;
    std::size_t bytes = 0;
    for (unsigned char c : utf8) {
        // Only lead bytes are counted, one per character: two bytes for ASCII and other BMP
        // characters, four for a four-byte sequence. Example: "abcd" gives 8.
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        bytes += c >= 0xF0 ? 4 : 2;        // outside the BMP: a surrogate pair
    }
    return bytes;
}

zefo::Expected<std::optional<std::string>> read_cloud_key(const std::string& name) {
    // Validation runs before any connection is opened, so a bad name never reaches the store.
    ZEFO_TRY(validate_key_name(name));
    const auto deadline = deadline_from_now();
    Connection conn;
    ZEFO_TRY(open_store(conn, name, deadline));

    GHashTable* attrs = attributes_for(name);
    SecretService* service = conn.service;
    SecretValue* value = nullptr;
    const auto failure = call_store(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_lookup(service, cloud_key_schema(), attrs, c, cb, d);
        },
        [&](GAsyncResult* result, GError** error) {
            value = secret_service_lookup_finish(service, result, error);
            // The lookup finishes with null and no error when no item matches, and that reads as
            // no entry below.
            return *error == nullptr;
        },
        deadline);
    g_hash_table_unref(attrs);
    const std::string failed = "Failed to read " + name + " from secure key storage: ";
    if (failure) return zefo::unexpected(failed + detail_text(*failure));
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Exactly length bytes are copied, so an embedded zero byte is kept and goes through the UTF-8
    // check.
    std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    secret_value_unref(value);
    // The store gives back what we stored: UTF-8 text. Anything else is a
    // damaged entry and reads as a failure, never as a value.
    if (!is_valid_utf8(text)) {
        wipe(text);
        return zefo::unexpected(failed + "Platform secure storage failure: the stored value is not valid UTF-8 text");
    }
    return std::optional<std::string>(std::move(text));
}

zefo::Expected<void> write_cloud_key(const std::string& name, const std::string& value) {
    ZEFO_TRY(validate_key_name(name));
    // The length checks apply only to a value being stored; a removal needs none.
    if (!value.empty()) {
        // The limit of the Windows credential store, kept on every platform so
        // a key accepted here is accepted everywhere.
        const std::optional<std::size_t> utf16 = utf16_byte_length(value);
        if (!utf16)
            return zefo::unexpected("Failed to save " + name +
                                    " in secure key storage: Platform secure storage failure: the value is not valid UTF-8 text");
        // The limit is 2560 bytes, so 1280 ASCII characters fit and 1281 do not. The store is
        // never reached then, so it keeps its former entry.
        if (*utf16 > kCloudKeyMaxUtf16Bytes)
            return zefo::unexpected("Failed to save " + name + " in secure key storage: Attribute 'password encoded as UTF-16' is longer than platform limit of " +
                                    std::to_string(kCloudKeyMaxUtf16Bytes) + " chars");
    }
    const auto deadline = deadline_from_now();
    Connection conn;
    ZEFO_TRY(open_store(conn, name, deadline));

    GHashTable* attrs = attributes_for(name);
    SecretService* service = conn.service;
    if (!value.empty()) {
        SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        const std::string label = label_for(name);
        const auto failure = call_store(
            [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                // Stored into the default collection under the same attributes, so it replaces any
                // earlier item for that name.
                secret_service_store(service, cloud_key_schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                     secret, c, cb, d);
            },
            [&](GAsyncResult* result, GError** error) {
                return secret_service_store_finish(service, result, error) != FALSE;
            },
            deadline);
        secret_value_unref(secret);
        g_hash_table_unref(attrs);
        if (failure) return zefo::unexpected("Failed to save " + name + " in secure key storage: " + detail_text(*failure));
        return {};
    }

    const auto failure = call_store(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_clear(service, cloud_key_schema(), attrs, c, cb, d);
        },
        [&](GAsyncResult* result, GError** error) {
            secret_service_clear_finish(service, result, error);  // false without error: nothing stored
            return *error == nullptr;
        },
        deadline);
    g_hash_table_unref(attrs);
    // A NotFound error also counts as removed, so removing twice or removing a name never stored
    // succeeds.
    if (!failure || failure->kind == Failure::NotFound) return {};
    return zefo::unexpected("Failed to remove " + name + " from secure key storage: " + detail_text(*failure));
}

std::optional<std::pair<std::string, std::string>> stored_cloud_key(const std::string& name) {
    auto read = read_cloud_key(name);
    // A read error, no entry and an empty stored value all give none.
    if (!read || !read->has_value() || (*read)->empty()) return std::nullopt;
    return std::make_pair(name, std::move(**read));
}

std::vector<CloudKeyStatus> cloud_key_status_list(const std::vector<std::string>& names) {
    std::vector<CloudKeyStatus> list;
    list.reserve(names.size());
    for (const std::string& name : names) {
        auto read = read_cloud_key(name);
        // Same rule as stored_cloud_key: set only for a non-empty value that was read without
        // error.
        bool set = read && read->has_value() && !(*read)->empty();
        // The value was read only to learn whether it is set, so it is wiped at once.
        if (read && read->has_value()) wipe(**read);
        list.push_back({name, set});
    }
    return list;
}

}  // namespace zefo::bridge
