/*
 * Maps each HttpMethod to its upper-case verb, which the signer puts on the first line of the text
 * it signs.
 */
#include "qorvel_yorv_sdk/request/http_request.h"

namespace qorvel_yorv_sdk {

std::string_view method_name(HttpMethod method) noexcept {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Delete:
      return "DELETE";
    case HttpMethod::Head:
      return "HEAD";
  }
  return "GET";
}

}  // namespace qorvel_yorv_sdk
