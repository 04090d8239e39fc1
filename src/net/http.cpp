#include "net/http.hpp"

#include "runtime/wakeup.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace zefo::net {

namespace {

using Clock = std::chrono::steady_clock;
using rt::detail::Wakeup;

// A streamed reply pauses the transfer while this much body data waits
// for the reader.
constexpr std::size_t kMaxBuffered = 1 << 20;

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::string one_line(std::string s) {
    for (auto& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return std::string(trim(s));
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

long to_ms(Duration d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<long>(std::clamp<long long>(ms, 1, INT_MAX));
}

}  // namespace

// ---------------------------------------------------------------- Request

struct RequestAccess {
    static const std::optional<std::string>& body(const Request& r) { return r.body_; }
    static const std::optional<Request::Multipart>& multipart(const Request& r) { return r.multipart_; }
    static std::optional<Duration> connect_timeout(const Request& r) { return r.connect_timeout_; }
    static std::optional<Duration> read_timeout(const Request& r) { return r.read_timeout_; }
    static std::optional<Duration> timeout(const Request& r) { return r.timeout_; }
    static void add_header(Request& r, std::string_view name, std::string_view value) {
        if (r.failure_) return;
        if (!valid_header_name(name)) {
            r.failure_ = "invalid HTTP header name";
            return;
        }
        if (!valid_header_value(value)) {
            r.failure_ = "invalid HTTP header value for " + std::string(name);
            return;
        }
        r.headers_.emplace_back(std::string(name), std::string(value));
    }
    static void set_body(Request& r, std::string bytes, std::string content_type) {
        r.multipart_.reset();
        r.body_ = std::move(bytes);
        for (auto it = r.headers_.begin(); it != r.headers_.end();)
            it = iequals(it->first, "content-type") ? r.headers_.erase(it) : it + 1;
        add_header(r, "Content-Type", content_type);
    }
    static void set_multipart(Request& r, Request::Multipart m) {
        r.body_.reset();
        r.multipart_ = std::move(m);
    }
    static void set_connect(Request& r, Duration d) { r.connect_timeout_ = d; }
    static void set_read(Request& r, Duration d) { r.read_timeout_ = d; }
    static void set_total(Request& r, Duration d) { r.timeout_ = d; }
    static bool https_only(const Request& r) { return r.https_only_; }
};

Request Request::get(std::string url) { return Request(Method::Get, std::move(url)); }
Request Request::post(std::string url) { return Request(Method::Post, std::move(url)); }
Request Request::del(std::string url) { return Request(Method::Delete, std::move(url)); }

Request& Request::header(std::string_view name, std::string_view value) & {
    RequestAccess::add_header(*this, name, value);
    return *this;
}
Request&& Request::header(std::string_view name, std::string_view value) && { return std::move(header(name, value)); }
Request& Request::json_body(const nlohmann::json& body) & {
    RequestAccess::set_body(*this, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                            "application/json");
    return *this;
}
Request&& Request::json_body(const nlohmann::json& body) && { return std::move(json_body(body)); }
Request& Request::body(std::string bytes, std::string content_type) & {
    RequestAccess::set_body(*this, std::move(bytes), std::move(content_type));
    return *this;
}
Request&& Request::body(std::string bytes, std::string content_type) && {
    return std::move(body(std::move(bytes), std::move(content_type)));
}
Request& Request::multipart_file(std::string field, std::string file_name, std::string content_type,
                                 std::string bytes) & {
    RequestAccess::set_multipart(
        *this, Multipart{std::move(field), std::move(file_name), std::move(content_type), std::move(bytes)});
    return *this;
}
Request&& Request::multipart_file(std::string field, std::string file_name, std::string content_type,
                                  std::string bytes) && {
    return std::move(multipart_file(std::move(field), std::move(file_name), std::move(content_type), std::move(bytes)));
}
Request& Request::connect_timeout(Duration d) & {
    RequestAccess::set_connect(*this, d);
    return *this;
}
Request&& Request::connect_timeout(Duration d) && { return std::move(connect_timeout(d)); }
Request& Request::read_timeout(Duration d) & {
    RequestAccess::set_read(*this, d);
    return *this;
}
Request&& Request::read_timeout(Duration d) && { return std::move(read_timeout(d)); }
Request& Request::timeout(Duration d) & {
    RequestAccess::set_total(*this, d);
    return *this;
}
Request&& Request::timeout(Duration d) && { return std::move(timeout(d)); }
Request& Request::https_only() & {
    https_only_ = true;
    return *this;
}
Request&& Request::https_only() && { return std::move(https_only()); }

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

// ---------------------------------------------------------------- Transfer

struct Transfer {
    explicit Transfer(Request r, bool streaming) : request(std::move(r)), streaming(streaming) {}
    ~Transfer() { release_curl(); }

    void release_curl() {
        if (easy) curl_easy_cleanup(easy);
        if (mime) curl_mime_free(mime);
        if (header_list) curl_slist_free_all(header_list);
        easy = nullptr;
        mime = nullptr;
        header_list = nullptr;
    }

    const Request request;
    const bool streaming;  // pause the transfer while the reader is behind

    // Owned by the network thread.
    CURL* easy = nullptr;
    curl_mime* mime = nullptr;
    curl_slist* header_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    Clock::time_point last_activity{};
    curl_off_t last_upload = 0;
    bool in_multi = false;
    bool head_seen = false;
    Headers block_headers;  // headers of the reply being received
    bool block_has_location = false;

    // Shared with the awaiting task.
    std::mutex m;
    bool head_ready = false;
    int status = 0;
    Headers headers;
    std::string buffer;  // body data not yet taken by the reader
    bool paused = false;
    bool done = false;
    std::optional<Error> error;
    std::shared_ptr<Wakeup> waiter;
    // What the waiting task waits for: the end of the transfer, the head, or
    // body data (or the end, in every case). Waking it for anything else would
    // only cost two thread hand-offs for nothing.
    enum class Want { Done, Head, Data } want = Want::Done;

    // The waiter to fire once m is released, when `event` is what it waits
    // for. Called with m held.
    std::shared_ptr<Wakeup> take_waiter(Want event) {
        if (!waiter) return nullptr;
        const bool wanted = event == Want::Done || want == Want::Data || (want == Want::Head && event == Want::Head);
        return wanted ? std::exchange(waiter, nullptr) : nullptr;
    }
};

namespace {

// The network thread: drives every transfer through one curl multi handle.
class Engine {
  public:
    static Engine& instance() {
        // Never destroyed: the thread serves the process until it exits.
        static Engine* const e = new Engine;
        return *e;
    }

    void add(std::shared_ptr<Transfer> t) { submit({Cmd::Add, std::move(t), nullptr}); }
    // Removes t (if still running); then fires w with operation_aborted.
    void cancel(std::shared_ptr<Transfer> t, std::shared_ptr<Wakeup> w) {
        submit({Cmd::Cancel, std::move(t), std::move(w)});
    }
    void resume(std::shared_ptr<Transfer> t) { submit({Cmd::Resume, std::move(t), nullptr}); }

  private:
    struct Cmd {
        enum Kind { Add, Cancel, Resume } kind;
        std::shared_ptr<Transfer> t;
        std::shared_ptr<Wakeup> w;
    };

    Engine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        thread_ = std::thread([this] { run(); });
        thread_.detach();
    }

    void submit(Cmd c) {
        {
            std::lock_guard lk(m_);
            queue_.push_back(std::move(c));
        }
        curl_multi_wakeup(multi_);
    }

    void run() {
        std::vector<Cmd> cmds;
        for (;;) {
            {
                std::lock_guard lk(m_);
                cmds.swap(queue_);
            }
            for (auto& c : cmds) handle(c);
            cmds.clear();

            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Transfer* raw = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
                const CURLcode code = msg->data.result;
                finish(find(raw), code, std::nullopt);
            }

            // Read (inactivity) time-outs, and how long the next poll may wait.
            const auto now = Clock::now();
            // Without transfers nothing is due: sleep until a command arrives
            // (libcurl shortens the wait to its own next time-out by itself).
            auto wait = active_.empty() ? std::chrono::milliseconds(INT_MAX) : std::chrono::milliseconds(1000);
            std::vector<std::shared_ptr<Transfer>> stalled;
            for (const auto& t : active_) {
                const auto limit = RequestAccess::read_timeout(t->request);
                if (!limit) continue;
                {
                    std::lock_guard lk(t->m);
                    if (t->paused) continue;  // the reader is behind, not the server
                }
                const auto idle = now - t->last_activity;
                if (idle >= *limit) {
                    stalled.push_back(t);
                } else {
                    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*limit - idle));
                }
            }
            for (auto& t : stalled) {
                finish(t, CURLE_OPERATION_TIMEDOUT,
                       Error{true,
                             "Operation timed out after " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    *RequestAccess::read_timeout(t->request))
                                                    .count()) +
                                 " milliseconds without receiving data",
                             false});
            }
            if (!stalled.empty()) continue;
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
        }
    }

    std::shared_ptr<Transfer> find(Transfer* raw) {
        for (const auto& t : active_)
            if (t.get() == raw) return t;
        return nullptr;
    }

    void handle(Cmd& c) {
        switch (c.kind) {
            case Cmd::Add: {
                if (curl_multi_add_handle(multi_, c.t->easy) != CURLM_OK) {
                    finish_unstarted(c.t, "could not start the request");
                    return;
                }
                c.t->in_multi = true;
                c.t->last_activity = Clock::now();
                active_.insert(c.t);
                return;
            }
            case Cmd::Cancel: {
                if (active_.count(c.t))
                    finish(c.t, CURLE_ABORTED_BY_CALLBACK, Error{false, "request cancelled", false});
                if (c.w) c.w->fire(boost::asio::error::operation_aborted);
                return;
            }
            case Cmd::Resume: {
                if (!active_.count(c.t)) return;
                {
                    std::lock_guard lk(c.t->m);
                    if (!c.t->paused) return;
                    c.t->paused = false;
                }
                c.t->last_activity = Clock::now();
                curl_easy_pause(c.t->easy, CURLPAUSE_CONT);
                return;
            }
        }
    }

    void finish_unstarted(const std::shared_ptr<Transfer>& t, std::string message) {
        std::shared_ptr<Wakeup> w;
        {
            std::lock_guard lk(t->m);
            t->done = true;
            t->error = Error{false, std::move(message), false};
            w = t->take_waiter(Transfer::Want::Done);
        }
        if (w) w->fire();
    }

    // Ends a transfer: removes it from curl and wakes its task.
    void finish(const std::shared_ptr<Transfer>& t, CURLcode code, std::optional<Error> override_error) {
        if (!t) return;
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (t->in_multi) curl_multi_remove_handle(multi_, t->easy);
        t->in_multi = false;
        active_.erase(t);

        std::optional<Error> error = std::move(override_error);
        if (!error && code != CURLE_OK) {
            std::string text = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
            error = Error{code == CURLE_OPERATION_TIMEDOUT, one_line(std::move(text)), false};
        }
        std::shared_ptr<Wakeup> w;
        {
            std::lock_guard lk(t->m);
            if (!t->head_ready && !error) {
                // A reply whose end of headers we did not see (should not happen).
                t->head_ready = true;
                t->status = static_cast<int>(status);
                t->headers = std::move(t->block_headers);
            }
            if (error) error->in_body = t->head_ready;
            t->error = std::move(error);
            t->done = true;
            w = t->take_waiter(Transfer::Want::Done);
        }
        t->release_curl();
        if (w) w->fire();
    }

    std::mutex m_;
    std::vector<Cmd> queue_;
    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::unordered_set<std::shared_ptr<Transfer>> active_;  // network thread only
};

