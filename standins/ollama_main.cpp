// Model-engine stand-in, installed as `ollama`: answers the engine's HTTP
// API that the shell uses, for building and testing the shell.
//
// Usage: ollama serve
// Listens on OLLAMA_HOST ("127.0.0.1:11434" form; "host", ":port" and an
// "http://" prefix are accepted; default 127.0.0.1:11434). When the port is
// taken it prints "Error: listen tcp <host>:<port>: bind: address already in use"
// to stderr and exits 1.
//
// Installed models are files in <OLLAMA_MODELS>/standin (OLLAMA_MODELS
// defaults to ~/.ollama/models), one file per model, named by the model tag
// (a tag without ":" gets ":latest").
//
// Endpoints: GET / ("Ollama is running"); GET /api/tags ({"models":[{"name",
// "model","modified_at","size","digest","details"}]}, sorted by name);
// POST /api/pull {"name" or "model", "stream"} streaming NDJSON lines
// ({"status":"pulling manifest"}, {"status":"pulling <digest>","digest",
// "total","completed"}..., {"status":"verifying sha256 digest"},
// {"status":"writing manifest"}, {"status":"success"}); with "stream":false
// one object at the end; DELETE /api/delete {"name" or "model"}: 200 when
// removed, 404 {"error":"model '<name>' not found"} otherwise.
//
// Behaviour chosen by environment variables (for tests):
//   ZEFO_STANDIN_MODELS=a,b          models installed at start (e.g. "qwen3:0.6b,llama3.2:3b")
//   ZEFO_STANDIN_PULL_TOTAL=bytes    size of a pulled model, over two layers (default 1048576)
//   ZEFO_STANDIN_PULL_SPEED=bytes/s  pull speed (default 0: as fast as possible)
//   ZEFO_STANDIN_PULL_STEP=bytes     bytes between progress lines (default: a twentieth of a layer)
//   ZEFO_STANDIN_PULL_STALL_AFTER=n  after n bytes send nothing more, keep the connection open
//   ZEFO_STANDIN_PULL_ERROR=text     after the bytes send {"error":text} instead of success
//   ZEFO_STANDIN_PULL_NO_SUCCESS=1   after the bytes end the stream without a success line
//   ZEFO_STANDIN_PULL_STATUS=N       answer pulls with HTTP status N and {"error":...}
//   ZEFO_STANDIN_EXIT_CODE=N, ZEFO_STANDIN_STDERR=text, ZEFO_STANDIN_SILENT=1,
//   ZEFO_STANDIN_SPAWN_CHILD=1, ZEFO_STANDIN_RECORD=path: as for zefo-backend.
// Only a success line installs the model.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"

using namespace zefo::standin;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

fs::path models_dir;
std::mutex models_mutex;

std::string full_tag(std::string name) {
    const std::size_t slash = name.rfind('/');
    const std::size_t colon = name.rfind(':');
    if (colon == std::string::npos || (slash != std::string::npos && colon < slash)) name += ":latest";
    return name;
}

// File name of a model: the tag with '%', '/' and a leading '.' percent-encoded.
std::string file_name(const std::string& tag) {
    std::string out;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        const char c = tag[i];
        if (c == '%' || c == '/' || (i == 0 && c == '.')) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

std::string fake_digest(const std::string& seed) {
    // Deterministic 64 hex digits from the seed (FNV-1a, repeated).
    std::string out;
    std::uint64_t h = 1469598103934665603ull;
    for (int round = 0; round < 4; ++round) {
        for (const char c : seed + std::to_string(round)) {
            h ^= static_cast<unsigned char>(c);
            h *= 1099511628211ull;
        }
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
        out += buf;
    }
    return out;
}

void install(const std::string& tag, std::uint64_t size) {
    std::lock_guard lock(models_mutex);
    std::ofstream out(models_dir / file_name(tag), std::ios::trunc);
    out << json{{"name", tag}, {"size", size}, {"digest", fake_digest(tag)}}.dump() << '\n';
}

json list_models() {
    std::lock_guard lock(models_mutex);
    std::vector<json> models;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(models_dir, ec)) {
        std::ifstream in(entry.path());
        std::stringstream ss;
        ss << in.rdbuf();
        auto j = parse_json(ss.str());
        if (!j || !j->is_object() || !(*j)["name"].is_string()) continue;
        const std::string name = (*j)["name"];
        const std::string family = name.substr(0, name.find(':'));
        models.push_back(json{{"name", name},
                              {"model", name},
                              {"modified_at", "2026-01-01T12:00:00Z"},
                              {"size", j->value("size", 0)},
                              {"digest", j->value("digest", "")},
                              {"details", json{{"format", "gguf"}, {"family", family}, {"parameter_size", name.substr(name.find(':') + 1)}, {"quantization_level", "Q4_K_M"}}}});
    }
    std::sort(models.begin(), models.end(),
              [](const json& a, const json& b) { return a["name"] < b["name"]; });
    return json{{"models", models}};
}

