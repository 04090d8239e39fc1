#pragma once
// What the WhatsApp window needs from the layers around it, handed down by
// the application shell at start: the WhatsApp Web address, the data home
// and the desktop's notification and shell-open facilities.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/expected.hpp"
#include "whatsapp/link_launcher.hpp"

namespace zefo::whatsapp {

struct WhatsappContext {
    // The https address of WhatsApp Web with the path "/" (the window loads
    // it, the bridge script acts on its host, the access rules grant its
    // origin).
    std::string web_url;
    // The data home folder, worked out afresh at every call.
    std::function<std::filesystem::path()> data_home;
    // Shows one desktop notification. Must not block the caller for long.
    std::function<Expected<void>(const std::string& title, const std::string& body)> notify;
    // Opens an address or an absolute path with the desktop's default
    // handler, as one argument (never through a shell).
    std::function<Expected<void>(const std::string& target)> open_with_default_handler;
    // Runs the page's links through open_with_default_handler off the event
    // loop, at a bounded rate (shared by the copies of a context).
    std::shared_ptr<LinkLauncher> links = std::make_shared<LinkLauncher>();
};

using SharedContext = std::shared_ptr<const WhatsappContext>;

// The host of `web_url` ("web.whatsapp.com"); empty when it does not parse.
std::string web_host(const std::string& web_url);

}  // namespace zefo::whatsapp
