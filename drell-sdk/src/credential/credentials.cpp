#include "drell_sdk/credential/credentials.h"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

#include "client/log_event.h"
#include "drell_sdk/client/response_check.h"
#include "drell_sdk/types/limited_body.h"
#include "platform/json/parse.h"
#include "platform/json/reader.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/notify.h"
#include "platform/sync/once_latch.h"
#include "platform/text/replace.h"

namespace drell_sdk::credential {
namespace {

using detail::kCredentialTarget;
using platform::log::Level;
using Tokens = std::shared_ptr<const OAuthTokens>;

constexpr std::string_view kStopped = "oauth: stopped";
// Lifetimes beyond this are treated as this (the monotonic clock cannot
// hold every 64-bit count of seconds).
constexpr std::uint64_t kLongestLifetime = 100ull * 365 * 24 * 3600;

std::unexpected<error::Error> stopped() {
  return error::client_error(std::string(kStopped));
}

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> token_type;
};

platform::Result<void> read_token_response(const boost::json::value& root, TokenResponse& out) {
  bool access = false;
  bool refresh = false;
  auto read = platform::json::read_record(
      root, "struct TokenResponse", [&](platform::json::FieldReader& f) {
        f.field_with("access_token", [&](const boost::json::value& v) {
          access = true;
          return platform::json::read_json(v, out.access_token);
        });
        f.field_with("refresh_token", [&](const boost::json::value& v) {
          refresh = true;
          return platform::json::read_json(v, out.refresh_token);
        });
        f.field("expires_in", out.expires_in);
        f.field("token_type", out.token_type);
      });
  if (!read) return read;
  if (!access) return platform::make_error(platform::Errc::parse, "missing field `access_token`");
  if (!refresh) return platform::make_error(platform::Errc::parse, "missing field `refresh_token`");
  return {};
}

std::string bearer_value(const OAuthTokens& tokens) {
  return fmt::format("{} {}", tokens.token_type.value_or("Bearer"), tokens.access_token);
}

// Whether the "authorization" header can carry the token set. One it cannot
// never reaches the service, so no refusal ever renews it.
bool carriable(const OAuthTokens& tokens) {
  return client::is_header_value(tokens.token_type.value_or("Bearer")) &&
         client::is_header_value(tokens.access_token);
}

std::string token_request_body(const std::string& refresh_token) {
  boost::json::object body;
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = refresh_token;
  return platform::json::serialize(body);
}

// Completes a flight when its task ends, or when the task is destroyed
// unrun or half-run (a runtime shut down under it): no waiter hangs.
struct Flight {
  explicit Flight(std::uint64_t from) : generation(from) {}
  const std::uint64_t generation;
  platform::OnceLatch done;
  std::optional<error::Result<void>> result;  // written once, before done is set

  void finish(error::Result<void> outcome) {
    std::call_once(once_, [&] {
      result = std::move(outcome);
      done.set();
    });
  }

 private:
  std::once_flag once_;
};

}  // namespace

struct OAuthCredentials::State {
  State(OAuthTokens first, std::shared_ptr<platform::Clock> time)
      : clock(std::move(time)), tokens(std::make_shared<const OAuthTokens>(std::move(first))) {}

  // A renewal of a token near its end that failed: requests do not ask
  // again for that token set before `retry_at`.
  struct EarlyFailure {
    std::uint64_t generation = 0;
    platform::MonotonicTime retry_at;
  };

  const std::shared_ptr<platform::Clock> clock;
  std::atomic<Tokens> tokens;
  // Cancelled once, when the last copy of the credentials goes or when
  // the state is asked to stop.
  platform::CancellationToken stop;
  // Woken whenever a token set is published.
  platform::Notify changed;
  std::atomic<bool> worker_started{false};
  std::atomic<std::uint64_t> requests{0};
  std::mutex mutex;                   // guards the three below
  platform::JoinHandle<void> worker;  // once started
  std::shared_ptr<Flight> flight;     // the renewal under way, if any
  std::optional<EarlyFailure> early_failure;
};

