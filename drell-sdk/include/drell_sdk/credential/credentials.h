#pragma once
// What a Drell client authenticates with: nothing, static keys (requests
// are signed), or OAuth tokens (requests carry a bearer token).
//
// OAuth: copies of the credentials share one token state. Its tokens are
// renewed
// - by a background worker, started by the first request that uses the
//   state, on that request's runtime: 120 s before the tokens expire (never
//   sooner than 1 s after the last renewal), again 30 s after a failed
//   renewal; tokens without a lifetime are not renewed by the worker;
// - on demand, when a request finds the access token empty, near its end
//   (less than half its lifetime, at most 120 s, left) or unfit for a header
//   (a control byte in it or in its type: it would never reach the service);
//   a token near its end still works, so when its renewal fails the request
//   goes out with it, and requests ask again only 30 s later;
// - once after the service refused the token a request carried.
// Every renewal is single-flight: concurrent requests that need one wait
// for the one token request under way and share its outcome, so a rotated
// refresh token is never sent twice. The state stops (the worker ends, a
// token request under way fails with "oauth: stopped") when the last copy
// of the credentials is released, or when it is asked to stop.
//
// Tokens are secrets: they never appear in a log line or an error text.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "drell_sdk/error/error.h"
#include "drell_sdk/types/header_map.h"
#include "platform/http/client.h"
#include "platform/runtime/async.h"
#include "platform/runtime/clock.h"
#include "platform/text/time.h"

namespace drell_sdk::credential {

inline constexpr std::chrono::seconds kRefreshMargin{120};
inline constexpr std::chrono::seconds kRetryDelay{30};
inline constexpr std::chrono::seconds kMinRenewalDelay{1};
inline constexpr std::uint64_t kMaxTokenBody = 1048576;

struct StaticKeys {
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> security_token;
};

// One published token set; a renewal publishes a new one.
struct OAuthTokens {
  std::optional<std::uint64_t> expires_in;  // seconds, as the token endpoint said
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> token_type;  // "Bearer" when absent
  std::optional<platform::MonotonicTime> expires_at;
  // Counts the sets published by this state: a request that was refused
  // names the set it carried, so that a refusal of an old set renews
  // nothing.
  std::uint64_t generation = 0;
};

// How long the worker waits before renewing `tokens` at `now`: none for
// tokens without a lifetime.
std::optional<std::chrono::nanoseconds> renewal_delay(const OAuthTokens& tokens,
                                                      platform::MonotonicTime now);
// Whether a request should renew `tokens` before using them: empty, near
// their end, or unfit for the "authorization" header.
bool needs_renewal(const OAuthTokens& tokens, platform::MonotonicTime now);
// Whether `tokens` still serve a request: a carriable access token not past
// its expiry.
bool still_valid(const OAuthTokens& tokens, platform::MonotonicTime now);

// Where the token state sends its token requests: the Drell client's HTTP
// client and endpoint (trailing "/" removed).
struct TokenEndpoint {
  std::shared_ptr<platform::http::Client> http;
  std::string endpoint;
};

class OAuthCredentials {
 public:
  struct State;

  // A copy of the current token set (one atomic read).
  OAuthTokens current_tokens() const;
  // Sets "authorization" to "{type} {access token}"; refuses an empty
  // access token and one that no header may carry. Gives the generation of
  // the token set applied.
  error::Result<std::uint64_t> apply_bearer_auth(types::HeaderMap& headers) const;
  // Starts the renewal worker once per state, on the caller's runtime.
  error::Result<void> ensure_refresh_worker(const TokenEndpoint& endpoint) const;
  // Renews the tokens first when they are empty or near their end.
  asio::awaitable<error::Result<void>> ensure_access_token(const TokenEndpoint& endpoint) const;
  // The service refused the token set of `generation`: renews once, unless
  // a newer set was published meanwhile.
  asio::awaitable<error::Result<void>> renew_after_refusal(const TokenEndpoint& endpoint,
                                                           std::uint64_t generation) const;
  // Stops the state for every copy, as the release of the last one does:
  // the worker ends and a token request under way fails. For an owner that
  // is closed while copies may still be held.
  void stop() const;
  // Token requests sent by this state; for tests.
  std::uint64_t token_requests() const noexcept;
  // Whether the renewal worker was started and has not ended; for tests.
  bool refresh_worker_running() const;

 private:
  friend class Credentials;
  struct Owner;
  explicit OAuthCredentials(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

class Credentials {
 public:
  Credentials() = default;
  static Credentials static_keys(std::string access_key, std::string secret_key,
                                 std::optional<std::string> security_token = std::nullopt);
  // Fails with "oauth: refresh_token must not be empty"; an empty access
  // token is accepted (the first request then renews it). `clock` tells
  // when tokens expire, and the renewal worker waits on it (null: the
  // monotonic clock).
  static error::Result<Credentials> new_oauth(std::string access_token, std::string refresh_token,
                                              std::shared_ptr<platform::Clock> clock = nullptr);

  bool is_none() const noexcept { return std::holds_alternative<std::monostate>(value_); }
  const StaticKeys* keys() const noexcept { return std::get_if<StaticKeys>(&value_); }
  const OAuthCredentials* oauth() const noexcept { return std::get_if<OAuthCredentials>(&value_); }

 private:
  std::variant<std::monostate, StaticKeys, OAuthCredentials> value_;
};

}  // namespace drell_sdk::credential
