// Guards the layer order of src/: every `#include "folder/..."` of product
// code must point at a folder of a lower layer, or at a folder of the same
// layer where kSideways names that arrow. Tests and test helpers (files
// ending in _test.cpp, files named test_*, testdata folders and the test
// kit in src/testing) may include whatever they need and are not read.
//
// The table below is the one place the order is written; the README lists
// it too. The self-tests check the reader and the verdicts on a small
// planted tree; the last test runs over the whole of src/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Lowest first. A folder may include any folder of a lower layer.
const std::vector<std::vector<std::string>> kLayers = {
    {"base"},                                                // error type, Expected
    {"runtime"},                                             // coroutines, worker pool
    {"platform", "net", "config"},                           // OS calls, HTTP client, configuration
    {"desktop", "state"},                                    // toolkit layer; shared records
    {"commands", "updater"},                                 // command table; signed updates
    {"models", "bridge", "whatsapp", "widget", "services"},  // the subsystems
    {"app"},                                                 // wires everything at start
};

// Arrows between folders of one layer that are allowed.
const std::vector<std::pair<std::string, std::string>> kSideways = {
    {"services", "models"},  // the start-up sequence chooses and downloads the model
};

// Folders of test code only: never read, and never included by product code.
const std::vector<std::string> kTestFolders = {"testing"};

std::optional<std::size_t> layer_of(const std::string& folder) {
    for (std::size_t i = 0; i < kLayers.size(); ++i)
        if (std::find(kLayers[i].begin(), kLayers[i].end(), folder) != kLayers[i].end()) return i;
    return std::nullopt;
}

// Why `from` may not include `to`; empty when it may.
std::string refusal(const std::string& from, const std::string& to) {
    if (from == to) return "";
    const auto a = layer_of(from);
    const auto b = layer_of(to);
    if (!a) return from + " is in no layer";
    if (!b) return to + " is in no layer";
    if (*b < *a) return "";
    if (*b == *a &&
        std::find(kSideways.begin(), kSideways.end(), std::pair<std::string, std::string>{from, to}) != kSideways.end())
        return "";
    return *b == *a ? from + " -> " + to + " is sideways and not named" : from + " -> " + to + " points up";
}

struct Include {
    std::size_t line = 0;
    std::string folder;
};

// The folder of each `#include "folder/..."` line; angle-bracket includes,
// includes without a folder and commented-out lines are not arrows.
std::vector<Include> includes_of(const std::string& text) {
    static const std::regex directive(R"(^\s*#\s*include\s*"([A-Za-z0-9_]+)/[^"]*")");
    std::vector<Include> found;
    std::size_t line = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        ++line;
        std::smatch m;
        const std::string row = text.substr(at, end - at);
        if (std::regex_search(row, m, directive)) found.push_back({line, m[1]});
        at = end + 1;
    }
    return found;
}

bool is_test_code(const fs::path& relative) {
    const std::string name = relative.filename().string();
    if (name.size() > 9 && name.ends_with("_test.cpp")) return true;
    if (name.starts_with("test_")) return true;
    for (const auto& part : relative)
        if (part == "testdata" || std::find(kTestFolders.begin(), kTestFolders.end(), part.string()) != kTestFolders.end())
            return true;
    return false;
}

struct Scan {
    std::size_t files = 0;
    std::string report;
};

// Every arrow of the product code under `src` that the table does not allow,
// one line each: "<file>:<line>: <why>".
Scan scan_tree(const fs::path& src) {
    Scan scan;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".in"))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& path : files) {
        const fs::path relative = fs::relative(path, src);
        if (is_test_code(relative)) continue;
        const std::string from = relative.begin()->string();
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ++scan.files;
        for (const Include& inc : includes_of(text)) {
            const std::string why = refusal(from, inc.folder);
            if (!why.empty())
                scan.report += "src/" + relative.generic_string() + ":" + std::to_string(inc.line) + ": " + why + "\n";
        }
    }
    return scan;
}

