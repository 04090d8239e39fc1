// config.toml: the key reader and the format-keeping edit of
// engine.<name>.host. Invariants: an edit that succeeds writes the new
// value and changes no other value of the document; an edit of a valid document whose engine tables can take the
// entry succeeds; a failed edit gives an error and no text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <toml++/toml.h>

#include "base/text.hpp"
#include "state/data_home.hpp"

namespace {

const std::string kEngine = "lmstudio";
const std::string kHost = "http://h:1";

std::optional<toml::table> parse(const std::string& text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

// The document without engine.<name>.host and without the tables the edit
// may have created for it.
void drop_entry(toml::table& doc, bool had_engine, bool had_named) {
    toml::table* engine = doc["engine"].as_table();
    if (!engine) return;
    if (toml::table* named = (*engine)[kEngine].as_table()) {
        named->erase("host");
        if (!had_named && named->empty()) engine->erase(kEngine);
    }
    if (!had_engine && engine->empty()) doc.erase("engine");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zefo::state;
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)read_api_key_from_toml(text);
    if (!zefo::is_valid_utf8(text)) return 0;  // the shell refuses such a file before editing

    const zefo::Expected<std::string> r = set_engine_host_in_text(text, kEngine, kHost);  // `text` is const: kept as it was
    auto before = parse(text);
    if (!r) {
        if (r.error().message.empty()) std::abort();
        // A valid document whose engine tables can hold the entry is edited.
        if (before) {
            toml::node* engine = before->get("engine");
            toml::node* named = engine && engine->is_table() ? engine->as_table()->get(kEngine) : nullptr;
            if (!engine || (engine->is_table() && (!named || named->is_table()))) std::abort();
        }
        return 0;
    }
    if (!before) std::abort();  // an edit is only made on a document that parses
    const std::string& out = *r;
    if (out.find("\"" + kHost + "\"") == std::string::npos) std::abort();
    // No other value of the document changed.
    auto after = parse(out);
    if (!after) std::abort();
    const toml::table* engine = before->get_as<toml::table>("engine");
    const bool had_engine = engine != nullptr;
    const bool had_named = engine && engine->get_as<toml::table>(kEngine);
    drop_entry(*before, had_engine, had_named);
    drop_entry(*after, had_engine, had_named);
    if (*before != *after) std::abort();
    return 0;
}
