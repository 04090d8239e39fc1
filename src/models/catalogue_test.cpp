/*
 * Google Test cases that pin the catalogue rules to concrete inputs: tag matching, the
 * automatic-choice table by memory, lookups in installed lists, the persistence rule and the
 * disk-space need and message. The last case changes the process environment and puts $HOME back
 * before its final checks.
 */
#include "models/catalogue.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

using namespace zefo::models;

TEST(Catalogue, SameModelTag) {
    EXPECT_TRUE(same_model_tag("qwen3.5:4b", "qwen3.5:4b:latest"));
    EXPECT_TRUE(same_model_tag("qwen3.5:4b:latest", "qwen3.5:4b"));
    EXPECT_TRUE(same_model_tag("qwen3.5:4b:latest", "qwen3.5:4b:latest"));
    EXPECT_FALSE(same_model_tag("Qwen3.5:4b", "qwen3.5:4b"));
    EXPECT_FALSE(same_model_tag("qwen3.5:4b ", "qwen3.5:4b"));
    // A doubled suffix fails the length test.
    EXPECT_FALSE(same_model_tag("qwen3.5:4b:latest:latest", "qwen3.5:4b"));
    EXPECT_FALSE(same_model_tag("qwen3.5:4bXlatest", "qwen3.5:4b"));
}

TEST(Catalogue, IsAutomaticModel) {
    EXPECT_TRUE(is_automatic_model(std::nullopt));
    EXPECT_TRUE(is_automatic_model(std::string("   ")));
    EXPECT_TRUE(is_automatic_model(std::string("")));
    EXPECT_TRUE(is_automatic_model(std::string("qwen3:0.6b:latest")));
    EXPECT_TRUE(is_automatic_model(std::string(" qwen3:0.6b ")));
    EXPECT_TRUE(is_automatic_model(std::string("qwen3.5:27b")));
    EXPECT_TRUE(is_automatic_model(std::string("qwen3.5:122b:latest")));
    EXPECT_FALSE(is_automatic_model(std::string("qwen3.5:9b")));
    // The tag is trimmed to rank 2, which is not above the cap, so it stays the user's choice.
    EXPECT_FALSE(is_automatic_model(std::string("  qwen3.5:4b  ")));
    EXPECT_FALSE(is_automatic_model(std::string("llama3.2")));
}

TEST(Catalogue, ChooseAutomaticModelByMemory) {
    const std::pair<double, const char*> rows[] = {
        {2.5, "qwen3:0.6b"},    {2.9, "qwen3:0.6b"},    {3.8, "qwen3.5:0.8b"}, {3.99, "qwen3.5:0.8b"},
        {4.0, "qwen3.5:0.8b"},  {4.01, "qwen3.5:0.8b"}, {5.9, "qwen3.5:0.8b"}, {7.8, "qwen3.5:2b"},
        {8.0, "qwen3.5:2b"},    {11.9, "qwen3.5:4b"},   {15.8, "qwen3.5:4b"},  {23.8, "qwen3.5:9b"},
        {31.8, "qwen3.5:9b"},   {127.8, "qwen3.5:9b"},
    };
    for (auto [ram, want] : rows) EXPECT_EQ(choose_automatic_model(ram), want) << ram;
    // NaN fits no row, so the result is the fallback model.
    EXPECT_EQ(choose_automatic_model(std::nan("")), "qwen3:0.6b");
}

TEST(Catalogue, BestInstalledModel) {
    EXPECT_EQ(best_installed_model({"qwen3.5:9b:latest", "qwen3.5:2b"}, 15.8), "qwen3.5:9b:latest");
    // Everything fits 128 GB, but 27b is above the cap, so it is skipped and nothing else is
    // installed.
    EXPECT_EQ(best_installed_model({"qwen3.5:27b"}, 127.8), std::nullopt);
    EXPECT_EQ(best_installed_model({"qwen3.5:4b"}, 8.0), "qwen3.5:4b");
    EXPECT_EQ(best_installed_model({}, 64.0), std::nullopt);
    // 2 GB fits no row, so an installed 0.8b is not returned.
    EXPECT_EQ(best_installed_model({"qwen3.5:0.8b"}, 2.0), std::nullopt);
}

