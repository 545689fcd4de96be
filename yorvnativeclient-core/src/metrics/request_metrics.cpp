/*
 * Reports finished requests in two places: a debug line in the audit log for those that got a
 * response, and counters and timers in a metrics sink. The two functions that take an error write
 * the audit line first, stop if the sink discards, and otherwise count the outcome and time the
 * request. The one that also takes a size counts traffic and leaves the timing to record_by_size,
 * which names the timer after the size class. Each start is in Unix milliseconds, as it is
 * subtracted from the current time in that unit.
 */
#include "yorvnativeclient_core/metrics/request_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/text/time.h"
#include "platform/text/utf8.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::metrics {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::metrics";

constexpr std::string_view kSucceed = "uniclient.req.succeed";
constexpr std::string_view kFailed = "uniclient.req.failed";
constexpr std::string_view kLatency = "uniclient.req.latency";
constexpr std::string_view kTraffic = "uniclient.req.traffic";

// Holds the finished metric names, so that choosing one builds no string. The upper bound belongs
// to the class.
struct SizeClass {
  std::int64_t upper_bound;
  std::string_view name;
  std::string_view read_latency;
  std::string_view write_latency;
};

// Adjacent literals are joined by the compiler, so "8kb" yields "uniclient.read.latency.8kb". The
// name must therefore be a string literal, not a variable.
#define YORV_SIZE_CLASS(bound, name)                                             \
  SizeClass {                                                                    \
    bound, name, "uniclient.read.latency." name, "uniclient.write.latency." name \
  }

// The bounds must stay in rising order, because size_class_of takes the first that fits. The last
// one, INT64_MAX, takes whatever is larger than 64 MiB.
constexpr std::array<SizeClass, 8> kSizeClasses = {
    YORV_SIZE_CLASS(8192, "8kb"),      YORV_SIZE_CLASS(65536, "64kb"),
    YORV_SIZE_CLASS(262144, "256kb"),  YORV_SIZE_CLASS(1048576, "1mb"),
    YORV_SIZE_CLASS(4194304, "4mb"),   YORV_SIZE_CLASS(16777216, "16mb"),
    YORV_SIZE_CLASS(67108864, "64mb"), YORV_SIZE_CLASS(INT64_MAX, "beyond_64mb"),
};

#undef YORV_SIZE_CLASS

// A size of 8192 is still "8kb", while 8193 is "64kb". Negative sizes also land in the first
// class, so callers that need to tell them apart must check beforehand.
const SizeClass& size_class_of(std::int64_t size) noexcept {
  for (const SizeClass& size_class : kSizeClasses) {
    if (size <= size_class.upper_bound) return size_class;
  }
  return kSizeClasses.back();
}

// A header map in the debug form of a map of texts: {"name": "value", ...},
// names sorted so that lines of the same answer read alike. Values are
// escaped, so a header cannot break the line or forge another record, and
// bytes that are not UTF-8 are shown as \xHH.
struct DebugHeaders {
  // This is a reference, so the map has to outlive the wrapper.
  const StringMap& headers;
};

}  // namespace
}  // namespace yorvnativeclient_core::metrics

template <>
struct fmt::formatter<yorvnativeclient_core::metrics::DebugHeaders> {
  // No format options are supported: anything other than a plain "{}" is left unread and rejected
  // by fmt.
  constexpr auto parse(format_parse_context& context) { return context.begin(); }

  template <class Context>
  auto format(const yorvnativeclient_core::metrics::DebugHeaders& debug, Context& context) const {
    using Entry = yorvnativeclient_core::StringMap::value_type;
    // Sorting pointers gives the order without copying the header texts or touching the caller's
    // map.
    std::vector<const Entry*> entries;
    entries.reserve(debug.headers.size());
    for (const Entry& entry : debug.headers) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const Entry* a, const Entry* b) { return a->first < b->first; });
    std::string text = "{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i != 0) text += ", ";
      platform::append_debug_quoted(text, entries[i]->first);
      text += ": ";
      platform::append_debug_quoted(text, entries[i]->second);
    }
    text += '}';
    return std::copy(text.begin(), text.end(), context.out());
  }
};

