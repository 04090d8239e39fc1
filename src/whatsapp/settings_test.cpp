#include "whatsapp/settings.hpp"

#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zefo::whatsapp {
namespace {

namespace fs = std::filesystem;

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zefo-whatsapp-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        home_ = root_ / "data" / "home";  // missing: the writer creates it
    }
    void TearDown() override { fs::remove_all(root_); }

    void put(const std::string& bytes) {
        fs::create_directories(home_);
        std::ofstream(home_ / "whatsapp.json", std::ios::binary) << bytes;
    }
    std::string file() const {
        std::ifstream in(home_ / "whatsapp.json", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    fs::path root_, home_;
};

TEST(SettingsText, DamagedTextReadsAsTheEmptyObject) {
    struct Case {
        std::string bytes;
        std::string read;  // serialised result
    };
    const Case cases[] = {
        {"", "{}"},
        {"[]", "{}"},
        {"null", "{}"},
        {"\"x\"", "{}"},
        {"not json", "{}"},
        {"{\"open\":true} x", "{}"},
        {"{\"open\":true}{}", "{}"},
        {"\xEF\xBB\xBF{\"open\":true}", "{}"},         // byte-order mark
        {"{\"open\":\"\xFF\"}", "{}"},                  // not UTF-8
        {" \t\r\n{\"open\":true}\n ", "{\"open\":true}"},  // white space around it
        {"{\"zoom\":2,\"open\":true,\"alerts\":0}", "{\"alerts\":0,\"open\":true,\"zoom\":2}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serialize_whatsapp_settings(parse_whatsapp_settings(c.bytes)), c.read) << c.bytes;
}

TEST(SettingsText, OnlyBooleansCount) {
    struct Case {
        std::string bytes;
        bool alerts;
        bool open;
    };
    const Case cases[] = {
        {"{}", true, false},
        {"{\"alerts\":false,\"open\":true}", false, true},
        {"{\"alerts\":\"no\",\"open\":\"yes\"}", true, false},
        {"{\"alerts\":0,\"open\":1}", true, false},
        {"{\"alerts\":null}", true, false},
        {"{\"alerts\":true,\"open\":false}", true, false},
    };
    for (const auto& c : cases) {
        auto s = parse_whatsapp_settings(c.bytes);
        EXPECT_EQ(alerts_on(s), c.alerts) << c.bytes;
        EXPECT_EQ(window_was_open(s), c.open) << c.bytes;
    }
}

TEST_F(SettingsFile, AlertsQueryOnAMissingFileWritesNothing) {
    auto answer = set_whatsapp_alerts(home_, std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(*answer);
    EXPECT_FALSE(fs::exists(home_));
}

TEST_F(SettingsFile, AlertsAreStoredCompactCreatingTheDataHome) {
    auto off = set_whatsapp_alerts(home_, false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(*off);
    EXPECT_EQ(file(), "{\"alerts\":false}");
    auto on = set_whatsapp_alerts(home_, true);
    ASSERT_TRUE(on);
    EXPECT_TRUE(*on);
    EXPECT_EQ(file(), "{\"alerts\":true}");
}

TEST_F(SettingsFile, OtherKeysSurviveAndDamagedFilesAreReplaced) {
    put("{\"zoom\":2,\"open\":true}");
    ASSERT_TRUE(save_whatsapp_setting(home_, "alerts", false));
    EXPECT_EQ(file(), "{\"alerts\":false,\"open\":true,\"zoom\":2}");

    put("[1,2]");
    ASSERT_TRUE(save_whatsapp_setting(home_, "open", true));
    EXPECT_EQ(file(), "{\"open\":true}");

    put("{\"alerts\":\"no\"}");
    auto answer = set_whatsapp_alerts(home_, std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer);

    // 100,000 nested arrays (200 KB) under a key: read as the empty object
    // and written over, without recursing over the nesting.
    put("{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
    EXPECT_EQ(load_whatsapp_settings(home_), WhatsappSettings::object());
    answer = set_whatsapp_alerts(home_, false);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    EXPECT_EQ(file(), "{\"alerts\":false}");
}

TEST_F(SettingsFile, AFailedWriteIsReportedAndKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    put("{\"open\":true}");
    ::chmod(home_.c_str(), 0500);
    auto answer = set_whatsapp_alerts(home_, false);
    ::chmod(home_.c_str(), 0700);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message.find("os error"), std::string::npos) << answer.error();
    EXPECT_EQ(file(), "{\"open\":true}");
    EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator()), 1);
}

TEST_F(SettingsFile, AFolderInTheWayIsReported) {
    fs::create_directories(home_ / "whatsapp.json");
    auto saved = save_whatsapp_setting(home_, "open", true);
    ASSERT_FALSE(saved);
    EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator()), 1);  // no temporary left
}

}  // namespace
}  // namespace zefo::whatsapp
