#include "state/data_home.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/text.hpp"
#include "platform/atomic_write.hpp"
#include "platform/os.hpp"
#include "state/text_file.hpp"

namespace fs = std::filesystem;

namespace zefo::state {

std::string home_dir() {
    if (auto home = platform::env_var("HOME")) return *home;
    if (auto profile = platform::env_var("USERPROFILE")) return *profile;
    return {};
}

fs::path expand_home(const std::string& home, const std::string& value) {
    if (value == "~") return fs::path(home);
    if (value.size() >= 2 && value[0] == '~' && value[1] == '/') return fs::path(home) / value.substr(2);
    return fs::path(value);
}

fs::path data_home() {
    const std::string home = home_dir();
    if (auto v = platform::env_var("ZEFO_HOME"); v && !v->empty()) return expand_home(home, *v);
    if (auto v = platform::env_var("XDG_DATA_HOME"); v && !v->empty()) return expand_home(home, *v) / "zefo";
    return fs::path(home) / ".zefo";
}

std::string read_api_key_from_toml(const std::string& toml_text) {
    try {
        toml::table doc = toml::parse(toml_text);
        if (const toml::value<std::string>* key = doc["server"]["auth"]["api_key"].as_string()) return key->get();
    } catch (const toml::parse_error&) {
    }
    return {};
}

std::string read_api_key() {
    if (auto key = platform::env_var("ZEFO_API_KEY"); key && !key->empty()) return *key;
    const FileRead file = read_file_bytes(data_home() / "config.toml");
    if (!file.bytes || !is_valid_utf8(*file.bytes)) return {};
    return read_api_key_from_toml(*file.bytes);
}

// ---------------------------------------------------------------------------
// Format-keeping edit of config.toml.
//
// The document is parsed with toml++ only to locate nodes; the change is made
// by splicing the original text, so comments, blank lines, key order, quoting
// and number formats stay exactly as they were.

namespace {

// Maps toml++ source positions (1-based line, 1-based column counted in code
// points; a leading byte-order mark is not counted) to byte offsets.
class PositionMap {
public:
    explicit PositionMap(const std::string& text) : text_(text) {
        if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) first_ = 3;
        line_starts_.push_back(first_);
        for (std::size_t i = first_; i < text.size(); ++i)
            if (text[i] == '\n') line_starts_.push_back(i + 1);
    }

    std::size_t offset(const toml::source_position& pos) const {
        if (pos.line == 0 || pos.line > line_starts_.size()) return text_.size();
        std::size_t i = line_starts_[pos.line - 1];
        for (toml::source_index col = 1; col < pos.column && i < text_.size(); ++col) {
            ++i;  // past the lead byte, then past continuation bytes
            while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
        }
        return i;
    }