namespace yorvnativeclient_core::metrics {
namespace {

void write_audit_line(std::string_view action, std::string_view bucket,
                      std::optional<std::string_view> key, const ResponseInfo& info) {
  if (key) {
    YORV_DEBUG(common::get_audit_log(), kModule,
               "{} for bucket {} with key {}, request_id {}, headers {}", action, bucket, *key,
               info.request_id, DebugHeaders{info.headers});
  } else {
    YORV_DEBUG(common::get_audit_log(), kModule, "{} for bucket {}, request_id {}, headers {}",
               action, bucket, info.request_id, DebugHeaders{info.headers});
  }
}

// Tags are arrays in the coroutine frame: no allocation of their own.
asio::awaitable<void> emit_outcome(MClient& sink, std::string_view action, std::string_view bucket,
                                   const yorv_sdk::YorvError* error) {
  // Each request adds 1 to one counter: succeed without an error, failed with one. The failed tags
  // depend on the side the error came from.
  if (error == nullptr) {
    const std::array<Tag, 2> tags{{{"action", action}, {"bucket", bucket}}};
    co_await sink.emit_counter(kSucceed, 1, tags);
  } else if (const yorv_sdk::YorvClientError* client = error->client()) {
    const std::array<Tag, 4> tags{{{"action", action},
                                   {"bucket", bucket},
                                   {"error_type", "client"},
                                   {"client_error_kind", client_error_kind(*client)}}};
    co_await sink.emit_counter(kFailed, 1, tags);
  } else {
    // An error that is not a client error is taken as a server error, so server() must not be null
    // when client() is.
    const yorv_sdk::YorvServerError& server = *error->server();
    // format_to_n reports the full length even when it cuts the text. No integer of up to 64 bits
    // needs more than 20 characters, so the view below stays inside the array.
    char status[24];
    const auto written = fmt::format_to_n(status, sizeof(status), "{}", server.status_code);
    const std::array<Tag, 5> tags{{{"action", action},
                                   {"bucket", bucket},
                                   {"status_code", std::string_view(status, written.size)},
                                   {"ec", server.ec},
                                   {"error_type", "server"}}};
    co_await sink.emit_counter(kFailed, 1, tags);
  }
}

// The size is cast to unsigned, so a negative one would become a huge count. Both callers rule
// that out before they get here.
asio::awaitable<void> emit_traffic(MClient& sink, std::string_view action, std::string_view bucket,
                                   std::int64_t size) {
  const std::array<Tag, 2> tags{{{"action", action}, {"bucket", bucket}}};
  co_await sink.emit_counter(kTraffic, static_cast<std::uint64_t>(size), tags);
}

}  // namespace

std::string_view size_class(std::int64_t size) noexcept {
  return size_class_of(size).name;
}

std::string_view size_latency_name(std::int64_t size, bool is_write) noexcept {
  const SizeClass& size_class = size_class_of(size);
  return is_write ? size_class.write_latency : size_class.read_latency;
}

// An error without a cause and one whose cause is DefaultError both count as "basic".
std::string_view client_error_kind(const yorv_sdk::YorvClientError& error) noexcept {
  if (!error.cause) return "basic";
  switch (error.cause->kind) {
    case yorv_sdk::GenericErrorKind::UrlParseError:
      return "url_parse";
    case yorv_sdk::GenericErrorKind::DateTimeParseError:
      return "date_time_parse";
    case yorv_sdk::GenericErrorKind::HttpRequestError:
      return "http_request";
    case yorv_sdk::GenericErrorKind::IoError:
      return "io";
    case yorv_sdk::GenericErrorKind::JsonError:
      return "json";
    case yorv_sdk::GenericErrorKind::DefaultError:
      return "basic";
  }
  // Leaving default out of the switch lets the compiler warn about an enumerator added later. This
  // return covers a value that matches no case.
  return "basic";
}

asio::awaitable<void> record_by_yorv_error(MClient& sink, std::string_view action,
                                           std::string_view bucket,
                                           std::optional<std::string_view> key, std::int64_t start,
                                           const ResponseInfo* response_info,
                                           const yorv_sdk::YorvError* error) {
  if (response_info != nullptr) write_audit_line(action, bucket, key, *response_info);
  // The test comes after the audit line, which goes to the log and not to the sink: a discarding
  // sink must not silence it.
  if (sink.discards()) co_return;
  co_await emit_outcome(sink, action, bucket, error);
  const std::array<Tag, 2> tags{{{"action", action}, {"bucket", bucket}}};
  // The latency is sent for failed requests as well as successful ones.
  co_await sink.emit_timer(kLatency, platform::unix_millis() - start, tags);
}

asio::awaitable<void> record_by_size_and_yorv_error(
    MClient& sink, std::string_view action, std::string_view bucket,
    std::optional<std::string_view> key, std::int64_t start, std::int64_t size, bool is_write,
    const ResponseInfo* response_info, const yorv_sdk::YorvError* error) {
  if (response_info != nullptr) write_audit_line(action, bucket, key, *response_info);
  if (sink.discards()) co_return;
  co_await emit_outcome(sink, action, bucket, error);
  // Only successful requests of at least one byte count as traffic, whereas the timer below also
  // runs for failures.
  if (error == nullptr && size >= 1) co_await emit_traffic(sink, action, bucket, size);
  // The last argument is false because traffic has been dealt with above; true would count a
  // success twice and add failed requests.
  co_await common::record_by_size(sink, action, bucket, start, size, is_write, false);
}

}  // namespace yorvnativeclient_core::metrics

namespace yorvnativeclient_core::common {

asio::awaitable<void> record_by_size(metrics::MClient& sink, std::string_view action,
                                     std::string_view bucket, std::int64_t start, std::int64_t size,
                                     bool is_write, bool with_traffic) {
  // A negative size records nothing at all. A size of 0 gets a timer in the "8kb" class but no
  // traffic.
  if (size < 0 || sink.discards()) co_return;
  if (size != 0 && with_traffic) co_await metrics::emit_traffic(sink, action, bucket, size);
  const std::array<metrics::Tag, 2> tags{{{"action", action}, {"bucket", bucket}}};
  // A read of 100000 bytes goes to "uniclient.read.latency.256kb", as it is over 65536 and within
  // 262144.
  co_await sink.emit_timer(metrics::size_latency_name(size, is_write),
                           platform::unix_millis() - start, tags);
}

}  // namespace yorvnativeclient_core::common
