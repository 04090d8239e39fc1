// A build has one version: the package's (CPack's CPACK_PACKAGE_VERSION,
// from project(VERSION) of the top CMakeLists.txt). The app reports it, the
// updater compares update manifests with it, the context parses it and the
// support report names it; a release that raises project(VERSION) raises
// them all.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/facilities.hpp"
#include "bridge/support_report.hpp"
#include "config/context.hpp"

namespace zefo::app {
namespace {

const std::string kCPackConfig = ZEFO_TEST_BINARY_DIR "/CPackConfig.cmake";

// CPACK_PACKAGE_VERSION as CPack reads it from the build folder; empty when
// the file or the line is missing.
std::string package_version() {
    std::ifstream in(kCPackConfig);
    std::stringstream text;
    text << in.rdbuf();
    static const std::regex line(R"re((^|\n)set\(CPACK_PACKAGE_VERSION "([^"]*)"\))re");
    std::smatch m;
    const std::string s = text.str();
    return std::regex_search(s, m, line) ? m[2].str() : std::string();
}

TEST(BuildVersion, EveryUseIsThePackageVersion) {
    const std::string package = package_version();
    ASSERT_FALSE(package.empty()) << "no CPACK_PACKAGE_VERSION in " << kCPackConfig;

    EXPECT_EQ(app_package_info().version, package) << "plugin:app|version";
    EXPECT_EQ(updater_settings().current_version, package) << "the updater's running version";
    EXPECT_EQ(config::app_config().version, package) << "the configuration record";
    const config::ApplicationContext ctx = config::generate_context(config::EmbeddedFiles(config::interface_tables()));
    EXPECT_EQ(ctx.package_info.version.to_string(), package) << "the context's package information";
    const std::string report = bridge::report_version_text();
    EXPECT_EQ(report.rfind("Vers\xC3\xA3o " + package + " \xC2\xB7 linux ", 0), 0u) << "the support report: " << report;
}

}  // namespace
}  // namespace zefo::app
