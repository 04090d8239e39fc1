#include "common.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace zefo::standin {

namespace {
// Handlers run on separate connection threads; this lock keeps their record lines from
// interleaving in the file.
std::mutex record_mutex;

// The path is read again on each call. The replace error handler writes invalid UTF-8 (raw request
// bytes) as replacement characters instead of throwing.
void append_record(const nlohmann::json& line) {
    const std::string path = env("ZEFO_STANDIN_RECORD");
    if (path.empty()) return;
    std::lock_guard lock(record_mutex);
    std::ofstream out(path, std::ios::app);
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}
}  // namespace

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Worked cases: "250" gives 250; "12ms" stops at 'm' and gives the fallback; "-5" is rejected by
// the leading '-', because strtoull would wrap it; an overflowing value sets ERANGE and gives the
// fallback.
std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
    const std::string v = env(name);
    if (v.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    if (errno != 0 || end == v.c_str() || *end != '\0' || v[0] == '-') return fallback;
    return n;
}

void apply_startup_modes(int argc, char** argv) {
    if (!env("ZEFO_STANDIN_RECORD").empty()) {
        nlohmann::json start;
        start["event"] = "start";
        start["pid"] = ::getpid();
        start["argv"] = nlohmann::json::array();
        for (int i = 0; i < argc; ++i) start["argv"].push_back(argv[i]);
        char cwd[4096];
        // If getcwd fails, for example on a path longer than 4096 bytes, the record holds an empty
        // string.
        start["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
        // The environment in its order, so callers can check which of two
        // pairs won.
        start["env"] = nlohmann::json::array();
        for (char** e = environ; *e; ++e) start["env"].push_back(*e);
        append_record(start);
    }

    const std::string code = env("ZEFO_STANDIN_EXIT_CODE");
    if (!code.empty()) {
        const std::string text = env("ZEFO_STANDIN_STDERR");
        if (!text.empty()) std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        // _Exit skips atexit handlers and static destructors, which is why stderr is flushed by
        // hand first. A non-numeric code becomes 0 through atoi.
        std::_Exit(std::atoi(code.c_str()));
    }

    const std::string spawn_child = env("ZEFO_STANDIN_SPAWN_CHILD");
    // Any other value, including an empty one, starts nothing.
    if (spawn_child == "1" || spawn_child == "stubborn") {
        pid_t pid = -1;
        char* child_argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
        // An ignored signal stays ignored across exec: the stubborn child
        // survives SIGTERM and SIGHUP, as a careless worker of a real
        // service would.
        struct sigaction ignore {}, old_term {}, old_hup {};
        ignore.sa_handler = SIG_IGN;
        const bool stubborn = spawn_child == "stubborn";
        // The dispositions are changed only around the spawn and restored afterwards, so this
        // process still ends on SIGTERM and SIGHUP itself.
        if (stubborn) {
            ::sigaction(SIGTERM, &ignore, &old_term);
            ::sigaction(SIGHUP, &ignore, &old_hup);
        }
        // With no spawn attributes, the child keeps this process group and inherits the open
        // descriptors.
        const int rc = ::posix_spawnp(&pid, "sleep", nullptr, nullptr, child_argv, environ);
        if (stubborn) {
            ::sigaction(SIGTERM, &old_term, nullptr);
            ::sigaction(SIGHUP, &old_hup, nullptr);
        }
        // posix_spawnp returns its error number instead of setting errno.
        if (rc != 0)
            std::fprintf(stderr, "[standin] cannot start the grandchild: %s\n", std::strerror(rc));
        else
            std::fprintf(stderr, "[standin] grandchild %d\n", static_cast<int>(pid));
    }
}

bool silent() { return env("ZEFO_STANDIN_SILENT") == "1"; }

void record_request(const Request& req) {
    if (env("ZEFO_STANDIN_RECORD").empty()) return;
    nlohmann::json line;
    line["event"] = "request";
    line["method"] = req.method;
    line["target"] = req.target;
    nlohmann::json headers = nlohmann::json::object();
    // The map keeps the last value of a repeated name, while header_list keeps every pair in
    // arrival order.
    for (const auto& [name, value] : req.headers) headers[name] = value;  // a repeated name: the last value
    line["headers"] = headers;
    line["header_list"] = req.headers;
    line["body"] = req.body;
    append_record(line);
}

std::optional<nlohmann::json> parse_json(const std::string& body) {
    // Passing false for allow_exceptions makes bad input, including an empty body, yield a
    // discarded value instead of throwing.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::unique_ptr<HttpServer> listen_or_exit(HttpServer::Handler handler, const std::string& host, std::uint16_t port,
                                           const std::string& in_use_text, std::optional<TlsIdentity> tls) {
    testing::ServerOptions options;
    options.address = host;
    options.port = port;
    options.tls = std::move(tls);
    // With keep_alive off, each connection serves exactly one request.
    options.keep_alive = false;
    options.record = false;
    if (env("ZEFO_STANDIN_CORS") == "1") options.reply_headers = "Access-Control-Allow-Origin: *\r\n";
    try {
        return std::make_unique<HttpServer>(std::move(handler), std::move(options));
    } catch (const std::system_error& e) {
        // Only EADDRINUSE prints the caller's text; any other system error prints host, port and
        // strerror.
        if (e.code().value() == EADDRINUSE)
            std::fprintf(stderr, "%s\n", in_use_text.c_str());
        else
            std::fprintf(stderr, "cannot listen on %s:%u: %s\n", host.c_str(), port, std::strerror(e.code().value()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    // This is reached only when constructing the server threw.
    std::exit(1);
}

}  // namespace zefo::standin
