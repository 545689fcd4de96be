/*
 * Converts the SDK's request information and maps to this library's types and back, by copy or by
 * move depending on what the caller still needs.
 */
#include "backend/yorv/fields.h"

#include <utility>

namespace yorvnativeclient_core::uni_client_yorv::fields {

ResponseInfo response_info(const yorv_sdk::RequestInfo& info) {
  ResponseInfo response;
  response.request_id = info.request_id;
  response.headers = info.header;
  response.status_code = info.status_code;
  return response;
}

ResponseInfo response_info(yorv_sdk::RequestInfo&& info) {
  ResponseInfo response;
  response.request_id = std::move(info.request_id);
  response.headers = std::move(info.header);
  response.status_code = info.status_code;
  return response;
}

yorv_sdk::StringMap ordered(std::unordered_map<std::string, std::string> map) {
  yorv_sdk::StringMap out;
  while (!map.empty()) {
    // Keys are const while they sit in a map. Extracting the node makes the key movable, so both
    // strings change maps without a copy, and the shrinking source ends the loop.
    auto node = map.extract(map.begin());
    out.emplace(std::move(node.key()), std::move(node.mapped()));
  }
  return out;
}

StringMap unordered(yorv_sdk::StringMap map) {
  StringMap out;
  out.reserve(map.size());
  while (!map.empty()) {
    auto node = map.extract(map.begin());
    out.emplace(std::move(node.key()), std::move(node.mapped()));
  }
  return out;
}

// The pointer refers into the caller's setting and must not outlive it.
const SSEType::CustomerKey* customer_key(const std::optional<SSEType>& sse) noexcept {
  return sse ? sse->customer_key() : nullptr;
}

}  // namespace yorvnativeclient_core::uni_client_yorv::fields
