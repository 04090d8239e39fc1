/*
 * Pins the Windows clean-up texts exactly: the script character by character, the environment for
 * a sample directory and pid list, and parse_port_list over a table of accepted, rejected and
 * separator-only inputs.
 */
#include "services/windows/cleanup.hpp"

#include <gtest/gtest.h>

#include "services/cleanup.hpp"

namespace zefo::services {
namespace {

TEST(CleanupScript, ExactText) {
    EXPECT_EQ(
        build_cleanup_script(),
        "$d = $env:ZEFO_INSTDIR.TrimEnd('\\') + '\\'; "
        "$names = @('zefo-backend.exe','zefo-voice.exe','ollama.exe','llama-server.exe'); "
        "$keep = @($env:ZEFO_KEEP_PIDS -split ',' | Where-Object { $_ } | ForEach-Object { [int]$_ }); "
        "$ports = @($env:ZEFO_PORTS -split ',' | Where-Object { $_ } | ForEach-Object { [int]$_ }); "
        "$ours = @(Get-CimInstance Win32_Process | Where-Object { $_.ExecutablePath -and "
        "$_.ExecutablePath.StartsWith($d, [StringComparison]::OrdinalIgnoreCase) -and $names -contains $_.Name -and "
        "$keep -notcontains [int]$_.ProcessId }); "
        "$conns = @(Get-NetTCPConnection -State Listen -LocalPort $ports -ErrorAction SilentlyContinue); "
        "$owners = @($conns | ForEach-Object { [int]$_.OwningProcess }); "
        "$stop = @($ours | Where-Object { $owners -contains [int]$_.ProcessId }); "
        "$ids = @($stop | ForEach-Object { [int]$_.ProcessId }); "
        "$stop += @($ours | Where-Object { $ids -contains [int]$_.ParentProcessId -and $ids -notcontains "
        "[int]$_.ProcessId }); "
        "$stop | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }; "
        "(@($conns | Where-Object { $ids -contains [int]$_.OwningProcess } | ForEach-Object { $_.LocalPort }) | "
        "Sort-Object -Unique) -join ','");
    // The script must stay one line, since its statements are joined only by "; ".
    EXPECT_EQ(build_cleanup_script().find('\n'), std::string::npos);
}

TEST(CleanupScript, EnvironmentAndPorts) {
    const auto env = cleanup_script_env("/opt/zefo", {12, 345});
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"ZEFO_INSTDIR", "/opt/zefo"}));
    // The expected list is 11434 then 8000 through 8019, 21 ports in all. Order matters because
    // the join keeps the order of cleanup_ports().
    std::string ports = "11434";
    for (int p = 8000; p <= 8019; ++p) ports += "," + std::to_string(p);
    EXPECT_EQ(env[1], (std::pair<std::string, std::string>{"ZEFO_PORTS", ports}));
    EXPECT_EQ(env[2], (std::pair<std::string, std::string>{"ZEFO_KEEP_PIDS", "12,345"}));
    // An empty keep list must give an empty value, not a lone comma.
    EXPECT_EQ(cleanup_script_env("/x", {})[2].second, "");
    EXPECT_EQ(cleanup_ports().size(), 21u);
}

// "abc,70000,-1,8002" keeps only 8002: 70000 is over 65535 and '-' is not a digit. "65535,65536,0"
// shows that 0 is accepted.
TEST(CleanupOutput, ParsePortList) {
    using V = std::vector<std::uint16_t>;
    struct Case {
        std::string text;
        V ports;
    } cases[] = {
        {"8000,11434\n", {8000, 11434}},
        {"8000, 8000", {8000, 8000}},
        {"+8001", {8001}},
        {"abc,70000,-1,8002", {8002}},
        {"", {}},
        {"\r\n", {}},
        {"65535,65536,0", {65535, 0}},
        {"8003\xC2\xA0" "8004\xE2\x80\x83" "8005", {8003, 8004, 8005}},  // Unicode white space splits
        {"80\xEF\xBF\xBD" "01,8006", {8006}},
        {"++1,+,1+", {}},
    };
    // Streams the input so a failing case names itself.
    for (const Case& c : cases) EXPECT_EQ(parse_port_list(c.text), c.ports) << c.text;
}

}  // namespace
}  // namespace zefo::services
