#include "net/http.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "runtime/wakeup.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zefo::net {

namespace {

using Clock = std::chrono::steady_clock;
using rt::detail::Wakeup;

// A streamed reply pauses the transfer while this much body data waits
// for the reader.
constexpr std::size_t kMaxBuffered = 1 << 20;

// What a header line may carry around its text: blanks and its line end.
constexpr std::string_view kBlanks = " \t\r\n";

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

std::string one_line(std::string s) {
    for (auto& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return std::string(trim_ascii(s));
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return v;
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
            r.failure_ = "invalid HTTP header value for " + escape_for_message(name);
            return;
        }
        r.headers_.emplace_back(std::string(name), std::string(value));
    }
    static void set_body(Request& r, std::string bytes, std::string content_type) {
        r.multipart_.reset();
        r.body_ = std::move(bytes);
        for (auto it = r.headers_.begin(); it != r.headers_.end();)
            it = ascii_iequals(it->first, "content-type") ? r.headers_.erase(it) : it + 1;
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
    static const std::optional<std::string>& proxy(const Request& r) { return r.proxy_; }
    static void set_proxy(Request& r, std::string_view address) {
        if (r.failure_) return;
        if (auto checked = check_proxy_address(address); !checked) {
            r.failure_ = checked.error().message;
            return;
        }
        r.proxy_ = std::string(address);
    }
};

Request Request::get(std::string url) { return Request(Method::Get, std::move(url)); }
Request Request::post(std::string url) { return Request(Method::Post, std::move(url)); }
Request Request::del(std::string url) { return Request(Method::Delete, std::move(url)); }

Request& Request::header(std::string_view name, std::string_view value) & {
    RequestAccess::add_header(*this, name, value);
    return *this;
}
Request&& Request::header(std::string_view name, std::string_view value) && { return std::move(header(name, value)); }
Request& Request::json_body(const nlohmann::ordered_json& body) & {
    RequestAccess::set_body(*this, compact_json(body), "application/json");
    return *this;
}
Request&& Request::json_body(const nlohmann::ordered_json& body) && { return std::move(json_body(body)); }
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
Request& Request::proxy(std::string_view address) & {
    RequestAccess::set_proxy(*this, address);
    return *this;
}
Request&& Request::proxy(std::string_view address) && { return std::move(proxy(address)); }

Expected<void> check_proxy_address(std::string_view address) {
    auto bad = [&](std::string_view reason) {
        return fail("invalid proxy address " + quoted_name(address) + ": " + std::string(reason));
    };
    if (address.empty()) return bad("it is empty");
    for (const char c : address)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad("it holds a space or a control character");
    std::string text(address);
    if (text.find("://") == std::string::npos) text = "http://" + text;  // libcurl's default for a bare host
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return bad("out of memory");
    if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return bad(curl_url_strerror(rc));
    auto part = [&](CURLUPart which) {
        char* value = nullptr;
        std::string out;
        if (curl_url_get(url.get(), which, &value, 0) == CURLUE_OK && value) out = value;
        curl_free(value);
        return out;
    };
    static const std::unordered_set<std::string> schemes{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (!schemes.contains(part(CURLUPART_SCHEME))) return bad("the scheme must be http, https, socks4, socks4a, socks5 or socks5h");
    if (part(CURLUPART_HOST).empty()) return bad("it names no host");
    const std::string path = part(CURLUPART_PATH);
    if ((!path.empty() && path != "/") || !part(CURLUPART_QUERY).empty() || !part(CURLUPART_FRAGMENT).empty())
        return bad("a proxy address has no path, query or fragment");
    return {};
}

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

// ---------------------------------------------------------------- Transfer

namespace asio = boost::asio;

class Engine;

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

    // Guarded by the engine's mutex.
    Engine* engine = nullptr;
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

// Every transfer of one event loop runs through one curl multi handle driven
// by that loop (curl's multi socket interface): the loop's reactor watches
// curl's sockets and one loop timer stands for curl's timer. A transfer runs
// on the loop of the task that sends it: the task starts it on its own
// thread, and the same thread, woken when a socket is ready, does the
// transfer's work and resumes the task, with no hand-off to another thread.
// One mutex serialises every call into curl (a reply dropped or read on
// another thread reaches the engine from there), and no thread sleeps
// on it: work that finds it taken (a transfer to start, a socket event) is
// queued and done by its holder before letting go. The callbacks below run
// inside calls into curl, holding it.
class Engine : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;

    explicit Engine(asio::io_context& ioc) : service(ioc), ex_(ioc.get_executor()), timer_(ioc) {
        static std::once_flag curl_ready;
        std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }

    // The engine of the event loop that runs `ex` (the awaiting task's), so
    // that the thread woken for the transfer's sockets is the task's own; a
    // new loop after rt::shutdown() gets a new engine.
    static Engine& of(const rt::Executor& ex) {
        using Loop = asio::io_context::executor_type;
        if (const auto* strand = ex.target<asio::strand<Loop>>())
            return asio::use_service<Engine>(strand->get_inner_executor().context());
        if (const auto* loop = ex.target<Loop>()) return asio::use_service<Engine>(loop->context());
        const rt::Executor any = rt::Runtime::instance().executor();
        return asio::use_service<Engine>(any.target<Loop>()->context());
    }

    // The event loop ends: every transfer still running is dropped, and so
    // are the tasks that await one (their handlers are destroyed, outside the
    // lock, as every handler still pending in the loop is).
    void shutdown() override {
        std::vector<std::shared_ptr<Wakeup>> orphans;
        {
            Hold hold(*this);
            for (const auto& t : active_) {
                curl_multi_remove_handle(multi_, t->easy);
                t->in_multi = false;
                t->release_curl();
                std::lock_guard tl(t->m);
                t->done = true;
                t->error = Error{false, "the event loop stopped", t->head_ready};
                if (t->waiter) orphans.push_back(std::exchange(t->waiter, nullptr));
            }
            active_.clear();
            if (multi_) curl_multi_cleanup(multi_);
            multi_ = nullptr;
            for (auto& [fd, s] : sockets_) {
                s->closed = true;
                s->d.release();
            }
            sockets_.clear();
            timer_.cancel();
        }
    }

    // Queues the transfer; the caller starts it itself unless another thread
    // holds the engine, which then starts it before letting go.
    void add(const std::shared_ptr<Transfer>& t) {
        {
            std::lock_guard lk(work_m_);
            adds_.push_back(t);
        }
        has_work_ = true;
        if (m_.try_lock()) unlock();
    }

    // Starts a queued transfer (holding the engine).
    void begin(const std::shared_ptr<Transfer>& t) {
        if (!multi_ || curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
            finish_unstarted(t, "could not start the request");
            return;
        }
        t->in_multi = true;
        t->last_activity = Clock::now();
        if (RequestAccess::read_timeout(t->request)) ++with_read_limit_;
        active_.insert(t);
        start_on_this_thread();
    }

    // Ends t with `error` if it still runs; then fires w (if any) with
    // operation_aborted.
    void cancel(const std::shared_ptr<Transfer>& t, const std::shared_ptr<Wakeup>& w) {
        {
            Hold hold(*this);
            if (active_.count(t)) {
                finish(t, CURLE_ABORTED_BY_CALLBACK, Error{false, "request cancelled", false});
                after_curl();
            }
        }
        if (w) w->fire(boost::asio::error::operation_aborted);
    }

    // Lets a paused transfer go on once its reader has taken the buffer.
    void resume(const std::shared_ptr<Transfer>& t) {
        Hold hold(*this);
        if (!active_.count(t)) return;
        {
            std::lock_guard tl(t->m);
            if (!t->paused) return;
            t->paused = false;
        }
        t->last_activity = Clock::now();
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
        after_curl();
    }

    // curl closes one of its sockets: it is no longer watched (before its
    // number can be given to another socket).
    static int on_close(void* self, curl_socket_t fd) {
        static_cast<Engine*>(self)->forget(fd);
        return ::close(fd);
    }

  private:
    struct Socket {
        Socket(const asio::any_io_executor& ex, curl_socket_t fd) : d(ex, fd) {}
        asio::posix::stream_descriptor d;
        int what = CURL_POLL_NONE;              // what curl waits for
        bool reading = false, writing = false;  // a wait of the loop is pending
        bool closed = false;
    };

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        auto& e = *static_cast<Engine*>(self);
        if (what == CURL_POLL_REMOVE) {
            e.forget(fd);
            return 0;
        }
        auto& s = e.sockets_[fd];
        if (!s) {
            try {
                s = std::make_shared<Socket>(e.ex_, fd);
            } catch (const std::exception&) {
                e.sockets_.erase(fd);
                return -1;  // curl fails the transfer
            }
        }
        s->what = what;
        if (e.starting_) {
            if (std::find(e.fresh_.begin(), e.fresh_.end(), fd) == e.fresh_.end()) e.fresh_.push_back(fd);
        } else {
            e.watch(fd, s);
        }
        return 0;
    }

