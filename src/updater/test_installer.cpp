// The update installer as the tests run it: the same body, with the test's
// key, package-installer stand-in and work folder taken from the environment
// (the shipped program has them built in).
#include <cstdlib>

#include "updater/installer.hpp"

int main(int argc, char** argv) {
    auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    zefo::updater::InstallerConfig config;
    config.pubkey = env("ZEFO_TEST_INSTALLER_PUBKEY");
    config.command = {env("ZEFO_TEST_INSTALLER_PROGRAM")};
    config.work_parent = env("ZEFO_TEST_INSTALLER_WORK");
    return zefo::updater::installer_main(argc, argv, config);
}
