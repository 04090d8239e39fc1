#include "net/http.hpp"


#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <poll.h>

namespace zefo::net {

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// A streamed reply pauses the transfer while this much body data waits
// for the reader.
constexpr std::size_t kMaxBuffered = 1 << 20;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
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
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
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
};

Request Request::get(std::string url) { return Request(Method::Get, std::move(url)); }
Request Request::post(std::string url) { return Request(Method::Post, std::move(url)); }
Request Request::del(std::string url) { return Request(Method::Delete, std::move(url)); }

Request& Request::header(std::string_view name, std::string_view value) & {
  RequestAccess::add_header(*this, name, value);
  return *this;
}
Request&& Request::header(std::string_view name, std::string_view value) && {
  return std::move(header(name, value));
}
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
  return std::move(
      multipart_file(std::move(field), std::move(file_name), std::move(content_type), std::move(bytes)));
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

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

// ---------------------------------------------------------------- Transfer

namespace {

// What the awaiting task waits for.
enum class WaitFor { End, Head, Data };

// The suspended awaiting task, resumed once with an error code.
struct PendingBase {
  virtual ~PendingBase() = default;
  // Runs the task on its own executor: inline when already there (dispatch),
  // or queued (post) when the caller must not run it now.
  virtual void complete(boost::system::error_code ec, bool defer) = 0;
};

template <class Handler>
struct Pending final : PendingBase {
  explicit Pending(Handler&& h) : handler(std::move(h)) {}
  void complete(boost::system::error_code ec, bool defer) override {
    auto ex = asio::get_associated_executor(handler);
    auto resume = [h = std::move(handler), ec]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    };
    if (defer) asio::post(ex, std::move(resume));
    else asio::dispatch(ex, std::move(resume));
  }
  Handler handler;
};

// A socket libcurl asked us to watch. Asio must never close it: libcurl
// owns the descriptor, so it is released (not closed) when dropped.
struct Socket {
  Socket(const rt::Executor& ex, curl_socket_t fd) : fd(fd), sd(ex, fd) {}
  ~Socket() { drop(); }
  void drop() {
    live = false;
    if (!sd.is_open()) return;
    boost::system::error_code ignored;
    sd.cancel(ignored);
    (void)sd.release();
  }
  const curl_socket_t fd;
  asio::posix::stream_descriptor sd;
  int want = 0;          // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;  // a wait_read is pending
  bool writing = false;  // a wait_write is pending
  bool live = true;
};

}  // namespace

