/*
 * Looks up service endpoints through a local Consul agent over HTTP and caches the answers.
 * Environment variables supply the agent's address, timeout and preferred address family. A
 * Builder turns a query into a URL and an AgentQuery, which holds one answer, its expiry and its
 * hash for revalidation. CachedClient maps queries to AgentQuery objects under one read-write
 * lock, so fresh hits run side by side while a renewal or first lookup runs alone. When a renewal
 * fails, the caller gets the expired answer instead of the error.
 */
#include "qorvel_yorv_sdk/discovery/agent.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "platform/codec/encoding.h"
#include "platform/json/parse.h"
#include "platform/json/reader.h"
#include "platform/log/log.h"
#include "platform/runtime/per_process.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/rw_lock.h"
#include "platform/text/utf8.h"

namespace qorvel_sd {
namespace {

constexpr std::string_view kCacheTarget = "qorvel_sd::cached_client";
constexpr std::uint16_t kDefaultPort = 2280;
constexpr std::chrono::milliseconds kDefaultTimeout{500};
constexpr std::uint32_t kDefaultWeight = 10;
// An agent answer larger than this is not a list of endpoints.
constexpr std::size_t kMaxAnswerBytes = 16 << 20;

class SteadyClock final : public Clock {
 public:
  platform::MonotonicTime now() const override { return platform::monotonic_now(); }
};

// A length of 0 from read_utf8 marks an invalid sequence.
bool valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const platform::Utf8Read read = platform::read_utf8(text, pos);
    if (read.length == 0) return false;
    pos += read.length;
  }
  return true;
}

// The variable's value when it is set to a non-empty, valid text.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Digits with one optional leading "+", within `max`.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests the overflow before it can happen. With max 65535 and value 6553, digit 5 passes
    // because 65530 / 10 is 6553, while digit 6 fails because 65529 / 10 is 6552. `max` must be at
    // least 9, or the subtraction would wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const platform::Utf8Read read = platform::read_utf8(text, pos);
    if (read.length > 0) {
      out.append(text.substr(pos, read.length));
      pos += read.length;
    } else {
      out.append("\xEF\xBF\xBD");
      // Steps over at least one byte, so the loop advances even when the error length is 0.
      pos += std::max<std::size_t>(read.error_length, 1);
    }
  }
  return out;
}

struct Data {
  std::string host;
  std::uint16_t port = 0;
  std::map<std::string, std::string> tags;
};

// Fills `out` from one record of the answer. The flags tell a field that was absent from one that
// holds a default value such as port 0.
platform::Result<void> read_data(const boost::json::value& value, Data& out) {
  bool has_host = false;
  bool has_port = false;
  bool has_tags = false;
  auto read =
      platform::json::read_record(value, "struct Data", [&](platform::json::FieldReader& f) {
        f.field_with("Host", [&](const boost::json::value& v) {
          has_host = true;
          return platform::json::read_json(v, out.host);
        });
        f.field_with("Port", [&](const boost::json::value& v) {
          has_port = true;
          return platform::json::read_json(v, out.port);
        });
        f.field_with("Tags", [&](const boost::json::value& v) {
          has_tags = true;
          return platform::json::read_json(v, out.tags);
        });
      });
  if (!read) return read;
  // Reports the first absent field in this order: a record with only "Host" fails with "missing
  // field `Port`".
  for (const auto& [present, name] :
       {std::pair{has_host, "Host"}, std::pair{has_port, "Port"}, std::pair{has_tags, "Tags"}}) {
    if (!present)
      return platform::make_error(platform::Errc::parse, fmt::format("missing field `{}`", name));
  }
  return {};
}

// Decodes the whole answer or nothing: one malformed record or one host that is not an IP address
// fails it, so callers do not see a partial list.
std::expected<std::shared_ptr<const Response>, Error> decode_answer(std::string_view body,
                                                                    std::string hash) {
  std::vector<Data> records;
  auto decoded = platform::json::visit_strict(body, [&](const boost::json::value& root) {
    return platform::json::for_each_element(root, [&](const boost::json::value& item) {
      // The reference into `records` is used only within this call; the next emplace_back may move
      // the elements.
      return read_data(item, records.emplace_back());
    });
  });
  if (!decoded)
    return std::unexpected(
        Error::http(fmt::format("error decoding response body: {}", decoded.error().message)));
  auto response = std::make_shared<Response>();
  response->hash = std::move(hash);
  response->endpoints.reserve(records.size());
  for (Data& record : records) {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(record.host, error);
    if (error) return std::unexpected(Error::message("failed to parse as IpAddr", error.message()));
    auto endpoint = std::make_shared<Endpoint>();
    endpoint->addr = boost::asio::ip::tcp::endpoint(address, record.port);
    const auto weight = record.tags.find("weight");
    if (weight != record.tags.end()) {
      // A weight that is not a number in range becomes 10. Without the tag, the Endpoint keeps its
      // own initial weight.
      endpoint->weight = static_cast<std::uint32_t>(
          unsigned_decimal(weight->second, UINT32_MAX).value_or(kDefaultWeight));
    }
    // Moved only now, because `weight` above points into this map.
    endpoint->tags = std::move(record.tags);
    response->endpoints.push_back(std::move(endpoint));
  }
  return std::shared_ptr<const Response>(std::move(response));
}

