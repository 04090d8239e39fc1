// A restart after an update starts the program installed now. An update
// renames a new program over the file the shell runs from; the restart the
// interface then asks for (`plugin:process|restart`), and the guard's
// restart after the web engine's abort, must start that program, by the
// path the shell was started from and with the shell's arguments, once the
// services have ended. The shell runs from a copy of this test program
// where the executable lies beside the stand-ins (the shell under test: the
// product's own assembly, guard first, with a page the case can drive). The
// update is a script that records how it was started and which services
// still ran, and ends.

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/test_support_real_shell.hpp"

namespace zefo::app {
namespace {

// The program the update installs: writes the path it was started as, its
// arguments, "--" and the executables of the services still running into
// the record, then ends.
constexpr const char* kInstalledProgram = R"(#!/bin/sh
out="$ZEFO_TEST_SHELL_FOLDER/started"
{
  printf '%s\n' "$0" "$@" --
  for exe in /proc/[0-9]*/exe; do readlink "$exe"; done 2>/dev/null |
    grep -F -e "$ZEFO_TEST_SHELL_FOLDER/engine/" -e "$ZEFO_TEST_SHELL_FOLDER/app/backend/"
} >"$out.part"
mv "$out.part" "$out"
)";

class UpdateRestart : public RealShellTest {
protected:
    fs::path program() const { return dir_ / "app" / "zefo-desktop"; }

    // Starts the shell under test from the executable's place and waits
    // until it is ready with both services.
    std::optional<platform::Child> start_ready_shell() {
        fs::copy_file(platform::executable_path(), program(), fs::copy_options::overwrite_existing);
        platform::Child shell = start_shell_under_test({}, program());
        const bool ready = eventually([&] { return report_of(*shell.pid()).is_object(); }, "the shell to be ready");
        EXPECT_TRUE(ready);
        if (!ready) return std::nullopt;
        expect_ready_and_answering(report_of(*shell.pid()));
        EXPECT_TRUE(services_running()) << "the services are not running";
        return shell;
    }

    // As a package install does: the new program is written beside the old
    // one and renamed over it.
    void install_update() {
        const fs::path fresh = dir_ / "app" / "zefo-desktop.new";
        write_bytes(fresh, kInstalledProgram);
        fs::permissions(fresh, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        fs::rename(fresh, program());
    }

    // The lines of the started program's record; empty before it is there.
    std::vector<std::string> started_record() const {
        std::vector<std::string> lines;
        std::istringstream in(read_bytes(dir_ / kStartedRecord));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Waits for the record of the program the restart started and checks
    // that it is the installed one, started with `args`, with no service
    // left running.
    void expect_installed_program_started(const std::vector<std::string>& args) {
        std::vector<std::string> record;
        ASSERT_TRUE(
            eventually([&] { return !(record = started_record()).empty(); }, "a program started by the restart"));
        std::vector<std::string> want{program().string()};
        want.insert(want.end(), args.begin(), args.end());
        want.push_back("--");
        EXPECT_EQ(record, want) << "the restart did not start the installed program with the shell's arguments "
                                   "after the services had ended (the record: path, arguments, \"--\", services)";
    }
};

TEST_F(UpdateRestart, ThePagesRestartStartsTheInstalledProgramOnceTheServicesAreStopped) {
    std::optional<platform::Child> shell = start_ready_shell();
    ASSERT_TRUE(shell);
    install_update();
    write_bytes(dir_ / ("restart-" + std::to_string(*shell->pid())), "");
    expect_installed_program_started({"--hidden"});
    EXPECT_NE(shell_log().find("[desktop] restarting: starting the program at " + program().string() + "\n"),
              std::string::npos);
    const auto code = rt::block_on(shell->wait(), 60s);
    EXPECT_TRUE(code && *code == 0) << "the started program did not end as it does";
    EXPECT_TRUE(eventually([&] { return nothing_left(); }, "nothing left after the restart"));
}

TEST_F(UpdateRestart, TheGuardsRestartAfterTheEnginesAbortStartsTheInstalledProgram) {
    std::optional<platform::Child> shell = start_ready_shell();
    ASSERT_TRUE(shell);
    install_update();
    ASSERT_TRUE(end_by_the_engines_abort(*shell));
    expect_installed_program_started({kShellUnderTestArgs[0], kShellUnderTestArgs[1]});
    const std::string said = ", the program at " + program().string() + " (restart 1 of at most 3";
    EXPECT_TRUE(
        eventually([&] { return shell_log().find(said) != std::string::npos; }, "the guard's word on what it started"));
    EXPECT_TRUE(eventually([&] { return nothing_left(); }, "nothing left after the restart"));
}

// The shell under test these cases start.
TEST(ShellUnderTest, DISABLED_RunsTheProductUntilAskedToQuit) { run_shell_under_test(); }

}  // namespace
}  // namespace zefo::app
