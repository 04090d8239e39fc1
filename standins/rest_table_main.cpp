// rest-table stand-in: the hosted REST table that takes the savings figures.
//
// Usage: rest-table --port N [--cert chain.pem --key key.pem]
//
// POST /rest/v1/savings_entries?on_conflict=anon_id with the headers "apikey"
// and "Authorization: Bearer <same key>": 201 with no body. A missing or
// mismatched key: 401 {"message":"Invalid API key"}. Anything else: 404.
// ZEFO_STANDIN_STATUS=N answers every request with N and a JSON body;
// ZEFO_STANDIN_RECORD, ZEFO_STANDIN_SILENT as for the other stand-ins.
#include <string>

#include "common.hpp"
#include "tls_options.hpp"

using namespace zefo::standin;

namespace {

void handle(const Request& req, Connection& c) {
    record_request(req);
    if (silent()) {
        c.wait_peer_closed();
        return;
    }
    if (const auto status = env_u64("ZEFO_STANDIN_STATUS", 0); status != 0) {
        c.reply_json(static_cast<int>(status), R"({"message":"stand-in failure"})");
        return;
    }
    if (req.method != "POST" || req.path != "/rest/v1/savings_entries") {
        c.reply_json(404, R"({"message":"Not Found"})");
        return;
    }
    const std::string key = req.header("apikey");
    if (key.empty() || req.header("authorization") != "Bearer " + key) {
        c.reply_json(401, R"({"message":"Invalid API key"})");
        return;
    }
    c.reply(201, "", "");
}

}  // namespace

int main(int argc, char** argv) {
    apply_startup_modes(argc, argv);
    const ServiceOptions o = parse_service_options(argc, argv, "rest-table");
    listen_service(handle, o, "rest-table")->serve_forever();
}
