#pragma once
// The app's own plugin "whatsapp", reached from the WhatsApp page as
// "plugin:whatsapp|notify" {title, body} and "plugin:whatsapp|open_link"
// {url}. A missing or non-string argument rejects the call with the
// command table's argument error; otherwise both resolve with null whatever
// they did, and act only for the window "whatsapp", except for a link that
// the launch bounds dropped (link_launcher.hpp): its call is rejected with
// the reason.
//
// notify: when `alerts` is on in whatsapp.json (read afresh), one desktop
//   notification "{title} · WhatsApp" / body, cut to 80 and 300 characters.
// open_link: http, https and mailto addresses go to the default handler as
//   received; anything else (file:, javascript:, custom schemes, text that is
//   not an address, over-long addresses) is dropped.

#include <string>

#include "desktop/app.hpp"
#include "whatsapp/context.hpp"

namespace zefo::whatsapp {

inline constexpr const char* kWindowLabel = "whatsapp";

// The plugin's command handler.
desktop::CommandHandler whatsapp_plugin_handler(SharedContext ctx);

// What `notify` did: shown, or why not (for tests and logs).
Expected<void> notify(const WhatsappContext& ctx, const std::string& caller_label, const std::string& title,
                             const std::string& body);
// True when the address went to the launcher, false when the rules leave it
// closed; an error when the launch bounds dropped it.
Expected<bool> open_link(const WhatsappContext& ctx, const std::string& caller_label, const std::string& url);

// Hands an accepted address (check_link) to the context's launcher.
Expected<bool> open_external_url(const WhatsappContext& ctx, const std::string& url);

}  // namespace zefo::whatsapp
