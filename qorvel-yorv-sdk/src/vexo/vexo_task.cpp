/*
 * Picks the quib entry a bucket's requests should use, by fetching a weighted list from a vexo
 * service and drawing one entry from it. Callers build a task with create and then call allocate,
 * which fetches the list on first use and again once it has aged, and answers with the configured
 * defaults while no list is stored. A fetch goes through service discovery first, and through a
 * gateway URL when that server has no record of the bucket. Concurrent callers share the stored
 * list under one mutex and the refresh time under another; neither is held across a co_await.
 */
#include "qorvel_yorv_sdk/vexo/vexo_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/codec/encoding.h"
#include "platform/json/parse.h"
#include "platform/json/reader.h"
#include "platform/runtime/runtime.h"
#include "platform/text/random.h"
#include "platform/text/replace.h"
#include "qorvel_yorv_sdk/address/types.h"

namespace qorvel_yorv_sdk {
namespace {

// Compared strictly, and measured from the moment a refresh is claimed rather than from its end.
constexpr auto kRefreshAge = std::chrono::seconds(30);
// 4 << 20 is 4,194,304 bytes, the limit handed to read_all for an answer's body.
constexpr std::size_t kMaxAnswerBytes = 4 << 20;

// Gateways of the deployments, by a token of the data-centre name; a
// token that contains another stands before it.
struct Gateway {
  std::string_view token;
  std::string_view url;
};
constexpr std::array<Gateway, 7> kGateways = {{
    {"north-1a", "http://vexo-gw.north-1.yorv.internal/quib/{idc}/{bucket}"},
    {"north-1", "http://vexo-gw.north-1.yorv.internal/quib/{idc}/{bucket}"},
    {"north-2", "http://vexo-gw.north-2.yorv.internal/quib/{idc}/{bucket}"},
    {"east-1", "http://vexo-gw.east-1.yorv.internal/quib/{idc}/{bucket}"},
    {"south-1", "http://vexo-gw.south-1.yorv.internal/quib/{idc}/{bucket}"},
    {"south-2", "http://vexo-gw.south-2.yorv.internal/quib/{idc}/{bucket}"},
    {"dev", "http://vexo-gw.dev.yorv.internal/quib/{idc}/{bucket}"},
}};
constexpr std::string_view kDefaultGateway = "http://vexo-gw.yorv.internal/quib/{idc}/{bucket}";

// Wording for the error get_quib_info builds from a status outside 200 to 299. 404 has no case
// because it is handled as an answer before this is called.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status >= 300 && status < 400 ? "Redirection" : "";
  }
}

// Reads a double and narrows it, so a failed read leaves out as it was.
platform::Result<void> read_number(const boost::json::value& value, float& out) {
  double number = 0;
  if (auto read = platform::json::read_json(value, number); !read) return read;
  out = static_cast<float>(number);
  return {};
}

platform::Result<void> read_entry(const boost::json::value& value, QuibEntry& out) {
  return platform::json::read_record(value, "struct QuibEntry", [&](platform::json::FieldReader& f) {
    f.field("quib", out.quib);
    f.field_with("weight", [&](const boost::json::value& v) { return read_number(v, out.weight); });
    f.field("idc", out.idc);
    f.field("cluster", out.cluster);
  });
}

platform::Result<void> read_info(const boost::json::value& value, QuibInfo& out) {
  return platform::json::read_record(value, "struct QuibInfo", [&](platform::json::FieldReader& f) {
    f.field_with("quib", [&](const boost::json::value& v) {
      // Emptied first, so the elements read here replace what the list held instead of following
      // it.
      out.quib.clear();
      return platform::json::for_each_element(
          v, [&](const boost::json::value& item) { return read_entry(item, out.quib.emplace_back()); });
    });
    f.field_with("endpoint_weight",
                 [&](const boost::json::value& v) { return read_number(v, out.endpoint_weight); });
    f.field("update_time", out.update_time);
  });
}

}  // namespace

// A null quib_info is a valid answer and gives an empty optional, which refresh_once treats like a
// 404. A body that cannot be read as the record is an error instead.
Result<std::optional<QuibInfo>> decode_quib_info(std::string_view body) {
  std::optional<QuibInfo> info;
  auto read = platform::json::visit_strict(body, [&](const boost::json::value& root) {
    return platform::json::read_record(root, "struct QuibResult", [&](platform::json::FieldReader& f) {
      f.field_with("quib_info", [&](const boost::json::value& v) -> platform::Result<void> {
        if (v.is_null()) {
          info.reset();
          return {};
        }
        // The optional is engaged before its fields are read. If one of them fails, the error is
        // returned below and the half-filled record is dropped.
        return read_info(v, info.emplace());
      });
    });
  });
  if (!read) return client_error(fmt::format("decode QUIBInfo failed: {}", read.error().message));
  return info;
}

