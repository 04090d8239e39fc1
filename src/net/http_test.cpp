// Tests of the HTTP client against servers on 127.0.0.1.
#include "net/http.hpp"

#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zefo::net {
namespace {

using namespace std::chrono_literals;
using zefo::testing::Connection;
using zefo::testing::HttpServer;

// Drives the task to its end on the calling thread with rt::block_on, allowing 20 s. A result
// without a value means the task was still pending, and throwing then makes a hung transfer fail
// the test instead of stalling the whole run.
template <class T>
T run(rt::Task<T> task) {
    auto r = rt::block_on(std::move(task), 20s);
    if (!r) throw std::runtime_error("task did not finish");
    return std::move(*r);
}

// Synchronous shorthand for the tests that need only the final Expected of one send().
Expected<Response, Error> send_now(Request r) { return run(send(std::move(r))); }

// Error texts must be one line and must not be empty. Both LF and CR are looked for, so "a\r\nb"
// and a lone "\r" both fail the check.
bool single_line(const std::string& s) {
    return !s.empty() && s.find('\n') == std::string::npos && s.find('\r') == std::string::npos;
}

// A one-shot signal between a server handler and the test.
class Gate {
  public:
    // The flag is set under the lock before notify_all, and it stays set. A wait() that starts
    // later therefore returns at once, and every current waiter wakes.
    void open() {
        std::lock_guard lk(m_);
        open_ = true;
        cv_.notify_all();
    }
    // True once open() has run, even if it ran before this call. False when the limit passes
    // first. The predicate also absorbs spurious wake-ups.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Sets an environment variable for one scope (nothing else in the test
// process reads it meanwhile).
class ScopedEnv {
  public:
    // Keeps the previous value, if there was one, so the destructor can put it back; an empty old_
    // means the variable was unset. The third argument of setenv overwrites any current value.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Restores the saved value, or removes the variable when it had none before the scope.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

  private:
    // Only the pointer is stored, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// The handler sends the code taken from the path, always with the same made-up phrase.
// status_text() must come from the client's own table of codes, not from the server's words.
TEST(Status, CodeReasonPhraseAndBody) {
    HttpServer server([](const zefo::testing::Request& req, Connection& c) {
        // Target "/404" → substr(1) gives "404" → stoi gives 404.
        const int code = std::stoi(req.target.substr(1));
        c.respond(code, "Whatever The Server Says", "body of " + std::to_string(code));
    });
    struct Case {
        int code;
        const char* text;
        bool success;
    } cases[] = {{200, "200 OK", true},
                 {204, "204 No Content", true},
                 {404, "404 Not Found", false},
                 {503, "503 Service Unavailable", false},
                 {599, "599 <unknown status code>", false},
                 {299, "299 <unknown status code>", true}};
    // Example: the 599 case expects "599 <unknown status code>" and no success. 299 has no phrase
    // but still counts as success, because success() only tests the range 200..299.
    for (const auto& c : cases) {
        auto r = send_now(Request::get(server.url("/" + std::to_string(c.code))));
        ASSERT_TRUE(r) << c.code << ": " << r.error().message;
        EXPECT_EQ(r->status, c.code);
        EXPECT_EQ(r->status_text(), c.text);
        EXPECT_EQ(r->success(), c.success);
        EXPECT_EQ(r->body, c.code == 204 ? "" : "body of " + std::to_string(c.code));
    }
    // status_text is a free function here, so it is checked without any request.
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
}

// The JSON is built as nlohmann::json, whose keys are kept sorted. After conversion to
// ordered_json, "name" therefore comes before "stream" in the text expected below.
TEST(Request, MethodsHeadersAndJsonBody) {
    HttpServer server([](const zefo::testing::Request&, Connection& c) { c.respond(200, "OK", "{}", "X-Reply: yes\r\n"); });

    auto post = send_now(Request::post(server.url("/api/pull"))
                             .header("Authorization", "Bearer k1")
                             .json_body(nlohmann::json{{"stream", true}, {"name", "qwen3:0.6b"}}));
    ASSERT_TRUE(post) << post.error().message;
    EXPECT_EQ(post->header("x-reply"), "yes");
    EXPECT_EQ(post->header("X-REPLY"), "yes");
    auto get = send_now(Request::get(server.url("/v1/x?q=1")).header("X-Empty", ""));
    ASSERT_TRUE(get);
    auto del = send_now(Request::del(server.url("/api/delete")).json_body({{"name", "m"}}));
    ASSERT_TRUE(del);
    auto bare_post = send_now(Request::post(server.url("/v1/cloud/reload")));
    ASSERT_TRUE(bare_post);

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/pull");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer k1");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].body, R"({"name":"qwen3:0.6b","stream":true})");
    // No "Expect" header is sent with the POST body, so the body goes out without waiting for a
    // 100 reply.
    EXPECT_EQ(reqs[0].header("expect"), "");

    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "/v1/x?q=1");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_EQ(reqs[1].header("content-type"), "");
    // Comparing header() with "" cannot tell an empty value from a missing header, so the raw list
    // is scanned for the lower-cased name with an empty value.
    bool empty_header_sent = false;
    for (const auto& [k, v] : reqs[1].headers) empty_header_sent |= (k == "x-empty" && v.empty());
    EXPECT_TRUE(empty_header_sent);

    EXPECT_EQ(reqs[2].method, "DELETE");
    EXPECT_EQ(reqs[2].body, R"({"name":"m"})");

    EXPECT_EQ(reqs[3].method, "POST");
    // A POST without a body still states a zero length.
    EXPECT_EQ(reqs[3].header("content-length"), "0");
    EXPECT_EQ(reqs[3].header("content-type"), "") << "no form content type on a bare POST";
}

