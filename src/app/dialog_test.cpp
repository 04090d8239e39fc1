/*
 * Checks how the file dialog's arguments are read and how its answer is shaped, without opening a
 * dialog.
 */
#include "app/dialog.hpp"

#include <gtest/gtest.h>

namespace zefo::app {
namespace {

using nlohmann::json;

TEST(DialogArguments, ReadIntoTheFrameworksDialog) {
    // The second filter has no extensions and the third is a string, so only the first filter
    // survives, with the number 3 dropped from its extensions.
    const auto o = file_dialog_options(json::parse(R"({"title":"Foto","multiple":true,"defaultPath":"/tmp",
        "filters":[{"name":"Imagens","extensions":["png","jpg",3]},{"name":"bad"},"x"]})"));
    EXPECT_EQ(o.title, "Foto");
    EXPECT_TRUE(o.multiple);
    EXPECT_FALSE(o.directory);
    EXPECT_EQ(o.start_path, "/tmp");
    ASSERT_EQ(o.filters.size(), 1u);
    EXPECT_EQ(o.filters[0].name, "Imagens");
    EXPECT_EQ(o.filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));

    EXPECT_EQ(file_dialog_options(json(nullptr)).title, "Abrir arquivo");
    // The string "yes" is not a boolean, so multiple stays false, while directory alone picks the
    // folder title.
    const auto folder = file_dialog_options(json::parse(R"({"directory":true,"multiple":"yes"})"));
    EXPECT_EQ(folder.title, "Escolher pasta");
    EXPECT_FALSE(folder.multiple);

    EXPECT_EQ(file_dialog_answer(std::nullopt, true), json(nullptr));
    const std::vector<std::string> two{"/a", "/b"};
    EXPECT_EQ(file_dialog_answer(two, true), json({"/a", "/b"}));
    EXPECT_EQ(file_dialog_answer(two, false), json("/a"));
}

}  // namespace
}  // namespace zefo::app