// An entry without a quib is useless on its own, so the defaults replace it whole, its idc,
// cluster and weight included. Otherwise just the blank fields are filled.
QuibEntry fill_blank_info(QuibEntry entry, const QuibEntry& defaults) {
  if (entry.quib.empty()) return defaults;
  if (entry.idc.empty()) entry.idc = defaults.idc;
  if (entry.cluster.empty()) entry.cluster = defaults.cluster;
  // The negated comparison also catches NaN, which a test for <= 0 would let through.
  if (!(entry.weight > 0.0f)) entry.weight = 100.0f;
  return entry;
}

// Returns a URL template whose {idc} and {bucket} are still to be filled by get_quib_info.
// Matching is by substring after ASCII lowering: "North-1A" becomes "north-1a" and stops at the
// first gateway, though "north-1" would match it too.
std::string choose_yorv_endpoint(std::string_view idc) {
  std::string lowered(idc);
  std::ranges::transform(lowered, lowered.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (const Gateway& gateway : kGateways) {
    if (lowered.find(gateway.token) != std::string::npos) return std::string(gateway.url);
  }
  return std::string(kDefaultGateway);
}

// Takes a list only if it is strictly newer than the stored one, so a late or repeated answer
// changes nothing. A new list clears the earlier choice, whose index meant a position in the old
// one.
bool QuibAllocator::store(QuibInfo info) {
  if (info.update_time <= update_time_) return false;
  entries_ = std::move(info.quib);
  update_time_ = info.update_time;
  chosen_index_ = 0;
  allocated_ = false;
  return true;
}

// The choice sticks: one draw is made per stored list, and later calls return the same entry
// whatever draw they pass. draw must lie in [0, 1).
QuibEntry QuibAllocator::allocate(const QuibEntry& defaults, float draw) {
  if (entries_.empty()) return defaults;
  if (!allocated_ || chosen_index_ >= entries_.size()) {
    allocated_ = true;
    // The last entry stands if float rounding keeps target from dropping below zero in the loop.
    chosen_index_ = entries_.size() - 1;
    if (entries_.size() == 1) {
      chosen_index_ = 0;
    } else {
      float total = 0.0f;
      for (const QuibEntry& entry : entries_) total += entry.weight > 0.0f ? entry.weight : 1.0f;
      float target = total * draw;
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        // A weight that is not positive counts as 1, here and in total alike. Weights 30, 0 and 10
        // total 41; a draw of 0.75 gives 30.75, then 0.75 after the first entry and -0.25 after
        // the second, which is chosen.
        target -= entries_[i].weight > 0.0f ? entries_[i].weight : 1.0f;
        if (target < 0.0f) {
          chosen_index_ = i;
          break;
        }
      }
    }
  }
  return fill_blank_info(entries_[chosen_index_], defaults);
}

// The clock is read through options_ because the parameter has been moved from. It must not be
// null, which create ensures by filling in a default.
VexoTask::VexoTask(VexoOptions options, std::shared_ptr<platform::http::Client> client,
                   std::string endpoint_template)
    : options_(std::move(options)),
      client_(std::move(client)),
      endpoint_template_(std::move(endpoint_template)),
      last_vexo_refresh_(options_.clock->now()) {}

Result<std::shared_ptr<VexoTask>> VexoTask::create(VexoOptions options) {
  if (!options.clock) options.clock = qorvel_sd::steady_clock();
  if (!options.discovery) options.discovery = qorvel_sd::CachedClient::process();
  platform::http::ClientOptions http;
  http.request_timeout = options.request_limit;
  http.connect_timeout = options.request_limit;
  // One task per bucket client, sending a lookup now and then: one multi
  // handle, rather than one per worker that happens to send one.
  http.max_multi_handles = 1;
  auto runtime = options.runtime ? options.runtime : platform::Runtime::global();
  auto client = platform::http::Client::create(std::move(runtime), std::move(http));
  if (!client) {
    return client_error(fmt::format("build vexo http client failed: {}", client.error().message));
  }
  // Worked out before options is moved into the task. A configured endpoint is used as the
  // template unchanged; otherwise vexo_idc selects the gateway, or idc when that is blank.
  std::string endpoint_template =
      options.endpoint ? *options.endpoint
                       : choose_yorv_endpoint(options.vexo_idc.empty() ? options.idc
                                                                       : options.vexo_idc);
  return std::make_shared<VexoTask>(std::move(options), std::move(*client),
                                    std::move(endpoint_template));
}

