#pragma once
// The image facility's long work, off the event loop (this directory only):
// decoding an encoded image and building the RGBA answer of an image.
//
// Each job runs on a thread of its own, at most kMaxImageJobs at a time; a
// call beyond that is refused at once ("busy"), so eight large `rgba` calls
// cost two answers' memory at most. A job gives its slot back before its
// answer goes out, so a page that waits for one answer before its next call
// never finds the facility busy. A decode that has not ended after
// kDecodeTimeLimit is answered with a refusal; the decoder stops at its next
// piece of input and keeps its slot until then.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/expected.hpp"
#include "desktop/invoke.hpp"
#include "desktop/tray.hpp"

namespace zefo::desktop::plugins {

inline constexpr std::size_t kMaxImageJobs = 2;

// Runs `decode` on a worker and then `finish` with its outcome (on a worker
// too); past the time limit the call is rejected instead and the outcome
// dropped. `decode` is given its deadline.
using Decode = std::function<Expected<Image>(std::chrono::steady_clock::time_point deadline)>;
void decode_off_loop(const Responder& responder, Decode decode, std::function<void(Expected<Image>)> finish);

// Resolves with the image's straight RGBA bytes as a JSON array of numbers,
// built on a worker.
void answer_rgba_off_loop(const Responder& responder, std::shared_ptr<const Image> image);

}  // namespace zefo::desktop::plugins
