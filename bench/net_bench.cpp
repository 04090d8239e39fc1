// A loopback GET through zefo::net against a bare libcurl easy request,
// both against the same local server in the same run, interleaved round by
// round. Both sides do the same work: an IP address (no name to resolve),
// HTTP/1.1, a fresh connection for each request (the server closes it, and
// every call of the shell uses its own), a new curl handle per request, the
// body collected in memory. Also counts the process's context switches per
// request: the thread wake-ups that the client adds to the bare request.
// Then 16 requests in flight at once: 16 runtime tasks each sending one
// request after another, against one thread driving a bare libcurl multi
// handle that keeps 16 transfers going; requests per second, and CPU time
// per request (the runtime's tasks spread over its worker threads, the bare
// multi handle has one).
#include "net/http.hpp"
#include "runtime/runtime.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "report.hpp"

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

bool bare_get(const std::string& url) {
  CURL* e = curl_easy_init();
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  long status = 0;
  const bool ok = curl_easy_perform(e) == CURLE_OK;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);
  return ok && status == 200 && body.size() == 15;
}

// One thread, one curl multi handle, `in_flight` transfers at a time until
// n have been made; false when one failed.
bool bare_multi_batch(const std::string& url, int n, int in_flight) {
  CURLM* multi = curl_multi_init();
  struct Easy {
    CURL* e = nullptr;
    std::string body;
  };
  std::vector<Easy> slots(static_cast<std::size_t>(in_flight));
  int started = 0, finished = 0;
  bool ok = true;
  auto start_one = [&](Easy& slot) {
    slot.body.clear();
    slot.e = curl_easy_init();
    curl_easy_setopt(slot.e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(slot.e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(slot.e, CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(slot.e, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(slot.e, CURLOPT_WRITEDATA, &slot.body);
    curl_easy_setopt(slot.e, CURLOPT_PRIVATE, &slot);
    curl_multi_add_handle(multi, slot.e);
    ++started;
  };
  for (auto& slot : slots)
    if (started < n) start_one(slot);
  while (finished < n && ok) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Easy* slot = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &slot);
      long status = 0;
      curl_easy_getinfo(slot->e, CURLINFO_RESPONSE_CODE, &status);
      ok = ok && msg->data.result == CURLE_OK && status == 200 && slot->body.size() == 15;
      curl_multi_remove_handle(multi, slot->e);
      curl_easy_cleanup(slot->e);
      slot->e = nullptr;
      ++finished;
      if (started < n) start_one(*slot);
    }
    if (finished < n) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (auto& slot : slots)
    if (slot.e) {
      curl_multi_remove_handle(multi, slot.e);
      curl_easy_cleanup(slot.e);
    }
  curl_multi_cleanup(multi);
  return ok;
}

// `in_flight` runtime tasks, each sending its share of n requests one after
// another, as the shell's concurrent commands do.
bool tasks_batch(const std::string& url, int n, int in_flight) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    int left;
    bool ok = true;
  };
  auto shared = std::make_shared<Shared>();
  shared->left = in_flight;
  for (int i = 0; i < in_flight; ++i) {
    const int share = n / in_flight + (i < n % in_flight ? 1 : 0);
    zefo::rt::spawn([](std::string url, int count, std::shared_ptr<Shared> shared) -> zefo::rt::Task<void> {
      bool ok = true;
      for (int k = 0; k < count && ok; ++k) {
        auto r = co_await zefo::net::send(zefo::net::Request::get(url).timeout(2s));
        ok = r && r->status == 200 && r->body.size() == 15;
      }
      std::lock_guard lk(shared->m);
      shared->ok = shared->ok && ok;
      if (--shared->left == 0) shared->cv.notify_all();
    }(url, share, shared));
  }
  std::unique_lock lk(shared->m);
  if (!shared->cv.wait_for(lk, 120s, [&] { return shared->left == 0; })) return false;
  return shared->ok;
}

// Context switches and CPU time (user and system, in us) of the whole
// process so far: every thread, the server's, the caller's and the
// runtime's.
struct Usage {
  long switches = 0;
  double cpu_us = 0;
};
Usage usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return 1e6 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec); };
  return {u.ru_nvcsw + u.ru_nivcsw, us(u.ru_utime) + us(u.ru_stime)};
}

struct Sample {
  double us = 0;        // per request
  double switches = 0;  // per request
  double cpu_us = 0;    // per request
};

