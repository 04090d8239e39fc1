/*
 * Reduces the configured WhatsApp Web address to its host, or to empty text.
 */
#include "whatsapp/context.hpp"

#include "config/url.hpp"

namespace zefo::whatsapp {

std::string web_host(const std::string& web_url) {
    auto url = config::parse_url(web_url);
    return url ? url->host : std::string();
}

}  // namespace zefo::whatsapp
