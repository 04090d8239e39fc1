#include "services/windows/cleanup.hpp"

#include <optional>

#include "platform/text.hpp"
#include "services/cleanup.hpp"

namespace fs = std::filesystem;

namespace zefo::services {

std::string build_cleanup_script() {
    std::string names;
    for (std::string_view n : kCleanupProcessNamesWindows) {
        if (!names.empty()) names += ',';
        names += '\'';
        names += n;
        names += '\'';
    }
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
    std::string script;
    for (const std::string& s : statements) {
        if (!script.empty()) script += "; ";
        script += s;
    }
    return script;
}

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
    return {{"ZEFO_INSTDIR", platform::utf8_lossy(install_dir.native())}, {"ZEFO_PORTS", ports}, {"ZEFO_KEEP_PIDS", ids}};
}

namespace {

// Decodes one UTF-8 code point at `i` (advancing `i`); invalid bytes give
// U+FFFD and advance by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len == 1 || i + len > s.size() || !platform::is_valid_utf8(s.substr(i, len))) {
        ++i;
        return c < 0x80 ? c : 0xFFFD;
    }
    char32_t cp = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::optional<std::uint16_t> parse_port(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::vector<std::uint16_t> parse_port_list(std::string_view text) {
    std::vector<std::uint16_t> ports;
    std::size_t i = 0;
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
        const std::string_view piece = platform::trim_unicode_ws(text.substr(start, end - start));
        if (!piece.empty())
            if (auto p = parse_port(piece)) ports.push_back(*p);
    };
    while (i < text.size()) {
        const std::size_t at = i;
        const char32_t cp = next_code_point(text, i);
        if (cp == U',' || is_white_space(cp)) {
            flush(at);
            start = i;
        }
    }
    flush(text.size());
    return ports;
}

}  // namespace zefo::services
