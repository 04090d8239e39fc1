#include "desktop/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/processes.hpp"

namespace zefo::desktop::testing {

void Recorder::push(std::string name, nlohmann::json value) {
    {
        std::lock_guard lk(mu_);
        entries_.emplace_back(std::move(name), std::move(value));
    }
    cv_.notify_all();
}

std::optional<nlohmann::json> Recorder::wait_for(const std::string& name, std::chrono::milliseconds limit, size_t nth) {
    std::unique_lock lk(mu_);
    std::optional<nlohmann::json> found;
    cv_.wait_for(lk, limit, [&] {
        size_t seen = 0;
        for (auto& [n, v] : entries_)
            if (n == name && seen++ == nth) {
                found = v;
                return true;
            }
        return false;
    });
    return found;
}

size_t Recorder::count(const std::string& name) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& e : entries_) n += e.first == name;
    return n;
}

std::vector<std::string> Recorder::names() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& e : entries_) out.push_back(e.first);
    return out;
}

HttpServer::HttpServer(std::string body) : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] {
        for (;;) {
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;  // closed
            std::string request;
            char buffer[4096];
            pollfd p{client, POLLIN, 0};
            while (request.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 2000) == 1) {
                ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, size_t(n));
            }
            std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                   std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            (void)!write(client, response.data(), response.size());
            close(client);
        }
    });
}

HttpServer::~HttpServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
}

std::vector<pid_t> web_processes() {
    std::vector<pid_t> out;
    const int self = getpid();
    const auto snapshot = platform::ProcessSnapshot::take([self](const platform::ProcessInfo& p) {
        return p.ppid == self && p.exe.filename() == "WebKitWebProcess";
    });
    for (const platform::ProcessInfo& p : snapshot.processes()) out.push_back(pid_t(p.pid));
    return out;
}

}  // namespace zefo::desktop::testing