// ---- libcurl callbacks (network thread)

void publish_head(Transfer& t, long code) {
    std::shared_ptr<Wakeup> w;
    {
        std::lock_guard lk(t.m);
        t.head_ready = true;
        t.status = static_cast<int>(code);
        t.headers = std::move(t.block_headers);
        w = t.take_waiter(Transfer::Want::Head);
    }
    t.head_seen = true;
    if (w) w->fire();
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * n);
    t.last_activity = Clock::now();
    if (t.head_seen) return line.size();  // trailers
    if (line.starts_with("HTTP/")) {
        // A new reply begins (after an interim reply or a redirect).
        t.block_headers.clear();
        t.block_has_location = false;
        return line.size();
    }
    const auto text = trim(line);
    if (text.empty()) {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200) return line.size();  // interim reply
        // libcurl follows every 3xx reply that carries a Location.
        if (code >= 300 && code < 400 && t.block_has_location) return line.size();
        publish_head(t, code);
        return line.size();
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.block_headers.empty()) {
        auto& v = t.block_headers.back().second;  // folded continuation line
        v += ' ';
        v += text;
        return line.size();
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return line.size();
    auto name = lower(trim(text.substr(0, colon)));
    std::string value(trim(text.substr(colon + 1)));
    if (name == "location" && !value.empty()) t.block_has_location = true;
    t.block_headers.emplace_back(std::move(name), std::move(value));
    return line.size();
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t len = size * n;
    t.last_activity = Clock::now();
    if (!t.head_seen) {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        publish_head(t, code);
    }
    std::shared_ptr<Wakeup> w;
    {
        std::lock_guard lk(t.m);
        if (t.streaming && t.buffer.size() >= kMaxBuffered) {
            t.paused = true;  // libcurl hands this data again after the resume
            return CURL_WRITEFUNC_PAUSE;
        }
        t.buffer.append(data, len);
        w = t.take_waiter(Transfer::Want::Data);
    }
    if (w) w->fire();
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto& t = *static_cast<Transfer*>(user);
    if (ulnow != t.last_upload) {
        t.last_upload = ulnow;
        t.last_activity = Clock::now();
    }
    return 0;
}

