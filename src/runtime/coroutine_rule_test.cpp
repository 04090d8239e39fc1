// Guards the g++ 12 coroutine rule written down in runtime/runtime.hpp:
// inside a full-expression that contains co_await there is no braced
// temporary, no lambda that captures by value and no conditional operator.
//
// The scanner blanks comments and the insides of literals, takes each
// co_await with the full-expression around it (from the start of its
// statement or condition to its end), skips the bodies of lambdas in it
// (their statements are full-expressions of their own) and reports each
// forbidden shape with its file and line. The table below checks the
// scanner on small snippets; the last test runs it over the whole tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Finding {
    std::size_t line = 0;
    std::string shape;  // "braced temporary", "value-capturing lambda", "conditional operator"
};

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Comments become spaces and literals keep only their quotes; newlines stay,
// so offsets and line numbers are those of the source.
std::string blank_comments_and_literals(std::string_view s) {
    std::string out(s);
    std::size_t i = 0;
    auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < out.size(); ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    while (i < s.size()) {
        if (s.compare(i, 2, "//") == 0) {
            std::size_t end = s.find('\n', i);
            if (end == std::string_view::npos) end = s.size();
            blank(i, end);
            i = end;
        } else if (s.compare(i, 2, "/*") == 0) {
            std::size_t end = s.find("*/", i + 2);
            end = end == std::string_view::npos ? s.size() : end + 2;
            blank(i, end);
            i = end;
        } else if (s[i] == 'R' && i + 1 < s.size() && s[i + 1] == '"' && (i == 0 || !is_word(s[i - 1]))) {
            const std::size_t open = s.find('(', i + 2);
            if (open == std::string_view::npos) break;
            const std::string close = ")" + std::string(s.substr(i + 2, open - i - 2)) + "\"";
            std::size_t end = s.find(close, open);
            end = end == std::string_view::npos ? s.size() : end + close.size();
            blank(i + 2, end - 1);
            i = end;
        } else if (s[i] == '"' || (s[i] == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(s[i - 1]))))) {
            // (a quote after a hex digit is a digit separator: 1'000)
            const char quote = s[i];
            std::size_t k = i + 1;
            while (k < s.size() && s[k] != quote && s[k] != '\n') k += s[k] == '\\' ? 2 : 1;
            blank(i + 1, k);
            i = k + 1;
        } else {
            ++i;
        }
    }
    return out;
}

bool keyword_before(std::string_view s, std::size_t end) {
    std::size_t b = end;
    while (b > 0 && is_word(s[b - 1])) --b;
    const std::string_view word = s.substr(b, end - b);
    return word == "return" || word == "co_return" || word == "co_await" || word == "co_yield";
}

