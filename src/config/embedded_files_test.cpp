#include "config/embedded_files.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "config/script_hashes.hpp"
#include "config/test_support.hpp"

namespace zefo::config {
const EmbeddedTables& fixture_tables();

namespace {

namespace fs = std::filesystem;
const fs::path kFixture = fs::path(ZEFO_TEST_SOURCE_DIR) / "src/config/testdata/ui";

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The hash source of bytes as stored, without making line ends uniform.
std::string raw_sha256_source(const std::string& bytes) {
    unsigned char d[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, d, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::vector<std::string> sources(const std::vector<CspHash>& hs) {
    std::vector<std::string> out;
    for (const auto& h : hs) out.emplace_back(h.source);
    return out;
}

TEST(EmbeddedFiles, EveryFileOfTheFolderComesBackByteForByte) {
    EmbeddedFiles files(fixture_tables());
    files.setup();
    std::size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(kFixture)) {
        if (!e.is_regular_file()) continue;
        ++count;
        const std::string key = "/" + fs::relative(e.path(), kFixture).generic_string();
        const auto got = files.get(key);
        ASSERT_TRUE(got) << key;
        EXPECT_EQ(*got, read(e.path())) << key;
    }
    EXPECT_EQ(files.size(), count);
    // A PNG is stored as a stream longer than the image, yet comes back exact.
    EXPECT_GT(files.stream("/image.png")->size(), read(kFixture / "image.png").size());
    // Keys are the path with its leading "/", compared byte for byte.
    EXPECT_FALSE(files.get("index.html"));
    EXPECT_FALSE(files.get("/INDEX.HTML"));
    EXPECT_FALSE(files.get("/missing.js"));
    EXPECT_TRUE(files.get("/dir com espaço/ação.txt"));
}

TEST(EmbeddedFiles, IterVisitsEveryEntryInSlotOrder) {
    EmbeddedFiles files(fixture_tables());
    std::vector<std::string> keys;
    files.iter([&](std::string_view key, std::span<const unsigned char> stream) {
        keys.emplace_back(key);
        EXPECT_TRUE(brotli_decompress(stream)) << key;
    });
    ASSERT_EQ(keys.size(), files.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(fixture_tables().files[i].key, keys[i]);
}

TEST(EmbeddedFiles, ScriptHashesFollowPathOrderAndUniformLineEnds) {
    EmbeddedFiles files(fixture_tables());
    // Global list: every ".js" file by path ignoring case (a, app, B, crlf).
    const std::vector<std::string> global = {
        sha256_source(read(kFixture / "assets/a.js")), sha256_source(read(kFixture / "assets/app.js")),
        sha256_source(read(kFixture / "assets/B.js")), sha256_source("line1();\nline2();\nline3();\n")};
    EXPECT_EQ(sources(files.csp_hashes("/unknown.html")), global);
    // The CR LF script is listed with the hash of its LF text.
    EXPECT_EQ(global[3], sha256_source("line1();\nline2();\nline3();\n"));
    EXPECT_NE(global[3], raw_sha256_source(read(kFixture / "assets/crlf.js")));

    // index.html: the JSON element and the inline script (not the commented
    // one, not the one that only names a file).
    auto index = sources(files.csp_hashes("/index.html"));
    ASSERT_EQ(index.size(), global.size() + 2);
    EXPECT_EQ(index[4], sha256_source("{\"a\": 1}"));
    EXPECT_EQ(index[5], sha256_source("window.fixtureRan = true;"));
    // widget.html: three, the third with CR LF made uniform.
    auto widget = sources(files.csp_hashes("/widget.html"));
    ASSERT_EQ(widget.size(), global.size() + 3);
    EXPECT_EQ(widget[6], sha256_source("\nthree()\n"));
    // Pages without scripts have an entry with no hashes.
    EXPECT_EQ(sources(files.csp_hashes("/sub/page.html")), global);
    EXPECT_EQ(fixture_tables().pages.size(), 4u);
    for (const auto& h : files.csp_hashes("/widget.html")) {
        EXPECT_EQ(h.kind, CspHash::Kind::Script);
        EXPECT_EQ(h.source.size(), 53u);
    }
}

TEST(EmbeddedFiles, DamagedStreamsGiveNothing) {
    std::mt19937 rng(7);
    std::string big;
    for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>(rng() % 16 + 'a'));
    const std::string good = testing::brotli(big);
    // Brotli carries no checksum: a flipped data bit can still decode, so
    // the damaged stream here is one whose structure is broken.
    const std::string garbage(64, '\xff');
    testing::MemoryTable t({{"/big.txt", good},
                            {"/empty.txt", testing::brotli("")},
                            {"/truncated.txt", good.substr(0, good.size() - 10)},
                            {"/trailing.txt", good + "xx"},
                            {"/garbage.txt", garbage},
                            {"/zero.txt", ""}});
    EmbeddedFiles files(t.tables());
    EXPECT_EQ(files.get("/big.txt"), big);  // many 4096-byte blocks both ways
    EXPECT_EQ(files.get("/empty.txt"), std::string());
    EXPECT_FALSE(files.get("/truncated.txt"));
    EXPECT_FALSE(files.get("/trailing.txt"));
    EXPECT_FALSE(files.get("/garbage.txt"));
    EXPECT_FALSE(files.get("/zero.txt"));
}

TEST(InlineScripts, FindsScriptElementsWithContent) {
    const auto s = inline_scripts(
        "<script>a</script><scripts>x</scripts><SCRIPT type=module>b</Script >"
        "<script src=\"x.js\"></script><!-- <script>c</script> --><script data-x='</p>'>d</script>"
        "<script>unclosed");
    EXPECT_EQ(s, (std::vector<std::string_view>{"a", "b", "d", "unclosed"}));
    EXPECT_EQ(normalize_line_ends("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
}

// The table generated from the project's interface folder.
TEST(EmbeddedFiles, BuildsTheInterfaceFolder) {
    EmbeddedFiles files(interface_tables());
    const auto index = files.get("/index.html");
    ASSERT_TRUE(index);
    const auto scripts = inline_scripts(*index);
    ASSERT_FALSE(scripts.empty());
    const auto hashes = sources(files.csp_hashes("/index.html"));
    for (auto s : scripts) EXPECT_NE(std::find(hashes.begin(), hashes.end(), sha256_source(s)), hashes.end());
}

}  // namespace
}  // namespace zefo::config
