/*
 * Implements the two commands of the whatsapp plugin. Both first compare the caller's window
 * label. notify then reads the alert setting from disk and shapes the texts. open_link checks the
 * address and queues it on the context's launcher. The command lambdas answer null and reject only
 * for argument errors and launcher refusals.
 */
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
    // A refused address gives false rather than an error, so the page's call still resolves. Only
    // the launcher's refusal propagates.
    if (!check_link(url)) return false;
    ZEFO_TRY(ctx.links->launch(url, ctx.open_with_default_handler));
    return true;
}

Expected<bool> open_link(const WhatsappContext& ctx, const std::string& caller_label, const std::string& url) {
    if (caller_label != kWindowLabel) return false;
    return open_external_url(ctx, url);
}

desktop::CommandHandler whatsapp_plugin_handler(SharedContext ctx) {
    using desktop::Answer;
    using desktop::Invoke;
    auto notify_command = [ctx](const Invoke& call) -> Answer {
        desktop::Args args(call);
        ZEFO_TRY(const std::string title, args.text("title"));
        ZEFO_TRY(const std::string body, args.text("body"));
        (void)notify(*ctx, call.window().label(), title, body);
        return nullptr;
    };
    auto open_link_command = [ctx](const Invoke& call) -> Answer {
        ZEFO_TRY(const std::string url, desktop::Args(call).text("url"));
        // Only a link dropped by the launch bounds is answered with an error.
        ZEFO_TRY(open_link(*ctx, call.window().label(), url));
        return nullptr;
    };
    return desktop::answer_commands({{"notify", notify_command}, {"open_link", open_link_command}});
}

}  // namespace zefo::whatsapp
