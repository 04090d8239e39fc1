// The "tray" facility: tray icons a page makes (Ayatana AppIndicator), kept
// in the calling window's resource table and found by id from any window.
// Their icons are PNG files written atomically into a private folder
// (0700) of their own, removed with the tray icon.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "desktop/internal.hpp"
#include "desktop/invoke.hpp"
#include "desktop/plugins/builtins.hpp"
#include "desktop/plugins/common.hpp"
#include "desktop/plugins/images.hpp"
#include "desktop/plugins/menu_model.hpp"
#include "desktop/resources.hpp"
#include "platform/atomic_write.hpp"
#include "platform/private_file.hpp"

namespace zefo::desktop::plugins {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kTrayKind = "a tray icon";

// Event-loop thread only.
struct PageTray {
    PageTray() = default;
    PageTray(const PageTray&) = delete;
    PageTray& operator=(const PageTray&) = delete;
    ~PageTray() { remove(); }

    std::string id;
    AppIndicator* indicator = nullptr;
    GtkWidget* empty_menu = nullptr;  // shown until the page gives one
    std::shared_ptr<MenuNode> menu;
    std::shared_ptr<const Image> icon;
    fs::path temp_parent;  // empty: the system's temporary folder
    std::optional<platform::PrivateDir> dir;
    fs::path icon_file;
    int serial = 0;

    // The Menu it shows (counted on the menu), or none.
    void set_menu(std::shared_ptr<MenuNode> next) {
        if (menu) --menu->trays;
        menu = std::move(next);
        if (menu) ++menu->trays;
    }

    void remove() {
        if (indicator) {
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator);
            indicator = nullptr;
        }
        if (empty_menu) {
            gtk_widget_destroy(empty_menu);
            g_object_unref(empty_menu);
            empty_menu = nullptr;
        }
        set_menu(nullptr);
        icon.reset();
        dir.reset();  // the folder goes with its last copy
        icon_file.clear();
    }
};

using Tray = std::shared_ptr<PageTray>;
// Page-made tray icons by id, whichever window made them.
using Registry = std::map<std::string, std::weak_ptr<PageTray>, std::less<>>;

// The indicator's own id: apart from the shell's tray icons, whose ids
// pages cannot take.
std::string indicator_id(const std::string& id) { return "zefo-page-" + id; }

Expected<void> check_id(const Invoke& call, const std::string& id) {
    if (id.empty() || id.size() > 64)
        return fail(invalid_args(call, "id", "expected 1 to 64 letters, digits, \"-\" or \"_\""));
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return fail(invalid_args(call, "id", "expected 1 to 64 letters, digits, \"-\" or \"_\""));
    return {};
}

// Writes the icon into the tray's private folder under a new name (tray
// hosts cache icons by name) and shows it; the previous file goes.
Expected<void> apply_icon(PageTray& tray) {
    if (!tray.icon) {
        app_indicator_set_icon_full(tray.indicator, "", tray.id.c_str());
        if (!tray.icon_file.empty()) platform::remove_file(tray.icon_file);
        tray.icon_file.clear();
        return {};
    }
    if (!tray.dir) {
        auto dir = platform::PrivateDir::create("zefo-tray-", tray.temp_parent);
        if (!dir) return fail("cannot make a folder for the tray icon: " + dir.error().message);
        tray.dir = std::move(*dir);
    }
    ZEFO_TRY(const auto png, encode_png(*tray.icon));
    const fs::path file = tray.dir->path() / ("icon-" + std::to_string(++tray.serial) + ".png");
    if (auto written = platform::write_file_atomic(file, png, 0600); !written)
        return fail("cannot write the tray icon: " + written.error().message);
    // The icon goes by its absolute path: setting an icon theme path makes
    // the indicator library read out of bounds when no tray host runs.
    app_indicator_set_icon_full(tray.indicator, file.c_str(), tray.id.c_str());
    if (!tray.icon_file.empty()) platform::remove_file(tray.icon_file);
    tray.icon_file = file;
    return {};
}

