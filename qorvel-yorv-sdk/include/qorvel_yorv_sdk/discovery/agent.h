#pragma once
// The client of the host's local discovery agent: one lookup of a
// discovery name answers the endpoints registered under it (address,
// weight, tags) with a result hash; a stale answer is renewed by a
// conditional request carrying that hash, which the agent answers 304 when
// nothing changed.
//
// The agent's address and the time limit of its requests are read once per
// process from the environment: the first of CONSUL_HTTP_HOST, MY_HOST_IP,
// KLV_HOST_IP, MY_HOST_IPV6 set to a non-empty text (default 127.0.0.1),
// CONSUL_HTTP_PORT (default 2280) and CONSUL_HTTP_TIMEOUT in milliseconds
// (default 500). QORVEL_HOST_IP and QORVEL_HOST_IPV6 choose the address
// family of every new query.
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/runtime/async.h"
#include "platform/text/time.h"

namespace qorvel_sd {

// Where discovery reads the time; tests move it by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual platform::MonotonicTime now() const = 0;
};
std::shared_ptr<const Clock> steady_clock();

enum class AddrFamily { DualStack, V6, V4 };
std::string_view addr_family_text(AddrFamily family) noexcept;
// "dual-stack", "v6" or "v4" exactly; none for any other text.
std::optional<AddrFamily> addr_family_from(std::string_view text) noexcept;

// What a caller asks for; also the key of the cache.
struct Query {
  std::string name;
  std::optional<std::string> idc;
  std::optional<std::string> cluster;
  std::optional<AddrFamily> addr_family;  // replaces the environment's
  std::optional<AddrFamily> unique;       // part of the key only
  std::optional<std::uint64_t> limit;     // part of the key only

  friend auto operator<=>(const Query&, const Query&) = default;
  friend bool operator==(const Query&, const Query&) = default;
};

class Error {
 public:
  // The HTTP exchange failed, or its answer did not decode.
  static Error http(std::string text);
  static Error message(std::string text, std::optional<std::string> source = std::nullopt);
  // "http client error: {}" or "Message: {}".
  std::string display() const;
  bool is_http() const noexcept { return http_; }
  const std::optional<std::string>& source() const noexcept { return source_; }

 private:
  bool http_ = false;
  std::string text_;
  std::optional<std::string> source_;
};

struct Endpoint {
  boost::asio::ip::tcp::endpoint addr;
  // The tag "weight" as a decimal, 10 when missing or unusable.
  std::uint32_t weight = 10;
  std::map<std::string, std::string> tags;
};

// One answer of the agent; never changed once made.
struct Response {
  std::vector<std::shared_ptr<const Endpoint>> endpoints;
  std::string hash;  // "X-Consul-Result-Hash"
};

using LookupResult = std::expected<std::shared_ptr<const Response>, Error>;

// Where agent queries go and how long they may take.
struct AgentContext {
  std::string address;  // "ip:port", "[ip]:port" for IPv6
  std::shared_ptr<platform::http::Client> http;
  std::shared_ptr<const Clock> clock;
};

// The agent address from the environment, as its text form.
std::string agent_address_from_env();
// CONSUL_HTTP_TIMEOUT, 500 ms when unset, 0 or not a number.
std::chrono::milliseconds agent_timeout_from_env();
// The process's agent: address and client made once, on first use.
std::shared_ptr<const AgentContext> process_agent();
// An agent context for `address` with its own client on `runtime`.
platform::Result<std::shared_ptr<const AgentContext>> make_agent_context(
    std::string address, std::chrono::milliseconds timeout,
    std::shared_ptr<platform::Runtime> runtime, std::shared_ptr<const Clock> clock);

// One prepared agent query, remembering its last answer.
class AgentQuery {
 public:
  AgentQuery(std::shared_ptr<const AgentContext> context, std::string url,
             std::optional<std::chrono::milliseconds> timeout, std::chrono::nanoseconds cache_ttl);

  // A fresh cached answer without a request; else one exchange, conditional
  // when an answer is cached. Needs exclusive use.
  asio::awaitable<LookupResult> lookup();

  const std::string& url() const noexcept { return url_; }
  const std::shared_ptr<const Response>& cached() const noexcept { return cached_; }
  bool fresh() const;

 private:
  void update_ttl();

  std::shared_ptr<const AgentContext> context_;
  std::string url_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::chrono::nanoseconds cache_ttl_;
  std::shared_ptr<const Response> cached_;
  platform::MonotonicTime expire_at_{};
};

// The settings of one agent query.
struct Builder {
  // Reads QORVEL_HOST_IP and QORVEL_HOST_IPV6 for the address family.
  explicit Builder(std::string name);

  std::string name;
  std::optional<std::string> idc;
  std::optional<std::string> cluster;
  std::optional<AddrFamily> addr_family;
  std::optional<AddrFamily> unique;
  std::optional<std::uint64_t> limit;
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::nanoseconds cache_ttl = std::chrono::seconds(15);

  // "name=...&addr-family=...&unique=...&cluster=...&limit=...".
  std::string query_string() const;
  std::unique_ptr<AgentQuery> build(std::shared_ptr<const AgentContext> context) const;
};

// One prepared query per distinct Query, behind an asynchronous read-write
// lock; entries are added and never removed. A stale answer is renewed by
// one task while the others keep getting the stale one; a failed renewal
// is hidden behind the stale answer.
class CachedClient {
 public:
  explicit CachedClient(std::shared_ptr<const AgentContext> context);
  // The process's cache over process_agent().
  static std::shared_ptr<CachedClient> process();

  asio::awaitable<LookupResult> lookup(Query query);

  // Own time limit of the agent queries this cache creates.
  void set_timeout(std::optional<std::chrono::milliseconds> timeout) { timeout_ = timeout; }
  void set_cache_ttl(std::chrono::nanoseconds ttl) { cache_ttl_ = ttl; }

  struct State;

 private:
  std::shared_ptr<const AgentContext> context_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::chrono::nanoseconds cache_ttl_ = std::chrono::seconds(15);
  std::shared_ptr<State> state_;
};

}  // namespace qorvel_sd