TEST(Layering, TheTableAllowsDownwardsAndNamedSidewaysArrowsOnly) {
    struct Case {
        const char* from;
        const char* to;
        const char* refused;  // "" when allowed
    };
    const std::vector<Case> cases = {
        {"app", "widget", ""},
        {"app", "base", ""},
        {"widget", "desktop", ""},
        {"services", "models", ""},
        {"runtime", "base", ""},
        {"platform", "runtime", ""},
        {"state", "platform", ""},
        {"widget", "widget", ""},
        {"widget", "services", "widget -> services is sideways and not named"},
        {"models", "services", "models -> services is sideways and not named"},
        {"net", "platform", "net -> platform is sideways and not named"},
        {"desktop", "state", "desktop -> state is sideways and not named"},
        {"base", "runtime", "base -> runtime points up"},
        {"state", "desktop", "state -> desktop is sideways and not named"},
        {"services", "app", "services -> app points up"},
        {"platform", "desktop", "platform -> desktop points up"},
        {"app", "testing", "testing is in no layer"},
        {"newfolder", "base", "newfolder is in no layer"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.from, c.to), c.refused) << c.from << " -> " << c.to;
}

TEST(Layering, OnlyQuotedIncludesWithAFolderAreArrows) {
    const std::string text =
        "#include \"services/startup_task.hpp\"\n"
        "  #  include \"state/setup_status.hpp\"\n"
        "#include <nlohmann/json.hpp>\n"
        "// #include \"app/run.hpp\"\n"
        "#include \"local.hpp\"\n"
        "const char* s = \"#include \\\"app/x.hpp\\\"\";\n"
        "#include \"desktop/plugins/image.hpp\"";
    const auto found = includes_of(text);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].line, 1u);
    EXPECT_EQ(found[0].folder, "services");
    EXPECT_EQ(found[1].line, 2u);
    EXPECT_EQ(found[1].folder, "state");
    EXPECT_EQ(found[2].line, 7u);
    EXPECT_EQ(found[2].folder, "desktop");
}

// A small tree with one planted sideways arrow and one upward arrow in
// product code, beside test code that may include anything.
TEST(Layering, APlantedArrowIsReportedWithItsFileAndLine) {
    const fs::path root = fs::temp_directory_path() / ("zefo-layering-" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto put = [&](const std::string& relative, const std::string& text) {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative, std::ios::binary) << text;
    };
    put("widget/messages.cpp", "#include \"widget/messages.hpp\"\n#include \"state/setup_status.hpp\"\n"
                               "#include \"services/startup_task.hpp\"\n");
    put("widget/messages.hpp", "#pragma once\n#include \"desktop/app.hpp\"\n");
    put("state/shell_events.hpp", "#pragma once\n\n#include \"app/run.hpp\"\n");
    put("services/startup.cpp", "#include \"models/pull.hpp\"\n");
    put("widget/messages_test.cpp", "#include \"app/run.hpp\"\n");
    put("widget/test_support.hpp", "#include \"services/startup.hpp\"\n");
    put("platform/testdata/child_helper.cpp", "#include \"app/run.hpp\"\n");
    put("testing/server.cpp", "#include \"app/run.hpp\"\n");
    const Scan scan = scan_tree(root);
    fs::remove_all(root);
    EXPECT_EQ(scan.files, 4u);
    EXPECT_EQ(scan.report,
              "src/state/shell_events.hpp:3: state -> app points up\n"
              "src/widget/messages.cpp:3: widget -> services is sideways and not named\n");
}

TEST(Layering, NoProductIncludeOfTheTreeBreaksTheOrder) {
    const Scan scan = scan_tree(fs::path(ZEFO_TEST_SOURCE_DIR) / "src");
    EXPECT_GT(scan.files, 100u);
    EXPECT_EQ(scan.report, "") << "each arrow must point to a lower layer (the table in src/app/layering_test.cpp)";
}

}  // namespace
