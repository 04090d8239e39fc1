/*
 * Path commands for pages: string operations on one path (basename, dirname, extname, is_absolute,
 * normalize), joining or resolving a list of paths, and resolving a named user folder through
 * GLib, with app folders under the app identifier. make_path_plugin fills a command table: one
 * handler serves several command names and chooses its work from call.command(). Each handler
 * reads its arguments from the Invoke and returns either a value or a failure message. Paths given
 * back go through `normal`, so they carry no trailing separator.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include "base/text.hpp"
#include "desktop/invoke.hpp"
#include "desktop/plugins/builtins.hpp"

namespace zefo::desktop::plugins {
namespace {

namespace fs = std::filesystem;

// The lexical normal form without a trailing separator ("/a/./b/../c/" -> "/a/c").
std::string normal(const fs::path& p) {
    // lexically_normal keeps a trailing separator, so it is trimmed here; size > 1 keeps a lone
    // "/", and an empty result becomes ".".
    std::string out = p.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out.empty() ? "." : out;
}

Expected<std::vector<std::string>> path_list(const Invoke& call) {
    const auto& args = call.args();
    // The whole call fails if any item is not a string; an empty array gives an empty list.
    if (!args.is_object() || !args.contains("paths")) return fail(invalid_args(call, "paths", "expected a list of paths"));
    const auto& list = args["paths"];
    if (!list.is_array()) return fail(invalid_args(call, "paths", "expected a list of paths"));
    std::vector<std::string> out;
    for (const auto& item : list) {
        if (!item.is_string()) return fail(invalid_args(call, "paths", "every item must be a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::optional<std::string> text_of(const char* dir) {
    // GLib can report an unset folder as null or as an empty string; both count as not set.
    if (!dir || !*dir) return std::nullopt;
    return std::string(dir);
}

// The folder a page may name, or nullopt when this desktop has none set.
Expected<std::optional<std::string>> directory(std::string_view name, const std::string& id) {
    auto user = [](GUserDirectory d) { return text_of(g_get_user_special_dir(d)); };
    // App folders are the base folder plus the identifier; "appData" and "appLocalData" share one,
    // and "appLog" adds "logs" below it.
    auto under = [&](const char* base) { return std::optional<std::string>((fs::path(base) / id).string()); };
    if (name == "home") return text_of(g_get_home_dir());
    if (name == "data" || name == "localData") return text_of(g_get_user_data_dir());
    if (name == "config") return text_of(g_get_user_config_dir());
    if (name == "cache") return text_of(g_get_user_cache_dir());
    if (name == "temp") return text_of(g_get_tmp_dir());
    if (name == "runtime") return text_of(g_get_user_runtime_dir());
    if (name == "download") return user(G_USER_DIRECTORY_DOWNLOAD);
    if (name == "document") return user(G_USER_DIRECTORY_DOCUMENTS);
    if (name == "picture") return user(G_USER_DIRECTORY_PICTURES);
    if (name == "desktop") return user(G_USER_DIRECTORY_DESKTOP);
    if (name == "music") return user(G_USER_DIRECTORY_MUSIC);
    if (name == "video") return user(G_USER_DIRECTORY_VIDEOS);
    if (name == "public") return user(G_USER_DIRECTORY_PUBLIC_SHARE);
    if (name == "template") return user(G_USER_DIRECTORY_TEMPLATES);
    if (name == "appData" || name == "appLocalData") return under(g_get_user_data_dir());
    if (name == "appConfig") return under(g_get_user_config_dir());
    if (name == "appCache") return under(g_get_user_cache_dir());
    if (name == "appLog") return std::optional<std::string>((fs::path(g_get_user_data_dir()) / id / "logs").string());
    // An unknown name is an error, unlike a known folder that is merely unset, which gives
    // nullopt.
    return fail("unknown folder " + quoted_name(name));
}

// basename, dirname, extname, is_absolute, normalize: one `path` each.
Answer path_part(const Invoke& call) {
    const std::string& cmd = call.command();
    Args args(call);
    ZEFO_TRY(const std::string text, args.text("path"));
    const fs::path p(text);
    // These two work on the raw path; the others use the trimmed form, so "a/b/" has the file name
    // "b".
    if (cmd == "is_absolute") return p.is_absolute();
    if (cmd == "normalize") return normal(p);
    const fs::path trimmed = fs::path(normal(p));
    if (cmd == "dirname") {
        // "/" and a bare "file.txt" have no parent folder; "/a/b/" gives "/a", and "/a" gives "/".
        if (!trimmed.has_parent_path() || trimmed == trimmed.root_path())
            return fail("the path " + quoted_name(text) + " has no parent folder");
        return trimmed.parent_path().string();
    }
    std::string base = trimmed.filename().string();
    if (cmd == "extname") {
        // The extension includes its dot, which substr drops: "x.tar.gz" gives "gz". A dot file
        // such as ".profile" has no extension and fails.
        const std::string ext = trimmed.extension().string();
        if (ext.empty()) return fail("the path " + quoted_name(text) + " has no extension");
        return ext.substr(1);
    }
    if (base.empty() || base == "/") return fail("the path " + quoted_name(text) + " has no file name");
    ZEFO_TRY(const auto ext, args.optional_text("ext"));
    // The suffix is removed only when the name is strictly longer and ends with it exactly
    // (case-sensitive): "a.txt" with ".txt" gives "a", while "txt" with "txt" stays whole.
    if (ext && !ext->empty() && base.size() > ext->size() &&
        base.compare(base.size() - ext->size(), ext->size(), *ext) == 0)
        base.resize(base.size() - ext->size());
    return base;
}

// join, resolve: the `paths` one after the other (resolve: from the working
// folder when they make no absolute path).
Answer joined_paths(const Invoke& call) {
    ZEFO_TRY(const auto list, path_list(call));
    fs::path out;
    // An absolute item replaces everything before it: join(["a", "/b", "c"]) gives "/b/c". An
    // empty list leaves `out` empty, which returns ".".
    for (const auto& item : list) out /= item;
    // Only resolve prepends the working folder, and only when the joined path is not already
    // absolute.
    if (call.command() == "resolve" && !out.is_absolute()) {
        std::error_code ec;
        out = fs::current_path(ec) / out;
        if (ec) return fail("the working folder cannot be read: " + ec.message());
    }
    return out.empty() ? std::string(".") : normal(out);
}

Answer resolve_directory(const Invoke& call, const std::string& id) {
    Args args(call);
    ZEFO_TRY(const std::string name, args.text("directory"));
    auto dir = directory(name, id);
    if (!dir) return fail(invalid_args(call, "directory", dir.error().message));
    if (!*dir) return fail("the folder " + quoted_name(name) + " is not set on this desktop");
    ZEFO_TRY(const auto sub, args.optional_text("path"));
    fs::path out(**dir);
    if (sub && !sub->empty()) {
        const fs::path rel(*sub);
        // The result stays inside the folder asked for.
        for (const auto& part : rel)
            if (part == "..") return fail(invalid_args(call, "path", "must not leave the folder"));
        // An absolute path would replace the folder entirely when appended with /=.
        if (rel.is_absolute()) return fail(invalid_args(call, "path", "must be relative"));
        out /= rel;
    }
    return normal(out);
}

}  // namespace

Plugin make_path_plugin(std::string app_identifier) {
    PluginCommands commands;
    for (const char* name : {"basename", "dirname", "extname", "is_absolute", "normalize"}) commands[name] = path_part;
    for (const char* name : {"join", "resolve"}) commands[name] = joined_paths;
    // The identifier is moved into the lambda, so every resolve_directory call uses the one given
    // here.
    commands["resolve_directory"] = [id = std::move(app_identifier)](const Invoke& call) {
        return resolve_directory(call, id);
    };
    return command_plugin("path", std::move(commands));
}

}  // namespace zefo::desktop::plugins
