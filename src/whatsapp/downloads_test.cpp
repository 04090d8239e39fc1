#include "whatsapp/downloads.hpp"

#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace zefo::whatsapp {
namespace {

namespace fs = std::filesystem;

class DownloadsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zefo-downloads-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void touch(const std::string& name) { std::ofstream(dir_ / name) << "old"; }
    std::string name_for(const std::string& proposed) {
        return unique_download_path(dir_, proposed).filename().string();
    }
    fs::path dir_;
};

TEST(DownloadNames, PageNamesAreMadeSafe) {
    struct Case {
        std::string proposed, safe;
    };
    const Case cases[] = {
        {"Documento do WhatsApp.pdf", "Documento do WhatsApp.pdf"},
        {"../../.bashrc", ".bashrc"},
        {"/etc/passwd", "passwd"},
        {"dir/", "arquivo"},
        {"..", "arquivo"},
        {".", "arquivo"},
        {"", "arquivo"},
        {"a\nb", "a_b"},
        {"a\tb\x7F" "c", "a_b_c"},
        {"a\xC2\x85" "b", "a_b"},         // NEL, a C1 control
        {"..\\..\\x.exe", ".._.._x.exe"},  // backslashes are no separators here, but no use either
        {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
        {"foto ação.jpg", "foto ação.jpg"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.proposed), c.safe) << c.proposed;

    const std::string longest = safe_download_name(std::string(300, 'n') + ".pdf");
    EXPECT_EQ(longest.size(), 200u);
    EXPECT_EQ(longest.substr(longest.size() - 4), ".pdf");
    const std::string wide = safe_download_name(std::string(150, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" +
                                                std::string(150, 'y'));
    EXPECT_LE(wide.size(), 200u);
    EXPECT_EQ(safe_download_name(wide), wide);  // still valid UTF-8: nothing repaired
}

TEST_F(DownloadsFolder, FreeNamesNeverOverwrite) {
    EXPECT_EQ(name_for("invoice.pdf"), "invoice.pdf");
    touch("invoice.pdf");
    touch("invoice (1).pdf");
    EXPECT_EQ(name_for("invoice.pdf"), "invoice (2).pdf");

    struct Case {
        std::string existing, proposed, chosen;
    };
    const Case cases[] = {
        {"photo.tar.gz", "photo.tar.gz", "photo.tar (1).gz"},
        {"arquivo", "arquivo", "arquivo (1)"},
        {".profile", ".profile", ".profile (1)"},
        {"dot.", "dot.", "dot (1)."},
    };
    for (const auto& c : cases) {
        touch(c.existing);
        EXPECT_EQ(name_for(c.proposed), c.chosen) << c.proposed;
    }
    // A dangling link counts as taken too.
    fs::create_symlink(dir_ / "nowhere", dir_ / "link.txt");
    EXPECT_EQ(name_for("link.txt"), "link (1).txt");
}

TEST_F(DownloadsFolder, TheMapRecordsChoosesAndForgets) {
    DownloadMap map(dir_);
    touch("invoice.pdf");
    const auto chosen = map.requested("https://h/1", "/elsewhere/../../invoice.pdf");
    EXPECT_EQ(chosen, dir_ / "invoice (1).pdf");
    EXPECT_EQ(map.requested("https://h/2", "/proposed/"), dir_ / "arquivo");
    EXPECT_EQ(map.size(), 2u);

    // No path in the finish event: the one chosen at the request.
    EXPECT_EQ(map.finished("https://h/1", std::nullopt, true), chosen);
    // A failed download opens nothing and leaves no entry.
    EXPECT_EQ(map.finished("https://h/2", dir_ / "arquivo", false), std::nullopt);
    EXPECT_EQ(map.size(), 0u);
    // Never requested and no path: nothing to open.
    EXPECT_EQ(map.finished("https://h/3", std::nullopt, true), std::nullopt);

    // Same URL twice: the second request replaces the entry; the first to
    // finish removes it, the other relies on its own path.
    map.requested("https://h/same", "/p/a.txt");
    const auto second = map.requested("https://h/same", "/p/a.txt");
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.finished("https://h/same", std::nullopt, true), second);
    EXPECT_EQ(map.finished("https://h/same", std::nullopt, true), std::nullopt);
    EXPECT_EQ(map.finished("https://h/same", dir_ / "a.txt", true), dir_ / "a.txt");
}

// Downloads of one name that start together each get a file of their own,
// and a failed one gives its reserved name back.
TEST_F(DownloadsFolder, SimultaneousDownloadsOfOneNameGetTheirOwnFiles) {
    DownloadMap map(dir_);
    std::vector<std::thread> threads;
    std::vector<fs::path> chosen(40);
    for (std::size_t i = 0; i < chosen.size(); ++i)
        threads.emplace_back([&, i] { chosen[i] = map.requested("https://h/" + std::to_string(i), "/p/foto.jpg"); });
    for (auto& t : threads) t.join();
    std::set<fs::path> distinct(chosen.begin(), chosen.end());
    EXPECT_EQ(distinct.size(), chosen.size());
    for (const auto& path : chosen) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(map.finished("https://h/0", std::nullopt, false), std::nullopt);
    EXPECT_FALSE(fs::exists(chosen[0]));
    std::ofstream(chosen[1]) << "escrito";
    EXPECT_EQ(map.finished("https://h/1", std::nullopt, false), std::nullopt);
    EXPECT_TRUE(fs::exists(chosen[1]));
}

TEST_F(DownloadsFolder, WithoutADownloadsFolderTheProposedFolderGetsASafeFreeName) {
    DownloadMap map(std::nullopt);
    touch("y.bin");
    EXPECT_EQ(map.requested("u", dir_ / "y.bin"), dir_ / "y (1).bin");
    EXPECT_EQ(map.requested("v", dir_ / "a\nb"), dir_ / "a_b");
    EXPECT_EQ(map.finished("u", std::nullopt, true), dir_ / "y (1).bin");
}

}  // namespace
}  // namespace zefo::whatsapp