// One request with a curl multi handle of its own, driven from Asio: its
// sockets are watched with stream_descriptor::async_wait and its timer is a
// steady_timer, all on one strand (ex). Everything that calls libcurl runs
// on ex; the fields the awaiting task reads are guarded by m. When the task
// runs on the same strand (the usual case), it is resumed right where the
// transfer completes, without a thread hand-off.
struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer(Request r, bool streaming, rt::Executor strand)
      : request(std::move(r)), streaming(streaming), ex(std::move(strand)), curl_timer(ex), idle_timer(ex) {}
  ~Transfer() {
    finished = true;
    release_curl();
  }

  const Request request;
  const bool streaming;  // pause the transfer while the reader is behind
  const rt::Executor ex;

  // On ex only.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::vector<std::shared_ptr<Socket>> sockets;
  std::vector<pollfd> poll_set;
  std::vector<std::pair<curl_socket_t, int>> due;
  asio::steady_timer curl_timer;
  asio::steady_timer idle_timer;  // read (inactivity) limit
  bool run_now = false;           // libcurl asked for a timeout call at once
  bool in_multi = false;
  bool finished = false;
  Clock::time_point last_activity{};
  curl_off_t last_upload = 0;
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
  WaitFor wait_for = WaitFor::End;
  std::unique_ptr<PendingBase> pending;

  bool ready_for(WaitFor w) const {
    return done || (w == WaitFor::Head && head_ready) || (w == WaitFor::Data && !buffer.empty());
  }

  // ---- on ex

  void begin() {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      finish(CURLE_FAILED_INIT, Error{false, "could not start the request", false});
      notify();
      return;
    }
    in_multi = true;
    last_activity = Clock::now();
    if (const auto limit = RequestAccess::read_timeout(request)) arm_idle(*limit);
    settle();
  }

  void action(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi, fd, flags, &running);
  }

  void on_ready(const std::shared_ptr<Socket>& s, int flag, boost::system::error_code ec) {
    (flag == CURL_CSELECT_IN ? s->reading : s->writing) = false;
    if (ec || finished || !s->live) return;
    action(s->fd, flag);
    settle();
  }

  // Waits on every socket as libcurl wants, runs what is already due, and
  // resumes the awaiting task when what it waits for is there. The reactor
  // reports readiness by edges, and libcurl need not drain a socket, so a
  // socket is looked at (poll with no wait) after every call into libcurl.
  void settle() {
    for (int round = 0; !finished; ++round) {
      collect_done();
      if (finished) break;
      poll_set.clear();
      for (const auto& s : sockets) {
        arm(s);
        short events = 0;
        if (s->want & CURL_POLL_IN) events |= POLLIN;
        if (s->want & CURL_POLL_OUT) events |= POLLOUT;
        if (events) poll_set.push_back(pollfd{s->fd, events, 0});
      }
      due.clear();
      if (!poll_set.empty() && ::poll(poll_set.data(), poll_set.size(), 0) > 0) {
        for (const auto& p : poll_set) {
          int flags = 0;
          if (p.revents & (POLLIN | POLLHUP | POLLERR)) flags |= CURL_CSELECT_IN;
          if (p.revents & (POLLOUT | POLLERR)) flags |= CURL_CSELECT_OUT;
          if (p.revents & POLLERR) flags |= CURL_CSELECT_ERR;
          if (flags) due.emplace_back(p.fd, flags);
        }
      }
      if (due.empty() && !run_now) break;
      if (round == 32) {
        // Let other work run; carry on from the queue.
        asio::post(ex, [self = shared_from_this()] { self->settle(); });
        return;
      }
      if (std::exchange(run_now, false)) action(CURL_SOCKET_TIMEOUT, 0);
      for (const auto& [fd, flags] : due) {
        if (finished) break;
        action(fd, flags);
      }
    }
    notify();
  }

  void arm(const std::shared_ptr<Socket>& s) {
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this(), s](boost::system::error_code ec) {
                         self->on_ready(s, CURL_CSELECT_IN, ec);
                       });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this(), s](boost::system::error_code ec) {
                         self->on_ready(s, CURL_CSELECT_OUT, ec);
                       });
    }
  }

  void collect_done() {
    int left = 0;
    while (!finished && multi) {
      CURLMsg* msg = curl_multi_info_read(multi, &left);
      if (!msg) break;
      if (msg->msg == CURLMSG_DONE) finish(msg->data.result, std::nullopt);
    }
  }

  void arm_idle(Duration d) {
    idle_timer.expires_after(d);
    idle_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->on_idle();
    });
  }

  void on_idle() {
    if (finished) return;
    const auto limit = *RequestAccess::read_timeout(request);
    bool is_paused;
    {
      std::lock_guard lk(m);
      is_paused = paused;
    }
    if (is_paused) {  // the reader is behind, not the server
      arm_idle(limit);
      return;
    }
    const auto idle = Clock::now() - last_activity;
    if (idle < limit) {
      arm_idle(limit - idle);
      return;
    }
    finish(CURLE_OPERATION_TIMEDOUT,
           Error{true,
                 "Operation timed out after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
                     " milliseconds without receiving data",
                 false});
    notify();
  }

  void unpause() {
    if (finished) return;
    {
      std::lock_guard lk(m);
      if (!paused) return;
      paused = false;
    }
    last_activity = Clock::now();
    curl_easy_pause(easy, CURLPAUSE_CONT);
    settle();
  }

  void abort() {
    if (finished) return;
    finish(CURLE_ABORTED_BY_CALLBACK, Error{false, "request cancelled", false});
    notify();
  }

  // Ends the transfer: removes it from libcurl and publishes the outcome.
  void finish(CURLcode code, std::optional<Error> override_error) {
    if (finished) return;
    finished = true;
    long code_seen = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code_seen);
    std::optional<Error> err = std::move(override_error);
    if (!err && code != CURLE_OK) {
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      err = Error{code == CURLE_OPERATION_TIMEDOUT, one_line(std::move(text)), false};
    }
    release_curl();
    {
      std::lock_guard lk(m);
      if (!head_ready && !err) {
        // A reply whose end of headers we did not see (should not happen).
        head_ready = true;
        status = static_cast<int>(code_seen);
        headers = std::move(block_headers);
      }
      if (err) err->in_body = head_ready;
      error = std::move(err);
      done = true;
    }
  }

  // Gives libcurl's handles back; libcurl closes its sockets, telling us
  // first (CURL_POLL_REMOVE), so no descriptor is closed under Asio.
  void release_curl() {
    if (in_multi) curl_multi_remove_handle(multi, easy);
    in_multi = false;
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (mime) curl_mime_free(mime);
    if (header_list) curl_slist_free_all(header_list);
    easy = nullptr;
    multi = nullptr;
    mime = nullptr;
    header_list = nullptr;
    for (auto& s : sockets) s->drop();
    sockets.clear();
    curl_timer.cancel();
    idle_timer.cancel();
  }

  // Resumes the awaiting task when what it waits for is there.
  void notify() {
    std::unique_ptr<PendingBase> p;
    {
      std::lock_guard lk(m);
      if (pending && ready_for(wait_for)) p = std::move(pending);
    }
    if (p) p->complete({}, false);
  }

  // The awaiting task was cancelled: end the transfer, then resume the
  // task with operation_aborted.
  void cancel_wait() {
    std::unique_ptr<PendingBase> p;
    {
      std::lock_guard lk(m);
      p = std::move(pending);
    }
    abort();
    if (p) p->complete(asio::error::operation_aborted, true);
  }

  // ---- on the awaiting task

  // Suspends the task until ready_for(what). Use as:
  //   auto s = t->suspend(what); co_await std::move(s);
  rt::Task<void> suspend(WaitFor what) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        [self = shared_from_this(), what](auto handler) {
          using H = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_ptr<PendingBase> p = std::make_unique<Pending<H>>(std::move(handler));
          {
            std::lock_guard lk(self->m);
            if (!self->ready_for(what)) {
              if (slot.is_connected()) {
                std::weak_ptr<Transfer> weak = self;
                slot.assign([weak](asio::cancellation_type type) {
                  if (type == asio::cancellation_type::none) return;
                  if (auto t = weak.lock()) asio::dispatch(t->ex, [t] { t->cancel_wait(); });
                });
              }
              self->wait_for = what;
              self->pending = std::move(p);
              return;
            }
          }
          p->complete({}, true);
        },
        asio::use_awaitable);
  }
};

