// `transcribe_audio`: uploads a recording to <base>/v1/speech/transcribe as
// multipart/form-data with one part "file" (the given file name, content type
// "audio/webm", the bytes unchanged) and reads the reply by its status:
//   2xx with a JSON body     -> that value
//   2xx otherwise, no reply  -> kSpeechUnreachable
//   other status             -> the reply's non-empty "detail" string when it
//                               has one, else "… (erro <status>) …"
// No time-out; the whole recording and reply are held in memory.
#pragma once

#include <string>
#include <string_view>

#include "bridge/backend_requests.hpp"

namespace zefo::bridge {

inline constexpr std::string_view kSpeechUnreachable =
    "Não consegui falar com o reconhecimento de voz. Tente de novo em instantes.";
// "Não consegui entender a fala agora (erro 500). Tente de novo."
std::string speech_status_text(int status);

// A reply body as text, decoded by the charset its Content-Type names (UTF-8
// when none or unknown); undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

// The outcome for a reply of `status` whose body text is `text`.
JsonOutcome speech_reply_outcome(int status, std::string_view text);

rt::Task<JsonOutcome> transcribe_audio(std::string api_url, std::string audio, std::string filename);

}  // namespace zefo::bridge
