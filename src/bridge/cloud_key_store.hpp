// Cloud API keys in the desktop's secret store (the Secret Service).
//
// One item per key name, found by the attributes service = "Zefo Cloud Keys"
// and account = <key name>. The values are user data: they are never logged
// and never written to a file of the shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace zefo::bridge {

inline constexpr const char* kCloudKeyService = "Zefo Cloud Keys";
inline constexpr std::size_t kCloudKeyMaxUtf16Bytes = 2560;
// How long one store operation may take (a locked keyring's prompt included).
inline constexpr std::chrono::milliseconds kCloudKeyStoreTimeout{10000};
// Changes that limit for the process (tests shorten it).
void set_cloud_key_store_timeout(std::chrono::milliseconds limit);

// The eight provider key names.
const std::vector<std::string>& fixed_key_names();

// Succeeds when the name is 8..128 bytes of A-Z, 0-9, "_" ending in
// "_API_KEY"; else "Invalid API key name: {}".
zefo::Expected<void> validate_key_name(const std::string& name);

// The key name of a custom endpoint: upper-cased, other characters "_",
// leading/trailing "_" removed ("LMSTUDIO" when empty), then "_API_KEY".
std::string custom_key_name(const std::string& engine);

// The eight fixed names plus, for a custom inference source, the custom
// endpoint's key name; sorted by bytes, no duplicates.
std::vector<std::string> managed_key_names();

// The operations below block the calling thread for up to the store's time
// limit: call them from rt::run_blocking, never on the event-loop thread.

// The value, none (no entry) or an error text.
zefo::Expected<std::optional<std::string>> read_cloud_key(const std::string& name);

// Stores a non-empty value; an empty value removes the entry. Error text on
// failure (the store keeps its former entry).
zefo::Expected<void> write_cloud_key(const std::string& name, const std::string& value);

// (name, value) when a non-empty value is stored; none otherwise, errors included.
std::optional<std::pair<std::string, std::string>> stored_cloud_key(const std::string& name);

// (name, value) of every managed key name with a stored value, in name order:
// the cloud keys the backend gets in its environment. Errors count as absent.
std::vector<std::pair<std::string, std::string>> stored_cloud_keys();

struct CloudKeyStatus {
    std::string key;
    bool set = false;
};

std::vector<CloudKeyStatus> cloud_key_status_list(const std::vector<std::string>& names);

// UTF-16 length in bytes of a UTF-8 value (a character outside the BMP counts
// four bytes); none when the value is not valid UTF-8.
std::optional<std::size_t> utf16_byte_length(const std::string& utf8);

}  // namespace zefo::bridge