namespace {

// ---- libcurl callbacks (on the transfer's strand, inside libcurl)

int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto& t = *static_cast<Transfer*>(user);
  auto it = std::find_if(t.sockets.begin(), t.sockets.end(), [fd](const auto& s) { return s->fd == fd; });
  if (what == CURL_POLL_REMOVE) {
    if (it != t.sockets.end()) {
      (*it)->drop();
      t.sockets.erase(it);
    }
    return 0;
  }
  if (it == t.sockets.end()) {
    try {
      t.sockets.push_back(std::make_shared<Socket>(t.ex, fd));
    } catch (const std::exception&) {
      return -1;  // libcurl fails the transfer
    }
    it = std::prev(t.sockets.end());
  }
  (*it)->want = what;  // the waits are placed by settle()
  return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.curl_timer.cancel();
  if (timeout_ms < 0 || t.finished) return 0;
  if (timeout_ms == 0) {
    t.run_now = true;  // settle() calls libcurl once the current call returns
    return 0;
  }
  t.curl_timer.expires_after(std::chrono::milliseconds(timeout_ms));
  t.curl_timer.async_wait([self = t.shared_from_this()](boost::system::error_code ec) {
    if (ec || self->finished) return;
    self->action(CURL_SOCKET_TIMEOUT, 0);
    self->settle();
  });
  return 0;
}

