/*
 * Adds a header to a request once validated; a refused one leaves the list unchanged.
 */
#include "platform/http/request.h"

namespace platform::http {

Result<void> Request::add_header(std::string name, std::string value) {
  if (auto valid = validate_header(name, value); !valid) return valid;
  headers.push_back(Header{std::move(name), std::move(value)});
  return {};
}

}  // namespace platform::http