TEST(Catalogue, InstalledLookups) {
    const std::vector<std::string> installed = {"nomic-embed-text", "  ", "llama3.2", "qwen3.5:4b:latest"};
    EXPECT_EQ(find_model_in_list(installed, "qwen3.5:4b"), "qwen3.5:4b:latest");
    EXPECT_EQ(find_model_in_list(installed, "qwen3.5:2b"), std::nullopt);
    EXPECT_EQ(find_installed_model("qwen3.5:4b", installed), "qwen3.5:4b:latest");
    // "mistral" is absent, so the first chat model is used. The embedding model and the blank
    // entry are skipped.
    EXPECT_EQ(find_installed_model("mistral", installed), "llama3.2");

    EXPECT_EQ(first_chat_model({"nomic-embed-text", " ", "llama3.2"}), "llama3.2");
    EXPECT_EQ(first_chat_model({"BGE-M3"}), "BGE-M3");
    EXPECT_EQ(first_chat_model({}), std::nullopt);
    EXPECT_EQ(first_chat_model({" ", "\t"}), std::nullopt);

    for (const char* name : {"nomic-embed-text", "X-RERANK", "all-MiniLM", "bge-m3", "bge_x", "e5-large", "E5_small"})
        EXPECT_TRUE(is_embedding_model(name)) << name;
    for (const char* name : {"llama3.2", "qwen3.5:4b", "bge", "e5"}) EXPECT_FALSE(is_embedding_model(name)) << name;
}

TEST(Catalogue, ShouldPersistModel) {
    EXPECT_TRUE(should_persist_model(std::nullopt, "qwen3.5:4b", "qwen3.5:4b:latest"));
    // An explicit catalogue choice at or below the cap is never overwritten.
    EXPECT_FALSE(should_persist_model(std::string("qwen3.5:4b"), "qwen3.5:4b", "qwen3.5:4b"));
    EXPECT_FALSE(should_persist_model(std::nullopt, "qwen3.5:4b", "qwen3.5:2b"));
    // A configured fallback model counts as automatic, so a found match is saved.
    EXPECT_TRUE(should_persist_model(std::string("qwen3:0.6b"), "qwen3.5:2b", "qwen3.5:2b"));
}

TEST(Catalogue, DiskSpaceMessage) {
    EXPECT_EQ(disk_space_message("qwen3.5:9b", 9), std::nullopt);
    EXPECT_EQ(disk_space_message("qwen3.5:9b", 8),
              "Falta espaço no disco para baixar o cérebro do Zefo: ele precisa de 9 GB livres e o "
              "computador tem 8 GB. Libere espaço (Lixeira, Downloads, vídeos antigos) e depois: Saia do "
              "Zefo pelo ícone dele (Sair do Zefo) e abra de novo.");
    EXPECT_EQ(disk_space_message("qwen3.5:9b", std::nullopt), std::nullopt);
    // disk_need_gb matches exactly, so a ":latest" form gives no message even with 0 GB free.
    EXPECT_EQ(disk_space_message("qwen3.5:9b:latest", 0), std::nullopt);
    EXPECT_EQ(disk_space_message("llama3.2", 0), std::nullopt);
    const std::pair<const char*, std::uint64_t> needs[] = {
        {"qwen3.5:0.8b", 3}, {"qwen3.5:2b", 5},   {"qwen3.5:4b", 6},    {"qwen3.5:9b", 9},
        {"qwen3.5:27b", 19}, {"qwen3.5:35b", 26}, {"qwen3.5:122b", 83}, {"qwen3:0.6b", 3}};
    for (auto [tag, need] : needs) EXPECT_EQ(disk_need_gb(tag), need) << tag;
}

TEST(Catalogue, ModelsDiskFreeFallsBackToHome) {
    const auto home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    // A nonexistent OLLAMA_MODELS folder falls back to $HOME, which must give a value.
    setenv("OLLAMA_MODELS", "/nonexistent/ollama/models", 1);
    const auto from_home = models_disk_free();
    ASSERT_TRUE(from_home.has_value());
    setenv("OLLAMA_MODELS", std::filesystem::temp_directory_path().c_str(), 1);
    EXPECT_TRUE(models_disk_free().has_value());
    unsetenv("OLLAMA_MODELS");
    const std::string saved_home = home;
    unsetenv("HOME");
    unsetenv("USERPROFILE");
    EXPECT_EQ(models_disk_free(), std::nullopt);
    setenv("HOME", saved_home.c_str(), 1);
    // One byte short of 11 GiB rounds down to 10.
    EXPECT_EQ(bytes_to_whole_gb((11ull << 30) - 1), 10u);
    EXPECT_EQ(bytes_to_whole_gb(11ull << 30), 11u);
}