// The boundary is read from the content type. The body must then be exactly: the opening
// delimiter, one part, and the closing delimiter.
TEST(Request, MultipartWithOneFilePart) {
    HttpServer server([](const zefo::testing::Request&, Connection& c) { c.respond(200, "OK", "ok"); });
    // The explicit length keeps the embedded NUL bytes; without it the string would end at the
    // first NUL. The data also holds CRLF, "--" and a non-ASCII byte, which must pass through the
    // part unchanged.
    const std::string audio("RIFF\0\r\n--\xff\x00tail", 14);
    auto r = send_now(Request::post(server.url("/v1/speech/transcribe"))
                          .multipart_file("file", "voice note.wav", "audio/wav", audio));
    ASSERT_TRUE(r) << r.error().message;

    const auto req = server.requests().at(0);
    const std::string type = req.header("content-type");
    const std::string prefix = "multipart/form-data; boundary=";
    // rfind(prefix, 0) == 0 is a starts-with test.
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const std::string boundary = type.substr(prefix.size());
    // One part between the opening and the closing delimiter.
    const std::string open = "--" + boundary + "\r\n";
    // The CRLF before the closing "--boundary--" belongs to the delimiter. It is stripped here, so
    // the bytes compared at the end are exactly the file's bytes.
    const std::string close = "\r\n--" + boundary + "--\r\n";
    ASSERT_EQ(req.body.rfind(open, 0), 0u);
    // Guards the subtraction in the next two lines against a body shorter than both delimiters.
    ASSERT_GE(req.body.size(), open.size() + close.size());
    ASSERT_EQ(req.body.substr(req.body.size() - close.size()), close);
    const std::string part = req.body.substr(open.size(), req.body.size() - open.size() - close.size());
    // The part's headers end at its first blank line. The file bytes contain CRLF but not
    // CRLFCRLF, so this find stops at the end of the head.
    const auto head_end = part.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = part.substr(0, head_end);
    EXPECT_NE(head.find(R"(Content-Disposition: form-data; name="file"; filename="voice note.wav")"), std::string::npos)
        << head;
    EXPECT_NE(head.find("Content-Type: audio/wav"), std::string::npos) << head;
    // head_end + 4 skips the blank line itself.
    EXPECT_EQ(part.substr(head_end + 4), audio);
}

// Chain of redirects: /old gives 302 to /middle, /middle gives 308 to /new, and /new echoes the
// method and target it received.
TEST(Request, RedirectsAreFollowed) {
    HttpServer server([](const zefo::testing::Request& req, Connection& c) {
        if (req.target == "/old") c.respond(302, "Found", "moved", "Location: /middle\r\n");
        else if (req.target == "/middle") c.respond(308, "Permanent Redirect", "", "Location: /new\r\n");
        else if (req.target == "/form") c.respond(303, "See Other", "", "Location: /new\r\n");
        else c.respond(200, "OK", req.method + " " + req.target, "X-Final: 1\r\n");
    });
    auto r = send_now(Request::get(server.url("/old")));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "GET /new");
    EXPECT_EQ(r->header("x-final"), "1");
    EXPECT_EQ(r->header("location"), std::nullopt) << "headers are those of the final reply";

    // /form answers 303, so the body of the final reply shows which method reached /new.
    auto post = send_now(Request::post(server.url("/form")).json_body({{"a", 1}}));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->body, "GET /new") << "303 turns a POST into a GET";

    // A 3xx without Location is the final reply.
    HttpServer plain([](const zefo::testing::Request&, Connection& c) { c.respond(304, "Not Modified", ""); });
    auto r304 = send_now(Request::get(plain.url("/")));
    ASSERT_TRUE(r304);
    EXPECT_EQ(r304->status_text(), "304 Not Modified");
}