struct OAuthCredentials::Owner {
  explicit Owner(std::shared_ptr<State> shared) : state(std::move(shared)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() {
    state->stop.cancel();
    platform::JoinHandle<void> worker;
    {
      std::lock_guard lock(state->mutex);
      worker = std::move(state->worker);
    }
    worker.abort();
  }
  std::shared_ptr<State> state;
};

namespace {

using State = OAuthCredentials::State;

// One token request; publishes its answer.
asio::awaitable<error::Result<void>> refresh_oauth_tokens(std::shared_ptr<State> state,
                                                          TokenEndpoint endpoint) {
  if (state->stop.is_cancelled()) co_return stopped();
  const Tokens current = state->tokens.load();
  platform::http::Request request("POST", endpoint.endpoint + "/v2/oauth/token");
  (void)request.add_header("content-type", "application/json");
  request.body = platform::http::Body::bytes(
      platform::Bytes::from_string(token_request_body(current->refresh_token)));
  // A rotated refresh token works once: the request must reach the service
  // at most once, never resent by the transport over a stale connection.
  request.fresh_connection = true;
  state->requests.fetch_add(1, std::memory_order_relaxed);
  auto sent = co_await platform::race(state->stop, endpoint.http->send(std::move(request)));
  if (!sent) co_return stopped();
  if (!*sent) co_return std::unexpected(error::Error::http_send(std::move(sent->error())));
  platform::http::Response response = std::move(**sent);
  const int status = response.status();
  const types::BodyLimitTexts texts{
      "oauth response body too large: {} bytes, max allowed: {} bytes",
      "oauth response body exceeds max allowed size: {} bytes"};
  auto body = co_await platform::race(state->stop,
                                      types::read_limited_body(response, kMaxTokenBody, texts));
  if (!body) co_return stopped();
  if (!*body) co_return std::unexpected(std::move(body->error()));
  if (!client::is_success(status)) {
    // A refusal may quote the refresh token it was sent: masked before it
    // goes into errors and logs.
    const std::string shown = platform::replace_all((*body)->view(), current->refresh_token, "***");
    co_return error::client_error(fmt::format("oauth: refresh failed (status={}): {}", status,
                                              client::body_preview(shown)));
  }
  TokenResponse answer;
  auto read = platform::json::visit_strict((*body)->view(), [&](const boost::json::value& root) {
    return read_token_response(root, answer);
  });
  if (!read) co_return std::unexpected(error::Error::json(std::move(read.error().message)));
  OAuthTokens next;
  next.expires_in = answer.expires_in;
  next.access_token = std::move(answer.access_token);
  next.refresh_token = std::move(answer.refresh_token);
  next.token_type = answer.token_type ? std::move(answer.token_type) : std::string("Bearer");
  if (next.expires_in) {
    next.expires_at = state->clock->now() +
                      std::chrono::seconds(std::min(*next.expires_in, kLongestLifetime));
  }
  next.generation = current->generation + 1;
  state->tokens.store(std::make_shared<const OAuthTokens>(std::move(next)));
  state->changed.notify_waiters();
  detail::log_event(Level::debug, kCredentialTarget, "oauth token refreshed",
                    [] { return detail::EventFields{}; });
  co_return error::Result<void>{};
}

// The body of a flight's task. `flight` is a parameter, so that a task
// destroyed before it ran still completes the flight from its frame.
struct FlightGuard {
  std::shared_ptr<Flight> flight;
  FlightGuard(std::shared_ptr<Flight> f) : flight(std::move(f)) {}
  FlightGuard(FlightGuard&&) = default;
  ~FlightGuard() {
    if (flight) flight->finish(stopped());
  }
};

asio::awaitable<void> run_flight(std::shared_ptr<State> state, TokenEndpoint endpoint,
                                 FlightGuard guard) {
  error::Result<void> outcome = co_await refresh_oauth_tokens(state, std::move(endpoint));
  {
    std::lock_guard lock(state->mutex);
    if (state->flight == guard.flight) state->flight.reset();
  }
  guard.flight->finish(std::move(outcome));
}

// Renews the token set of `generation` once, shared by every caller that
// asks for the same set; nothing when a newer set is already out.
asio::awaitable<error::Result<void>> renew(std::shared_ptr<State> state, TokenEndpoint endpoint,
                                           std::uint64_t generation) {
  std::shared_ptr<Flight> flight;
  // Set when this call starts the flight; dropped once it is spawned, so that
  // this task does not keep its own runtime alive.
  std::shared_ptr<platform::Runtime> runtime;
  {
    std::lock_guard lock(state->mutex);
    if (state->tokens.load()->generation != generation) co_return error::Result<void>{};
    // A flight done but still here was cut off (its task destroyed with
    // its runtime): joining it would give "stopped" for ever.
    if (state->flight && state->flight->generation == generation && !state->flight->done.is_set()) {
      flight = state->flight;
    } else {
      if (state->stop.is_cancelled()) co_return stopped();
      runtime = platform::Runtime::current_shared();
      if (runtime == nullptr) {
        co_return error::client_error("oauth: token requests need a running asynchronous runtime");
      }
      flight = std::make_shared<Flight>(generation);
      state->flight = flight;
    }
  }
  if (runtime != nullptr) {
    // Its own task: a caller cancelled while it waits leaves the others
    // their answer. Spawned outside the lock: on this worker it may run
    // here at once, up to its end, which takes the lock.
    runtime->spawn(run_flight(state, std::move(endpoint), FlightGuard(flight))).detach();
    runtime.reset();
  }
  co_await flight->done.wait();
  co_return *flight->result;
}

asio::awaitable<void> refresh_loop(std::shared_ptr<State> state, TokenEndpoint endpoint) {
  using namespace asio::experimental::awaitable_operators;
  while (!state->stop.is_cancelled()) {
    // Registered before the tokens are read: a set published in between
    // wakes the wait below.
    auto changed = state->changed.notified();
    const Tokens tokens = state->tokens.load();
    const auto delay = renewal_delay(*tokens, state->clock->now());
    if (!delay) {
      // Without a lifetime the tokens are kept until the service refuses
      // them; a request then renews them.
      co_await (changed.wait() || state->stop.cancelled());
      continue;
    }
    const auto pause = std::chrono::ceil<std::chrono::milliseconds>(*delay);
    auto woke = co_await (state->clock->sleep(pause) || changed.wait() || state->stop.cancelled());
    if (woke.index() != 0) continue;
    auto renewed = co_await renew(state, endpoint, tokens->generation);
    if (renewed || state->stop.is_cancelled()) continue;
    detail::log_event(Level::warn, kCredentialTarget, "oauth token refresh failed", [&] {
      return detail::EventFields{{"error", renewed.error().display()}};
    });
    co_await (state->clock->sleep(kRetryDelay) || state->stop.cancelled());
  }
  detail::log_event(Level::debug, kCredentialTarget, "oauth refresh worker stopped",
                    [] { return detail::EventFields{}; });
}

}  // namespace

std::optional<std::chrono::nanoseconds> renewal_delay(const OAuthTokens& tokens,
                                                      platform::MonotonicTime now) {
  std::chrono::nanoseconds delay{0};
  if (tokens.expires_at) {
    const auto remaining = std::max(*tokens.expires_at - now, platform::MonotonicTime::duration(0));
    if (remaining > kRefreshMargin) delay = remaining - kRefreshMargin;
  } else if (tokens.expires_in) {
    const auto lifetime = std::chrono::seconds(std::min(*tokens.expires_in, kLongestLifetime));
    if (lifetime > kRefreshMargin) delay = lifetime - kRefreshMargin;
  } else {
    return std::nullopt;
  }
  return std::max<std::chrono::nanoseconds>(delay, kMinRenewalDelay);
}

bool still_valid(const OAuthTokens& tokens, platform::MonotonicTime now) {
  return !tokens.access_token.empty() && carriable(tokens) &&
         (!tokens.expires_at || now < *tokens.expires_at);
}

bool needs_renewal(const OAuthTokens& tokens, platform::MonotonicTime now) {
  if (tokens.access_token.empty() || !carriable(tokens)) return true;
  if (!tokens.expires_at || !tokens.expires_in) return false;
  const auto half_life = std::chrono::seconds(std::min(*tokens.expires_in, kLongestLifetime)) / 2;
  const auto margin = std::min<std::chrono::nanoseconds>(kRefreshMargin, half_life);
  return now >= *tokens.expires_at - margin;
}

OAuthTokens OAuthCredentials::current_tokens() const {
  return *owner_->state->tokens.load();
}

error::Result<std::uint64_t> OAuthCredentials::apply_bearer_auth(types::HeaderMap& headers) const {
  const Tokens tokens = owner_->state->tokens.load();
  if (tokens->access_token.empty()) {
    return error::client_error(
        "oauth: access_token is empty; refresh is required before sending requests");
  }
  if (!carriable(*tokens)) {
    return error::client_error("oauth: invalid bearer token header: failed to parse header value");
  }
  headers.set("authorization", bearer_value(*tokens));
  return tokens->generation;
}

error::Result<void> OAuthCredentials::ensure_refresh_worker(const TokenEndpoint& endpoint) const {
  const std::shared_ptr<State>& state = owner_->state;
  if (state->worker_started.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(state->mutex);
  if (state->worker_started.load(std::memory_order_relaxed)) return {};
  const std::shared_ptr<platform::Runtime> runtime = platform::Runtime::current_shared();
  if (runtime == nullptr) {
    return error::client_error("oauth: requests need a running asynchronous runtime");
  }
  state->worker = runtime->spawn(refresh_loop(state, endpoint));
  state->worker_started.store(true, std::memory_order_release);
  return {};
}

asio::awaitable<error::Result<void>> OAuthCredentials::ensure_access_token(
    const TokenEndpoint& endpoint) const {
  const std::shared_ptr<State> state = owner_->state;
  const Tokens tokens = state->tokens.load();
  const platform::MonotonicTime now = state->clock->now();
  if (!needs_renewal(*tokens, now)) co_return error::Result<void>{};
  if (!still_valid(*tokens, now)) co_return co_await renew(state, endpoint, tokens->generation);
  // Near its end the token still works: its renewal is not the request's
  // to fail. After a failed one, requests leave the next try to the pause
  // (the worker keeps its own schedule), not one token request each.
  {
    std::lock_guard lock(state->mutex);
    const std::optional<State::EarlyFailure>& failed = state->early_failure;
    if (failed && failed->generation == tokens->generation && now < failed->retry_at) {
      co_return error::Result<void>{};
    }
  }
  auto renewed = co_await renew(state, endpoint, tokens->generation);
  if (!renewed && !state->stop.is_cancelled()) {
    {
      std::lock_guard lock(state->mutex);
      state->early_failure =
          State::EarlyFailure{tokens->generation, state->clock->now() + kRetryDelay};
    }
    detail::log_event(Level::warn, kCredentialTarget, "oauth token refresh failed", [&] {
      return detail::EventFields{{"error", renewed.error().display()}};
    });
  }
  co_return error::Result<void>{};
}

asio::awaitable<error::Result<void>> OAuthCredentials::renew_after_refusal(
    const TokenEndpoint& endpoint, std::uint64_t generation) const {
  co_return co_await renew(owner_->state, endpoint, generation);
}

void OAuthCredentials::stop() const {
  const std::shared_ptr<State>& state = owner_->state;
  state->stop.cancel();
  platform::JoinHandle<void> worker;
  {
    std::lock_guard lock(state->mutex);
    worker = state->worker;
  }
  worker.abort();
}

std::uint64_t OAuthCredentials::token_requests() const noexcept {
  return owner_->state->requests.load(std::memory_order_relaxed);
}

bool OAuthCredentials::refresh_worker_running() const {
  const std::shared_ptr<State>& state = owner_->state;
  std::lock_guard lock(state->mutex);
  return state->worker && !state->worker.is_finished();
}

Credentials Credentials::static_keys(std::string access_key, std::string secret_key,
                                     std::optional<std::string> security_token) {
  Credentials credentials;
  credentials.value_ =
      StaticKeys{std::move(access_key), std::move(secret_key), std::move(security_token)};
  return credentials;
}

error::Result<Credentials> Credentials::new_oauth(std::string access_token,
                                                  std::string refresh_token,
                                                  std::shared_ptr<platform::Clock> clock) {
  if (refresh_token.empty()) return error::client_error("oauth: refresh_token must not be empty");
  OAuthTokens first;
  first.access_token = std::move(access_token);
  first.refresh_token = std::move(refresh_token);
  first.token_type = "Bearer";
  auto state = std::make_shared<OAuthCredentials::State>(
      std::move(first), clock ? std::move(clock) : platform::monotonic_clock());
  Credentials credentials;
  credentials.value_ =
      OAuthCredentials(std::make_shared<OAuthCredentials::Owner>(std::move(state)));
  return credentials;
}

}  // namespace drell_sdk::credential
