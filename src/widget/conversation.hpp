// The widget's saved conversation `widget-conversation.json` in the data
// home: the valid messages of what the page last sent with "save:", at most
// the last 20, each normalised to {"content":…,"role":…,"ts":…}.
//
// The shell never adds, changes or deletes a message of its own. Saves are
// serialised by one process-wide lock and replace the file atomically.
//
// Bounds, so that no page can make the widget slow to start: a save payload
// over kMaxSavePayloadBytes, or holding a message whose content is over
// kMaxMessageBytes, is refused as malformed; the stored messages are the
// newest that fit kMaxConversationBytes. Reading keeps the same bounds (an
// over-long message is left out) and gives up on a file over
// kMaxConversationFileBytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zefo::widget {

inline constexpr std::size_t kMaxConversationMessages = 20;
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxConversationBytes = 1024 * 1024;
inline constexpr std::size_t kMaxSavePayloadBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxConversationFileBytes = 16 * 1024 * 1024;

// The normalised message object, or nullopt when `element` is not a valid
// message (role exactly "user"/"assistant", content a string; ts any JSON
// number truncated toward zero and clamped to 64 bits, else 0).
std::optional<nlohmann::json> read_conversation_message(const nlohmann::json& element);

// A JSON array of 0..20 normalised messages within the bounds; never fails.
nlohmann::json parse_widget_conversation(std::string_view text);

std::filesystem::path widget_conversation_path();  // <data home>/widget-conversation.json
nlohmann::json load_widget_conversation();

// The compact text to store, or nullopt when the payload is not one JSON
// array or passes a bound.
std::optional<std::string> validate_widget_conversation(std::string_view payload);

// Stores a valid payload; otherwise prints "[widget] ignoring malformed save
// payload" and leaves the file as it was.
void save_widget_conversation(std::string_view payload);

}  // namespace zefo::widget
