#include "updater/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

namespace zefo::updater::testing {

namespace fs = std::filesystem;

void sh(const std::string& command) {
    int rc = std::system(command.c_str());
    if (rc != 0) throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command);
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(std::size_t(n));
    return out;
}

TestCa::TestCa(const fs::path& dir) {
    fs::create_directories(dir);
    ca_cert = dir / "ca.pem";
    server_cert = dir / "server.pem";
    server_key = dir / "server.key";
    const std::string d = dir.string();
    sh("cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
       "-out ca.pem -days 2 -subj '/CN=Zefo Test CA' >/dev/null 2>&1 && "
       "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
       "-subj '/CN=localhost' >/dev/null 2>&1 && "
       "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
       "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
       "-extfile ext.cnf >/dev/null 2>&1");
}

std::string HttpsRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return {};
}

bool HttpsConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        int n = SSL_write(static_cast<SSL*>(ssl_), bytes.data(), int(bytes.size()));
        if (n <= 0) return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

void HttpsConnection::respond(int status, std::string_view reason, std::string_view body,
                              std::string_view extra_headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    if (status != 204) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += std::string(extra_headers) + "Connection: close\r\n\r\n";
    if (write(head) && status != 204) write(body);
}

bool HttpsConnection::stopping() const { return stop_.load(); }

HttpsServer::HttpsServer(const TestCa& ca, Handler handler) : handler_(std::move(handler)) {
    // Writing to a client that has gone must fail, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, ca.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, ca.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot set up the test TLS context");
    ctx_ = ctx;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    for (auto& t : threads_) t.join();
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpsRequest> HttpsServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

void HttpsServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lk(mu_);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpsServer::serve(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string data;
        char buf[4096];
        while (data.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, std::size_t(n));
        }
        if (auto end = data.find("\r\n\r\n"); end != std::string::npos) {
            HttpsRequest req;
            std::istringstream in(data.substr(0, end));
            std::string line;
            std::getline(in, line);
            std::istringstream first(line);
            first >> req.method >> req.target;
            while (std::getline(in, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                req.headers.emplace_back(name, value);
            }
            {
                std::lock_guard lk(mu_);
                requests_.push_back(req);
            }
            HttpsConnection conn(ssl, stopping_);
            handler_(req, conn);
            SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
    ::close(fd);
}

MinisignKey::MinisignKey(const fs::path& dir, std::string name) {
    fs::create_directories(dir);
    pub = dir / (name + ".pub");
    key = dir / (name + ".key");
    sh("minisign -G -f -W -p '" + pub.string() + "' -s '" + key.string() + "' >/dev/null 2>&1");
}

std::string MinisignKey::pubkey_base64() const { return base64(read_text(pub)); }

std::string MinisignKey::sign(const fs::path& file, bool legacy, std::string_view trusted) const {
    fs::path sig = file.string() + (legacy ? ".legacy" : "") + ".minisig";
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + key.string() + "' -m '" +
                      file.string() + "' -x '" + sig.string() + "'";
    if (!trusted.empty()) cmd += " -t '" + std::string(trusted) + "'";
    sh(cmd + " >/dev/null 2>&1 </dev/null");
    return read_text(sig);
}

}  // namespace zefo::updater::testing
