// The generator as the build runs it: any folder with an index.html gives a
// table; a folder without one is refused with a clear message.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Exit code and the merged stdout and stderr of one generator run; the code stays -1 when the
// process cannot be started or does not exit normally.
struct GenRun {
    int code;
    std::string output;
};

GenRun run(const std::string& args) {
    // Stderr is redirected into the pipe so the generator's error messages, which it writes to
    // std::cerr, land in `output`.
    const std::string cmd = std::string(ZEFO_EMBED_GEN) + " " + args + " 2>&1";
    GenRun r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) r.output += buf;
    const int status = pclose(p);
    // WEXITSTATUS is only meaningful after a normal exit, so a process ended by a signal is
    // reported as -1.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class EmbedGen : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps concurrent test processes apart; remove_all clears
        // whatever an earlier process with the same id left behind.
        dir_ = fs::temp_directory_path() / ("embed-gen-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        // "in/a" is made up front because `write` opens files without creating their parent
        // folders.
        fs::create_directories(dir_ / "in" / "a");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const fs::path& rel, const std::string& text) { std::ofstream(dir_ / "in" / rel) << text; }
    fs::path dir_;
};

TEST_F(EmbedGen, BuildsAnyFolderWithAnIndexAndRefusesOneWithout) {
    write("a/b.js", "x()");
    GenRun r = run("table " + (dir_ / "in").string() + " " + (dir_ / "out").string() + " t1");
    // Only "a/b.js" exists yet, so the generator throws for the missing index.html and main turns
    // that into exit code 1.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find("has no index.html"), std::string::npos) << r.output;

    write("index.html", "<script>boot()</script>");
    r = run("table " + (dir_ / "in").string() + " " + (dir_ / "out").string() + " t1");
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(fs::exists(dir_ / "out" / "t1.cpp"));
    EXPECT_TRUE(fs::exists(dir_ / "out" / "t1.blob"));
    std::ifstream cpp(dir_ / "out" / "t1.cpp");
    std::stringstream ss;
    ss << cpp.rdbuf();
    EXPECT_NE(ss.str().find("\"/a/b.js\""), std::string::npos);
    EXPECT_NE(ss.str().find("const EmbeddedTables& t1()"), std::string::npos);

    // A missing folder fails the directory check (exit 1); an unknown verb prints the usage and
    // exits with 2.
    EXPECT_EQ(run("table " + (dir_ / "missing").string() + " " + (dir_ / "out").string() + " t2").code, 1);
    EXPECT_EQ(run("nonsense").code, 2);
}

}  // namespace