// Judges by whether the two variables are set; their values are not parsed as addresses. `*unique`
// is written only when both are set and is otherwise left as it was.
std::optional<AddrFamily> env_family(std::optional<AddrFamily>* unique) {
  const bool v4 = env_text("QORVEL_HOST_IP").has_value();
  const bool v6 = env_text("QORVEL_HOST_IPV6").has_value();
  if (v4 && v6) {
    *unique = AddrFamily::V6;
    return AddrFamily::DualStack;
  }
  if (v6) return AddrFamily::V6;
  if (v4) return AddrFamily::V4;
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const Clock> steady_clock() {
  // Allocated and never deleted, so the clock can still be used while static objects are being
  // destroyed at exit.
  static const auto* clock = new std::shared_ptr<const Clock>(std::make_shared<SteadyClock>());
  return *clock;
}

std::string_view addr_family_text(AddrFamily family) noexcept {
  switch (family) {
    case AddrFamily::DualStack:
      return "dual-stack";
    case AddrFamily::V6:
      return "v6";
    case AddrFamily::V4:
      return "v4";
  }
  // Reached only for a value outside the enumerators.
  return "v4";
}

// The inverse of addr_family_text; other spellings, including different case, give an empty
// optional.
std::optional<AddrFamily> addr_family_from(std::string_view text) noexcept {
  if (text == "dual-stack") return AddrFamily::DualStack;
  if (text == "v6") return AddrFamily::V6;
  if (text == "v4") return AddrFamily::V4;
  return std::nullopt;
}

Error Error::http(std::string text) {
  Error error;
  error.http_ = true;
  error.text_ = std::move(text);
  return error;
}

Error Error::message(std::string text, std::optional<std::string> source) {
  Error error;
  error.text_ = std::move(text);
  error.source_ = std::move(source);
  return error;
}

// The source text is not included; a caller that wants the cause has to read it separately.
std::string Error::display() const {
  if (http_) return fmt::format("http client error: {}", text_);
  return fmt::format("Message: {}", text_);
}

// Takes the first host variable that holds usable text, in the order listed, and falls back to
// loopback.
std::string agent_address_from_env() {
  std::string host = "127.0.0.1";
  for (const char* name : {"CONSUL_HTTP_HOST", "MY_HOST_IP", "KLV_HOST_IP", "MY_HOST_IPV6"}) {
    if (auto value = env_text(name)) {
      host = std::move(*value);
      break;
    }
  }
  std::uint16_t port = kDefaultPort;
  if (auto value = env_text("CONSUL_HTTP_PORT")) {
    // A port that is not a number up to 65535 is ignored and the default stays.
    if (auto parsed = unsigned_decimal(*value, UINT16_MAX))
      port = static_cast<std::uint16_t>(*parsed);
  }
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  // Not an IP address: kept as given, so that lookups name it in their
  // failure.
  if (error) return fmt::format("{}:{}", host, port);
  // Brackets an IPv6 host, which the URL built from this text needs.
  return endpoint_text(address, port);
}

std::chrono::milliseconds agent_timeout_from_env() {
  if (auto value = env_text("CONSUL_HTTP_TIMEOUT")) {
    // 0 would mean no limit at all, while a renewal holds the cache's
    // write lock and every lookup waits for it.
    if (auto parsed = unsigned_decimal(*value, UINT64_MAX); parsed && *parsed > 0) {
      // The cap keeps the value within a signed 64-bit count after a conversion from milliseconds
      // to nanoseconds.
      return std::chrono::milliseconds(
          static_cast<std::int64_t>(std::min<std::uint64_t>(*parsed, INT64_MAX / 1000000)));
    }
  }
  return kDefaultTimeout;
}

// The same timeout bounds both connecting and the whole request. A null clock is replaced by the
// steady one.
platform::Result<std::shared_ptr<const AgentContext>> make_agent_context(
    std::string address, std::chrono::milliseconds timeout,
    std::shared_ptr<platform::Runtime> runtime, std::shared_ptr<const Clock> clock) {
  platform::http::ClientOptions options;
  options.request_timeout = timeout;
  options.connect_timeout = timeout;
  auto http = platform::http::Client::create(std::move(runtime), std::move(options));
  if (!http) return std::unexpected(std::move(http.error()));
  auto context = std::make_shared<AgentContext>();
  context->address = std::move(address);
  context->http = std::move(*http);
  context->clock = clock ? std::move(clock) : steady_clock();
  return std::shared_ptr<const AgentContext>(std::move(context));
}

std::shared_ptr<const AgentContext> process_agent() {
  // One per process, never destroyed: lookups on runtime threads may still
  // use it at exit. A forked child makes its own on the child's runtime.
  static platform::PerProcess<std::shared_ptr<const AgentContext>> agent(
      []() -> std::shared_ptr<const AgentContext> {
        auto made = make_agent_context(agent_address_from_env(), agent_timeout_from_env(),
                                       platform::Runtime::global(), steady_clock());
        if (made) return std::move(*made);
        // No client: every lookup fails with the reason.
        auto context = std::make_shared<AgentContext>();
        // `http` stays null in this context, and AgentQuery::lookup tests for that before it sends
        // anything.
        context->address = agent_address_from_env();
        context->clock = steady_clock();
        return context;
      });
  return agent.get();
}

AgentQuery::AgentQuery(std::shared_ptr<const AgentContext> context, std::string url,
                       std::optional<std::chrono::milliseconds> timeout,
                       std::chrono::nanoseconds cache_ttl)
    : context_(std::move(context)),
      url_(std::move(url)),
      timeout_(timeout),
      cache_ttl_(cache_ttl) {}

// The expiry instant itself still counts as fresh. Without an answer the result is false, whatever
// `expire_at_` holds.
bool AgentQuery::fresh() const {
  return cached_ && context_->clock->now() <= expire_at_;
}

void AgentQuery::update_ttl() {
  expire_at_ = context_->clock->now() + cache_ttl_;
}

// Returns the cached answer while it is fresh and otherwise asks the agent. `cached_` and the
// expiry change only on success, so after a failure the old answer remains and the next call asks
// again. It takes no lock itself; CachedClient runs it on a shared entry only under the write
// lock.
asio::awaitable<LookupResult> AgentQuery::lookup() {
  if (fresh()) co_return cached_;
  if (!context_->http)
    co_return std::unexpected(Error::http("the agent's HTTP client could not be created"));
  platform::http::Request request("GET", url_);
  if (timeout_) request.timeout = *timeout_;
  // Sends the hash of the answer already held, so the agent can reply 304 instead of repeating the
  // list.
  if (cached_) request.headers.push_back({"X-Consul-Result-Hash", cached_->hash});
  auto response = co_await context_->http->send(std::move(request));
  if (!response) co_return std::unexpected(Error::http(response.error().message));
  const int status = response->status();
  if (status == 304) {
    if (!cached_)
      co_return std::unexpected(Error::message("consul returned 304 without a cached answer"));
    // The answer is unchanged, so only its lifetime is extended and the same Response object is
    // returned.
    update_ttl();
    co_return cached_;
  }
  // Read before the status is judged, because the error for a failed status quotes the body.
  auto body = co_await response->read_all(kMaxAnswerBytes);
  if (!body) co_return std::unexpected(Error::http(body.error().message));
  if (status < 200 || status > 299) {
    co_return std::unexpected(
        Error::message(fmt::format("consul returned {:03}: {}", status, lossy_utf8(body->view()))));
  }
  std::string hash;
  if (auto header = response->header("X-Consul-Result-Hash")) hash = std::string(*header);
  auto decoded = decode_answer(body->view(), std::move(hash));
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  // Replaces the pointer and not the Response, so callers still holding the previous answer keep a
  // valid object.
  cached_ = std::move(*decoded);
  update_ttl();
  co_return cached_;
}

Builder::Builder(std::string name_text) : name(std::move(name_text)) {
  // Sets `unique` as a side effect when the environment names both families.
  addr_family = env_family(&unique);
}

// Builds the URL's query part, leaving out options that are not set.
std::string Builder::query_string() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  // A name that already contains ".service." is taken as complete and `idc` is ignored. Otherwise
  // name "a.b" with idc "x" becomes "a.b.service.x".
  if (name.find(".service.") != std::string::npos || !idc) {
    pairs.emplace_back("name", name);
  } else {
    pairs.emplace_back("name", fmt::format("{}.service.{}", name, *idc));
  }
  if (addr_family) pairs.emplace_back("addr-family", std::string(addr_family_text(*addr_family)));
  // `unique` is sent only along with dual-stack.
  if (addr_family == AddrFamily::DualStack && unique) {
    pairs.emplace_back("unique", std::string(addr_family_text(*unique)));
  }
  if (cluster) pairs.emplace_back("cluster", *cluster);
  if (limit) pairs.emplace_back("limit", std::to_string(*limit));
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    // Both sides are encoded, so a "&" or "=" inside a value cannot split the pair.
    out.append(platform::form_urlencode(key)).append("=").append(platform::form_urlencode(value));
  }
  return out;
}

