#pragma once
// The window "whatsapp": WhatsApp Web in a window of its own.
//
// It is built on demand (`show_whatsapp_window`, from the tray and the
// command `whatsapp_open`) or at start, hidden and minimised, when the user
// had opened it in an earlier run and alerts are not off
// (`reopen_whatsapp_window`). A close request only minimises it, so it lives
// until the application exits. The page's title gives the unread count,
// shown as "(3) WhatsApp · Zefo" and sent to the window "main" as the event
// "whatsapp-unread" on every title change. New-window requests never open a
// window: http and https targets go to the default handler. Downloads land
// in the Downloads folder under a free name and open with their default
// application; a crashed page reloads by itself (see recovery.hpp).
//
// Everything here runs on the event-loop thread.

#include "desktop/app.hpp"
#include "whatsapp/context.hpp"

namespace zefo::whatsapp {

inline constexpr const char* kUnreadEvent = "whatsapp-unread";

// Builds the window, visible and focused unless `hidden`. Fails with the
// framework's error.
Expected<desktop::Window> open_whatsapp_window(const desktop::AppHandle& app, const SharedContext& ctx,
                                                      bool hidden);

// Finds or builds the window, then unminimises, shows and focuses it and
// stores `open` true; a window whose last load failed loads the address
// again. Fails only when the window cannot be built.
Expected<void> show_whatsapp_window(const desktop::AppHandle& app, const SharedContext& ctx);

// At start: rebuilds the window hidden and minimised when whatsapp.json says
// so. A failure is printed.
void reopen_whatsapp_window(const desktop::AppHandle& app, const SharedContext& ctx);

// The title-change handler: sets the window title and emits the count.
void on_whatsapp_title_changed(const desktop::AppHandle& app, const desktop::Window& window,
                               const std::string& page_title);

// The new-window handler: opens http and https targets outside the app.
void on_whatsapp_new_window(const WhatsappContext& ctx, const std::string& url);

}  // namespace zefo::whatsapp
