// A throwaway certificate authority for TLS tests, made in memory with
// OpenSSL: an EC P-256 CA valid for two days, and a server certificate it
// signed for 127.0.0.1, 127.0.0.2 and localhost.
#pragma once

#include <filesystem>
#include <string>

#include "testing/http_server.hpp"

namespace zefo::testing {

class TestCa {
public:
    TestCa();  // throws std::runtime_error when OpenSSL fails

    // The CA's certificate (PEM): what a client trusts.
    const std::string& ca_pem() const { return ca_pem_; }
    // The server's certificate and key, for ServerOptions::tls.
    const TlsIdentity& server() const { return server_; }

    // The same as files in `dir` (made when missing): ca.pem, server.pem,
    // server.key.
    struct Files {
        std::filesystem::path ca_cert, server_cert, server_key;
    };
    Files write_to(const std::filesystem::path& dir) const;

private:
    std::string ca_pem_;
    TlsIdentity server_;
};

}  // namespace zefo::testing
