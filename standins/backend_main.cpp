// zefo-backend stand-in: a small program that answers the backend's HTTP
// interface with plausible data, for building and testing the shell.
//
// Usage: zefo-backend serve --port N [--engine E] [--model M] [--agent A]
// Listens on 127.0.0.1:N. When the port is taken it prints
//   ERROR: [Errno 98] error while attempting to bind on address ('127.0.0.1', N): address already in use
// to stderr and exits 1.
//
// Endpoints: GET /health (no key needed, readable from any origin); GET /v1/telemetry/energy,
// /v1/telemetry/stats, /v1/traces?limit=N, /v1/traces/<id>, /v1/learning/stats,
// /v1/learning/policy, /v1/memory/stats, /v1/agents, /v1/models, /v1/savings,
// /v1/speech/health; POST /v1/memory/search {"query","top_k"};
// POST /v1/speech/transcribe (multipart/form-data, part "file");
// POST /v1/cloud/reload {"keys":{...}}. Anything else: 404 {"detail":"Not Found"}.
// When ZEFO_API_KEY is set and not empty, every endpoint but /health demands
// "Authorization: Bearer <key>" and answers 401 otherwise.
//
// Behaviour chosen by environment variables (for tests):
//   ZEFO_STANDIN_EXIT_CODE=N     exit at once with code N (after ZEFO_STANDIN_STDERR)
//   ZEFO_STANDIN_STDERR=text     text printed to stderr before that exit
//   ZEFO_STANDIN_LOAD_MS=ms      for this long after start /health answers
//                                ZEFO_STANDIN_LOAD_STATUS (default 503) with the
//                                text body ZEFO_STANDIN_LOAD_BODY (default
//                                "model is loading"); use a huge value for "forever"
//   ZEFO_STANDIN_SILENT=1        accept connections but never answer
//   ZEFO_STANDIN_SPAWN_CHILD=1   start `sleep 1000` as a grandchild in our process
//                                group (its pid is printed to stderr)
//   ZEFO_STANDIN_RECORD=path     append JSON lines to path: one at start (argv,
//                                cwd, environment in order) and one per request
//                                (method, target, headers, body)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.hpp"

using namespace zefo::standin;
using nlohmann::json;