// The refused port comes from the test server helper, so nothing listens on it. A refusal ends the
// request with neither flag set.
TEST(Failure, RefusedUnsupportedAndBrokenBodyAreNotTimeouts) {
    auto refused = send_now(Request::get("http://127.0.0.1:" + std::to_string(HttpServer::unused_port()) + "/")
                                .connect_timeout(2s)
                                .timeout(5s));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().timeout);
    EXPECT_FALSE(refused.error().in_body);
    EXPECT_TRUE(single_line(refused.error().message)) << refused.error().message;

    // An unsupported scheme, a text that is no URL and an empty string each fail without a
    // time-out, with one line of text.
    for (const char* url : {"ftp://127.0.0.1/x", "not a url", ""}) {
        auto r = send_now(Request::get(url));
        ASSERT_FALSE(r) << url;
        EXPECT_FALSE(r.error().timeout);
        EXPECT_TRUE(single_line(r.error().message)) << url;
    }

    // The server promises 100 bytes and closes after 5.
    HttpServer cut([](const zefo::testing::Request&, Connection& c) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello");
        c.close();
    });
    auto r = send_now(Request::get(cut.url("/")));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().timeout);
    EXPECT_TRUE(r.error().in_body);
    EXPECT_TRUE(single_line(r.error().message));
}

// Values with CRLF, a lone LF, a NUL or DEL, and names with a space or no characters at all.
// header() runs before json_body, so the failed state must survive later builder calls.
TEST(Failure, InvalidHeaderFailsWithoutTraffic) {
    HttpServer server([](const zefo::testing::Request&, Connection& c) { c.respond(200, "OK", ""); });
    struct Case {
        const char* name;
        std::string value;
    } bad[] = {{"Authorization", "Bearer a\r\nX-Evil: 1"},
               {"Authorization", "Bearer \n"},
               {"X-Key", std::string("a\0b", 3)},
               {"X-Key", "a\x7f"},
               {"Bad Name", "v"},
               {"", "v"}};
    for (const auto& c : bad) {
        auto req = Request::post(server.url("/")).header(c.name, c.value).json_body({{"a", 1}});
        EXPECT_TRUE(req.failure().has_value()) << c.name;
        auto r = send_now(std::move(req));
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().timeout);
        EXPECT_TRUE(single_line(r.error().message));
        // The first two cases carry "Bearer" in their values, so an echoed value would show up
        // here.
        EXPECT_EQ(r.error().message.find("Bearer"), std::string::npos) << "the value is not echoed";
    }
    // No connection at all reached the server for any of the six cases.
    EXPECT_EQ(server.accepted(), 0);

    // Tabs and non-ASCII bytes are allowed in values.
    ASSERT_TRUE(send_now(Request::get(server.url("/")).header("X-Ok", "a\tb \xc3\xa9")));
    EXPECT_EQ(server.requests().at(0).header("x-ok"), "a\tb \xc3\xa9");
}

// The Gate keeps the rest of the body back until the client holds the first chunk. The first chunk
// must therefore be delivered alone, as it arrives, and not at the end of the transfer.
TEST(Streaming, ChunksArriveAsSentThenEnd) {
    Gate first_seen;
    HttpServer server([&](const zefo::testing::Request&, Connection& c) {
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/x-ndjson\r\n\r\n");
        // Chunk size 6 covers "line1\n"; in the next write, 6 covers "line2\n" and 5 covers
        // "line3", and "0" ends the body.
        c.write("6\r\nline1\n\r\n");
        // The rest only after the client has seen the first chunk.
        if (!first_seen.wait(10s)) return;
        c.write("6\r\nline2\n\r\n5\r\nline3\r\n0\r\n\r\n");
    });
    auto scenario = [&]() -> rt::Task<std::vector<std::string>> {
        std::vector<std::string> got;
        auto opened = co_await open(Request::post(server.url("/api/pull")).connect_timeout(10s).read_timeout(5s));
        if (!opened) co_return got;
        Reply reply = std::move(*opened);
        got.push_back(reply.status_text());
        std::string all;
        for (;;) {
            auto chunk = co_await reply.next_chunk();
            if (!chunk) {
                got.push_back("error: " + chunk.error().message);
                break;
            }
            if (chunk->empty()) break;
            // all is empty only before the first chunk, so only that chunk is recorded separately.
            if (all.empty()) got.push_back("first: " + *chunk);
            all += *chunk;
            first_seen.open();
        }
        got.push_back(all);
        co_return got;
    };
    // A read error would add an "error: …" entry, and a first chunk that waited for more data
    // would show in its text; either breaks the equality.
    EXPECT_EQ(run(scenario()), (std::vector<std::string>{"200 OK", "first: line1\n", "line1\nline2\nline3"}));
}

