#include "app/autostart.hpp"

#include <system_error>

#include "platform/atomic_write.hpp"
#include "platform/os.hpp"

namespace zefo::app {

namespace {

namespace fs = std::filesystem;

// One argument of an Exec line: quoted when it holds a reserved character,
// with ", `, $ and \ escaped inside the quotes; '%' doubled (field codes).
std::string exec_argument(const std::string& arg) {
    const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = arg.empty();
    for (char c : arg)
        if (reserved.find(c) != std::string::npos) quote = true;
    std::string out;
    if (quote) out += '"';
    for (char c : arg) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

// The value of a key in a desktop entry is itself escaped: a backslash is
// written as "\\" and a line break as "\n".
std::string entry_value(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

}  // namespace

fs::path autostart_entry_path() {
    fs::path config;
    if (auto x = platform::env_var("XDG_CONFIG_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) {
        config = *x;
    } else {
        const fs::path home = platform::home_dir();
        if (home.empty()) return {};
        config = home / ".config";
    }
    return config / "autostart" / "zefo-desktop.desktop";
}

std::string autostart_entry_text(const fs::path& executable, const std::vector<std::string>& args) {
    std::string exec = exec_argument(executable.string());
    for (const std::string& a : args) exec += " " + exec_argument(a);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=Zefo\n"
           "Comment=Zefo, assistente de IA local\n"
           "Exec=" + entry_value(exec) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Expected<void> enable_autostart(const fs::path& executable, const std::vector<std::string>& args) {
    const fs::path path = autostart_entry_path();
    if (path.empty()) return fail("no configuration folder is known for start at login");
    // Written whole and atomically: a reader never sees half an entry, and a
    // failed write leaves the previous entry as it was.
    if (auto written = platform::write_file_atomic(path, autostart_entry_text(executable, args)); !written)
        return fail("could not write " + path.string() + ": " + written.error().message);
    return {};
}

Expected<void> disable_autostart() {
    const fs::path path = autostart_entry_path();
    if (path.empty()) return {};
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return fail("could not remove " + path.string() + ": " + ec.message());
    return {};
}

bool autostart_enabled() {
    const fs::path path = autostart_entry_path();
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

desktop::Plugin make_autostart_plugin(std::vector<std::string> args) {
    desktop::PluginCommands commands;
    commands["enable"] = [args = std::move(args)](const desktop::Invoke&) -> desktop::Answer {
        ZEFO_TRY(enable_autostart(platform::executable_path(), args));
        return nullptr;
    };
    commands["disable"] = [](const desktop::Invoke&) -> desktop::Answer {
        ZEFO_TRY(disable_autostart());
        return nullptr;
    };
    commands["is_enabled"] = [](const desktop::Invoke&) -> desktop::Answer { return autostart_enabled(); };
    return desktop::command_plugin("autostart", std::move(commands));
}

}  // namespace zefo::app