std::string requested_name(const json& body) {
    if (body.contains("name") && body["name"].is_string()) return body["name"];
    if (body.contains("model") && body["model"].is_string()) return body["model"];
    return {};
}

// The model a request's JSON body names. When it names none, the request is
// answered with 400 and the name is empty.
std::string requested_model(const std::optional<json>& body, Connection& c) {
    std::string name = body && body->is_object() ? requested_name(*body) : "";
    if (name.empty()) c.reply_json(400, R"({"error":"model is required"})");
    return name;
}

void handle_pull(const Request& req, Connection& c) {
    auto body = parse_json(req.body);
    const std::string name = requested_model(body, c);
    if (name.empty()) return;
    if (const auto status = env_u64("ZEFO_STANDIN_PULL_STATUS", 0); status != 0) {
        c.reply_json(static_cast<int>(status), json{{"error", "pull refused by the stand-in"}}.dump());
        return;
    }
    const bool stream = !(body->contains("stream") && (*body)["stream"] == false);
    const std::uint64_t total = env_u64("ZEFO_STANDIN_PULL_TOTAL", 1048576);
    const std::uint64_t speed = env_u64("ZEFO_STANDIN_PULL_SPEED", 0);
    const std::uint64_t stall_after = env_u64("ZEFO_STANDIN_PULL_STALL_AFTER", UINT64_MAX);
    const std::string error = env("ZEFO_STANDIN_PULL_ERROR");
    const bool no_success = env("ZEFO_STANDIN_PULL_NO_SUCCESS") == "1";
    const std::string tag = full_tag(name);

    auto send = [&](const json& line) {
        return !stream || c.send_chunk(line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    };
    if (stream && !c.start_stream(200, "application/x-ndjson")) return;
    if (!send(json{{"status", "pulling manifest"}})) return;

    // Two layers: most of the bytes in the first, the rest in the second.
    const std::uint64_t first = total - total / 10;
    const std::vector<std::uint64_t> layers = total / 10 ? std::vector<std::uint64_t>{first, total / 10}
                                                         : std::vector<std::uint64_t>{total};
    std::uint64_t sent = 0;
    for (std::size_t li = 0; li < layers.size(); ++li) {
        const std::uint64_t size = layers[li];
        const std::string digest = "sha256:" + fake_digest(tag + "#" + std::to_string(li));
        const std::uint64_t step = std::max<std::uint64_t>(env_u64("ZEFO_STANDIN_PULL_STEP", size / 20), 1);
        std::uint64_t done = 0;
        while (true) {
            if (sent + done >= stall_after) {
                if (stream) c.wait_peer_closed();
                return;
            }
            if (!send(json{{"status", "pulling " + digest.substr(7, 12)}, {"digest", digest}, {"total", size}, {"completed", done}}))
                return;
            if (done == size) break;
            const std::uint64_t n = std::min({step, size - done, stall_after - (sent + done)});
            if (speed > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / speed));
            done += n;
        }
        sent += size;
    }
    if (sent >= stall_after) {  // a stall point at the very end
        if (stream) c.wait_peer_closed();
        return;
    }
    if (!error.empty()) {
        const json e{{"error", error}};
        if (stream) send(e);
        else c.reply_json(500, e.dump());
    } else if (no_success) {
        if (!stream) c.reply_json(200, json{{"status", "writing manifest"}}.dump());
    } else {
        if (!send(json{{"status", "verifying sha256 digest"}}) || !send(json{{"status", "writing manifest"}}))
            return;
        install(tag, total);
        if (stream) send(json{{"status", "success"}});
        else c.reply_json(200, R"({"status":"success"})");
    }
    if (stream) c.end_stream();
}

