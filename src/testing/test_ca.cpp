/*
 * Builds a two-link certificate chain in memory for TLS tests. make creates a key and certificate,
 * self-signed for the CA and signed by the CA for the server. pem_of turns each into PEM text,
 * which the constructor keeps. Certificate frees its OpenSSL objects when it leaves scope, so a
 * throw inside make still releases them. write_to only puts the stored texts on disk.
 */
#include "testing/test_ca.hpp"

#include <ctime>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace zefo::testing {

namespace {

struct Certificate {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Certificate() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Adds one extension given in OpenSSL's config-string form. The context names issuer and subject
// so that values such as the key identifier "hash" can be computed. The certificate keeps its own
// copy, so the built extension is freed either way.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `common_name` with a new key, signed by `issuer` (itself
// when null).
void make(Certificate& out, const char* common_name, const Certificate* issuer, long serial, bool is_ca) {
    out.key = EVP_EC_gen("P-256");
    out.cert = X509_new();
    if (!out.key || !out.cert) throw std::runtime_error("test CA: cannot make a key");
    // Version field 2 is X.509 v3, which the extensions below need.
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
    // Valid from one hour back to 2 * 86400 = 172800 seconds ahead.
    X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), 2 * 86400);
    // The public key must be in place before the extensions, since the subject key identifier is
    // hashed from it.
    X509_set_pubkey(out.cert, out.key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(out.cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // With no issuer the certificate signs itself: its own subject, already set above, becomes its
    // issuer name, and its own key signs it.
    const Certificate& signer = issuer ? *issuer : out;
    X509_set_issuer_name(out.cert, X509_get_subject_name(signer.cert));
    // The && chain stops at the first failed step. Signing comes last because the signature covers
    // every field and extension set before it.
    const bool ok =
        (is_ca ? add_extension(out.cert, signer.cert, NID_basic_constraints, "critical,CA:TRUE") &&
                     add_extension(out.cert, signer.cert, NID_key_usage, "critical,keyCertSign,cRLSign")
               : add_extension(out.cert, signer.cert, NID_basic_constraints, "CA:FALSE") &&
                     add_extension(out.cert, signer.cert, NID_subject_alt_name,
                                   "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost") &&
                     add_extension(out.cert, signer.cert, NID_ext_key_usage, "serverAuth")) &&
        add_extension(out.cert, signer.cert, NID_subject_key_identifier, "hash") &&
        X509_sign(out.cert, signer.key, EVP_sha256()) > 0;
    if (!ok) throw std::runtime_error("test CA: cannot make the certificate for " + std::string(common_name));
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The memory BIO's data is not NUL-terminated, so the string takes the returned length.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open or write leaves the stream failed, which flush reports, so both throw here.
    if (!out.flush()) throw std::runtime_error("test CA: cannot write " + file.string());
}

}  // namespace

TestCa::TestCa() {
    // Serial numbers differ per run, so a client that caches a certificate
    // by issuer and serial never mixes two runs.
    const long serial = static_cast<long>(std::time(nullptr));
    Certificate ca, server;
    make(ca, "Zefo Test CA", nullptr, serial, true);
    // The server's serial is one above the CA's, so the two never share a serial within a run.
    make(server, "localhost", &ca, serial + 1, false);
    ca_pem_ = pem_of(ca.cert);
    server_ = {pem_of(server.cert), pem_of(server.key)};
}

TestCa::Files TestCa::write_to(const std::filesystem::path& dir) const {
    std::filesystem::create_directories(dir);
    Files files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    write_text(files.ca_cert, ca_pem_);
    write_text(files.server_cert, server_.chain_pem);
    write_text(files.server_key, server_.key_pem);
    // The key file is left readable and writable by its owner only.
    std::filesystem::permissions(files.server_key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return files;
}

}  // namespace zefo::testing
