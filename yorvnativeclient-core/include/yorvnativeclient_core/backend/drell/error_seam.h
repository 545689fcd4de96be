#pragma once
// The Drell SDK's error, as far as the core reads it.
//
// Seam: the Drell SDK is not built yet. When it is, its own error type
// replaces this one and trans_drell_error takes that type; the kinds and
// display texts below are the ones the translation relies on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

namespace yorvnativeclient_core::common {

// An error answer of the Drell service.
struct DrellServerError {
  std::string code;
  std::string message;
  std::optional<std::string> request_id;
  std::optional<std::unordered_map<std::string, std::string>> headers;
  std::optional<std::uint16_t> status;
};

class DrellError {
 public:
  struct Http {
    std::string description;
  };
  struct Json {
    std::string description;
  };
  struct Client {
    std::string message;
  };
  struct InvalidResponse {
    std::string message;
  };
  struct MaxRetriesExceeded {
    std::uint32_t attempts = 0;
    std::shared_ptr<const DrellError> last;
  };
  using Kind =
      std::variant<Http, Json, DrellServerError, Client, InvalidResponse, MaxRetriesExceeded>;

  DrellError(Kind kind) : kind_(std::move(kind)) {}
  // From any one kind: DrellError(DrellError::Http{"timed out"}).
  template <class Alternative>
  requires std::is_constructible_v<Kind, Alternative&&> &&
      (!std::is_same_v<std::remove_cvref_t<Alternative>, Kind>)DrellError(Alternative&& kind)
      : kind_(std::forward<Alternative>(kind)) {}

  const Kind& kind() const noexcept { return kind_; }
  Kind& kind() noexcept { return kind_; }

  // "http error: {}", "json error: {}", "drell server error: {}",
  // "client error: {}", "invalid response: {}",
  // "max retries exceeded ({} attempts): {}".
  std::string display() const;

 private:
  Kind kind_;
};

// "[code] message", then " (request_id=...)" and " (status=...)" when known.
std::string display(const DrellServerError& error);

}  // namespace yorvnativeclient_core::common