std::unique_ptr<AgentQuery> Builder::build(std::shared_ptr<const AgentContext> context) const {
  std::string url = fmt::format("http://{}/v1/lookup/name?{}", context->address, query_string());
  return std::make_unique<AgentQuery>(std::move(context), std::move(url), timeout, cache_ttl);
}

// Entries are added but not erased, and each sits behind a unique_ptr. A reference to an
// AgentQuery therefore stays valid after the lock is released.
struct CachedClient::State {
  platform::AsyncRwLock lock;
  std::map<Query, std::unique_ptr<AgentQuery>> entries;
};

CachedClient::CachedClient(std::shared_ptr<const AgentContext> context)
    : context_(std::move(context)), state_(std::make_shared<State>()) {}

std::shared_ptr<CachedClient> CachedClient::process() {
  // A forked child starts with a cache of its own: the parent's lock may
  // have been held by one of its threads.
  static platform::PerProcess<std::shared_ptr<CachedClient>> cache(
      [] { return std::make_shared<CachedClient>(process_agent()); });
  return cache.get();
}

// Tries a shared lock for a fresh hit, then renews an expired entry, and creates an entry for a
// query not seen before.
asio::awaitable<LookupResult> CachedClient::lookup(Query query) {
  const std::shared_ptr<State> state = state_;
  {
    auto read = co_await state->lock.read();
    const auto found = state->entries.find(query);
    if (found != state->entries.end()) {
      AgentQuery& entry = *found->second;
      if (entry.fresh()) {
        YORV_TRACE(kCacheTarget, kCacheTarget, "hit cache by cache_ttl");
        co_return entry.cached();
      }
      // Copied while the read lock is held, since a renewal may replace the entry's answer once it
      // is released.
      std::shared_ptr<const Response> stale = entry.cached();
      // The read lock has to go first, because try_write cannot succeed while this coroutine still
      // holds it.
      read.unlock();
      // One caller gets the write lock and renews. entry.lookup() tests freshness again, so if
      // another caller has just finished renewing, no second request is sent.
      if (auto write = state->lock.try_write()) {
        LookupResult renewed = co_await entry.lookup();
        if (renewed) co_return renewed;
        // The renewal error is dropped in favour of the expired answer, which exists because only
        // successful lookups create entries.
        co_return stale;
      }
      // Someone else holds the lock. Waiting for a read lock lets a running renewal finish, and
      // the entry's answer is then returned, whether it was renewed or not.
      auto again = co_await state->lock.read();
      co_return entry.cached();
    }
  }
  auto write = co_await state->lock.write();
  // Looks again, since another caller may have added the entry between the release of the read
  // lock and the grant of the write lock.
  if (const auto found = state->entries.find(query); found != state->entries.end()) {
    co_return found->second->cached();
  }
  Builder builder(query.name);
  builder.timeout = timeout_;
  builder.cache_ttl = cache_ttl_;
  if (query.cluster) builder.cluster = query.cluster;
  if (query.idc) builder.idc = query.idc;
  // A family in the query overrides the one from the environment. For a single family `unique` is
  // cleared; for dual-stack the environment's value is kept.
  if (query.addr_family) {
    builder.addr_family = query.addr_family;
    if (query.addr_family != AddrFamily::DualStack) builder.unique.reset();
  }
  std::unique_ptr<AgentQuery> agent = builder.build(context_);
  // Runs under the write lock, so lookups of other queries wait as well, for as long as the
  // request takes.
  LookupResult answer = co_await agent->lookup();
  // Failures are not cached: no entry is added, and the next caller asks the agent again.
  if (!answer) co_return answer;
  state->entries.emplace(std::move(query), std::move(agent));
  co_return answer;
}

}  // namespace qorvel_sd