    std::size_t begin_of_text() const { return first_; }

private:
    const std::string& text_;
    std::size_t first_ = 0;
    std::vector<std::size_t> line_starts_;
};

bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// A TOML basic string holding `s` exactly.
std::string toml_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string toml_key(std::string_view key) { return is_bare_key(key) ? std::string(key) : toml_quote(key); }

// `{ k1 = { k2 = ... { last = value } } }` for the keys in `keys`.
std::string nested_inline(const std::vector<std::string>& keys, std::size_t from, const std::string& value) {
    if (from == keys.size()) return value;
    return "{ " + toml_key(keys[from]) + " = " + nested_inline(keys, from + 1, value) + " }";
}

struct Level {
    std::string key;
    toml::node* node = nullptr;
    toml::source_region key_source;
};

struct Splice {
    std::size_t at = 0;
    std::size_t erase = 0;
    std::string insert;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class EngineHostEditor {
public:
    EngineHostEditor(const std::string& text, toml::table& doc) : text_(text), doc_(doc), map_(text) {
        collect_multiline_values(doc_);
        collect_header_lines();
    }

    // True when the table `t` reached through the key `key_source` is defined
    // by a header of its own ([a.b] for b), not implicitly by a deeper header
    // or by dotted keys.
    bool has_own_header(const toml::table& t, const toml::source_region& key_source) const {
        const std::size_t begin = map_.offset(t.source().begin);
        if (begin >= text_.size() || text_[begin] != '[') return false;
        const std::size_t key_end = map_.offset(key_source.end);
        const std::size_t end = map_.offset(t.source().end);
        if (key_end > end) return false;
        for (std::size_t i = key_end; i < end; ++i)
            if (!is_ws(text_[i]) && text_[i] != ']') return false;
        return true;
    }

    // Where a new key line of a header section (or of the root) goes: after
    // the last line of the section that is neither blank nor only a comment.
    // Returns the offset at which "<line>\n" is inserted, plus whether a line
    // break must be written first (the section ends the text without one).
    std::pair<std::size_t, bool> section_insert_point(std::optional<std::size_t> header_begin) const {
        std::size_t start;
        if (header_begin) {
            start = line_end(*header_begin);  // just past the header line's "\n" (or text end)
        } else {
            start = map_.begin_of_text();
        }
        std::size_t stop = text_.size();
        for (std::size_t h : header_offsets_)
            if (h >= start && h < stop) stop = line_start(h);
        // Walk the section's lines, remembering the end of the last content line.
        std::optional<std::size_t> last_content_end;
        std::size_t i = start;
        while (i < stop) {
            std::size_t eol = text_.find('\n', i);
            if (eol == std::string::npos || eol >= stop) eol = stop;
            std::size_t j = i;
            while (j < eol && (text_[j] == ' ' || text_[j] == '\t' || text_[j] == '\r')) ++j;
            if ((j < eol && text_[j] != '#') || inside_string(i)) last_content_end = eol;
            i = eol + 1;
        }
        if (last_content_end) {
            if (*last_content_end < text_.size()) return {*last_content_end + 1, false};
            return {text_.size(), true};
        }
        if (header_begin) {
            if (start <= text_.size() && start > 0 && text_[start - 1] == '\n') return {start, false};
            return {text_.size(), true};
        }
        // A root without key lines: before everything when tables follow,
        // otherwise at the end of the text.
        if (!header_offsets_.empty()) return {map_.begin_of_text(), false};
        const bool needs_break = !text_.empty() && text_.size() > map_.begin_of_text() && text_.back() != '\n';
        return {text_.size(), needs_break};
    }

    std::optional<Splice> build(const std::string& engine, const std::string& host, std::string& error) {
        const std::string value = toml_quote(host);
        const std::vector<std::string> path = {"engine", engine, "host"};

        // Walk down as far as the path exists.
        std::vector<Level> levels;  // levels[0] = root
        levels.push_back({"", &doc_, {}});
        toml::table* current = &doc_;
        std::size_t depth = 0;
        for (; depth < path.size(); ++depth) {
            auto it = current->find(path[depth]);
            if (it == current->end()) break;
            toml::node* child = &it->second;
            if (depth + 1 == path.size()) {
                // An existing host value: replace its text whole.
                const std::size_t b = map_.offset(child->source().begin);
                const std::size_t e = map_.offset(child->source().end);
                if (b > e || e > text_.size()) {
                    error = "Invalid config.toml: cannot locate the value of engine." + escape_for_message(engine) + ".host";
                    return std::nullopt;
                }
                return Splice{b, e - b, value};
            }
            if (!child->is_table()) {
                error = depth == 0 ? "Invalid config.toml: engine is not a table"
                                   : "Invalid config.toml: engine." + escape_for_message(engine) + " is not a table";
                return std::nullopt;
            }
            current = child->as_table();
            levels.push_back({path[depth], child, it->first.source()});
        }

        // levels.back() is the deepest existing table; path[depth..] is missing.
        // Find the table the new entry is written into: the nearest level that
        // is an inline table, has a header of its own, or is the root. The
        // levels between it and the deepest one become a dotted key prefix.
        std::size_t anchor = levels.size() - 1;
        std::optional<std::size_t> header;
        for (;; --anchor) {
            if (anchor == 0) break;
            toml::table& t = *levels[anchor].node->as_table();
            if (t.is_inline()) break;
            if (has_own_header(t, levels[anchor].key_source)) {
                header = map_.offset(t.source().begin);
                break;
            }
            // A table first made by a deeper header ([engine.a]) and declared
            // by its own header further down ([engine]) has its source at the
            // first; the entry goes under the later header.
            const auto named = table_headers_.find(std::vector<std::string>(path.begin(), path.begin() + anchor));
            if (named != table_headers_.end()) {
                header = named->second;
                break;
            }
        }
        std::string key_text;
        for (std::size_t k = anchor + 1; k < levels.size(); ++k) key_text += toml_key(levels[k].key) + ".";
        key_text += toml_key(path[depth]);
        const std::string entry = key_text + " = " + nested_inline(path, depth + 1, value);

        toml::table& target = *levels[anchor].node->as_table();
        if (anchor > 0 && target.is_inline()) {
            const std::size_t b = map_.offset(target.source().begin);
            const std::size_t e = map_.offset(target.source().end);
            if (e == 0 || e > text_.size() || b >= e || text_[b] != '{' || text_[e - 1] != '}') {
                error = "Invalid config.toml: cannot locate an inline table";
                return std::nullopt;
            }
            std::size_t last = e - 1;  // the closing brace
            std::size_t k = last;
            while (k > b + 1 && is_ws(text_[k - 1])) --k;
            if (k == b + 1) return Splice{b, e - b, "{ " + entry + " }"};  // "{}" or "{  }"
            return Splice{k, 0, ", " + entry};
        }
        auto [at, needs_break] = section_insert_point(header);
        // New lines follow the document's own line ending.
        const std::string eol = text_.find("\r\n") != std::string::npos ? "\r\n" : "\n";
        return Splice{at, 0, (needs_break ? eol : "") + entry + eol};
    }

private:
    // True when `at` lies inside a multi-line string or array value: such a
    // line is text of the value, even when it looks blank, like a comment or
    // like a header.
    bool inside_string(std::size_t at) const {
        for (auto [b, e] : string_ranges_)
            if (b < at && at < e) return true;
        return false;
    }

    // The text ranges of the string and array values that span lines, for
    // inside_string.
    void collect_multiline_values(toml::node& node) {
        if (node.is_string() || is_value_array(node)) {
            const std::size_t b = map_.offset(node.source().begin);
            const std::size_t e = map_.offset(node.source().end);
            if (b < e && text_.find('\n', b) < e) string_ranges_.emplace_back(b, e);
            if (node.is_string()) return;
        }
        if (toml::table* t = node.as_table()) {
            for (auto& [k, v] : *t) collect_multiline_values(v);
        } else if (toml::array* a = node.as_array()) {
            for (auto& v : *a) collect_multiline_values(v);
        }
    }

    std::size_t line_start(std::size_t at) const {
        while (at > map_.begin_of_text() && text_[at - 1] != '\n') --at;
        return at;
    }
    std::size_t line_end(std::size_t at) const {
        const std::size_t eol = text_.find('\n', at);
        return eol == std::string::npos ? text_.size() : eol + 1;
    }

    // Every header line of the text, [a.b] and [[a.b]] alike, in the order
    // of the text, also those of tables whose source lies at a header made
    // before them; the key path of each [a.b] goes to `table_headers_`. A
    // header is a line that starts with "[" outside a multi-line string or
    // array, and reads alone as a TOML header.
    void collect_header_lines() {
        for (std::size_t at = map_.begin_of_text(); at < text_.size(); at = line_end(at)) {
            std::size_t i = at;
            while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
            if (i >= text_.size() || text_[i] != '[' || inside_string(i)) continue;
            std::string line = text_.substr(i, line_end(i) - i);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            toml::table alone;
            try {
                alone = toml::parse(line);
            } catch (const toml::parse_error&) {
                continue;
            }
            header_offsets_.push_back(i);
            std::vector<std::string> keys;
            const toml::table* t = &alone;
            while (t && t->size() == 1) {
                keys.push_back(std::string(t->cbegin()->first.str()));
                t = t->cbegin()->second.as_table();
            }
            if (t && t->empty() && !keys.empty()) table_headers_.emplace(std::move(keys), i);
        }
    }

    // An array written as a value ([1, 2]), not one made of [[a]] sections.
    static bool is_value_array(const toml::node& node) {
        const toml::array* a = node.as_array();
        if (!a) return false;
        for (const toml::node& v : *a)
            if (v.is_table() && !v.as_table()->is_inline()) return false;
        return true;
    }

    const std::string& text_;
    toml::table& doc_;
    PositionMap map_;
    std::vector<std::size_t> header_offsets_;
    std::map<std::vector<std::string>, std::size_t> table_headers_;
    std::vector<std::pair<std::size_t, std::size_t>> string_ranges_;
};

std::string describe(const toml::parse_error& e) {
    std::string text = escape_for_message(e.description());
    const auto& pos = e.source().begin;
    if (pos.line > 0)
        text += " at line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column);
    return text;
}

}  // namespace

Expected<std::string> set_engine_host_in_text(const std::string& toml_text, const std::string& engine,
                                              const std::string& host) {
    toml::table doc;
    try {
        doc = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
        return fail("Invalid config.toml: " + describe(e));
    }
    EngineHostEditor editor(toml_text, doc);
    std::string error;
    std::optional<Splice> splice = editor.build(engine, host, error);
    if (!splice) return fail(std::move(error));
    std::string out = toml_text;
    out.replace(splice->at, splice->erase, splice->insert);
    // The edit must leave a document that still parses and holds the host.
    try {
        toml::table check = toml::parse(out);
        const toml::value<std::string>* h = nullptr;
        if (toml::table* e = check["engine"].as_table())
            if (toml::node* n = e->get(engine))
                if (toml::table* t = n->as_table()) h = (*t)["host"].as_string();
        if (h == nullptr || h->get() != host) return fail("Invalid config.toml: the engine entry could not be written");
    } catch (const toml::parse_error& e) {
        return fail("Invalid config.toml: " + describe(e));
    }
    return out;
}

Expected<void> set_engine_host(const std::string& engine, const std::string& host) {
    const fs::path home = data_home();
    const fs::path path = home / "config.toml";
    (void)platform::create_private_folders(home);  // a failure shows in the write below
    std::string text;
    const FileRead file = read_file_bytes(path);
    if (file.bytes) {
        text = *file.bytes;
    } else if (file.error != ENOENT && file.error != ENOTDIR) {
        // An existing file we cannot read is never replaced.
        return fail("Failed to read config.toml: " + std::system_category().message(file.error) + " (os error " +
                    std::to_string(file.error) + ")");
    }
    if (!is_valid_utf8(text)) return fail("Invalid config.toml: the file is not valid UTF-8 text");
    ZEFO_TRY(const std::string edited, set_engine_host_in_text(text, engine, host));
    // Replaced whole and atomically: a full disk or a crash leaves the old
    // file, never a truncated one.
    if (auto saved = platform::write_file_atomic(path, edited); !saved)
        return fail("Failed to write config.toml: " + saved.error().message);
    return {};
}

}  // namespace zefo::state
