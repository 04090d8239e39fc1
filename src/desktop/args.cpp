// Argument readers of the command bridge.

#include <limits>

#include "desktop/invoke.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace zefo::desktop {
namespace {

// A non-negative integer of either JSON integer kind.
std::optional<std::uint64_t> as_unsigned(const nlohmann::ordered_json& v) {
    // Both JSON integer kinds are accepted. An unsigned one is returned as is, and a signed one
    // only when it is zero or above, so -1, any floating point value and any non-number give
    // nullopt.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::uint64_t(v.get<std::int64_t>());
    return std::nullopt;
}

// How a JSON value is named in an error: "integer `-1`", "string \"x\"", ...
std::string describe(const nlohmann::ordered_json& v) {
    // Strings are quoted and every other primitive is shown by its compact JSON text, as in the
    // tests: 5 gives "integer `5`" and 1.5 gives "floating point `1.5`". Arrays and objects are
    // named without their content.
    if (v.is_string()) return "string " + quoted_string(v.get_ref<const std::string&>());
    const std::string text = v.is_primitive() ? compact_json(v) : std::string();
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::null: return "null";
        case nlohmann::ordered_json::value_t::boolean: return "boolean `" + text + "`";
        case nlohmann::ordered_json::value_t::number_integer:
        case nlohmann::ordered_json::value_t::number_unsigned: return "integer `" + text + "`";
        case nlohmann::ordered_json::value_t::number_float: return "floating point `" + text + "`";
        case nlohmann::ordered_json::value_t::array: return "sequence";
        case nlohmann::ordered_json::value_t::object: return "map";
        default: return "value";
    }
}

// The two texts differ only in their first word: "type" when the JSON kind is wrong, "value" when
// the kind is right but the number is out of range.
std::string invalid_type(const nlohmann::ordered_json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::ordered_json& v, std::string_view expected) {
    return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

}  // namespace

// The full text reads "invalid args `limit` for command `cmd`: " followed by the reason, as the
// tests check.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
    return "invalid args " + quoted_name(key) + " for command " + quoted_name(command) + ": " + std::string(why);
}

std::string invalid_args(const Invoke& call, std::string_view key, std::string_view why) {
    return invalid_args(key, call.command(), why);
}

// Used as the reason for a missing required key. For plain names it gives "command cmd missing
// required key limit".
std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + escape_for_message(command) + " missing required key " + escape_for_message(key);
}

std::string not_found(std::string_view subject) { return std::string(subject) + " not found"; }

// Only a pointer to the arguments is kept, so the JSON (here the call's own) must outlive this
// reader.
Args::Args(const Invoke& call) : command_(call.command()), args_(&call.args()), raw_body_(call.has_raw_body()) {}

Args::Args(std::string command, const nlohmann::ordered_json& args, bool raw_body)
    : command_(std::move(command)), args_(&args), raw_body_(raw_body) {}

Error Args::invalid(std::string_view key, std::string description) const {
    return Error{invalid_args(key, command_, description)};
}

// A missing key, a JSON null, a raw body and arguments that are not an object all read as absent.
const nlohmann::ordered_json* Args::optional(std::string_view key) const {
    if (raw_body_ || !args_->is_object()) return nullptr;
    auto it = args_->find(key);
    if (it == args_->end() || it->is_null()) return nullptr;
    return &*it;
}

// Unlike optional, a present null is returned, so the typed readers report it as an invalid type.
// Arguments that are not an object report the key as missing.
Expected<const nlohmann::ordered_json*> Args::required(std::string_view key) const {
    if (raw_body_) return fail(invalid(key, "expected a JSON object of arguments, found raw bytes"));
    if (args_->is_object()) {
        auto it = args_->find(key);
        if (it != args_->end()) return &*it;
    }
    return fail(invalid(key, missing_key(command_, key)));
}

Expected<std::string> Args::text(std::string_view key) const {
    ZEFO_TRY(const nlohmann::ordered_json* v, required(key));
    if (!v->is_string()) return fail(invalid(key, invalid_type(*v, "a string")));
    return v->get<std::string>();
}

Expected<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    // The raw-body check comes first because optional alone would read raw bytes as an absent key
    // and succeed.
    if (raw_body_) return fail(invalid(key, "expected a JSON object of arguments, found raw bytes"));
    auto* v = optional(key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return fail(invalid(key, invalid_type(*v, "a string")));
    return std::optional<std::string>(v->get<std::string>());
}

Expected<std::uint32_t> Args::u32(std::string_view key) const {
    ZEFO_TRY(const nlohmann::ordered_json* v, required(key));
    const auto& j = *v;
    if (auto n = as_unsigned(j)) {
        // A value that fits the unsigned kind but not 32 bits, such as 4294967296, is the right
        // kind with a wrong value.
        if (*n > std::numeric_limits<std::uint32_t>::max()) return fail(invalid(key, invalid_value(j, "u32")));
        return std::uint32_t(*n);
    }
    // as_unsigned refused an integer here, so it is negative, such as -1.
    if (j.is_number_integer()) return fail(invalid(key, invalid_value(j, "u32")));  // negative
    return fail(invalid(key, invalid_type(j, "u32")));
}

Expected<std::optional<std::int64_t>> Args::optional_i64(std::string_view key) const {
    if (raw_body_) return fail(invalid(key, "expected a JSON object of arguments, found raw bytes"));
    auto* v = optional(key);
    if (!v) return std::optional<std::int64_t>();
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        // Unsigned values above 9223372036854775807 cannot be held, so 9223372036854775808 is
        // refused as an invalid value.
        if (n > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return fail(invalid(key, invalid_value(*v, "i64")));
        return std::optional<std::int64_t>(std::int64_t(n));
    }
    // Any signed integer fits, down to -9223372036854775808.
    if (v->is_number_integer()) return std::optional<std::int64_t>(v->get<std::int64_t>());
    // Floating point values, strings, booleans, sequences and maps all fail as the wrong type.
    return fail(invalid(key, invalid_type(*v, "i64")));
}

Expected<std::optional<bool>> Args::optional_bool(std::string_view key) const {
    if (raw_body_) return fail(invalid(key, "expected a JSON object of arguments, found raw bytes"));
    auto* v = optional(key);
    if (!v) return std::optional<bool>();
    if (!v->is_boolean()) return fail(invalid(key, invalid_type(*v, "a boolean")));
    return std::optional<bool>(v->get<bool>());
}

Expected<std::vector<std::uint8_t>> Args::bytes(std::string_view key) const {
    ZEFO_TRY(const nlohmann::ordered_json* v, required(key));
    const auto& j = *v;
    if (!j.is_array()) return fail(invalid(key, invalid_type(j, "a sequence")));
    std::vector<std::uint8_t> out;
    out.reserve(j.size());
    for (const auto& item : j) {
        // Each element must be an integer from 0 to 255, and the first that is not ends the read:
        // 256 as an invalid value, 1.5 or a string as an invalid type. An empty sequence gives no
        // bytes.
        if (auto n = as_unsigned(item); n && *n <= 255) {
            out.push_back(std::uint8_t(*n));
            continue;
        }
        if (item.is_number_integer()) return fail(invalid(key, invalid_value(item, "u8")));
        return fail(invalid(key, invalid_type(item, "u8")));
    }
    return out;
}

Expected<nlohmann::ordered_json> Args::value(std::string_view key) const {
    // A present null is returned as null rather than failing, since no kind is required here.
    ZEFO_TRY(const nlohmann::ordered_json* v, required(key));
    return *v;
}

}  // namespace zefo::desktop
