#include "whatsapp/plugin.hpp"

#include "whatsapp/links.hpp"
#include "whatsapp/notify_text.hpp"
#include "whatsapp/settings.hpp"

namespace zefo::whatsapp {

Expected<void> notify(const WhatsappContext& ctx, const std::string& caller_label, const std::string& title,
                             const std::string& body) {
    if (caller_label != kWindowLabel) return fail("not the WhatsApp window");
    if (!alerts_on(load_whatsapp_settings(ctx.data_home()))) return fail("alerts are off");
    const NotificationText text = notification_text(title, body);
    return ctx.notify(text.title, text.body);
}

Expected<bool> open_external_url(const WhatsappContext& ctx, const std::string& url) {
    if (!check_link(url)) return false;
    ZEFO_TRY(ctx.links->launch(url, ctx.open_with_default_handler));
    return true;
}

Expected<bool> open_link(const WhatsappContext& ctx, const std::string& caller_label, const std::string& url) {
    if (caller_label != kWindowLabel) return false;
    return open_external_url(ctx, url);
}

bool whatsapp_plugin_handler(const SharedContext& ctx, const desktop::Invoke& call) {
    desktop::Args args(call);
    const std::string& caller = call.window().label();
    if (call.command() == "notify") {
        auto title = args.text("title");
        if (!title) return call.reject(title.error()), true;
        auto body = args.text("body");
        if (!body) return call.reject(body.error()), true;
        (void)notify(*ctx, caller, *title, *body);
        call.resolve(nullptr);
        return true;
    }
    if (call.command() == "open_link") {
        auto url = args.text("url");
        if (!url) return call.reject(url.error()), true;
        // Only a link dropped by the launch bounds is answered with an error.
        if (auto queued = open_link(*ctx, caller, *url); !queued) return call.reject(queued.error()), true;
        call.resolve(nullptr);
        return true;
    }
    return false;
}

}  // namespace zefo::whatsapp
