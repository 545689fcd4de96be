#pragma once
// The one error of every operation of the Drell SDK, and the error answer
// of the Drell service.
//
// Texts: "http error: {}", "json error: {}", "drell server error: {}",
// "client error: {}", "invalid response: {}" and "max retries exceeded
// ({} attempts): {}". None of them ever holds a credential: a header value
// that is refused is named, never quoted.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "platform/base/error.h"

namespace drell_sdk::error {

// An error answer of the service, read from its JSON body ("Code",
// "Message", "RequestId" or their aliases); headers and status come from
// the answer itself.
struct DrellError {
  std::string code;
  std::string message;
  std::optional<std::string> request_id;
  std::unordered_map<std::string, std::string> headers;
  std::optional<std::uint16_t> status;

  // "[code] message", then " (request_id=...)" and " (status=...)" when known.
  std::string display() const;

  friend bool operator==(const DrellError&, const DrellError&) = default;
};

class Error {
 public:
  // A failure of the HTTP exchange, with what is known of it.
  struct Http {
    platform::Error error;
    bool timeout = false;
    bool connect = false;  // the request never reached the service
    bool request = false;  // sending the request failed
    bool body = false;     // reading or producing a body failed
    // Set by the attempt loop on the failure it returns: no attempt of the
    // call sent a byte of its request to the service.
    bool nothing_sent = false;
    std::optional<std::uint16_t> status;
  };
  struct Json {
    std::string message;
  };
  struct Client {
    std::string message;
  };
  struct InvalidResponse {
    std::string message;
  };
  // A loop that ran out of attempts without an answer of its own.
  struct MaxRetriesExceeded {
    std::uint32_t attempts = 0;
    std::shared_ptr<const Error> last;
  };
  using Kind = std::variant<Http, Json, DrellError, Client, InvalidResponse, MaxRetriesExceeded>;

  Error(Kind kind) : kind_(std::move(kind)) {}
  template <class Alternative>
    requires std::is_constructible_v<Kind, Alternative&&> &&
             (!std::is_same_v<std::remove_cvref_t<Alternative>, Kind>)
  Error(Alternative&& kind) : kind_(std::forward<Alternative>(kind)) {}

  static Error client(std::string message) { return Error(Client{std::move(message)}); }
  static Error invalid_response(std::string message) {
    return Error(InvalidResponse{std::move(message)});
  }
  static Error json(std::string message) { return Error(Json{std::move(message)}); }
  // A failure of sending a request (request = true) or of its bodies
  // (body = true); timeout and connect come from the error itself.
  static Error http_send(platform::Error error);
  static Error http_body(platform::Error error);

  const Kind& kind() const noexcept { return kind_; }
  Kind& kind() noexcept { return kind_; }
  const DrellError* server() const noexcept { return std::get_if<DrellError>(&kind_); }
  const Http* http() const noexcept { return std::get_if<Http>(&kind_); }

  std::string display() const;
  // The display text, and for transport failures their facts and causes;
  // what the attempt loop logs.
  std::string detailed_message() const;
  // Server statuses 500, 502, 503, 429 and 408, transport time-outs and
  // connection failures.
  bool is_retryable() const noexcept;

 private:
  Kind kind_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> client_error(std::string message) {
  return std::unexpected(Error::client(std::move(message)));
}
inline std::unexpected<Error> invalid_response(std::string message) {
  return std::unexpected(Error::invalid_response(std::move(message)));
}

}  // namespace drell_sdk::error