template <class F>
Sample timed(int n, F&& batch) {
  const Usage u0 = usage();
  const auto t0 = std::chrono::steady_clock::now();
  if (!batch(n)) {
    std::fprintf(stderr, "net_bench: a request failed\n");
    std::exit(1);
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  const Usage u1 = usage();
  return {us / n, static_cast<double>(u1.switches - u0.switches) / n, (u1.cpu_us - u0.cpu_us) / n};
}

bool bare_batch(const std::string& url, int n) {
  for (int i = 0; i < n; ++i)
    if (!bare_get(url)) return false;
  return true;
}

// Awaited from a runtime task, the way the shell uses the client: the loop
// runs inside one task.
bool in_task_batch(const std::string& url, int n) {
  auto loop = [](std::string url, int n) -> zefo::rt::Task<bool> {
    for (int i = 0; i < n; ++i) {
      auto r = co_await zefo::net::send(zefo::net::Request::get(url).timeout(2s));
      if (!r || r->status != 200 || r->body.size() != 15) co_return false;
    }
    co_return true;
  };
  auto ok = zefo::rt::block_on(loop(url, n), 60s);
  return ok && *ok;
}

// From a thread outside the runtime, as the exit hook does.
bool block_on_batch(const std::string& url, int n) {
  for (int i = 0; i < n; ++i) {
    auto r = zefo::rt::block_on(zefo::net::send(zefo::net::Request::get(url).timeout(2s)), 5s);
    if (!r || !*r || (*r)->status != 200 || (*r)->body.size() != 15) return false;
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// Rounds of `batch` requests each, the three ways interleaved in every
// round so that all see the same machine load; medians over the rounds.
//   net_bench [rounds] [batch] [bare|task|block|multi16|tasks16]
// With a third argument only that kind runs, rounds x batch requests: for
// counting its context switches and migrations with `perf stat`.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const int batch = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = server().url();
  if (argc > 3) {
    const std::string kind = argv[3];
    const int n = rounds * batch;
    Sample s;
    if (kind == "bare") s = timed(n, [&](int k) { return bare_batch(url, k); });
    else if (kind == "task") s = timed(n, [&](int k) { return in_task_batch(url, k); });
    else if (kind == "block") s = timed(n, [&](int k) { return block_on_batch(url, k); });
    else if (kind == "multi16") s = timed(n, [&](int k) { return bare_multi_batch(url, k, 16); });
    else if (kind == "tasks16") s = timed(n, [&](int k) { return tasks_batch(url, k, 16); });
    else return 2;
    std::printf("%s: %d requests, %.1f us, %.2f context switches and %.1f us of CPU per request\n", kind.c_str(), n,
                s.us, s.switches, s.cpu_us);
    return 0;
  }
  // Warm-up: the runtime, its loops and the server.
  (void)timed(50, [&](int n) { return bare_batch(url, n) && in_task_batch(url, n) && block_on_batch(url, n); });

  std::vector<double> bare_us, task_us, block_us, bare_cs, task_cs, block_cs;
  for (int r = 0; r < rounds; ++r) {
    const Sample b = timed(batch, [&](int n) { return bare_batch(url, n); });
    const Sample t = timed(batch, [&](int n) { return in_task_batch(url, n); });
    const Sample k = timed(batch, [&](int n) { return block_on_batch(url, n); });
    bare_us.push_back(b.us);
    task_us.push_back(t.us);
    block_us.push_back(k.us);
    bare_cs.push_back(b.switches);
    task_cs.push_back(t.switches);
    block_cs.push_back(k.switches);
  }
  const double bare = median(bare_us), task = median(task_us), block = median(block_us);
  // The ratio is the median of each round's own ratio: both halves of a
  // round ran under the same load.
  std::vector<double> task_ratio, block_ratio;
  for (int r = 0; r < rounds; ++r) {
    task_ratio.push_back(task_us[r] / bare_us[r]);
    block_ratio.push_back(block_us[r] / bare_us[r]);
  }
  const double task_r = median(task_ratio), block_r = median(block_ratio);
  std::printf("loopback GET, fresh connection each, medians of %d rounds of %d requests:\n", rounds, batch);
  std::printf("  bare libcurl easy request   %8.1f us  %5.1f context switches per request (whole process)\n", bare,
              median(bare_cs));
  std::printf("  zefo::net awaited in a task %8.1f us  %5.1f  (median of the rounds' ratios %.2fx)\n", task,
              median(task_cs), task_r);
  std::printf("  zefo::net through block_on  %8.1f us  %5.1f  (median of the rounds' ratios %.2fx)\n", block,
              median(block_cs), block_r);
  // The ratio shown and judged is the paired one.
  zefo::bench::report("HTTP GET on loopback, awaited in a task", task, bare, "us", "<= 1.2x bare libcurl",
                      task_r <= 1.2, task_r);
  zefo::bench::report("HTTP GET on loopback, context switches per request", median(task_cs), median(bare_cs), "", "-",
                      true);
  zefo::bench::report("HTTP GET on loopback, through block_on", block, bare, "us", "-", true, block_r);

  // 16 in flight: requests per second, the two ways alternated round by round.
  constexpr int kInFlight = 16;
  const int many = batch * 10;
  std::vector<double> ours_rate, bare_rate, rate_ratio, ours_cpu, bare_cpu, cpu_ratio;
  for (int r = 0; r < std::max(5, rounds / 2); ++r) {
    const Sample m = timed(many, [&](int n) { return bare_multi_batch(url, n, kInFlight); });
    const Sample t = timed(many, [&](int n) { return tasks_batch(url, n, kInFlight); });
    bare_rate.push_back(1e6 / m.us);
    ours_rate.push_back(1e6 / t.us);
    rate_ratio.push_back(m.us / t.us);
    bare_cpu.push_back(m.cpu_us);
    ours_cpu.push_back(t.cpu_us);
    cpu_ratio.push_back(t.cpu_us / m.cpu_us);
  }
  const double ours_rps = median(ours_rate), bare_rps = median(bare_rate), in_flight_r = median(rate_ratio);
  std::printf("  16 in flight, %d requests a round: zefo::net %.0f/s, bare libcurl multi handle %.0f/s "
              "(median of the rounds' ratios %.2fx); CPU per request %.1f us against %.1f us\n",
              many, ours_rps, bare_rps, in_flight_r, median(ours_cpu), median(bare_cpu));
  zefo::bench::report("HTTP GET on loopback, 16 in flight, requests per second", ours_rps, bare_rps, "/s",
                      ">= 0.8x a bare libcurl multi handle", in_flight_r >= 0.8, in_flight_r);
  zefo::bench::report("HTTP GET on loopback, 16 in flight, CPU time per request (whole process)", median(ours_cpu),
                      median(bare_cpu), "us", "-", true, median(cpu_ratio));
  return 0;
}
