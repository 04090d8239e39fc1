// The "shell" facility: which addresses the page may open (the opening is the
// framework's, desktop/shell_open.hpp), and running the model engine that
// ships beside the app as a sidecar.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"

namespace zefo::app {

// Addresses the interface may open through `plugin:shell|open`: http, https,
// mailto and tel. Everything else (file:, custom schemes, bare paths) is
// refused, so page content cannot make the shell open local programs or files.
bool is_openable_address(std::string_view address);

// The program scope of `execute` and `spawn`: each allowed program by name,
// whether it is a sidecar (shipped beside the app) and whether any arguments
// are allowed.
struct ScopedProgram {
    std::string name;
    bool sidecar = false;
    bool any_args = false;
};

// The scope the interface's calls of `execute` carry: the model engine
// "binaries/ollama" as a sidecar, with any arguments.
std::vector<ScopedProgram> execute_scope();

// Checks a program request against a scope: succeeds when allowed; otherwise
// the refusal ("Scoped command {} not found", or the improper-sidecar text).
Expected<void> check_scope(const std::vector<ScopedProgram>& scope,
                                       std::string_view program, bool sidecar);

// The file that runs for a sidecar name: the last path element looked up
// like the services look up the engine (beside the executable, then the
// usual folders, then PATH).
std::string sidecar_path(std::string_view name);

desktop::Plugin make_shell_plugin();

}  // namespace zefo::app