// Builds the curl handle of a request. Fails when libcurl refuses a setting.
Expected<void> prepare(Transfer& t) {
    const Request& r = t.request;
    t.easy = curl_easy_init();
    if (!t.easy) return fail("could not create an HTTP request");
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_setopt(e, CURLOPT_URL, r.url().c_str()) != CURLE_OK) return fail("invalid URL");
    const char* protocols = RequestAccess::https_only(r) ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // A client per call: no connection is kept or reused.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(e, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(e, CURLOPT_CAPATH, d);

    // libcurl's own connect limit is 300 s; no limit means none of ours.
    const auto connect = RequestAccess::connect_timeout(r);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect ? to_ms(*connect) : static_cast<long>(INT_MAX));
    if (const auto total = RequestAccess::timeout(r)) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, to_ms(*total));
    if (RequestAccess::read_timeout(r)) {
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    const auto& body = RequestAccess::body(r);
    const auto& multipart = RequestAccess::multipart(r);
    bool has_content_type = find_header(r.headers(), "content-type").has_value();
    if (multipart) {
        t.mime = curl_mime_init(e);
        curl_mimepart* part = curl_mime_addpart(t.mime);
        curl_mime_name(part, multipart->field.c_str());
        curl_mime_filename(part, multipart->file_name.c_str());
        if (curl_mime_type(part, multipart->content_type.c_str()) != CURLE_OK) return fail("invalid content type");
        curl_mime_data(part, multipart->bytes.data(), multipart->bytes.size());
        curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
        has_content_type = true;  // libcurl writes it with the boundary
    } else if (body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    } else if (r.method() == Method::Post) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
    switch (r.method()) {
        case Method::Get:
            if (body || multipart) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
            else curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Post: break;
        case Method::Delete: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    }

    auto append = [&](const std::string& line) {
        if (auto* l = curl_slist_append(t.header_list, line.c_str())) t.header_list = l;
    };
    for (const auto& [name, value] : r.headers()) {
        // "Name;" is libcurl's way to send a header with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    append("Expect:");                               // no 100-continue round trip
    if (!has_content_type) append("Content-Type:");  // no form type on a bare POST
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    return {};
}

bool has(const Transfer& t, Transfer::Want want) {
    switch (want) {
        case Transfer::Want::Done: return t.done;
        case Transfer::Want::Head: return t.done || t.head_ready;
        case Transfer::Want::Data: return t.done || !t.buffer.empty();
    }
    return true;
}

// Waits until the transfer has what `want` names, or has ended. A
// cancellation of the awaiting task removes the transfer first, then throws
// operation_aborted.
rt::Task<void> wait_until(std::shared_ptr<Transfer> t, Transfer::Want want) {
    for (;;) {
        auto w = std::make_shared<Wakeup>();
        {
            std::lock_guard lk(t->m);
            if (has(*t, want)) co_return;
            t->waiter = w;
            t->want = want;
        }
        auto suspended = w->suspend([t, w] { Engine::instance().cancel(t, w); });
        co_await std::move(suspended);
        if (const auto ec = w->result()) throw boost::system::system_error(ec, "HTTP request");
    }
}

// Cancels the transfer when the awaiting task leaves early (for example by
// an exception), so that nothing keeps running unseen.
struct CancelOnExit {
    std::shared_ptr<Transfer> t;
    ~CancelOnExit() {
        if (!t) return;
        bool done;
        {
            std::lock_guard lk(t->m);
            done = t->done;
        }
        if (!done) Engine::instance().cancel(t, nullptr);
    }
};

Expected<std::shared_ptr<Transfer>, Error> start(Request request, bool streaming) {
    if (request.failure()) return unexpected(Error{false, "builder error: " + *request.failure(), false});
    auto t = std::make_shared<Transfer>(std::move(request), streaming);
    if (auto prepared = prepare(*t); !prepared)
        return unexpected(Error{false, std::move(prepared.error().message), false});
    Engine::instance().add(t);
    return t;
}

}  // namespace