void publish_head(Transfer& t, long code) {
  std::lock_guard lk(t.m);
  t.head_ready = true;
  t.status = static_cast<int>(code);
  t.headers = std::move(t.block_headers);
  t.head_seen = true;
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
  std::lock_guard lk(t.m);
  if (t.streaming && t.buffer.size() >= kMaxBuffered) {
    t.paused = true;  // libcurl hands this data again after the resume
    return CURL_WRITEFUNC_PAUSE;
  }
  t.buffer.append(data, len);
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

// Builds the curl handle of a request. Returns an error text when libcurl
// refuses a setting.
std::optional<std::string> prepare(Transfer& t) {
  const Request& r = t.request;
  t.easy = curl_easy_init();
  if (!t.easy) return "could not create an HTTP request";
  t.multi = curl_multi_init();
  if (!t.multi) return "could not create an HTTP request";
  curl_multi_setopt(t.multi, CURLMOPT_SOCKETFUNCTION, &on_socket);
  curl_multi_setopt(t.multi, CURLMOPT_SOCKETDATA, &t);
  curl_multi_setopt(t.multi, CURLMOPT_TIMERFUNCTION, &on_timer);
  curl_multi_setopt(t.multi, CURLMOPT_TIMERDATA, &t);
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_setopt(e, CURLOPT_URL, r.url().c_str()) != CURLE_OK) return "invalid URL";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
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
    if (curl_mime_type(part, multipart->content_type.c_str()) != CURLE_OK) return "invalid content type";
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
    case Method::Post:
      break;
    case Method::Delete:
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }

  auto append = [&](const std::string& line) {
    if (auto* l = curl_slist_append(t.header_list, line.c_str())) t.header_list = l;
  };
  for (const auto& [name, value] : r.headers()) {
    // "Name;" is libcurl's way to send a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  append("Expect:");  // no 100-continue round trip
  if (!has_content_type) append("Content-Type:");  // no form type on a bare POST
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  return std::nullopt;
}

// Waits until the transfer has what `what` asks for, or has ended. A
// cancellation of the awaiting task removes the transfer first, then throws
// operation_aborted.
rt::Task<void> wait_until(std::shared_ptr<Transfer> t, WaitFor what) {
  {
    std::lock_guard lk(t->m);
    if (t->ready_for(what)) co_return;
  }
  auto suspended = t->suspend(what);
  co_await std::move(suspended);
}

// Ends the transfer (on its strand) unless it has ended.
void cancel_transfer(const std::shared_ptr<Transfer>& t) {
  if (!t) return;
  {
    std::lock_guard lk(t->m);
    if (t->done) return;
  }
  asio::dispatch(t->ex, [t] { t->abort(); });
}

// Cancels the transfer when the awaiting task leaves early (for example by
// an exception), so that nothing keeps running unseen.
struct CancelOnExit {
  std::shared_ptr<Transfer> t;
  ~CancelOnExit() { cancel_transfer(t); }
};

// The strand a transfer runs on: the task's own when it is one, so that the
// transfer resumes the task directly; otherwise a new strand on the task's
// executor.
rt::Executor transfer_strand(const rt::Executor& task_ex) {
  if (task_ex.target<asio::strand<asio::io_context::executor_type>>()) return task_ex;
  return asio::make_strand(task_ex);
}

Expected<std::shared_ptr<Transfer>, Error> start(Request request, bool streaming, const rt::Executor& task_ex) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (request.failure()) return unexpected(Error{false, "builder error: " + *request.failure(), false});
  auto t = std::make_shared<Transfer>(std::move(request), streaming, transfer_strand(task_ex));
  if (auto problem = prepare(*t)) return unexpected(Error{false, *problem, false});
  asio::dispatch(t->ex, [t] { t->begin(); });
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
    cancel_transfer(t_);
    t_ = std::move(o.t_);
    status = o.status;
    reason = std::move(o.reason);
    headers = std::move(o.headers);
  }
  return *this;
}
Reply::~Reply() { cancel_transfer(t_); }

std::optional<std::string> Reply::header(std::string_view name) const { return find_header(headers, name); }

rt::Task<Expected<std::string, Error>> Reply::next_chunk() {
  auto t = t_;
  if (!t) co_return std::string();
  co_await wait_until(t, WaitFor::Data);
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
  if (resume) asio::dispatch(t->ex, [t] { t->unpause(); });
  co_return chunk;
}

// ---------------------------------------------------------------- send

rt::Task<Expected<Response, Error>> send(Request request) {
  const auto ex = co_await asio::this_coro::executor;
  auto started = start(std::move(request), false, ex);
  if (!started) co_return unexpected(std::move(started.error()));
  CancelOnExit guard{*started};
  auto& t = *started;
  co_await wait_until(t, WaitFor::End);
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
  const auto ex = co_await asio::this_coro::executor;
  auto started = start(std::move(request), true, ex);
  if (!started) co_return unexpected(std::move(started.error()));
  CancelOnExit guard{*started};
  auto& t = *started;
  co_await wait_until(t, WaitFor::Head);
  {
    std::lock_guard lk(t->m);
    if (!t->head_ready) co_return unexpected(*t->error);
  }
  guard.t = nullptr;
  co_return ReplyAccess::make(t);
}

rt::Task<Expected<Response, Error>> send_streaming(Request request,
                                                   std::function<bool(std::string_view)> on_chunk) {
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