// Resolves the discovery name, narrowed to vexo_idc when one is set, and returns one endpoint as
// address text, drawn by weight.
asio::awaitable<Result<std::string>> VexoTask::lookup_vexo_endpoint() {
  qorvel_sd::Query query;
  query.name = std::string(kVexoDiscoveryName);
  if (!options_.vexo_idc.empty()) query.name += ".service." + options_.vexo_idc;
  qorvel_sd::LookupResult answer = co_await options_.discovery->lookup(std::move(query));
  if (!answer) co_return client_error(answer.error().display());
  const auto& endpoints = (*answer)->endpoints;
  if (endpoints.empty()) co_return client_error("vexo endpoints: the list of consul endpoints is empty");
  std::size_t chosen = 0;
  if (endpoints.size() > 1) {
    std::uint64_t total = 0;
    for (const auto& endpoint : endpoints) total += std::max<std::uint32_t>(endpoint->weight, 1);
    // The draw runs from 0 to total - 1, so the loop always breaks on a valid index. With weights
    // 0 and 3 the total is 4: draw 0 takes the first endpoint, 1 to 3 the second.
    std::uint64_t draw = platform::random_range(0, total - 1);
    for (; chosen < endpoints.size(); ++chosen) {
      const std::uint64_t weight = std::max<std::uint32_t>(endpoints[chosen]->weight, 1);
      if (draw < weight) break;
      draw -= weight;
    }
  }
  co_return socket_addr_text(endpoints[chosen]->addr);
}

// An empty optional means the server answered but has no record, which is not an error:
// refresh_once relies on the difference to decide whether to try the gateway.
asio::awaitable<Result<std::optional<QuibInfo>>> VexoTask::get_quib_info(bool from_template) {
  std::string url;
  if (from_template) {
    // Bucket and idc travel in the path: encoded, so that neither can
    // change which resource is asked.
    url = platform::replace_all(endpoint_template_, "{idc}",
                                platform::percent_encode(options_.idc));
    url = platform::replace_all(url, "{bucket}", platform::percent_encode(options_.bucket));
  } else {
    Result<std::string> endpoint = co_await lookup_vexo_endpoint();
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    url = fmt::format("http://{}/vexo/GetQUIBInfo?bucket={}&idc={}", *endpoint,
                      platform::form_urlencode(options_.bucket),
                      platform::form_urlencode(options_.idc));
  }
  platform::http::Request request("GET", std::move(url));
  request.headers.push_back({"x-yorv-remote-quib", options_.remote_quib});
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return client_error(fmt::format("vexo request failed: {}", response.error().message));
  const int status = response->status();
  if (status == 404) co_return std::optional<QuibInfo>();
  if (status < 200 || status > 299) {
    co_return client_error(
        fmt::format("vexo request returned status {} {}", status, reason_phrase(status)));
  }
  auto body = co_await response->read_all(kMaxAnswerBytes);
  if (!body) co_return client_error(fmt::format("read vexo body failed: {}", body.error().message));
  co_return decode_quib_info(body->view());
}

// The result of store is ignored: an answer that is not newer leaves the current list in use.
void VexoTask::set_quib_info(QuibInfo info) {
  std::lock_guard lock(allocator_mutex_);
  allocator_.store(std::move(info));
}

// The gateway is asked only when the discovered server has no record; an error from that server
// ends the refresh. If neither has one, the refresh succeeds and the stored list stays.
asio::awaitable<Result<void>> VexoTask::refresh_once() {
  Result<std::optional<QuibInfo>> answer = co_await get_quib_info(false);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!*answer) {
    answer = co_await get_quib_info(true);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!*answer) co_return Result<void>();
  }
  set_quib_info(std::move(**answer));
  co_return Result<void>();
}

asio::awaitable<QuibEntry> VexoTask::allocate() {
  // The exchange lets one caller through. Others arriving during that first fetch do not wait for
  // it and may get the defaults.
  if (!first_refresh_done_.exchange(true)) {
    // A failure leaves whatever is stored: the defaults at worst.
    (void)co_await refresh_once();
  }
  bool due = false;
  {
    std::lock_guard lock(refresh_mutex_);
    const platform::MonotonicTime now = options_.clock->now();
    if (now - last_vexo_refresh_ > kRefreshAge) {
      // Moved forward before the fetch and under the lock, so concurrent callers do not start the
      // same refresh. A failed fetch is therefore not retried until the age has passed again.
      last_vexo_refresh_ = now;
      due = true;
    }
  }
  if (due) (void)co_await refresh_once();
  QuibEntry defaults{options_.service_name, 100.0f, options_.idc, options_.cluster};
  // Keeps 24 random bits, which a float holds exactly, and divides by 2^24. The largest result is
  // 16777215/16777216, so the draw stays below 1.
  const float draw =
      static_cast<float>((platform::random_u64() & 0xFFFFFFFFu) >> 8) * (1.0f / 16777216.0f);
  QuibEntry entry;
  {
    std::lock_guard lock(allocator_mutex_);
    entry = allocator_.allocate(defaults, draw);
  }
  co_return entry;
}

}  // namespace qorvel_yorv_sdk
