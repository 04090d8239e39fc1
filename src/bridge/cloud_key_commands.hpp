// The cloud-key commands on top of the key store: the status list, and
// push_cloud_keys, which stores (or, for a blank value, removes) one key and
// then tells the local backend through POST /v1/cloud/reload
// {"keys":{"<name>":"<value>"}} with a 10 s limit whose outcome is ignored.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "runtime/runtime.hpp"

namespace zefo::bridge {

inline constexpr std::chrono::seconds kCloudReloadTimeout{10};

// [{"key":…,"set":…}, …] for the managed key names, in their order. Never fails.
rt::Task<nlohmann::ordered_json> cloud_key_status();

// Trims the value (Unicode white space), writes it to the store, then sends
// the reload request to the local backend. The store's error text when the
// write fails (nothing is sent then).
rt::Task<Expected<void>> push_cloud_keys(std::string name, std::string value);

}  // namespace zefo::bridge