void handle_delete(const Request& req, Connection& c) {
    auto body = parse_json(req.body);
    const std::string name = requested_model(body, c);
    if (name.empty()) return;
    bool removed;
    {
        std::lock_guard lock(models_mutex);
        std::error_code ec;
        removed = fs::remove(models_dir / file_name(full_tag(name)), ec);
    }
    if (removed)
        c.reply(200, "", "");
    else
        c.reply_json(404, json{{"error", "model '" + name + "' not found"}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

void handle(const Request& req, Connection& c) {
    record_request(req);
    if (silent()) {
        c.wait_peer_closed();
        return;
    }
    if (req.path == "/" && (req.method == "GET" || req.method == "HEAD")) {
        c.reply(200, "text/plain; charset=utf-8", "Ollama is running");
    } else if (req.path == "/api/tags" && req.method == "GET") {
        c.reply_json(200, list_models().dump(-1, ' ', false, json::error_handler_t::replace));
    } else if (req.path == "/api/pull" && req.method == "POST") {
        handle_pull(req, c);
    } else if (req.path == "/api/delete" && req.method == "DELETE") {
        handle_delete(req, c);
    } else {
        c.reply(404, "text/plain", "404 page not found");
    }
}

// "127.0.0.1:11434", "host", ":port", "http://host:port".
std::pair<std::string, std::uint16_t> parse_host(std::string h) {
    std::string host = "127.0.0.1";
    int port = 11434;
    if (h.rfind("http://", 0) == 0) h = h.substr(7);
    while (!h.empty() && h.back() == '/') h.pop_back();
    if (!h.empty()) {
        const std::size_t colon = h.rfind(':');
        if (colon == std::string::npos) {
            host = h;
        } else {
            if (colon > 0) host = h.substr(0, colon);
            port = std::atoi(h.c_str() + colon + 1);
        }
    }
    if (host == "localhost") host = "127.0.0.1";
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "Error: invalid OLLAMA_HOST %s\n", h.c_str());
        std::exit(1);
    }
    return {host, static_cast<std::uint16_t>(port)};
}

}  // namespace

int main(int argc, char** argv) {
    apply_startup_modes(argc, argv);
    if (argc < 2 || std::string(argv[1]) != "serve") {
        std::fprintf(stderr, "usage: ollama serve\n");
        return 2;
    }
    const auto [host, port] = parse_host(env("OLLAMA_HOST"));

    std::string base = env("OLLAMA_MODELS");
    if (base.empty()) {
        const std::string home = env("HOME");
        base = (home.empty() ? fs::temp_directory_path() : fs::path(home)) / ".ollama" / "models";
    }
    models_dir = fs::path(base) / "standin";
    std::error_code ec;
    fs::create_directories(models_dir, ec);
    if (ec) {
        std::fprintf(stderr, "Error: cannot create %s: %s\n", models_dir.c_str(), ec.message().c_str());
        return 1;
    }
    std::string seeds = env("ZEFO_STANDIN_MODELS");
    for (std::size_t pos = 0; pos < seeds.size();) {
        std::size_t comma = seeds.find(',', pos);
        if (comma == std::string::npos) comma = seeds.size();
        const std::string name = seeds.substr(pos, comma - pos);
        if (!name.empty()) install(full_tag(name), 1000000);
        pos = comma + 1;
    }

    auto server = listen_or_exit(handle, host, port,
                   "Error: listen tcp " + host + ":" + std::to_string(port) + ": bind: address already in use");
    std::fprintf(stderr, "[ollama stand-in] listening on %s:%u, models in %s\n", host.c_str(), port,
                 models_dir.c_str());
    std::fflush(stderr);
    server->serve_forever();
}
