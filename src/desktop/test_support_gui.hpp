#pragma once
// For GUI tests of the layers above: what a desktop session does to the
// application from outside (a tray host reading and clicking the tray menu,
// a notification service, a user answering the file chooser, a window
// manager closing a window), without a toolkit header in the test.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zefo::desktop::testing {

// One entry of the tray menu as the D-Bus menu protocol exports it.
struct MenuRow {
    int id = 0;
    std::string type;  // "separator" or ""
    std::string label;
    bool enabled = true;
    std::string toggle_type;
    int toggle_state = -1;
};

// A client of a tray icon on the session bus, on a connection of its own
// (calls travel through the bus like a tray host's): this process's icon, or
// the one exported by the bus name `destination` (another running program,
// e.g. "com.zefo.desktop"). The icon is the shell's own (named "Zefo" on the bus) unless
// `indicator_id` names another (a page-made tray icon `ID` is
// "zefo-page-ID"). Blocking calls: use it off the event-loop thread.
class TrayMenuBus {
public:
    TrayMenuBus();
    explicit TrayMenuBus(std::string destination);
    // An empty destination is this process.
    TrayMenuBus(std::string destination, const std::string& indicator_id);
    ~TrayMenuBus();
    TrayMenuBus(const TrayMenuBus&) = delete;
    TrayMenuBus& operator=(const TrayMenuBus&) = delete;

    std::vector<MenuRow> layout();  // empty when the menu cannot be read
    bool click(int id);
    // The icon's title, which tray hosts show as its tooltip.
    std::string title();
    // The icon as the indicator names it (a page-made icon: its file's path).
    std::string icon_name();
    // Whether the indicator is shown ("Active") or hidden ("Passive").
    std::string status();
    // The item's Id and the accessible description of its icon.
    std::string item_id();
    std::string icon_description();
    const std::string& last_error() const;

private:
    std::string property(const char* name);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A desktop notification service of our own on the session bus: records the
// title and body of every notification it is asked to show.
class FakeNotificationService {
public:
    FakeNotificationService();
    ~FakeNotificationService();
    FakeNotificationService(const FakeNotificationService&) = delete;
    FakeNotificationService& operator=(const FakeNotificationService&) = delete;

    // Call on the event-loop thread: method calls are served there.
    void start();
    std::vector<std::pair<std::string, std::string>> shown() const;
    // The desktop-entry hint and the app icon of each, in the same order.
    std::vector<std::pair<std::string, std::string>> sources() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// On the event-loop thread: answers every visible file chooser, accepting
// (after selecting `file` when not empty) or cancelling.
void answer_file_choosers(bool accept, const std::string& file = {});

// On the event-loop thread: closes every top-level window titled `title` as
// the window manager's close button does.
void close_windows_titled(const std::string& title);

// On the event-loop thread: the desktop's resolution setting, as an XSETTINGS
// daemon gives it (Xft/DPI) on a desktop scaled to dpi / 96.
void set_desktop_dpi(double dpi);

}  // namespace zefo::desktop::testing
