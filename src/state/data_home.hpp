// The home folder, the data home and the backend key configured by the user.
#pragma once

#include <filesystem>
#include <string>

#include "base/expected.hpp"

namespace zefo::state {

// $HOME when set and valid UTF-8 (also when empty), else $USERPROFILE, else "".
std::string home_dir();

// `value` with a leading "~" (exactly "~", or "~/" followed by more) replaced
// by `home`. Anything else is returned unchanged.
std::filesystem::path expand_home(const std::string& home, const std::string& value);

// $ZEFO_HOME (non-empty, "~" expanded), else $XDG_DATA_HOME/zefo, else
// <home>/.zefo. Computed afresh at every call; nothing is created.
std::filesystem::path data_home();

// The backend's API key: $ZEFO_API_KEY when set and not empty (not trimmed),
// else server.auth.api_key of config.toml in the data home when it is a
// string, else "". Reads the file at every call; never fails.
std::string read_api_key();

// The key from the text of a config.toml ("" when it does not parse or the
// key is missing or not a string).
std::string read_api_key_from_toml(const std::string& toml_text);

// Records engine.<engine>.host = <host> in config.toml of the data home,
// keeping the rest of the file's text as it was. Errors:
// "Invalid config.toml: {}" and "Failed to write config.toml: {}".
Expected<void> set_engine_host(const std::string& engine, const std::string& host);

// The text edit behind set_engine_host: the new document text, or the error
// ("Invalid config.toml: {}" or a text about a value that is in the way).
Expected<std::string> set_engine_host_in_text(const std::string& toml_text, const std::string& engine,
                                       const std::string& host);

}  // namespace zefo::state
