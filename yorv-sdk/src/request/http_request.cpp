/*
 * Gives the verb text for a method, which pre-signing puts into the canonical request; a value
 * outside the enumeration yields "GET".
 */
#include "yorv_sdk/request/http_request.h"

namespace yorv_sdk {

const char* http_method_text(HttpMethodType method) noexcept {
  switch (method) {
    case HttpMethodType::GET:
      return "GET";
    case HttpMethodType::PUT:
      return "PUT";
    case HttpMethodType::POST:
      return "POST";
    case HttpMethodType::DELETE:
      return "DELETE";
    case HttpMethodType::HEAD:
      return "HEAD";
  }
  return "GET";
}

}  // namespace yorv_sdk
