// Behaviour shared by both stand-in programs: failure modes chosen by
// environment variables, the request record, the grandchild.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <memory>

#include "testing/http_server.hpp"

namespace zefo::standin {

using testing::Connection;
using testing::HttpServer;
using testing::Request;
using testing::TlsIdentity;

// The value of an environment variable, empty when unset.
std::string env(const char* name);
// An environment variable read as a non-negative integer, or `fallback`
// when unset or not a number.
std::uint64_t env_u64(const char* name, std::uint64_t fallback);

// Applies the start-up failure modes common to both programs:
//   ZEFO_STANDIN_EXIT_CODE / ZEFO_STANDIN_STDERR: print the text to stderr
//     (a line feed added) and exit at once with the code;
//   ZEFO_STANDIN_SPAWN_CHILD=1: start `sleep 1000` as a grandchild in our
//     process group, with our stdout/stderr; =stubborn: the same, ignoring
//     SIGTERM and SIGHUP.
// Also writes the start record (argv, cwd, environment) when
// ZEFO_STANDIN_RECORD names a file.
void apply_startup_modes(int argc, char** argv);

// True when ZEFO_STANDIN_SILENT=1: accept connections, never answer.
bool silent();

// Appends one JSON line describing the request to the ZEFO_STANDIN_RECORD
// file, if set.
void record_request(const Request& req);

// Parses a JSON body; nullopt when it is not JSON.
std::optional<nlohmann::json> parse_json(const std::string& body);

// Serves `handler` on host:port (TLS with `tls`), one request per
// connection; on failure prints `in_use_text` (for EADDRINUSE) or the error
// to stderr and exits 1. ZEFO_STANDIN_CORS=1 lets a page of another origin
// read the replies (the benchmarks' direct fetch).
std::unique_ptr<HttpServer> listen_or_exit(HttpServer::Handler handler, const std::string& host, std::uint16_t port,
                                           const std::string& in_use_text,
                                           std::optional<TlsIdentity> tls = std::nullopt);

}  // namespace zefo::standin