// ---------------------------------------------------------------- Reply

struct ReplyAccess {
    static Reply make(std::shared_ptr<Transfer> t) { return Reply(std::move(t)); }
};

Reply::Reply(std::shared_ptr<Transfer> t) : t_(std::move(t)) {
    std::lock_guard lk(t_->m);
    status = t_->status;
    reason = std::string(reason_phrase(status));
    headers = t_->headers;
}
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&& o) noexcept {
    if (this != &o) {
        CancelOnExit{std::move(t_)};
        t_ = std::move(o.t_);
        status = o.status;
        reason = std::move(o.reason);
        headers = std::move(o.headers);
    }
    return *this;
}
Reply::~Reply() { CancelOnExit{std::move(t_)}; }

std::optional<std::string> Reply::header(std::string_view name) const { return find_header(headers, name); }

rt::Task<Expected<std::string, Error>> Reply::next_chunk() {
    auto t = t_;
    if (!t) co_return std::string();
    co_await wait_until(t, Transfer::Want::Data);
    bool resume = false;
    std::string chunk;
    {
        std::lock_guard lk(t->m);
        if (!t->buffer.empty()) {
            chunk.swap(t->buffer);
            resume = t->paused;
        } else if (t->error) {
            Error e = *t->error;
            e.in_body = true;
            co_return unexpected(std::move(e));
        }
    }
    if (resume) Engine::instance().resume(t);
    co_return chunk;
}

