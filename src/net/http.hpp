// HTTP client on libcurl with an awaitable API.
//
// A Request is built per call and sent with send() (whole body) or open()
// (body read chunk by chunk). Transfers run through libcurl's multi socket
// interface on the event loop of the awaiting task: its thread starts the
// transfer (a loopback request goes out at once), the loop's reactor watches
// curl's sockets, and the same thread, woken by the reply, resumes the task,
// so no runtime thread ever blocks on the network and no other thread stands
// in between. Cancelling the
// awaiting task (for example through rt::with_deadline) removes the transfer
// before the task resumes.
//
// Every call uses a fresh connection (nothing is shared between requests).
// Redirects are followed (at most 10), proxy variables are honoured
// (http_proxy, https_proxy, all_proxy, no_proxy), TLS uses the system roots;
// SSL_CERT_FILE / SSL_CERT_DIR add to or replace them as for OpenSSL tools.
#pragma once

#include "base/expected.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zefo::net {

using Duration = std::chrono::steady_clock::duration;
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Method { Get, Post, Delete };

// A failed request: the shell's error with one line of text, and what the
// transport knows besides. timeout tells a time-out (connect, read or whole
// request) from every other failure; in_body is true when the status and
// headers had arrived and reading the body failed. It passes up as a plain
// zefo::Error (ZEFO_TRY, or any Expected<T, zefo::Error>) keeping its text.
struct Error : zefo::Error {
    bool timeout = false;
    bool in_body = false;

    Error() = default;
    Error(bool timed_out, std::string text, bool during_body = false)
        : zefo::Error(std::move(text)), timeout(timed_out), in_body(during_body) {}
};

class Request {
  public:
    static Request get(std::string url);
    static Request post(std::string url);
    static Request del(std::string url);

    // Adds a header. A name that is not an HTTP token or a value with control
    // characters (other than tab) puts the request into a failed state: sending
    // it fails at once, without any traffic.
    Request& header(std::string_view name, std::string_view value) &;
    Request&& header(std::string_view name, std::string_view value) &&;
    // The JSON text of body (compact, keys in the value's order) with
    // content type "application/json".
    Request& json_body(const nlohmann::ordered_json& body) &;
    Request&& json_body(const nlohmann::ordered_json& body) &&;
    Request& body(std::string bytes, std::string content_type) &;
    Request&& body(std::string bytes, std::string content_type) &&;
    // A multipart/form-data body with exactly one file part.
    Request& multipart_file(std::string field, std::string file_name, std::string content_type, std::string bytes) &;
    Request&& multipart_file(std::string field, std::string file_name, std::string content_type, std::string bytes) &&;
    // Time-outs; none set means no limit of that kind.
    Request& connect_timeout(Duration d) &;
    Request&& connect_timeout(Duration d) &&;
    // Longest wait for more data of the reply (inactivity).
    Request& read_timeout(Duration d) &;
    Request&& read_timeout(Duration d) &&;
    // The whole request: connecting, sending and receiving the whole reply.
    Request& timeout(Duration d) &;
    Request&& timeout(Duration d) &&;
    // Only https, for the address and for every redirect (an http address or
    // redirect fails the request).
    Request& https_only() &;
    Request&& https_only() &&;
    // Sends the request through this proxy, in place of the proxy variables:
    // "[scheme://]host[:port]" with the scheme http (when none is given),
    // https, socks4, socks4a, socks5 or socks5h. A malformed address puts the
    // request into a failed state with check_proxy_address's text.
    Request& proxy(std::string_view address) &;
    Request&& proxy(std::string_view address) &&;

    Method method() const { return method_; }
    const std::string& url() const { return url_; }
    const Headers& headers() const { return headers_; }
    // The failure text when the request was put into a failed state.
    const std::optional<std::string>& failure() const { return failure_; }

    struct Multipart {
        std::string field, file_name, content_type, bytes;
    };

  private:
    friend struct RequestAccess;
    Request(Method m, std::string url) : method_(m), url_(std::move(url)) {}
    Method method_;
    std::string url_;
    Headers headers_;
    std::optional<std::string> body_;
    std::optional<Multipart> multipart_;
    std::optional<Duration> connect_timeout_, read_timeout_, timeout_;
    std::optional<std::string> failure_;
    std::optional<std::string> proxy_;
    bool https_only_ = false;
};

// Checks a proxy address as Request::proxy takes it. The error is one line:
// "invalid proxy address `ADDRESS`: REASON".
Expected<void> check_proxy_address(std::string_view address);

// The standard reason phrase of an HTTP status code ("Not Found"), or
// "<unknown status code>" for a code without one.
std::string_view reason_phrase(int status);
// "404 Not Found", "599 <unknown status code>".
std::string status_text(int status);

struct Response {
    int status = 0;
    std::string reason;  // the standard phrase, see reason_phrase()
    Headers headers;     // names in lower case, in the order received
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
    std::string status_text() const { return net::status_text(status); }
    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

struct Transfer;

// A reply whose status and headers have arrived; the body is read chunk by
// chunk with next_chunk(). Dropping it aborts the transfer.
class Reply {
  public:
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    ~Reply();

    int status = 0;
    std::string reason;
    Headers headers;

    bool success() const { return status >= 200 && status <= 299; }
    std::string status_text() const { return net::status_text(status); }
    std::optional<std::string> header(std::string_view name) const;

    // The body data received since the last call, waiting until there is
    // some. An empty string means the body has ended. A read time-out or a
    // broken transfer gives an Error with in_body set.
    rt::Task<Expected<std::string, Error>> next_chunk();

  private:
    friend struct ReplyAccess;
    explicit Reply(std::shared_ptr<Transfer> t);
    std::shared_ptr<Transfer> t_;
};

// Sends the request and reads the whole body.
rt::Task<Expected<Response, Error>> send(Request request);

// Sends the request and returns once the final status and headers arrived.
rt::Task<Expected<Reply, Error>> open(Request request);

// Sends the request and hands the body to on_chunk chunk by chunk as it
// arrives (whatever the status). on_chunk returning false aborts the
// transfer; the result is then the response without error. The returned
// Response has an empty body.
rt::Task<Expected<Response, Error>> send_streaming(Request request, std::function<bool(std::string_view)> on_chunk);

}  // namespace zefo::net