    // The holding thread takes a new transfer as far as it goes without
    // waiting: a socket that can be written at once (a loopback connection
    // is open when connect() returns) gets the request now, so the loop only
    // waits for the reply. The sockets are watched from then on.
    void start_on_this_thread() {
        starting_ = true;
        after_curl();
        std::vector<curl_socket_t> seen;
        for (int round = 0; round < 4 && !fresh_.empty(); ++round) {
            for (const auto fd : std::exchange(fresh_, {})) {
                if (std::find(seen.begin(), seen.end(), fd) == seen.end()) seen.push_back(fd);
                auto it = sockets_.find(fd);
                if (it == sockets_.end() || !(it->second->what & CURL_POLL_OUT) || !writable_now(fd)) continue;
                // The reply may come before this thread is done: its wait is
                // in place before the request goes out (curl reads only what
                // it waits for, so an early wake does no harm).
                start_wait(fd, it->second, CURL_POLL_IN);
                int running = 0;
                curl_multi_socket_action(multi_, fd, CURL_CSELECT_OUT, &running);
                after_curl();
            }
        }
        starting_ = false;
        for (const auto fd : std::exchange(fresh_, {}))
            if (std::find(seen.begin(), seen.end(), fd) == seen.end()) seen.push_back(fd);
        for (const auto fd : seen)
            if (auto it = sockets_.find(fd); it != sockets_.end()) watch(fd, it->second);
    }