void apply_menu(PageTray& tray) {
    if (tray.menu) {
        app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu->widget));
        return;
    }
    if (!tray.empty_menu) {
        tray.empty_menu = gtk_menu_new();
        g_object_ref_sink(tray.empty_menu);
    }
    app_indicator_set_menu(tray.indicator, GTK_MENU(tray.empty_menu));
}

Expected<std::shared_ptr<MenuNode>> menu_arg(const Invoke& call, const Resources& table) {
    const auto& args = call.args();
    if (!args.contains("menu") || args["menu"].is_null()) return std::shared_ptr<MenuNode>();
    const auto& v = args["menu"];
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX)
        return fail(invalid_args(call, "menu", "expected the id of a menu"));
    auto menu = table.get<MenuNode>(v.get<std::uint32_t>(), kMenuKind);
    if (!menu) return fail(invalid_args(call, "menu", menu.error().message));
    if ((*menu)->kind != MenuNode::Kind::Menu)
        return fail(invalid_args(call, "menu", std::string("a ") + kind_name((*menu)->kind) + " is no Menu"));
    if ((*menu)->bar)
        return fail(invalid_args(call, "menu", "the menu is the menu bar of window `" + (*menu)->bar_window + "`"));
    return *menu;
}

Expected<fs::path> folder_arg(const Invoke& call, std::string_view key) {
    ZEFO_TRY(const auto path, Args(call).optional_text(key));
    if (!path) return fs::path();
    const fs::path folder(*path);
    std::error_code ec;
    if (!folder.is_absolute() || !fs::is_directory(folder, ec))
        return fail(invalid_args(call, key, "expected the absolute path of an existing folder"));
    return folder;
}