std::string_view word_before(std::string_view s, std::size_t end) {
    while (end > 0 && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
    std::size_t b = end;
    while (b > 0 && is_word(s[b - 1])) --b;
    return s.substr(b, end - b);
}

// Whether the text before `at` ends with a trailing return type
// ("-> rt::Task<void>"): the brace at `at` then opens a function body.
bool after_trailing_return(std::string_view s, std::size_t at) {
    std::size_t p = at;
    int angles = 0;
    while (p > 0) {
        const char c = s[p - 1];
        if (c == '>' && p >= 2 && s[p - 2] == '-') return angles == 0;
        if (c == '>') ++angles;
        else if (c == '<') --angles;
        else if (!(is_word(c) || std::isspace(static_cast<unsigned char>(c)) || c == ':' || c == '&' || c == '*' ||
                   c == ',' || (angles > 0 && c != ';' && c != '{' && c != '}')))
            return false;
        if (angles < 0) return false;
        --p;
    }
    return false;
}

// Whether the bracket at `at` begins a block or a condition (the
// full-expression starts after it) rather than a call, an index or an
// aggregate (the full-expression goes on before it).
bool opens_statement(std::string_view s, std::size_t at) {
    std::size_t p = at;
    while (p > 0 && std::isspace(static_cast<unsigned char>(s[p - 1]))) --p;
    const char before = p > 0 ? s[p - 1] : ';';
    const std::string_view word = word_before(s, at);
    if (s[at] == '(')
        return word == "if" || word == "while" || word == "for" || word == "switch" || word == "constexpr" ||
               word == "catch";
    if (s[at] == '[') return false;
    if (after_trailing_return(s, at)) return true;
    if (is_word(before))
        return word == "else" || word == "do" || word == "try" || word == "noexcept" || word == "mutable" ||
               word == "const";
    return before == ')' || before == ';' || before == '{' || before == '}' || before == ':';
}

// The lambdas of an expression: each capture list, and the expression with
// every lambda body replaced by a blank of the same length.
std::pair<std::vector<std::string>, std::string> split_lambdas(std::string expr) {
    std::vector<std::string> captures;
    for (std::size_t i = 0; i < expr.size(); ++i) {
        if (expr[i] != '[') continue;
        std::size_t p = i;
        while (p > 0 && std::isspace(static_cast<unsigned char>(expr[p - 1]))) --p;
        const char before = p > 0 ? expr[p - 1] : '(';
        if ((is_word(before) && !keyword_before(expr, p)) || before == ')' || before == ']' || before == '[') continue;
        // A capture list: find its end, then the body's opening brace.
        std::size_t k = i + 1;
        int depth = 1;
        while (k < expr.size() && depth > 0) {
            if (expr[k] == '[' || expr[k] == '(' || expr[k] == '{') ++depth;
            if (expr[k] == ']' || expr[k] == ')' || expr[k] == '}') --depth;
            ++k;
        }
        if (depth != 0) break;
        const std::string list = expr.substr(i + 1, k - i - 2);
        std::size_t b = k;
        int parens = 0;
        while (b < expr.size()) {
            const char c = expr[b];
            if (c == '-' && b + 1 < expr.size() && expr[b + 1] == '>') {
                b += 2;
                continue;
            }
            if (c == '(' || c == '<') ++parens;
            else if (c == ')' || c == '>') --parens;
            else if (parens == 0 && (c == '{' || c == ';' || c == ',')) break;
            if (parens < 0) break;
            ++b;
        }
        if (b >= expr.size() || expr[b] != '{') continue;
        std::size_t e = b + 1;
        depth = 1;
        while (e < expr.size() && depth > 0) {
            if (expr[e] == '{') ++depth;
            if (expr[e] == '}') --depth;
            ++e;
        }
        captures.push_back(list);
        for (std::size_t x = b; x < e; ++x)
            if (expr[x] != '\n') expr[x] = ' ';
        i = e - 1;
    }
    return {std::move(captures), std::move(expr)};
}

bool captures_by_value(const std::string& list) {
    std::string item;
    std::istringstream in(list);
    while (std::getline(in, item, ',')) {
        const auto first = item.find_first_not_of(" \t\n");
        if (first == std::string::npos) continue;
        const auto last = item.find_last_not_of(" \t\n");
        const std::string_view capture = std::string_view(item).substr(first, last - first + 1);
        if (capture == "this" || capture.front() == '&') continue;
        return true;  // "=", "name", "name = value", "*this", "args..."
    }
    return false;
}

std::vector<Finding> scan(std::string_view source) {
    const std::string s = blank_comments_and_literals(source);
    std::vector<Finding> found;
    std::set<std::pair<std::size_t, std::size_t>> seen;
    for (std::size_t at = s.find("co_await"); at != std::string::npos; at = s.find("co_await", at + 8)) {
        if ((at > 0 && is_word(s[at - 1])) || (at + 8 < s.size() && is_word(s[at + 8]))) continue;
        // Back to the start of the statement or of the condition it is in.
        // Brackets left open on the way (a call, an aggregate) are part of
        // the expression, and the walk onwards closes them again.
        std::size_t start = at;
        int depth = 0;
        int opened = 0;
        while (start > 0) {
            const char c = s[start - 1];
            if (c == ')' || c == ']' || c == '}') {
                if (c == '}' && depth == 0) break;  // the end of the statement before
                ++depth;
            } else if (c == '(' || c == '[' || c == '{') {
                if (depth > 0) {
                    --depth;
                } else if (opens_statement(s, start - 1)) {
                    break;
                } else {
                    ++opened;
                }
            } else if (depth == 0 && c == ';') {
                break;
            }
            --start;
        }
        // On to its end.
        std::size_t end = at;
        depth = 0;
        while (end < s.size()) {
            const char c = s[end];
            if (c == '(' || c == '[' || c == '{') ++depth;
            else if (c == ')' || c == ']' || c == '}') {
                if (depth > 0) --depth;
                else if (opened > 0) --opened;
                else break;
            } else if (depth == 0 && c == ';') break;
            ++end;
        }
        if (!seen.insert({start, end}).second) continue;
        auto [captures, expr] = split_lambdas(s.substr(start, end - start));
        const std::size_t line =
            static_cast<std::size_t>(std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
        if (std::any_of(captures.begin(), captures.end(), captures_by_value))
            found.push_back({line, "value-capturing lambda"});
        if (expr.find('{') != std::string::npos) found.push_back({line, "braced temporary"});
        if (expr.find('?') != std::string::npos) found.push_back({line, "conditional operator"});
    }
    return found;
}

std::string shapes(std::string_view source) {
    std::string out;
    for (const Finding& f : scan(source)) out += (out.empty() ? "" : ", ") + f.shape;
    return out.empty() ? "clean" : out;
}

TEST(CoroutineRule, TheScannerFindsEachShapeAndNothingElse) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The forbidden shapes.
        {"auto r = co_await take(Agg{std::string(40, 'x')});", "braced temporary"},
        {"co_await run(Options{.name = \"x\"});", "braced temporary"},
        {"co_await f(std::vector<int>{});", "braced temporary"},
        {"co_await f(1, {a, b});", "braced temporary"},
        {"co_return Agg{co_await str(a)}.name;", "braced temporary"},
        {"auto r = co_await rt::run_blocking([v] { return v; });", "value-capturing lambda"},
        {"co_await rt::run_blocking([=]() mutable { return v; });", "value-capturing lambda"},
        {"co_await rt::run_blocking([&a, b = std::move(c)] { return b; });", "value-capturing lambda"},
        {"co_await f(g(), [q = 1](int x) -> int { return x; });", "value-capturing lambda"},
        {"auto r = co_await str(c ? a : std::string(40, 'b'));", "conditional operator"},
        {"co_return c ? co_await str(a) : a;", "conditional operator"},
        {"ZEFO_CO_TRY(auto r, co_await fetch(Req{1}));", "braced temporary"},
        {"if (!co_await wait(Options{})) return;", "braced temporary"},
        // What stays allowed: named values, function-style temporaries,
        // reference captures, and whatever a lambda body does inside.
        {"Agg g{std::string(40, 'x')};\nauto r = co_await take(std::move(g));", "clean"},
        {"auto r = co_await str(std::string(40, 'b'));", "clean"},
        {"auto r = co_await str(a + \"x\");", "clean"},
        {"co_await update(s, [&](S& x) { x.detail = fill(\"{}\", {host}); x.n = a ? 1 : 2; });", "clean"},
        {"co_await run([&v, this] { return v; });", "clean"},
        {"auto job = [v] { return v; };\nco_await rt::run_blocking(std::move(job));", "clean"},
        {"co_return Captured{code, std::move(out)};", "clean"},
        {"const auto pause = ready ? a : b;\nco_await rt::sleep(pause);", "clean"},
        {"if (x) { a(); }\nco_await s(v[0], m[\"{?}\"]);", "clean"},
        {"// co_await f(Agg{});\nco_await f(a); /* ? { */", "clean"},
        {"co_await f(R\"(Agg{x} ? y)\", '{', 1'000);", "clean"},
        {"for (auto& c : co_await list()) { use(Agg{c}); }", "clean"},
        {"spawn([v]() -> rt::Task<void> { co_await f(v); });", "clean"},
        {"spawn([v]() -> int { co_await f(v); });", "clean"},
        {"auto t = [](int a) -> rt::Task<int> { co_return co_await f(std::vector<int>{a}); };", "braced temporary"},
    };
    for (const auto& [source, want] : cases) EXPECT_EQ(shapes(source), want) << source;
    EXPECT_EQ(scan("int a;\n\nco_await f(T{});").at(0).line, 3u);
}

TEST(CoroutineRule, NoSourceOfTheTreeBreaksIt) {
    const fs::path root = ZEFO_TEST_SOURCE_DIR;
    std::size_t files = 0;
    std::string report;
    for (const char* folder : {"src", "bench", "standins", "fuzz", "tests"}) {
        if (!fs::exists(root / folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ++files;
            for (const Finding& f : scan(text))
                report += fs::relative(entry.path(), root).string() + ":" + std::to_string(f.line) + ": " + f.shape +
                          " inside a co_await expression (name the value first; see runtime/runtime.hpp)\n";
        }
    }
    EXPECT_GT(files, 100u);
    EXPECT_EQ(report, "");
}

}  // namespace
