/*
 * Builds the Windows stale-process clean-up as text: a single-line PowerShell script, the
 * environment variables it reads, and a reader for the comma-separated port list it prints. The
 * script takes its install directory, ports and pids to spare only from that environment, so
 * build_cleanup_script and cleanup_script_env must agree on the three variable names, and its
 * output goes back through parse_port_list.
 */
#include "services/windows/cleanup.hpp"

#include <optional>

#include "base/text.hpp"
#include "services/cleanup.hpp"

namespace fs = std::filesystem;

namespace zefo::services {

// The script keeps processes under the install directory whose name is listed and whose pid is not
// spared. It stops those that listen on one of the ports, plus their direct children among them,
// and prints the held ports, sorted and unique.
std::string build_cleanup_script() {
    std::string names;
    // Joins the names as 'a','b',…; the listed names hold no single quote, so none is escaped.
    for (std::string_view n : kCleanupProcessNamesWindows) {
        if (!names.empty()) names += ',';
        names += '\'';
        names += n;
        names += '\'';
    }
    // TrimEnd then appending one backslash turns "C:\zefo" and "C:\zefo\" alike into "C:\zefo\",
    // so the StartsWith test cannot match a sibling such as "C:\zefo2\". Where-Object { $_ } drops
    // empty pieces, so an empty variable gives an empty array.
    const std::vector<std::string> statements = {
        "$d = $env:ZEFO_INSTDIR.TrimEnd('\\') + '\\'",
        "$names = @(" + names + ")",
        "$keep = @($env:ZEFO_KEEP_PIDS -split ',' | Where-Object { $_ } | ForEach-Object { [int]$_ })",
        "$ports = @($env:ZEFO_PORTS -split ',' | Where-Object { $_ } | ForEach-Object { [int]$_ })",
        "$ours = @(Get-CimInstance Win32_Process | Where-Object { $_.ExecutablePath -and "
        "$_.ExecutablePath.StartsWith($d, [StringComparison]::OrdinalIgnoreCase) -and $names -contains $_.Name "
        "-and $keep -notcontains [int]$_.ProcessId })",
        "$conns = @(Get-NetTCPConnection -State Listen -LocalPort $ports -ErrorAction SilentlyContinue)",
        "$owners = @($conns | ForEach-Object { [int]$_.OwningProcess })",
        "$stop = @($ours | Where-Object { $owners -contains [int]$_.ProcessId })",
        "$ids = @($stop | ForEach-Object { [int]$_.ProcessId })",
        "$stop += @($ours | Where-Object { $ids -contains [int]$_.ParentProcessId -and $ids -notcontains "
        "[int]$_.ProcessId })",
        "$stop | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }",
        "(@($conns | Where-Object { $ids -contains [int]$_.OwningProcess } | ForEach-Object { $_.LocalPort }) | "
        "Sort-Object -Unique) -join ','",
    };
    // Statements are joined with "; " into one line, so no statement may hold a line break.
    std::string script;
    for (const std::string& s : statements) {
        if (!script.empty()) script += "; ";
        script += s;
    }
    return script;
}

// Ports and pids are joined with commas, with no trailing comma and in the given order; an empty
// keep list gives "".
std::vector<std::pair<std::string, std::string>> cleanup_script_env(const fs::path& install_dir,
                                                                    const std::vector<std::uint32_t>& keep) {
    std::string ports;
    for (std::uint16_t p : cleanup_ports()) {
        if (!ports.empty()) ports += ',';
        ports += std::to_string(p);
    }
    std::string ids;
    for (std::uint32_t id : keep) {
        if (!ids.empty()) ids += ',';
        ids += std::to_string(id);
    }
    return {{"ZEFO_INSTDIR", utf8_lossy(install_dir.native())}, {"ZEFO_PORTS", ports}, {"ZEFO_KEEP_PIDS", ids}};
}

namespace {

// Accepts one optional '+' followed by ASCII digits only: "+" alone, "++1" and "-1" are rejected.
std::optional<std::uint16_t> parse_port(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so the value stays at most 655359 and cannot wrap: "65536"
        // fails at its last digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

// Splits at each comma or white-space code point: the piece ends at that code point's first byte,
// and the next one starts after it. Empty pieces are skipped and duplicates kept, e.g. "8000,
// 8000" gives {8000, 8000}.
std::vector<std::uint16_t> parse_port_list(std::string_view text) {
    std::vector<std::uint16_t> ports;
    std::size_t i = 0;
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
        const std::string_view piece = trim_unicode_ws(text.substr(start, end - start));
        if (!piece.empty())
            if (auto p = parse_port(piece)) ports.push_back(*p);
    };
    while (i < text.size()) {
        const std::size_t at = i;
        const char32_t cp = next_code_point(text, i);
        if (cp == U',' || is_unicode_white_space(cp)) {
            flush(at);
            start = i;
        }
    }
    // Takes the piece after the last separator, or the whole text when there is none.
    flush(text.size());
    return ports;
}

}  // namespace zefo::services