TEST(Streaming, LargeBodyThroughSlowReader) {
    // More than the reader-side buffer, so the transfer pauses and resumes.
    std::string body(5 << 20, '\0');
    // Each byte depends on its index and on its 4096-byte block. A lost, repeated or reordered
    // chunk therefore changes the content, not just the length.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
    HttpServer server([&](const zefo::testing::Request&, Connection& c) { c.respond(200, "OK", body); });
    auto scenario = [&]() -> rt::Task<std::string> {
        auto opened = co_await open(Request::get(server.url("/")).read_timeout(5s));
        if (!opened) co_return "open failed: " + opened.error().message;
        Reply reply = std::move(*opened);
        std::string all;
        for (;;) {
            auto chunk = co_await reply.next_chunk();
            if (!chunk) co_return "read failed: " + chunk.error().message;
            if (chunk->empty()) break;
            all += *chunk;
            // The pause after each chunk keeps the reader slower than the server, so the transfer
            // has to pause and resume.
            co_await rt::sleep(1ms);
        }
        co_return all;
    };
    const auto got = run(scenario());
    EXPECT_EQ(got.size(), body.size()) << got.substr(0, 200);
    // Compared with == and not EXPECT_EQ, so a failure does not print 5 MiB twice; the substr
    // above shows the start instead.
    EXPECT_TRUE(got == body);
}

// The body is handed to the callback even with a 404 status. Returning false after the first chunk
// ends the transfer, which is not an error, and the status is kept.
TEST(Streaming, SendStreamingCallbackAndAbort) {
    HttpServer server([](const zefo::testing::Request&, Connection& c) {
        c.write("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
        c.wait_peer_closed(10s);
    });
    std::string seen;
    auto r = run(send_streaming(Request::get(server.url("/")), [&](std::string_view chunk) {
        seen += chunk;
        return false;  // enough
    }));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status_text(), "404 Not Found");
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(seen, "abc");
}

// One 4-byte chunk "data", then 10 s of silence. With a 300 ms read limit, the second read must
// end as a time-out that carries in_body.
TEST(Timeout, StalledStreamEndsWithReadTimeout) {
    HttpServer server([](const zefo::testing::Request&, Connection& c) {
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ndata\r\n");
        c.stall(10s);
    });
    auto scenario = [&]() -> rt::Task<std::string> {
        auto opened = co_await open(Request::post(server.url("/api/pull")).connect_timeout(5s).read_timeout(300ms));
        if (!opened) co_return "open failed";
        Reply reply = std::move(*opened);
        auto first = co_await reply.next_chunk();
        if (!first || *first != "data") co_return "no first chunk";
        auto second = co_await reply.next_chunk();
        if (second) co_return "no error";
        const auto& e = second.error();
        // Encodes both flags and the one-line check as a single string, so one EXPECT_EQ checks
        // them all.
        co_return std::string(e.timeout ? "timeout" : "other") + (e.in_body ? " in body" : "") +
            (single_line(e.message) ? "" : " (multi-line)");
    };
    EXPECT_EQ(run(scenario()), "timeout in body");
}