// ---------------------------------------------------------------- send

rt::Task<Expected<Response, Error>> send(Request request) {
    auto started = start(std::move(request), false);
    if (!started) co_return unexpected(std::move(started.error()));
    CancelOnExit guard{*started};
    auto& t = *started;
    co_await wait_until(t, Transfer::Want::Done);
    std::lock_guard lk(t->m);
    if (t->error) co_return unexpected(*t->error);
    Response r;
    r.status = t->status;
    r.reason = std::string(reason_phrase(r.status));
    r.headers = std::move(t->headers);
    r.body = std::move(t->buffer);
    co_return r;
}

rt::Task<Expected<Reply, Error>> open(Request request) {
    auto started = start(std::move(request), true);
    if (!started) co_return unexpected(std::move(started.error()));
    CancelOnExit guard{*started};
    auto& t = *started;
    co_await wait_until(t, Transfer::Want::Head);
    {
        std::lock_guard lk(t->m);
        if (!t->head_ready) co_return unexpected(*t->error);
    }
    guard.t = nullptr;
    co_return ReplyAccess::make(t);
}

rt::Task<Expected<Response, Error>> send_streaming(Request request, std::function<bool(std::string_view)> on_chunk) {
    auto opened = co_await open(std::move(request));
    if (!opened) co_return unexpected(std::move(opened.error()));
    Reply reply = std::move(*opened);
    Response r;
    r.status = reply.status;
    r.reason = reply.reason;
    r.headers = reply.headers;
    for (;;) {
        auto chunk = co_await reply.next_chunk();
        if (!chunk) co_return unexpected(std::move(chunk.error()));
        if (chunk->empty()) break;
        if (!on_chunk(*chunk)) break;
    }
    co_return r;
}

}  // namespace zefo::net
