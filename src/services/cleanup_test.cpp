#include "services/cleanup.hpp"

#include <gtest/gtest.h>

namespace zefo::services {
namespace {

TEST(StaleSelection, HoldersAndTheirDirectChildrenOfOurKind) {
    const std::vector<ProcessEntry> procs = {
        {100, 1, "/opt/zefo/backend/zefo-backend", {8000}},     // stale holder
        {101, 100, "/opt/zefo/llama-server", {}},               // its child of our kind
        {102, 101, "/opt/zefo/llama-server", {}},               // grandchild: spared
        {103, 100, "/usr/bin/sleep", {}},                       // child of another kind
        {200, 1, "/opt/zefo/ollama", {11434}},                  // kept (our current engine)
        {300, 1, "/usr/local/bin/ollama", {11434}},             // outside the folder
        {400, 1, "/usr/bin/python3", {8001}},                   // foreign listener
        {500, 1, "/opt/zefo/zefo-voice", {}},                   // ours but holds no port
        {600, 1, "/opt/zefo-other/zefo-backend", {8002}},       // a sibling folder, not below
        {700, 1, "/opt/zefo/zefo-backend", {9999, 8004, 8003}}, // holder of two ports
        {800, 1, "/opt/zefo/ZEFO-BACKEND", {8005}},             // other name
    };
    StaleProcessQuery q{"/opt/zefo/", cleanup_process_names(), {200}, cleanup_ports()};
    const StaleSelection sel = select_stale_processes(procs, q);
    EXPECT_EQ(sel.victims, (std::vector<int>{100, 700, 101}));
    EXPECT_EQ(sel.freed, (std::vector<std::uint16_t>{8000, 8003, 8004}));

    q.keep = {};
    EXPECT_EQ(select_stale_processes(procs, q).freed, (std::vector<std::uint16_t>{8000, 8003, 8004, 11434}));
    q.install_dir.clear();
    EXPECT_TRUE(select_stale_processes(procs, q).victims.empty());
}

}  // namespace
}  // namespace zefo::services
