#pragma once
// The request context of an object read or write: the input's rate limiter
// and progress channel, which the body reader of every attempt uses.
#include <optional>

#include "yorv_sdk/request/http_request.h"

namespace yorv_sdk::internal {

// None when the input sets neither a limiter nor a channel. With both
// channels set only the blocking one counts, and no reader reports to it,
// so the asynchronous one is then left out.
template <class Input>
std::optional<RequestContext> transfer_context(const Input& input) {
  if (!input.rate_limiter && !input.data_transfer_listener && !input.async_data_transfer_listener) {
    return std::nullopt;
  }
  RequestContext context;
  context.rate_limiter = input.rate_limiter;
  if (!input.data_transfer_listener && input.async_data_transfer_listener) {
    context.async_data_transfer_listener = *input.async_data_transfer_listener;
  }
  return context;
}

}  // namespace yorv_sdk::internal
