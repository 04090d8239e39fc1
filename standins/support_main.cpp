// zefo-support stand-in: the maker's support service, for tests.
//
// Usage: zefo-support --port N [--cert chain.pem --key key.pem]
//
// Every request is a POST of a JSON object that carries "installation_id"
// (32 lower-case hex digits); without it: 400 {"message":…}.
//   /v1/support/thread   {"after"?: int, "mark_read": bool}
//                        -> {"messages":[…], "unread": n}, the messages of this
//                           installation with an id above "after"
//   /v1/support/messages {"body": text} -> the stored message
//                           {"id","from":"user","body","created_at"}
//   /v1/update-order     -> {"ordered_at": ZEFO_STANDIN_ORDERED_AT written raw
//                           (default 1765000000)}
// Anything else: 404 {"message":"Not Found"}.
//
// Test modes (environment): ZEFO_STANDIN_RECORD=path (one JSON line per
// request, headers in order under "header_list"), ZEFO_STANDIN_SILENT=1 (never
// answer), ZEFO_STANDIN_HTML=1 (answer 200 with an HTML page),
// ZEFO_STANDIN_CLOSE=1 (close the connection without an answer),
// ZEFO_STANDIN_STATUS=N (answer N with {"message":"stand-in failure"}).
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common.hpp"
#include "tls_options.hpp"

using namespace zefo::standin;
using nlohmann::json;

namespace {

std::mutex mu;
std::map<std::string, std::vector<json>> threads;  // installation id -> messages

bool valid_id(const json& body) {
    if (!body.is_object() || !body.contains("installation_id") || !body["installation_id"].is_string()) return false;
    const std::string id = body["installation_id"];
    if (id.size() != 32) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void handle(const Request& req, Connection& c) {
    record_request(req);
    if (silent()) {
        c.wait_peer_closed();
        return;
    }
    if (env("ZEFO_STANDIN_CLOSE") == "1") {
        c.close();
        return;
    }
    if (env("ZEFO_STANDIN_HTML") == "1") {
        c.reply(200, "text/html; charset=utf-8", "<!doctype html><html><body><h1>Bad gateway</h1></body></html>");
        return;
    }
    if (const auto status = env_u64("ZEFO_STANDIN_STATUS", 0); status != 0) {
        c.reply_json(static_cast<int>(status), R"({"message":"stand-in failure"})");
        return;
    }
    const auto body = parse_json(req.body);
    if (req.method != "POST" || !body || !valid_id(*body)) {
        c.reply_json(400, R"({"message":"a JSON object with installation_id is required"})");
        return;
    }
    const std::string id = (*body)["installation_id"];
    if (req.path == "/v1/support/thread") {
        std::int64_t after = -1;
        if (body->contains("after") && (*body)["after"].is_number_integer()) after = (*body)["after"];
        json messages = json::array();
        std::lock_guard lock(mu);
        for (const json& m : threads[id])
            if (m["id"].get<std::int64_t>() > after) messages.push_back(m);
        c.reply_json(200, json{{"messages", messages}, {"unread", 0}}.dump());
    } else if (req.path == "/v1/support/messages") {
        if (!(*body)["body"].is_string()) {
            c.reply_json(400, R"({"message":"body (text) is required"})");
            return;
        }
        std::lock_guard lock(mu);
        auto& list = threads[id];
        json m = {{"id", static_cast<std::int64_t>(list.size()) + 1},
                  {"from", "user"},
                  {"body", (*body)["body"]},
                  {"created_at", 1765000000 + static_cast<std::int64_t>(list.size())}};
        list.push_back(m);
        c.reply_json(200, m.dump(-1, ' ', false, json::error_handler_t::replace));
    } else if (req.path == "/v1/update-order") {
        std::string raw = env("ZEFO_STANDIN_ORDERED_AT");
        if (raw.empty()) raw = "1765000000";
        c.reply_json(200, "{\"ordered_at\":" + raw + "}");
    } else {
        c.reply_json(404, R"({"message":"Not Found"})");
    }
}

}  // namespace

int main(int argc, char** argv) {
    apply_startup_modes(argc, argv);
    const ServiceOptions o = parse_service_options(argc, argv, "zefo-support");
    listen_service(handle, o, "zefo-support")->serve_forever();
}
