// A loopback GET through zefo::net against a bare libcurl easy request,
// both against the same local server in the same run. Each request opens a
// fresh connection, as every call of the shell does.
#include "net/http.hpp"
#include "runtime/runtime.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// One thread, one connection at a time: read the head, answer, close.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/health";
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& url() const { return url_; }

 private:
  void serve() {
    static constexpr std::string_view kReply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
        "{\"status\":\"ok\"}";
    char buf[4096];
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      (void)::send(c, kReply.data(), kReply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

LoopbackServer& server() {
  static LoopbackServer s;
  return s;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_BareCurlEasyGet(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = server().url();
  for (auto _ : state) {
    CURL* e = curl_easy_init();
    std::string body;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    long status = 0;
    if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("bare curl request failed");
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(e);
    if (status != 200 || body.size() != 15) state.SkipWithError("unexpected reply");
    benchmark::DoNotOptimize(body);
  }
}

// Called from a thread outside the runtime, as block_on does for the exit hook.
void BM_ZefoNetGet_BlockOn(benchmark::State& state) {
  const std::string url = server().url();
  for (auto _ : state) {
    auto r = zefo::rt::block_on(zefo::net::send(zefo::net::Request::get(url).timeout(2s)), 5s);
    if (!r || !*r || (*r)->status != 200 || (*r)->body.size() != 15) state.SkipWithError("request failed");
  }
}

// Awaited from a runtime task, the way the shell uses it: the loop runs
// inside one task and the time is measured there.
void BM_ZefoNetGet_InTask(benchmark::State& state) {
  const std::string url = server().url();
  const auto batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto loop = [](std::string url, int n) -> zefo::rt::Task<double> {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) {
        auto r = co_await zefo::net::send(zefo::net::Request::get(url).timeout(2s));
        if (!r || r->status != 200) co_return -1.0;
      }
      co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const auto seconds = zefo::rt::block_on(loop(url, batch), 60s);
    if (!seconds || *seconds < 0) {
      state.SkipWithError("request failed");
      break;
    }
    state.SetIterationTime(*seconds / batch);
  }
}

}  // namespace

BENCHMARK(BM_BareCurlEasyGet)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ZefoNetGet_BlockOn)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ZefoNetGet_InTask)->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
