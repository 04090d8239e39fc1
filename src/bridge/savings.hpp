// `submit_savings`: upserts the interface's payload into the hosted REST table
// "<url>/rest/v1/savings_entries?on_conflict=anon_id" with the headers
// Content-Type, apikey, Authorization (Bearer) and Prefer, in that order.
//
// true for a 2xx reply, false for any other status or when the address or the
// key is empty (then nothing is sent); the reply body is never read. Only a
// failure to send is an error: "Supabase POST failed: {}". The address and the
// key live only as long as the call: nothing logs or stores them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "runtime/runtime.hpp"

namespace zefo::bridge {

rt::Task<Expected<bool>> submit_savings(std::string url, std::string key, nlohmann::ordered_json payload);

}  // namespace zefo::bridge
