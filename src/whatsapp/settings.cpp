/*
 * Reads, interprets and rewrites the settings object. Loading turns any read or parse defect into
 * an empty object. Saving reads, changes and writes back that object, so unknown keys survive,
 * while a defective file is replaced by one holding just the new key. The flag readers default
 * differently: alerts count as on when unclear, open as off.
 */
#include "whatsapp/settings.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/atomic_write.hpp"

namespace zefo::whatsapp {

namespace fs = std::filesystem;

WhatsappSettings parse_whatsapp_settings(std::string_view bytes) {
    const auto empty = WhatsappSettings::object();
    if (!is_valid_utf8(bytes)) return empty;
    // The JSON reader would skip a byte-order mark; the file format has none.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return empty;
    auto value = parse_json(bytes, kMaxSettingsDepth);
    if (!value || !value->is_object()) return empty;
    return std::move(*value);
}

std::string serialize_whatsapp_settings(const WhatsappSettings& settings) {
    return compact_json(settings);
}

bool alerts_on(const WhatsappSettings& settings) {
    auto it = settings.find("alerts");
    // A missing or non-boolean value counts as on, so {"alerts":"no"} leaves alerts on.
    return it == settings.end() || !it->is_boolean() || it->get<bool>();
}

bool window_was_open(const WhatsappSettings& settings) {
    auto it = settings.find("open");
    return it != settings.end() && it->is_boolean() && it->get<bool>();
}

WhatsappSettings load_whatsapp_settings(const fs::path& data_home) {
    std::string bytes;
    try {
        std::ifstream in(data_home / kSettingsFileName, std::ios::binary);
        if (!in) return WhatsappSettings::object();
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A stream error in the middle of reading gives the empty object rather than a partial
        // text.
        if (in.bad()) return WhatsappSettings::object();
    } catch (const std::exception&) {
        return WhatsappSettings::object();  // a read error (a folder in the way, for one)
    }
    return parse_whatsapp_settings(bytes);
}

Expected<void> save_whatsapp_setting(const fs::path& data_home, const std::string& key, bool value) {
    WhatsappSettings settings = load_whatsapp_settings(data_home);
    settings[key] = value;
    ZEFO_TRY(platform::create_private_folders(data_home));
    ZEFO_TRY(platform::write_file_atomic(data_home / kSettingsFileName, serialize_whatsapp_settings(settings)));
    return {};
}

Expected<bool> set_whatsapp_alerts(const fs::path& data_home, std::optional<bool> enabled) {
    if (enabled) ZEFO_TRY(save_whatsapp_setting(data_home, "alerts", *enabled));
    // The answer is read back from the file rather than taken from `enabled`, so it shows what is
    // stored.
    return alerts_on(load_whatsapp_settings(data_home));
}

}  // namespace zefo::whatsapp
