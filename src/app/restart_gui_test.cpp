// A restart starts the program at the path the shell was started from. An
// update replaces the file the shell runs from: it renames a new program
// over it, or moves it aside and writes the new program in its place. The
// restart the interface then asks for (`plugin:process|restart`), and the
// guard's restart after the web engine's abort, must start that new
// program, by the shell's path and with the shell's arguments, once the
// services have ended; when nothing the kernel can run is at the path, they
// start the running program again instead, and the log says so. The shell
// runs from a copy of this test program where the executable lies beside
// the stand-ins (the shell under test: the product's own assembly, guard
// first, with a page the case can drive). The new program is a script that
// records how it was started and which services still ran, and ends; the
// running program started again writes the same record (see
// kRestartingMarker).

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

constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms kNotExecutable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read;

// How the update replaced the running file, and what a restart must start.
struct Replacement {
    const char* name;
    // The running file is moved to zefo-desktop.old and the new file written
    // at the path; else the new file is renamed over the running one.
    bool moved_aside;
    const char* new_file;  // its text; nullptr: nothing at the path
    fs::perms mode;
    // What the restart chooses (its log line names it), and what runs: the
    // file at the path, else the running program. They differ when the
    // kernel refuses the file chosen.
    bool chooses_the_new_file;
    bool runs_the_new_file;
};

const Replacement kReplacements[] = {
    {"RenamedOver", false, kInstalledProgram, kExecutable, true, true},
    {"MovedAside", true, kInstalledProgram, kExecutable, true, true},
    {"NotExecutableAtThePath", true, kInstalledProgram, kNotExecutable, false, false},
    {"MissingAtThePath", true, nullptr, kExecutable, false, false},
    {"NotRunnableByTheKernel", true, "echo this text is no program\n", kExecutable, true, false},
};

enum class Restart { Page, Guard };

void PrintTo(const Replacement& r, std::ostream* os) { *os << r.name; }
void PrintTo(Restart r, std::ostream* os) {
    *os << (r == Restart::Page ? "the page's restart" : "the guard's restart");
}

class UpdateRestart : public RealShellTest, public ::testing::WithParamInterface<std::tuple<Replacement, Restart>> {
protected:
    fs::path program() const { return dir_ / "app" / "zefo-desktop"; }
    fs::path moved_aside() const { return dir_ / "app" / "zefo-desktop.old"; }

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

    void replace_program(const Replacement& r) {
        if (r.moved_aside) {
            fs::rename(program(), moved_aside());
            if (r.new_file == nullptr) return;
            write_bytes(program(), r.new_file);
            fs::permissions(program(), r.mode);
            return;
        }
        // As a package install does: written beside the old one and renamed
        // over it.
        const fs::path fresh = dir_ / "app" / "zefo-desktop.new";
        write_bytes(fresh, r.new_file);
        fs::permissions(fresh, r.mode);
        fs::rename(fresh, program());
    }

    // The lines of the started program's record; empty before it is there.
    std::vector<std::string> started_record() const {
        std::vector<std::string> lines;
        std::istringstream in(read_bytes(dir_ / kStartedRecord));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TEST_P(UpdateRestart, StartsTheProgramAtThePathElseTheRunningOne) {
    const auto& [replacement, restart] = GetParam();
    std::optional<platform::Child> shell = start_ready_shell();
    ASSERT_TRUE(shell);
    replace_program(replacement);
    write_bytes(dir_ / kRestartingMarker, "");
    std::vector<std::string> args;
    if (restart == Restart::Page) {
        write_bytes(dir_ / ("restart-" + std::to_string(*shell->pid())), "");
        args = {"--hidden"};
    } else {
        ASSERT_TRUE(end_by_the_engines_abort(*shell));
        args = {kShellUnderTestArgs[0], kShellUnderTestArgs[1]};
    }

    std::vector<std::string> record;
    ASSERT_TRUE(eventually([&] { return !(record = started_record()).empty(); }, "a program started by the restart"));
    std::vector<std::string> want{(replacement.runs_the_new_file ? program() : moved_aside()).string()};
    want.insert(want.end(), args.begin(), args.end());
    want.push_back("--");
    EXPECT_EQ(record, want) << "the restart did not start "
                            << (replacement.runs_the_new_file ? "the program at the path" : "the running program")
                            << " with the shell's arguments after the services had ended (the record: path, "
                               "arguments, \"--\", services)";

    // The log names what the restart chose, and what runs instead when the
    // kernel refused it.
    const std::string chosen =
        replacement.chooses_the_new_file
            ? "the program at " + program().string()
            : "the running program (/proc/self/exe) since nothing runnable is at " + program().string();
    const std::string said = restart == Restart::Page ? "[desktop] restarting: starting " + chosen + "\n"
                                                      : ", " + chosen + " (restart 1 of at most 3";
    EXPECT_TRUE(
        eventually([&] { return shell_log().find(said) != std::string::npos; }, "the restart's word on what it starts"))
        << "the log does not say: " << said;
    const std::string refused = "[restart] could not start " + program().string() +
                                ": Exec format error; starting the running program (/proc/self/exe) instead\n";
    if (replacement.chooses_the_new_file != replacement.runs_the_new_file)
        EXPECT_NE(shell_log().find(refused), std::string::npos) << "the log does not say: " << refused;
    else
        EXPECT_EQ(shell_log().find("[restart] could not start"), std::string::npos);

    if (restart == Restart::Page) {
        const auto code = rt::block_on(shell->wait(), 60s);
        EXPECT_TRUE(code && *code == 0) << "the started program did not end as it does";
    }
    EXPECT_TRUE(eventually([&] { return nothing_left(); }, "nothing left after the restart"));
}

INSTANTIATE_TEST_SUITE_P(
    Replacements, UpdateRestart,
    ::testing::Combine(::testing::ValuesIn(kReplacements), ::testing::Values(Restart::Page, Restart::Guard)),
    [](const ::testing::TestParamInfo<UpdateRestart::ParamType>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Restart::Page ? "_ThePagesRestart" : "_TheGuardsRestart");
    });

// The shell under test these cases start.
TEST(ShellUnderTest, DISABLED_RunsTheProductUntilAskedToQuit) { run_shell_under_test(); }

}  // namespace
}  // namespace zefo::app
