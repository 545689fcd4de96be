/*
 * Prefixes a token request's transport error with the call it served, editing the message in place
 * through a pointer into the error's variant.
 */
#include "client/token_failure.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace drell_sdk::client {

error::Error token_request_failure(error::Error failure, std::string_view method,
                                   std::string_view path) {
  if (auto* http = std::get_if<error::Error::Http>(&failure.kind())) {
    http->error.message =
        fmt::format("token request for {} {}: {}", method, path, http->error.message);
  }
  return failure;
}

}  // namespace drell_sdk::client
