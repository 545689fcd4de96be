/*
 * Renders the backend's errors as one line of text for messages and logs. A visitor picks the
 * wording by the kind of error held; server errors go through the free display function, which
 * adds the request id and status only when present.
 */
#include "yorvnativeclient_core/backend/drell/error_seam.h"

#include <fmt/format.h>

namespace yorvnativeclient_core::common {

std::string display(const DrellServerError& error) {
  std::string text = fmt::format("[{}] {}", error.code, error.message);
  if (error.request_id) text += fmt::format(" (request_id={})", *error.request_id);
  if (error.status) text += fmt::format(" (status={})", *error.status);
  return text;
}

std::string DrellError::display() const {
  struct Visitor {
    std::string operator()(const Http& e) const {
      return fmt::format("http error: {}", e.description);
    }
    std::string operator()(const Json& e) const {
      return fmt::format("json error: {}", e.description);
    }
    std::string operator()(const DrellServerError& e) const {
      return fmt::format("drell server error: {}", common::display(e));
    }
    std::string operator()(const Client& e) const {
      return fmt::format("client error: {}", e.message);
    }
    std::string operator()(const InvalidResponse& e) const {
      return fmt::format("invalid response: {}", e.message);
    }
    std::string operator()(const MaxRetriesExceeded& e) const {
      // The last error is rendered by the same method, so texts nest, as in "max retries exceeded
      // (3 attempts): http error: ...". Without a last error the part after the colon is empty.
      return fmt::format("max retries exceeded ({} attempts): {}", e.attempts,
                         e.last ? e.last->display() : std::string());
    }
  };
  return std::visit(Visitor{}, kind_);
}

}  // namespace yorvnativeclient_core::common