    static bool writable_now(curl_socket_t fd) {
        pollfd p{fd, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
    }

    static int on_timer(CURLM*, long ms, void* self) {
        auto& e = *static_cast<Engine*>(self);
        if (ms < 0) {
            e.deadline_.reset();
        } else {
            e.deadline_ = Clock::now() + std::chrono::milliseconds(ms);
            if (ms == 0) e.due_now_ = true;  // run by after_curl, never from inside curl
        }
        return 0;
    }

    void forget(curl_socket_t fd) {
        auto it = sockets_.find(fd);
        if (it == sockets_.end()) return;
        auto s = std::move(it->second);
        sockets_.erase(it);
        s->closed = true;
        s->d.release();  // pending waits end with operation_aborted
    }

    // Starts a wait of the loop for each way curl waits for the socket.
    void watch(curl_socket_t fd, const std::shared_ptr<Socket>& s) {
        if (s->what & CURL_POLL_IN) start_wait(fd, s, CURL_POLL_IN);
        if (s->what & CURL_POLL_OUT) start_wait(fd, s, CURL_POLL_OUT);
    }

    void start_wait(curl_socket_t fd, const std::shared_ptr<Socket>& s, int way) {
        const bool in = way == CURL_POLL_IN;
        bool& pending = in ? s->reading : s->writing;
        if (pending) return;
        pending = true;
        s->d.async_wait(in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                        [this, fd, s, in](const boost::system::error_code& ec) {
                            on_ready(fd, s, in ? CURL_CSELECT_IN : CURL_CSELECT_OUT, ec);
                        });
    }

    // A socket is ready. The event is queued; whoever holds the mutex (this
    // thread, when it is free) handles it before letting go, so the network
    // thread never sleeps on the mutex while a caller starts a transfer, and
    // a reply that arrives meanwhile is read on the caller's thread.
    void on_ready(curl_socket_t fd, const std::shared_ptr<Socket>& s, int event, const boost::system::error_code& ec) {
        {
            std::lock_guard lk(work_m_);
            ready_.push_back(Ready{fd, s, ec ? CURL_CSELECT_ERR : event, event});
        }
        has_work_ = true;
        if (m_.try_lock()) unlock();
    }

    // Every holder of the mutex lets go through here, after doing the work
    // queued meanwhile.
    void unlock() {
        for (;;) {
            drain();
            m_.unlock();
            // Work queued after the check above: its thread found the mutex
            // taken, so it is ours to do, unless another thread took it.
            if (!has_work_.load() || !m_.try_lock()) return;
        }
    }

    // Starts the queued transfers and hands curl the queued socket events.
    void drain() {
        while (has_work_.exchange(false)) {
            std::vector<std::shared_ptr<Transfer>> adds;
            std::vector<Ready> ready;
            {
                std::lock_guard lk(work_m_);
                adds.swap(adds_);
                ready.swap(ready_);
            }
            for (const auto& t : adds) begin(t);
            for (const auto& r : ready) handle_ready(r);
        }
    }

    // Holds the engine for a call that must wait for it (a cancellation, a
    // resume, the timer); the queued work is done first.
    struct Hold {
        explicit Hold(Engine& e) : e(e) {
            e.m_.lock();
            e.drain();
        }
        ~Hold() { e.unlock(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Engine& e;
    };

    struct Ready {
        curl_socket_t fd;
        std::shared_ptr<Socket> s;
        int action;  // what curl is told: in, out or error
        int wait;    // the wait that ended: in or out
    };

    void handle_ready(const Ready& r) {
        (r.wait == CURL_CSELECT_IN ? r.s->reading : r.s->writing) = false;
        if (r.s->closed || !multi_) return;
        int running = 0;
        curl_multi_socket_action(multi_, r.fd, r.action, &running);
        // curl tells only changes: it may still wait for the same.
        if (!r.s->closed) watch(r.fd, r.s);
        after_curl();
    }

    // Called with m_ held after every call into curl: runs what curl asked to
    // run at once, ends the transfers curl has finished and those whose reply
    // stalled, and sets the loop timer to the next thing due.
    void after_curl() {
        for (int round = 0; round < 8; ++round) {
            if (due_now_) {
                due_now_ = false;
                timeout_action();
            }
            int left = 0;
            bool ended = false;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Transfer* raw = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
                finish(find(raw), msg->data.result, std::nullopt);
                ended = true;
            }
            if (!due_now_ && !ended) break;
        }
        end_stalled();
        arm_timer();
    }

    void timeout_action() {
        const auto before = deadline_;
        int running = 0;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        // curl reports its timer again only when it changed.
        if (deadline_ == before && deadline_ && *deadline_ <= Clock::now()) deadline_.reset();
    }

    // The reply of a transfer with a read limit has been silent that long
    // (a paused transfer waits for its reader, not for the server).
    void end_stalled() {
        if (with_read_limit_ == 0) return;
        const auto now = Clock::now();
        std::vector<std::shared_ptr<Transfer>> stalled;
        for (const auto& t : active_) {
            if (auto at = read_deadline(*t); at && *at <= now) stalled.push_back(t);
        }
        for (const auto& t : stalled) {
            const auto limit =
                std::chrono::duration_cast<std::chrono::milliseconds>(*RequestAccess::read_timeout(t->request));
            finish(t, CURLE_OPERATION_TIMEDOUT,
                   Error{true,
                         "Operation timed out after " + std::to_string(limit.count()) +
                             " milliseconds without receiving data",
                         false});
        }
    }

    std::optional<Clock::time_point> read_deadline(Transfer& t) {
        const auto limit = RequestAccess::read_timeout(t.request);
        if (!limit) return std::nullopt;
        std::lock_guard tl(t.m);
        if (t.paused) return std::nullopt;
        return t.last_activity + *limit;
    }

    // Sets the loop timer to curl's deadline or the first read limit, when
    // that is earlier than the time it is set to already (an early wake only
    // finds nothing due and sets it again).
    void arm_timer() {
        std::optional<Clock::time_point> next = deadline_;
        if (with_read_limit_ > 0) {
            for (const auto& t : active_)
                if (auto at = read_deadline(*t); at && (!next || *at < *next)) next = at;
        }
        if (!next || (armed_ && armed_at_ <= *next)) return;
        armed_ = true;
        armed_at_ = *next;
        const auto generation = ++generation_;
        timer_.expires_at(*next);
        timer_.async_wait([this, generation](const boost::system::error_code& ec) {
            if (ec) return;
            Hold hold(*this);
            if (!multi_ || generation != generation_) return;  // set again since
            armed_ = false;
            if (deadline_ && *deadline_ <= Clock::now()) due_now_ = true;
            after_curl();
        });
    }

    std::shared_ptr<Transfer> find(Transfer* raw) {
        for (const auto& t : active_)
            if (t.get() == raw) return t;
        return nullptr;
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
        if (active_.erase(t) && RequestAccess::read_timeout(t->request)) --with_read_limit_;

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

    const asio::any_io_executor ex_;
    std::mutex m_;  // taken through Hold, let go through unlock()
    CURLM* multi_ = nullptr;
    // Work waiting for the holder of m_: transfers to start, socket events.
    std::mutex work_m_;
    std::vector<std::shared_ptr<Transfer>> adds_;
    std::vector<Ready> ready_;
    std::atomic<bool> has_work_{false};
    std::unordered_set<std::shared_ptr<Transfer>> active_;
    std::size_t with_read_limit_ = 0;  // transfers in active_ with a read limit
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
    // While a caller starts its transfer: the sockets curl gave meanwhile,
    // watched once the caller is done with them.
    bool starting_ = false;
    std::vector<curl_socket_t> fresh_;
    // curl's timer: its deadline, and whether it asked to run at once.
    std::optional<Clock::time_point> deadline_;
    bool due_now_ = false;
    // The loop timer: set for armed_at_ while armed_; generation_ tells its
    // current wait from one it replaced.
    asio::steady_timer timer_;
    bool armed_ = false;
    Clock::time_point armed_at_{};
    std::uint64_t generation_ = 0;
};

namespace {

// ---- libcurl callbacks (inside a call into curl, under the engine's mutex)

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
    const auto text = trim_ascii(line, kBlanks);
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
    auto name = ascii_lower(trim_ascii(text.substr(0, colon), kBlanks));
    std::string value(trim_ascii(text.substr(colon + 1), kBlanks));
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
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t.engine);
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
    if (const auto& proxy = RequestAccess::proxy(r)) {
        if (curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str()) != CURLE_OK) return fail("invalid proxy address");
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // the caller's proxy, for every host
    }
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
        auto suspended = w->suspend([t, w] { t->engine->cancel(t, w); });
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
        if (!done) t->engine->cancel(t, nullptr);
    }
};

Expected<std::shared_ptr<Transfer>, Error> start(Request request, bool streaming, const rt::Executor& ex) {
    if (request.failure()) return unexpected(Error{false, "builder error: " + *request.failure(), false});
    auto t = std::make_shared<Transfer>(std::move(request), streaming);
    t->engine = &Engine::of(ex);
    if (auto prepared = prepare(*t); !prepared)
        return unexpected(Error{false, std::move(prepared.error().message), false});
    t->engine->add(t);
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
    if (resume) t->engine->resume(t);
    co_return chunk;
}

// ---------------------------------------------------------------- send

rt::Task<Expected<Response, Error>> send(Request request) {
    auto started = start(std::move(request), false, co_await asio::this_coro::executor);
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
    auto started = start(std::move(request), true, co_await asio::this_coro::executor);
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