Expected<Tray> make_tray(const Invoke& call, const Resources& table, Registry& registry, std::uint64_t& next) {
    Args args(call);
    ZEFO_TRY(const auto id, args.optional_text("id"));
    std::string name = id.value_or("");
    if (!id) {
        do name = "tray-" + std::to_string(next++);
        while (registry.count(name) && !registry[name].expired());
    }
    ZEFO_TRY(check_id(call, name));
    if (auto it = registry.find(name); it != registry.end() && !it->second.expired())
        return fail("a tray icon `" + name + "` already exists");
    ZEFO_TRY(const auto icon, icon_arg(call, table));
    ZEFO_TRY(const auto menu, menu_arg(call, table));
    ZEFO_TRY(const auto tooltip, args.optional_text("tooltip"));
    ZEFO_TRY(const auto title, args.optional_text("title"));
    ZEFO_TRY(const auto visible, args.optional_bool("visible"));
    ZEFO_TRY(const fs::path temp, folder_arg(call, "tempDirPath"));

    auto tray = std::make_shared<PageTray>();
    tray->id = name;
    tray->temp_parent = temp;
    tray->indicator =
        app_indicator_new(indicator_id(name).c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray->indicator) return fail("cannot create the tray icon `" + name + "`");
    tray->icon = icon;
    ZEFO_TRY(apply_icon(*tray));
    tray->set_menu(menu);
    apply_menu(*tray);
    // The indicator's title is what tray hosts show as the tooltip; its
    // label is the text beside the icon.
    app_indicator_set_title(tray->indicator, tooltip.value_or("").c_str());
    if (title) app_indicator_set_label(tray->indicator, title->c_str(), "");
    app_indicator_set_status(tray->indicator,
                             visible.value_or(true) ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    registry[name] = tray;
    return tray;
}

Json tray_answer(std::uint32_t rid, const std::string& id) {
    Json out = Json::object();
    out["rid"] = rid;
    out["id"] = id;
    return out;
}

// The tray icon named by `rid`, while it is still shown.
Expected<Tray> tray_arg(const Invoke& call, const Resources& table) {
    ZEFO_TRY(const std::uint32_t rid, Args(call).u32("rid"));
    ZEFO_TRY(Tray tray, table.get<PageTray>(rid, kTrayKind));
    if (!tray->indicator) return fail("the tray icon `" + tray->id + "` was removed");
    return tray;
}

// The commands on one tray icon named by `rid`.
void add_tray_commands(PluginCommands& commands) {
    commands["set_icon"] = [](const Invoke& call) -> Answer {
        Resources table(call);
        ZEFO_TRY(const Tray tray, tray_arg(call, table));
        ZEFO_TRY(tray->icon, icon_arg(call, table));
        ZEFO_TRY(apply_icon(*tray));
        return nullptr;
    };
    commands["set_menu"] = [](const Invoke& call) -> Answer {
        Resources table(call);
        ZEFO_TRY(const Tray tray, tray_arg(call, table));
        ZEFO_TRY(const auto menu, menu_arg(call, table));
        tray->set_menu(menu);
        apply_menu(*tray);
        return nullptr;
    };
    commands["set_tooltip"] = [](const Invoke& call) -> Answer {
        ZEFO_TRY(const Tray tray, tray_arg(call, Resources(call)));
        ZEFO_TRY(const auto text, Args(call).optional_text("tooltip"));
        app_indicator_set_title(tray->indicator, text.value_or("").c_str());
        return nullptr;
    };
    commands["set_title"] = [](const Invoke& call) -> Answer {
        ZEFO_TRY(const Tray tray, tray_arg(call, Resources(call)));
        ZEFO_TRY(const auto text, Args(call).optional_text("title"));
        app_indicator_set_label(tray->indicator, text.value_or("").c_str(), "");
        return nullptr;
    };
    commands["set_visible"] = [](const Invoke& call) -> Answer {
        ZEFO_TRY(const Tray tray, tray_arg(call, Resources(call)));
        ZEFO_TRY(const auto visible, Args(call).optional_bool("visible"));
        if (!visible) return fail(invalid_args(call, "visible", "command set_visible missing required key visible"));
        app_indicator_set_status(tray->indicator, *visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
        return nullptr;
    };
    commands["set_temp_dir_path"] = [](const Invoke& call) -> Answer {
        ZEFO_TRY(const Tray tray, tray_arg(call, Resources(call)));
        // The icon moves into a new private folder there; the old one goes.
        ZEFO_TRY(tray->temp_parent, folder_arg(call, "path"));
        tray->dir.reset();
        ZEFO_TRY(apply_icon(*tray));
        return nullptr;
    };
}

}  // namespace

Plugin make_tray_plugin() {
    struct Shared {
        Registry registry;
        std::uint64_t next = 1;
    };
    auto shared = std::make_shared<Shared>();
    PluginCommands commands;
    // Template icons are macOS's monochrome menu-bar images; the indicator
    // protocol always opens the menu on a click, so there is no left-click
    // choice to make.
    for (const char* name : {"set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"})
        commands[name] = [](const Invoke& call) -> Answer { return fail(not_supported(call)); };
    commands["new"] = [shared](const Invoke& call) -> Answer {
        Resources table(call);
        std::erase_if(shared->registry, [](const auto& entry) { return entry.second.expired(); });
        ZEFO_TRY(const Tray tray, make_tray(call, table, shared->registry, shared->next));
        ZEFO_TRY(const std::uint32_t rid, table.add(tray, std::string(kTrayKind)));  // else the tray goes at once
        return tray_answer(rid, tray->id);
    };
    commands["get_by_id"] = [shared](const Invoke& call) -> Answer {
        ZEFO_TRY(const std::string id, Args(call).text("id"));
        auto it = shared->registry.find(id);
        Tray tray = it == shared->registry.end() ? nullptr : it->second.lock();
        if (!tray) return nullptr;
        ZEFO_TRY(const std::uint32_t rid, Resources(call).add(tray, std::string(kTrayKind)));
        return tray_answer(rid, tray->id);
    };
    commands["remove_by_id"] = [shared](const Invoke& call) -> Answer {
        ZEFO_TRY(const std::string id, Args(call).text("id"));
        auto it = shared->registry.find(id);
        Tray tray = it == shared->registry.end() ? nullptr : it->second.lock();
        if (!tray) return fail(not_found("tray icon " + quoted_name(id)));
        shared->registry.erase(it);
        tray->remove();
        return nullptr;
    };
    add_tray_commands(commands);
    return command_plugin("tray", std::move(commands));
}

}  // namespace zefo::desktop::plugins
