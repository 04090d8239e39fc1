// Command-line options shared by the stand-ins of hosted services:
//   --port N [--cert chain.pem --key key.pem]
// With --cert and --key the server speaks TLS; without, plain HTTP.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "common.hpp"

namespace zefo::standin {

struct ServiceOptions {
    int port = -1;
    std::string cert, key;
};

inline ServiceOptions parse_service_options(int argc, char** argv, const char* program) {
    ServiceOptions o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--port") o.port = std::atoi(argv[i + 1]);
        else if (k == "--cert") o.cert = argv[i + 1];
        else if (k == "--key") o.key = argv[i + 1];
    }
    if (o.port <= 0 || o.port > 65535 || o.cert.empty() != o.key.empty()) {
        std::fprintf(stderr, "usage: %s --port N [--cert chain.pem --key key.pem]\n", program);
        std::exit(2);
    }
    return o;
}

// Listens on 127.0.0.1 (TLS when asked) or exits 1 with a line on stderr.
inline std::unique_ptr<HttpServer> listen_service(HttpServer::Handler handler, const ServiceOptions& o,
                                                  const char* program) {
    std::optional<TlsIdentity> tls;
    if (!o.cert.empty()) {
        tls = TlsIdentity::from_files(o.cert, o.key);
        if (!tls) {
            std::fprintf(stderr, "%s: cannot load the certificate or key\n", program);
            std::exit(1);
        }
    }
    auto server = listen_or_exit(std::move(handler), "127.0.0.1", static_cast<std::uint16_t>(o.port),
                                 std::string(program) + ": address already in use", std::move(tls));
    std::fprintf(stderr, "[%s] listening on 127.0.0.1:%d (%s)\n", program, o.port, o.cert.empty() ? "http" : "https");
    std::fflush(stderr);
    return server;
}

}  // namespace zefo::standin
