// Helpers of this folder's tests: a fresh data home for the scope.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <unistd.h>

namespace zefo::widget::testing {

namespace fs = std::filesystem;

// Points ZEFO_HOME at a new folder (not created: the writers create it) and
// removes it and restores the variable at the end.
class TempHome {
public:
    TempHome() {
        std::string tmpl = (fs::temp_directory_path() / "zefo-widget-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        home_ = root_ / "home";
        if (const char* old = std::getenv("ZEFO_HOME")) saved_ = old;
        ::setenv("ZEFO_HOME", home_.c_str(), 1);
    }
    ~TempHome() {
        if (saved_) ::setenv("ZEFO_HOME", saved_->c_str(), 1);
        else ::unsetenv("ZEFO_HOME");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& home() const { return home_; }
    const fs::path& root() const { return root_; }

    void write(const std::string& name, const std::string& text) const {
        fs::create_directories(home_);
        std::ofstream(home_ / name, std::ios::binary) << text;
    }
    std::optional<std::string> read(const std::string& name) const {
        std::ifstream in(home_ / name, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    fs::path root_;
    fs::path home_;
    std::optional<std::string> saved_;
};

}  // namespace zefo::widget::testing
