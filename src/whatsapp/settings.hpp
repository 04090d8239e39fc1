#pragma once
// The WhatsApp window's settings file `whatsapp.json` in the data home: one
// JSON object with the user's two choices, `alerts` (desktop notifications,
// on unless the boolean false) and `open` (the window was opened, so it comes
// back at the next start; only the boolean true counts). Keys the shell does
// not know survive a rewrite unchanged.
//
// Nothing is cached: every user reads the file afresh. Reading never fails
// (any defect reads as the empty object); writing replaces the whole file
// atomically with the compact form, keys in byte order:
//   {"alerts":false,"open":true}

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace zefo::whatsapp {

// A generic JSON object; nlohmann::json keeps object keys in byte order.
using WhatsappSettings = nlohmann::json;

inline constexpr std::string_view kSettingsFileName = "whatsapp.json";

// Deeper nesting than the two flags need, with room for what others add;
// a file nested deeper reads as the empty object (and the next save
// replaces it).
inline constexpr std::size_t kMaxSettingsDepth = 64;

// The settings from the text of the file: the empty object for text that is
// not valid UTF-8, starts with a byte-order mark, is not one JSON value
// (white space around it allowed), is nested deeper than kMaxSettingsDepth
// or is not an object.
WhatsappSettings parse_whatsapp_settings(std::string_view bytes);

// The file's text: compact, keys in byte order, no line break at the end.
std::string serialize_whatsapp_settings(const WhatsappSettings& settings);

// `alerts` is on unless it holds the boolean false.
bool alerts_on(const WhatsappSettings& settings);
// `open` counts only when it holds the boolean true.
bool window_was_open(const WhatsappSettings& settings);

// Reads `whatsapp.json` in `data_home`; a missing or unreadable file gives
// the empty object. Never fails, prints nothing.
WhatsappSettings load_whatsapp_settings(const std::filesystem::path& data_home);

// Reads the settings, sets `key` to the boolean `value`, creates the data
// home when missing and writes the file whole. Fails with the system's text
// when the folder or the file cannot be written; the old file then stays.
Expected<void> save_whatsapp_setting(const std::filesystem::path& data_home, const std::string& key,
                                            bool value);

// The body of the command `whatsapp_alerts`: stores `enabled` when given,
// then answers the stored `alerts` state read afresh.
Expected<bool> set_whatsapp_alerts(const std::filesystem::path& data_home, std::optional<bool> enabled);

}  // namespace zefo::whatsapp
