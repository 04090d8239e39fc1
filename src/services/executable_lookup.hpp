// Finding the model engine's executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zefo::services {

// The fixed candidates after the application's own folder, for `name`:
// <home>/.local/bin/<name>, /usr/local/bin/<name>, /usr/bin/<name>
// (the home-based one skipped when no home folder is known).
std::vector<std::string> executable_candidates(const std::string& name, const std::string& home);

// The program to start for `name`: the file beside the running executable,
// then the first fixed candidate that exists, then the first match on the
// search path (PATH) that exists, else `name` itself. Never fails.
std::string find_executable(const std::string& name);

// Writes "[zefo] Ollama sem llama-server ao lado do app (<folder>)." to
// stderr when `exe` lies directly in the application's folder and neither
// lib/ollama nor ../lib/ollama there holds llama-server. Returns whether
// the line was written.
bool check_llama_server(const std::string& exe);
// The same against a given application folder.
bool check_llama_server_in(const std::string& exe, const std::filesystem::path& app_dir);

}  // namespace zefo::services