// No status line ever arrives, so each limit alone trips a time-out before the body, and in_body
// stays false.
TEST(Timeout, SilentServerHitsReadOrTotalLimit) {
    HttpServer server([](const zefo::testing::Request&, Connection& c) { c.stall(10s); });
    auto by_read = send_now(Request::get(server.url("/")).read_timeout(200ms));
    ASSERT_FALSE(by_read);
    EXPECT_TRUE(by_read.error().timeout);
    EXPECT_FALSE(by_read.error().in_body);

    auto by_total = send_now(Request::get(server.url("/")).timeout(200ms));
    ASSERT_FALSE(by_total);
    EXPECT_TRUE(by_total.error().timeout);
    EXPECT_TRUE(single_line(by_total.error().message)) << by_total.error().message;

    // The whole-request limit covers the body too, however lively it is.
    HttpServer trickle([](const zefo::testing::Request&, Connection& c) {
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (int i = 0; i < 200; ++i) {
            if (!c.write("1\r\nx\r\n")) return;
            c.stall(20ms);
        }
    });
    auto body_total = send_now(Request::get(trickle.url("/")).timeout(200ms).read_timeout(5s));
    ASSERT_FALSE(body_total);
    EXPECT_TRUE(body_total.error().timeout);
    EXPECT_TRUE(body_total.error().in_body);
}

TEST(Cancel, DeadlineRemovesTheTransfer) {
    Gate closed;
    // The handler never answers; it only waits for the client to close. The Gate reports whether
    // the client did.
    HttpServer server([&](const zefo::testing::Request&, Connection& c) {
        if (c.wait_peer_closed(10s)) closed.open();
    });
    auto scenario = [&]() -> rt::Task<bool> {
        // The deadline cancels send() after 200 ms, so the result holds no value.
        auto r = co_await rt::with_deadline(send(Request::get(server.url("/"))), 200ms);
        co_return !r.has_value();
    };
    EXPECT_TRUE(run(scenario()));
    EXPECT_TRUE(closed.wait(5s)) << "the connection is closed once the request is cancelled";

    // Dropping a streamed reply closes its connection too.
    Gate closed2;
    HttpServer streaming([&](const zefo::testing::Request&, Connection& c) {
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        if (c.wait_peer_closed(10s)) closed2.open();
    });
    // opened, and the Reply inside it, is destroyed as the task finishes. That alone must close
    // the stream the server holds open.
    auto drop = [&]() -> rt::Task<int> {
        auto opened = co_await open(Request::get(streaming.url("/")));
        co_return opened ? opened->status : -1;
    };
    EXPECT_EQ(run(drop()), 200);
    EXPECT_TRUE(closed2.wait(5s));
}

// A task is resumed by its own thread after every transfer, several tasks
// at once included; a streamed reply can still be read by another task and
// dropped by a thread outside the runtime.
TEST(Loop, TasksKeepTheirThreadAndRepliesCrossThreads) {
    HttpServer server([](const zefo::testing::Request&, Connection& c) { c.respond(200, "OK", "pong"); });
    // Compares the thread id after each of five awaited sends with the id the task started on.
    auto same_thread = [&]() -> rt::Task<bool> {
        const auto self = std::this_thread::get_id();
        bool same = true;
        for (int i = 0; i < 5; ++i) {
            auto r = co_await send(Request::get(server.url("/")).timeout(10s));
            same = same && r && r->body == "pong" && std::this_thread::get_id() == self;
        }
        co_return same;
    };
    std::vector<std::thread> callers;
    // Atomic because the eight caller threads increment it concurrently.
    std::atomic<int> kept{0};
    // Eight OS threads, each blocking on its own task, so that up to eight transfers run at once.
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            if (run(same_thread())) ++kept;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(kept.load(), 8);

    Gate closed;
    HttpServer streaming([&](const zefo::testing::Request&, Connection& c) {
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        if (c.wait_peer_closed(10s)) closed.open();
    });
    // open() and next_chunk() run in separate block_on calls, so the reply is read by a task other
    // than the one that opened it. It is then dropped on the plain test thread.
    auto opened = run(open(Request::get(streaming.url("/")).read_timeout(10s)));
    ASSERT_TRUE(opened) << opened.error().message;
    Reply reply = std::move(*opened);
    auto chunk = run(reply.next_chunk());
    ASSERT_TRUE(chunk) << chunk.error().message;
    EXPECT_EQ(*chunk, "first");
    { Reply gone = std::move(reply); }
    EXPECT_TRUE(closed.wait(5s)) << "dropping the reply on this thread closes its connection";
}

