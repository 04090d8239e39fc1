#include "bridge/speech.hpp"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <utility>

#include "base/text.hpp"

namespace zefo::bridge {

namespace {

// The charset parameter of a Content-Type value, lower case; "" when none.
std::string charset_of(std::string_view content_type) {
    const std::string ct = ascii_lower(content_type);
    std::size_t pos = 0;
    while ((pos = ct.find(';', pos)) != std::string::npos) {
        ++pos;
        while (pos < ct.size() && (ct[pos] == ' ' || ct[pos] == '\t')) ++pos;
        if (ct.compare(pos, 8, "charset=") != 0) continue;
        std::string value = ct.substr(pos + 8);
        value = value.substr(0, value.find(';'));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// Converts with iconv, one U+FFFD per byte it cannot take; none when the
// charset is unknown to iconv.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buffer[4096];
    while (in_left > 0) {
        char* dst = buffer;
        std::size_t dst_left = sizeof buffer;
        const std::size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            out += "\xEF\xBF\xBD";
            ++in;
            --in_left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace

std::string speech_status_text(int status) {
    return "Não consegui entender a fala agora (erro " + std::to_string(status) + "). Tente de novo.";
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
    const std::string charset = charset_of(content_type);
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
        if (auto text = iconv_to_utf8(bytes, charset)) return std::move(*text);
    }
    return utf8_lossy(bytes);
}

JsonOutcome speech_reply_outcome(int status, std::string_view text) {
    auto value = parse_json_body(text);
    if (status >= 200 && status <= 299) {
        if (!value) return unexpected(std::string(kSpeechUnreachable));
        return std::move(*value);
    }
    if (value && value->is_object()) {
        auto detail = value->find("detail");
        if (detail != value->end() && detail->is_string() && !detail->get_ref<const std::string&>().empty())
            return unexpected(detail->get<std::string>());
    }
    return unexpected(speech_status_text(status));
}

rt::Task<JsonOutcome> transcribe_audio(std::string api_url, std::string audio, std::string filename) {
    const std::string url = resolve_api_base(api_url) + "/v1/speech/transcribe";
    net::Request request = net::Request::post(url);
    const std::string key = co_await backend_key();
    add_backend_auth(request, url, key);
    request.multipart_file("file", std::move(filename), "audio/webm", std::move(audio));
    auto reply = co_await net::send(std::move(request));
    if (!reply) co_return unexpected(std::string(kSpeechUnreachable));
    const std::string text = decode_body_text(reply->body, reply->header("content-type").value_or(""));
    co_return speech_reply_outcome(reply->status, text);
}

}  // namespace zefo::bridge
