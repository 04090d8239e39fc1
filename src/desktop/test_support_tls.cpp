// Test support: trusting one certificate for one host in this process's web
// context. Built into the test-support library only, never into the app.

#include <webkit2/webkit2.h>

#include "desktop/test_support.hpp"

namespace zefo::desktop::testing {

bool trust_certificate_for_host(const std::string& pem, const std::string& host) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), gssize(pem.size()), &error);
    if (!certificate) {
        if (error) g_error_free(error);
        return false;
    }
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(), certificate, host.c_str());
    g_object_unref(certificate);
    return true;
}

}  // namespace zefo::desktop::testing