// .invalid names never resolve, so a reply shows the request went to the proxy. The proxy receives
// the absolute URL as its target.
TEST(Proxy, HttpProxyVariableIsHonoured) {
    HttpServer proxy(
        [](const zefo::testing::Request& req, Connection& c) { c.respond(200, "OK", "via proxy " + req.target); });
    // Kept outside the block, so the variables are restored before any assertion can return early.
    std::optional<Expected<Response, Error>> result;
    {
        ScopedEnv env("http_proxy", proxy.url(""));
        // An empty no_proxy stops a value inherited from the environment from exempting the host.
        ScopedEnv no_env("no_proxy", "");
        result = send_now(Request::get("http://zefo.invalid/v1/models"));
    }
    auto& r = *result;
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "via proxy http://zefo.invalid/v1/models");
}

TEST(Proxy, TheRequestsOwnProxyWinsAndAMalformedOneFailsIt) {
    HttpServer proxy(
        [](const zefo::testing::Request& req, Connection& c) { c.respond(200, "OK", "via proxy " + req.target); });
    std::optional<Expected<Response, Error>> result;
    {
        // no_proxy exempts the host from the variables. The reply via the local proxy shows that
        // the request's own proxy applies regardless of no_proxy.
        ScopedEnv env("http_proxy", "http://127.0.0.1:1");  // the variable would refuse the connection
        ScopedEnv no_env("no_proxy", "zefo.invalid");
        result = send_now(Request::get("http://zefo.invalid/v1/models").proxy(proxy.url("")));
    }
    auto& r = *result;
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "via proxy http://zefo.invalid/v1/models");

    // A bare host:port, where the scheme defaults to http, and socks5h with credentials and a
    // trailing slash, are both accepted.
    EXPECT_TRUE(check_proxy_address("proxy.example:3128"));
    EXPECT_TRUE(check_proxy_address("socks5h://user:pw@10.0.0.1:1080/"));
    struct Case {
        const char* address;
        const char* reason;
    } malformed[] = {
        {"", "it is empty"},
        {"http://p :1", "it holds a space or a control character"},
        {"ftp://p:1", "the scheme must be http, https, socks4, socks4a, socks5 or socks5h"},
        {"http://p:1/path", "a proxy address has no path, query or fragment"},
        {"http://p:99999", nullptr},  // libcurl's own reason
    };
    for (const Case& c : malformed) {
        const auto checked = check_proxy_address(c.address);
        ASSERT_FALSE(checked) << c.address;
        const std::string prefix = "invalid proxy address `" + std::string(c.address) + "`: ";
        EXPECT_EQ(checked.error().message.rfind(prefix, 0), 0u) << checked.error().message;
        if (c.reason) {
            EXPECT_EQ(checked.error().message, prefix + c.reason);
        }
        // The same malformed address, given to a request, fails the send with the checker's text
        // behind a "builder error: " prefix.
        auto sent = send_now(Request::get("http://zefo.invalid/").proxy(c.address));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message, "builder error: " + checked.error().message);
    }
    // The newline appears as backslash-n in the message, so the error text stays on one line.
    EXPECT_EQ(check_proxy_address("http://p\n:1").error().message,
              "invalid proxy address `http://p\\n:1`: it holds a space or a control character");
}

// A TLS server with a certificate of the test kit's throwaway authority,
// trusted only through SSL_CERT_FILE.
TEST(Tls, ServerTrustedThroughSslCertFile) {
    // The process id in the name keeps concurrent runs out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("zefo-net-tls-" + std::to_string(::getpid()));
    const zefo::testing::TestCa ca;
    const std::string trusted_file = ca.write_to(dir).ca_cert.string();
    HttpServer server([](const zefo::testing::Request&, Connection& c) { c.respond(200, "OK", "ok"); },
                      zefo::testing::ServerOptions().with_tls(ca.server()));
    const std::string url = server.url("/");

    // The first request is made without the variable and must be refused. The second trusts the
    // test authority through SSL_CERT_FILE.
    auto untrusted = send_now(Request::get(url).timeout(10s));
    std::optional<Expected<Response, Error>> trusted;
    {
        ScopedEnv env("SSL_CERT_FILE", trusted_file);
        trusted = send_now(Request::get(url).timeout(10s));
    }
    // Removed before the assertions, so an ASSERT that returns early does not leave the files
    // behind.
    std::filesystem::remove_all(dir);

    ASSERT_FALSE(untrusted) << "a certificate outside the trusted roots is refused";
    EXPECT_FALSE(untrusted.error().timeout);
    EXPECT_TRUE(single_line(untrusted.error().message));
    ASSERT_TRUE(*trusted) << trusted->error().message;
    EXPECT_EQ((*trusted)->status, 200);
}

}  // namespace
}  // namespace zefo::net