namespace {

struct Options {
    int port = -1;
    std::string engine = "ollama";
    std::string model;
    std::string agent;
};

const auto started_at = std::chrono::steady_clock::now();

Options parse_args(int argc, char** argv) {
    Options o;
    if (argc < 2 || std::string(argv[1]) != "serve") {
        std::fprintf(stderr, "usage: zefo-backend serve --port N [--engine E] [--model M] [--agent A]\n");
        std::exit(2);
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const std::string v = argv[i + 1];
        if (k == "--port") o.port = std::atoi(v.c_str());
        else if (k == "--engine") o.engine = v;
        else if (k == "--model") o.model = v;
        else if (k == "--agent") o.agent = v;
    }
    if (o.port <= 0 || o.port > 65535) {
        std::fprintf(stderr, "zefo-backend: --port N is required\n");
        std::exit(2);
    }
    return o;
}

// The one file part of a multipart/form-data body named `field`.
struct FilePart {
    std::string filename;
    std::string content_type;
    std::string data;
};

std::optional<FilePart> multipart_file(const Request& req, const std::string& field) {
    const std::string ct = req.header("content-type");
    const std::size_t b = ct.find("boundary=");
    if (ct.rfind("multipart/form-data", 0) != 0 || b == std::string::npos) return std::nullopt;
    std::string boundary = ct.substr(b + 9);
    if (const auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
    if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delim = "--" + boundary;
    const std::string& body = req.body;
    std::size_t pos = body.find(delim);
    while (pos != std::string::npos) {
        pos += delim.size();
        if (body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF
        const std::size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) break;
        const std::string head = body.substr(pos, head_end - pos);
        const std::size_t next = body.find("\r\n" + delim, head_end + 4);
        if (next == std::string::npos) break;
        FilePart part;
        part.data = body.substr(head_end + 4, next - head_end - 4);
        std::string name;
        bool is_file = false;
        std::size_t line_start = 0;
        while (line_start < head.size()) {
            std::size_t line_end = head.find("\r\n", line_start);
            if (line_end == std::string::npos) line_end = head.size();
            const std::string line = head.substr(line_start, line_end - line_start);
            std::string lower_line = line;
            for (auto& c : lower_line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower_line.rfind("content-disposition:", 0) == 0) {
                auto quoted = [&](const std::string& key) -> std::optional<std::string> {
                    const std::size_t k = line.find(key + "=\"");
                    if (k == std::string::npos) return std::nullopt;
                    const std::size_t s = k + key.size() + 2;
                    return line.substr(s, line.find('"', s) - s);
                };
                // " name=" so that "filename=" does not match.
                if (auto n = quoted(" name")) name = *n;
                else if (auto n2 = quoted(";name")) name = *n2;
                if (auto f = quoted("filename")) {
                    part.filename = *f;
                    is_file = true;
                }
            } else if (lower_line.rfind("content-type:", 0) == 0) {
                std::string v = line.substr(13);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                part.content_type = v;
            }
            line_start = line_end + 2;
        }
        if (name == field && is_file) return part;
        pos = next + 2;
    }
    return std::nullopt;
}

json trace(int i) {
    return {{"id", "trace-" + std::to_string(i)},
            {"agent", "orchestrator"},
            {"started_at", "2026-01-01T12:00:0" + std::to_string(i % 10) + "Z"},
            {"duration_ms", 120 + i},
            {"tokens", 200 + 10 * i},
            {"status", "ok"}};
}

void handle(const Options& o, const Request& req, Connection& c) {
    record_request(req);
    if (silent()) {
        c.wait_peer_closed();
        return;
    }
    const std::string& p = req.path;

    if (p == "/health") {
        // The widget page, on the app's own origin, reads this status itself:
        // any origin may read it (it carries nothing private).
        const auto health = [&c](int status, std::string_view type, std::string_view body) {
            c.respond(status, zefo::testing::reason_phrase(status), body,
                      "Content-Type: " + std::string(type) + "\r\nAccess-Control-Allow-Origin: *\r\n");
        };
        const auto load_ms = env_u64("ZEFO_STANDIN_LOAD_MS", 0);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started_at)
                                 .count();
        if (static_cast<std::uint64_t>(elapsed) < load_ms) {
            const auto status = static_cast<int>(env_u64("ZEFO_STANDIN_LOAD_STATUS", 503));
            std::string body = env("ZEFO_STANDIN_LOAD_BODY");
            if (std::getenv("ZEFO_STANDIN_LOAD_BODY") == nullptr) body = "model is loading";
            health(status, "text/plain; charset=utf-8", body);
            return;
        }
        health(200, "application/json", json{{"status", "ok"}, {"engine", o.engine}, {"model", o.model}}.dump());
        return;
    }

    const std::string key = env("ZEFO_API_KEY");
    if (!key.empty() && req.header("authorization") != "Bearer " + key) {
        c.reply_json(401, R"({"detail":"Invalid or missing API key"})");
        return;
    }

    const bool get = req.method == "GET";
    const bool post = req.method == "POST";
    if (get && p == "/v1/telemetry/energy") {
        c.reply_json(200, json{{"joules_total", 5321.5}, {"watts_avg", 12.5}, {"samples", 42}}.dump());
    } else if (get && p == "/v1/telemetry/stats") {
        c.reply_json(200, json{{"requests", 17}, {"tokens_in", 5120}, {"tokens_out", 8803}, {"uptime_s", 360}}.dump());
    } else if (get && p == "/v1/traces") {
        const std::string limit_text = req.query_param("limit");
        const int limit = limit_text.empty() ? 20 : std::atoi(limit_text.c_str());
        json traces = json::array();
        for (int i = 0; i < limit && i < 3; ++i) traces.push_back(trace(i));
        c.reply_json(200, json{{"traces", traces}}.dump());
    } else if (get && p.rfind("/v1/traces/", 0) == 0) {
        const std::string id = p.substr(11);
        if (id.rfind("trace-", 0) == 0 && id.size() > 6) {
            json t = trace(std::atoi(id.c_str() + 6));
            t["id"] = id;
            t["steps"] = json::array({json{{"kind", "llm"}, {"ms", 80}}, json{{"kind", "tool"}, {"ms", 40}}});
            c.reply_json(200, t.dump());
        } else {
            c.reply_json(404, json{{"detail", "trace not found"}}.dump());
        }
    } else if (get && p == "/v1/learning/stats") {
        c.reply_json(200, json{{"episodes", 12}, {"reward_avg", 0.75}}.dump());
    } else if (get && p == "/v1/learning/policy") {
        c.reply_json(200, json{{"policy", "balanced"}, {"exploration", 0.1}}.dump());
    } else if (get && p == "/v1/memory/stats") {
        c.reply_json(200, json{{"items", 3}, {"bytes", 2048}}.dump());
    } else if (get && p == "/v1/agents") {
        c.reply_json(200, json{{"agents", json::array({json{{"name", "orchestrator"}, {"active", true}},
                                                          json{{"name", "researcher"}, {"active", false}}})}}
                                .dump());
    } else if (get && p == "/v1/models") {
        c.reply_json(200, json{{"object", "list"},
                                 {"data", json::array({json{{"id", o.model}, {"object", "model"}, {"owned_by", o.engine}}})}}
                                .dump());
    } else if (get && p == "/v1/savings") {
        c.reply_json(200, json{{"tokens_saved", 1000}, {"money_saved_usd", 0.25}, {"co2_g", 1.5}}.dump());
    } else if (get && p == "/v1/speech/health") {
        c.reply_json(200, json{{"status", "ok"}, {"engine", "whisper"}}.dump());
    } else if (post && p == "/v1/memory/search") {
        auto body = parse_json(req.body);
        if (!body || !body->is_object() || !(*body)["query"].is_string() ||
            !(*body)["top_k"].is_number_unsigned()) {
            c.reply_json(422, R"({"detail":[{"loc":["body"],"msg":"query (string) and top_k (integer) are required","type":"value_error"}]})");
            return;
        }
        const std::string query = (*body)["query"];
        const auto top_k = (*body)["top_k"].get<std::uint64_t>();
        json results = json::array();
        for (std::uint64_t i = 0; i < top_k && i < 2; ++i)
            results.push_back(json{{"id", "mem-" + std::to_string(i)}, {"text", "lembrança sobre " + query}, {"score", 0.9 - 0.1 * static_cast<double>(i)}});
        c.reply_json(200, json{{"query", query}, {"top_k", top_k}, {"results", results}}.dump(-1, ' ', false, json::error_handler_t::replace));
    } else if (post && p == "/v1/speech/transcribe") {
        auto part = multipart_file(req, "file");
        if (!part) {
            c.reply_json(422, R"({"detail":"a form file named \"file\" is required"})");
            return;
        }
        c.reply_json(200, json{{"text", "olá, isto é um teste"},
                                 {"language", "pt"},
                                 {"filename", part->filename},
                                 {"content_type", part->content_type},
                                 {"bytes", part->data.size()}}
                                .dump(-1, ' ', false, json::error_handler_t::replace));
    } else if (post && p == "/v1/cloud/reload") {
        auto body = parse_json(req.body);
        if (!body || !body->is_object() || !(*body)["keys"].is_object()) {
            c.reply_json(422, R"({"detail":"an object \"keys\" is required"})");
            return;
        }
        json names = json::array();
        for (auto& [k, v] : (*body)["keys"].items()) names.push_back(k);
        c.reply_json(200, json{{"status", "reloaded"}, {"keys", names}}.dump());
    } else {
        c.reply_json(404, R"({"detail":"Not Found"})");
    }
}

}  // namespace

int main(int argc, char** argv) {
    apply_startup_modes(argc, argv);
    const Options o = parse_args(argc, argv);
    auto server = listen_or_exit([&o](const Request& req, Connection& c) { handle(o, req, c); }, "127.0.0.1",
                                 static_cast<std::uint16_t>(o.port),
                                 "ERROR: [Errno 98] error while attempting to bind on address ('127.0.0.1', " +
                       std::to_string(o.port) + "): address already in use");
    std::fprintf(stderr, "[zefo-backend] listening on 127.0.0.1:%d (engine %s, model %s)\n", o.port,
                 o.engine.c_str(), o.model.c_str());
    std::fflush(stderr);
    server->serve_forever();
}
