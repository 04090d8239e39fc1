// `search_memory`: POST {"query":…,"top_k":…} (compact, in this order) to
// <base>/v1/memory/search with the bearer rule of backend_requests.hpp; the
// reply body as JSON whatever the status, or "Connection failed: {}" /
// "Invalid response: {}".
#pragma once

#include <cstdint>
#include <string>

#include "bridge/backend_requests.hpp"

namespace zefo::bridge {

// The request body's text: {"query":"usuário","top_k":5}.
std::string memory_search_body(const std::string& query, std::uint32_t top_k);

rt::Task<JsonOutcome> search_memory(std::string api_url, std::string query, std::uint32_t top_k);

}  // namespace zefo::bridge
