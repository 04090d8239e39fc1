// The support conversation and the update order, over the support transport.
// Each body starts from the installation's identification; replies are handed
// on unchanged, errors are the transport's error values unchanged.
//   support_thread       /v1/support/thread    + "after" (when given), "mark_read"
//   post_support_message /v1/support/messages  + "body"
//   update_order         /v1/update-order      (identification only) -> "ordered_at"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/support_transport.hpp"

namespace zefo::bridge {

rt::Task<SupportOutcome> support_thread(SupportSettings settings, std::optional<std::int64_t> after,
                                        std::optional<bool> mark_read);

rt::Task<SupportOutcome> post_support_message(SupportSettings settings, std::string text);

// The reply's "ordered_at" when it is a JSON integer in the signed 64-bit
// range; null otherwise.
nlohmann::ordered_json ordered_at_of(const nlohmann::ordered_json& reply);

rt::Task<SupportOutcome> update_order(SupportSettings settings);

}  // namespace zefo::bridge
