// zefo-update-installer: run as root by the shell's install command
// (pkexec), with the downloaded package and its signature. See installer.hpp.
#include "config/build_settings.hpp"
#include "updater/installer.hpp"

int main(int argc, char** argv) {
    zefo::updater::InstallerConfig config;
    config.pubkey = std::string(zefo::config::build::updater_pubkey);
    config.command = {"/usr/bin/apt-get", "install", "-y", "--reinstall"};
    // Sticky and root's: a folder root makes here cannot be entered, renamed
    // or removed by anyone else.
    config.work_parent = "/var/tmp";
    config.size_limit = zefo::config::build::updater_size_limit;
    return zefo::updater::installer_main(argc, argv, config);
}
