#include "state/inference_config.hpp"

#include <cstdio>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/atomic_write.hpp"
#include "state/data_home.hpp"
#include "state/text_file.hpp"

namespace zefo::state {

namespace {

using json = nlohmann::json;

// At most 127 levels of nesting, the outermost counting.
constexpr std::size_t kMaxDepth = 127;

// First pass over the text: enforces what a DOM would hide. No repeated
// field key at the top level, and a `kind` given as an object holding
// exactly one key.
class StrictnessCheck : public nlohmann::json_sax<json> {
public:
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }

    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Frame& f = frames_.back();
        ++f.keys;
        if (f.kind_value && f.keys > 1) return false;
        if (frames_.size() == 1) {
            for (std::size_t i = 0; i < 4; ++i) {
                if (k == kFields[i]) {
                    if (seen_[i]) return false;
                    seen_[i] = true;
                }
            }
            f.member_is_kind = (k == "kind");
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    static constexpr const char* kFields[4] = {"kind", "model", "host", "engine"};

    struct Frame {
        bool object = false;
        bool kind_value = false;     // this container is the value of `kind`
        bool member_is_kind = false; // top level: the current member is `kind`
        std::size_t keys = 0;
        std::size_t elements = 0;    // arrays: values begun so far
    };

    // True when the value about to start at the top level is the kind field.
    bool next_is_kind() const {
        if (frames_.size() != 1) return false;
        const Frame& top = frames_.back();
        return top.object ? top.member_is_kind : top.elements == 0;
    }

    void count_element() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().elements;
    }

    bool value() {
        count_element();
        return true;
    }

    bool open(bool object) {
        const bool kind_value = next_is_kind();
        count_element();
        frames_.push_back({object, kind_value, false, 0, 0});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    std::vector<Frame> frames_;
    bool seen_[4] = {false, false, false, false};
};

bool read_kind(const json& v, InferenceKind& kind) {
    auto by_name = [&](const std::string& s) {
        if (s == "ollama") {
            kind = InferenceKind::Ollama;
            return true;
        }
        if (s == "custom") {
            kind = InferenceKind::Custom;
            return true;
        }
        return false;
    };
    if (v.is_string()) return by_name(v.get_ref<const std::string&>());
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return by_name(v.begin().key());
    return false;
}

bool read_text(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (v.is_string()) {
        out = v.get<std::string>();
        return true;
    }
    return false;
}

}  // namespace

std::string_view inference_kind_name(InferenceKind kind) {
    return kind == InferenceKind::Custom ? "custom" : "ollama";
}

std::optional<InferenceConfig> read_inference_config_json(std::string_view text) {
    // nlohmann skips a leading byte-order mark; here it makes the text invalid.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    // nlohmann ends its input at a NUL byte; JSON has no raw NUL anywhere
    // (inside strings it must be escaped), so one means the text is invalid.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    auto parsed = parse_json(text, kMaxDepth);
    if (!parsed) return std::nullopt;
    StrictnessCheck check;
    if (!json::sax_parse(text, &check, json::input_format_t::json, true)) return std::nullopt;
    const json doc = std::move(*parsed);

    InferenceConfig config;
    if (doc.is_object()) {
        if (auto it = doc.find("kind"); it != doc.end() && !read_kind(*it, config.kind)) return std::nullopt;
        if (auto it = doc.find("model"); it != doc.end() && !read_text(*it, config.model)) return std::nullopt;
        if (auto it = doc.find("host"); it != doc.end() && !read_text(*it, config.host)) return std::nullopt;
        if (auto it = doc.find("engine"); it != doc.end() && !read_text(*it, config.engine)) return std::nullopt;
        return config;
    }
    if (doc.is_array()) {
        if (doc.size() > 4) return std::nullopt;
        if (doc.size() > 0 && !read_kind(doc[0], config.kind)) return std::nullopt;
        if (doc.size() > 1 && !read_text(doc[1], config.model)) return std::nullopt;
        if (doc.size() > 2 && !read_text(doc[2], config.host)) return std::nullopt;
        if (doc.size() > 3 && !read_text(doc[3], config.engine)) return std::nullopt;
        return config;
    }
    return std::nullopt;
}

InferenceConfig load_inference_config() {
    const FileRead file = read_file_bytes(data_home() / "inference.json");
    if (!file.bytes || !is_valid_utf8(*file.bytes)) return InferenceConfig{};
    if (auto config = read_inference_config_json(*file.bytes)) return *config;
    return InferenceConfig{};
}

std::string format_inference_config_file(const InferenceConfig& c) {
    return serialize_inference_config(c).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

nlohmann::ordered_json serialize_inference_config(const InferenceConfig& c) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["kind"] = std::string(inference_kind_name(c.kind));
    if (c.model) out["model"] = *c.model;
    if (c.host) out["host"] = *c.host;
    if (c.engine) out["engine"] = *c.engine;
    return out;
}

Expected<void> save_inference_config(const InferenceConfig& config) {
    // Written whole and atomically: a reader never meets a partly written
    // file, and a failed save leaves the previous file as it was.
    auto saved = platform::write_file_atomic(data_home() / "inference.json", format_inference_config_file(config));
    if (!saved) return fail("Failed to save inference config: " + saved.error().message);
    return {};
}

}  // namespace zefo::state
