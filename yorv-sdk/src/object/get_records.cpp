/*
 * Builds GET and HEAD requests for an object and turns the answers into output records. Both
 * answers pass through HeadObjectOutput::parse_by_header, which reads the headers into typed
 * fields; a GET then wraps the unread body in a reader that hands out chunks through next. The
 * transfer context that trans stores on the request comes back in from_body, where its rate
 * limiter and listener are attached to that reader. get_object_checks_crc64 decides beforehand
 * whether the reader gets a checksum to compare with.
 */
#include "yorv_sdk/object/get_records.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <utility>

#include "body/transfer_context.h"
#include "request/unicode_text.h"
#include "yorv_sdk/request/setters.h"
#include "yorv_sdk/request/value_readers.h"

namespace yorv_sdk {

namespace {

using internal::get_header_value;
using internal::get_header_value_from_str;
using ResponseHeaders = std::vector<platform::http::Header>;

// Kept in lower case because get_object_checks_crc64 also uses it as a key into the response
// header map, where names are looked up in lower case.
constexpr std::string_view kCrc64Header = "x-yorv-hash-crc64ecma";
// What "x-yorv-restore" holds once a restore has finished, before the
// quoted expiry date.
constexpr std::string_view kRestoreFinishedMarker = R"(ongoing-request="false", expiry-date=")";
// Compared with the whole trimmed header value, whereas the finished marker above is searched for,
// since a date follows it.
constexpr std::string_view kRestoreOngoing = R"(ongoing-request="true")";

// The order must match the enumerators of ReplicationStatusType: as_text uses the enumerator as an
// index, and replication_status_from turns an index back into an enumerator.
constexpr std::array<std::string_view, 4> kReplicationStatusTexts = {"PENDING", "COMPLETE",
                                                                     "FAILED", "REPLICA"};

HttpRequest new_object_request(std::string_view operation, HttpMethodType method,
                               std::string_view bucket, const std::string& key) {
  HttpRequest request;
  request.operation = operation;
  request.method = method;
  request.bucket = std::string(internal::trim_unicode_white_space(bucket));
  request.key = key;
  return request;
}

// An explicit range text wins over the numeric pair and must start with "bytes=". Otherwise both
// ends are inclusive: start 0 and end 99 give "bytes=0-99", which is 100 bytes. A pair with a
// negative start, or with an end below the start, adds no header and raises no error.
Result<void> set_range_header(StringMap& header, const GetObjectInput& input) {
  if (!input.range.empty()) {
    if (!input.range.starts_with("bytes=")) return client_error("invalid range format");
    header.insert_or_assign("Range", input.range);
  } else if (input.range_start >= 0 && input.range_end >= input.range_start) {
    header.insert_or_assign("Range",
                            fmt::format("bytes={}-{}", input.range_start, input.range_end));
  }
  return {};
}

// The result has two layers: an error for a date that cannot be parsed, and an optional inside for
// a date that is not there.
Result<std::optional<platform::SystemTime>> header_date(const ResponseHeaders& headers,
                                                        std::string_view name) {
  return internal::parse_date_time_rfc1123(internal::get_header_value_str(headers, name));
}

bool header_flag(const ResponseHeaders& headers, std::string_view name) {
  return internal::get_header_value_str(headers, name) == "true";
}

// `base` plus `nanos`, or nothing when the sum leaves the range of
// SystemTime.
std::optional<platform::SystemTime> add_nanoseconds(platform::SystemTime base,
                                                    std::uint64_t nanos) {
  // The check treats the tick count of SystemTime as nanoseconds, the same unit as the amount to
  // add.
  const std::int64_t limit = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = base.time_since_epoch().count();
  // The first test makes the cast to a signed number valid, and the second compares by subtraction
  // so that the check itself cannot overflow. If now is limit - 5, adding 5 passes and lands
  // exactly on limit, while adding 6 compares limit - 5 with limit - 6 and yields nothing.
  if (nanos > static_cast<std::uint64_t>(limit) || now > limit - static_cast<std::int64_t>(nanos)) {
    return std::nullopt;
  }
  return base + std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

// Tells three cases apart: no restore, one still running, and one finished with an expiry date.
// The running case draws its details from separate headers, while the finished case has its date
// inside this same header. An unreadable date or day count is an error, not an absent restore.
Result<std::optional<RestoreInfo>> read_restore_info(const ResponseHeaders& headers) {
  const std::string_view restore =
      internal::trim_unicode_white_space(internal::get_header_value_str(headers, "x-yorv-restore"));
  if (restore.empty()) return std::optional<RestoreInfo>();
  if (restore == kRestoreOngoing) {
    auto request_date = header_date(headers, "x-yorv-restore-request-date");
    if (!request_date) return std::unexpected(std::move(request_date.error()));
    auto expiry_days =
        get_header_value_from_str<std::int64_t>(headers, "x-yorv-restore-expiry-days", 0);
    if (!expiry_days) return std::unexpected(std::move(expiry_days.error()));
    RestoreInfo info;
    info.ongoing_request = true;
    info.restore_param = RestoreParam{
        .request_date = *request_date,
        .expiry_days = *expiry_days,
        .tier = tier_from(internal::get_header_value_str(headers, "x-yorv-restore-tier"))};
    return std::optional<RestoreInfo>(std::move(info));
  }
  const std::size_t marker = restore.find(kRestoreFinishedMarker);
  // Text that is neither form is treated like an absent restore, so an unfamiliar value does not
  // fail the whole response.
  if (marker == std::string_view::npos) return std::optional<RestoreInfo>();
  std::string_view date = restore.substr(marker + kRestoreFinishedMarker.size());
  // The marker ends with the opening quote of the date, so just the closing one is left to cut off
  // before parsing.
  if (date.ends_with('"')) date.remove_suffix(1);
  auto expiry_date = internal::parse_date_time_rfc1123(date);
  if (!expiry_date) return std::unexpected(std::move(expiry_date.error()));
  RestoreInfo info;
  info.expiry_date = *expiry_date;
  return std::optional<RestoreInfo>(std::move(info));
}

// Scans the entries one by one, because the name may be spelled in another case: "range" has to
// count as "Range".
bool has_header(const StringMap& header, std::string_view name) {
  for (const auto& [present, value] : header) {
    if (internal::equals_ignore_ascii_case(present, name)) return true;
  }
  return false;
}

}  // namespace

Result<HttpRequest> GetObjectInput::trans(const ConfigHolder&) const {
  HttpRequest request = new_object_request("GetObject", HttpMethodType::GET, bucket, key);
  // Not sent as a header or query entry: from_body reads this context when the answer arrives, to
  // attach the rate limiter and the listener to the body.
  request.request_context = internal::transfer_context(*this);
  internal::set_if_condition_header(request.header, *this);
  if (auto ssec = internal::set_ssec_header(request.header, "", *this); !ssec) {
    return std::unexpected(std::move(ssec.error()));
  }
  if (auto range_set = set_range_header(request.header, *this); !range_set) {
    return std::unexpected(std::move(range_set.error()));
  }
  // Zero or less means no limit was given. The part number below follows the same rule, so part
  // numbers start at 1.
  if (traffic_limit > 0) {
    request.header.insert_or_assign("x-yorv-traffic-limit", std::to_string(traffic_limit));
  }
  StringMap& query = request.query.emplace();
  internal::map_insert(query, "versionId", version_id);
  internal::map_insert(query, "uploadId", upload_id);
  if (part_number > 0) query.insert_or_assign("partNumber", std::to_string(part_number));
  internal::set_rewrite_response_query(query, *this);
  internal::set_data_process_query(query, *this);
  return request;
}

Result<HttpRequest> HeadObjectInput::trans(const ConfigHolder&) const {
  HttpRequest request = new_object_request("HeadObject", HttpMethodType::HEAD, bucket, key);
  // The query is created just for a version, so without one it stays an empty optional, whereas a
  // GET request carries a query map in either case.
  if (!version_id.empty()) request.query.emplace().insert_or_assign("versionId", version_id);
  internal::set_if_condition_header(request.header, *this);
  if (auto ssec = internal::set_ssec_header(request.header, "", *this); !ssec) {
    return std::unexpected(std::move(ssec.error()));
  }
  return request;
}

// The index is not checked, so the value must be one of the four enumerators that the table
// covers.
std::string_view as_text(ReplicationStatusType value) noexcept {
  return kReplicationStatusTexts[static_cast<std::size_t>(value)];
}

// Matches the exact upper-case text: "FAILED" is at index 2 and becomes the enumerator with value
// 2. Unknown or empty text gives no value, so a status missing from the table does not fail the
// response.
std::optional<ReplicationStatusType> replication_status_from(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kReplicationStatusTexts.size(); ++i) {
    if (kReplicationStatusTexts[i] == text) return static_cast<ReplicationStatusType>(i);
  }
  return std::nullopt;
}

// Shared by HEAD and GET, and works on headers alone. A malformed date or number ends it with an
// error, while plain text fields are copied without a check. Numeric fields take the default
// passed to the reader when their header is absent.
Result<HeadObjectOutput> HeadObjectOutput::parse_by_header(const ResponseHeaders& headers,
                                                           RequestInfo request_info,
                                                           HeaderMap meta) {
  HeadObjectOutput output;
  output.etag = get_header_value(headers, "ETag");

  auto last_modified = header_date(headers, "Last-Modified");
  if (!last_modified) return std::unexpected(std::move(last_modified.error()));
  output.last_modified = *last_modified;
  auto nanos = get_header_value_from_str<std::uint64_t>(headers, "x-yorv-last-modified-ns", 0);
  if (!nanos) return std::unexpected(std::move(nanos.error()));
  // The nanoseconds are an offset on top of Last-Modified, so they need that date as their base.
  // Zero, which is also the default, leaves the precise time unset, as does a sum beyond the range
  // of SystemTime.
  if (*nanos != 0 && output.last_modified) {
    output.last_modified_precise = add_nanoseconds(*output.last_modified, *nanos);
  }

  output.delete_marker = header_flag(headers, "x-yorv-delete-marker");
  output.ssec_algorithm =
      get_header_value(headers, "x-yorv-server-side-encryption-customer-algorithm");
  output.ssec_key_md5 = get_header_value(headers, "x-yorv-server-side-encryption-customer-key-md5");
  output.version_id = get_header_value(headers, "x-yorv-version-id");
  output.website_redirect_location = get_header_value(headers, "x-yorv-website-redirect-location");
  output.object_type = get_header_value(headers, "x-yorv-object-type");

  // An absent checksum also reads as 0, so this field alone cannot tell the two apart;
  // get_object_checks_crc64 looks at the header itself.
  auto crc64 = get_header_value_from_str<std::uint64_t>(headers, kCrc64Header, 0);
  if (!crc64) return std::unexpected(std::move(crc64.error()));
  output.hash_crc64ecma = *crc64;
  // The default of -1 keeps an unknown length apart from an empty object, whose length is 0.
  auto content_length = get_header_value_from_str<std::int64_t>(headers, "Content-Length", -1);
  if (!content_length) return std::unexpected(std::move(content_length.error()));
  output.content_length = *content_length;

  output.cache_control = get_header_value(headers, "Cache-Control");
  // Unlike its neighbours, this value is URL-decoded.
  output.content_disposition =
      internal::get_header_value_url_decoded(headers, "Content-Disposition");
  output.content_encoding = get_header_value(headers, "Content-Encoding");
  output.content_language = get_header_value(headers, "Content-Language");
  output.content_type = get_header_value(headers, "Content-Type");
  auto expires = header_date(headers, "Expires");
  if (!expires) return std::unexpected(std::move(expires.error()));
  output.expires = *expires;

  auto restore_info = read_restore_info(headers);
  if (!restore_info) return std::unexpected(std::move(restore_info.error()));
  output.restore_info = std::move(*restore_info);

  output.server_side_encryption = get_header_value(headers, "x-yorv-server-side-encryption");
  output.server_side_encryption_key_id =
      get_header_value(headers, "x-yorv-server-side-encryption-kms-key-id");
  output.storage_class =
      storage_class_from(internal::get_header_value_str(headers, "x-yorv-storage-class"));
  output.replication_status =
      replication_status_from(internal::get_header_value_str(headers, "x-yorv-replication-status"));

  auto tagging_count = get_header_value_from_str<std::int64_t>(headers, "x-yorv-tagging-count", 0);
  if (!tagging_count) return std::unexpected(std::move(tagging_count.error()));
  output.tagging_count = *tagging_count;
  // As with the content length, -1 stands for an absent header, because 0 is a possible size.
  auto symlink_size =
      get_header_value_from_str<std::int64_t>(headers, "x-yorv-symlink-target-size", -1);
  if (!symlink_size) return std::unexpected(std::move(symlink_size.error()));
  output.symlink_target_size = *symlink_size;

  output.expiration = get_header_value(headers, "x-yorv-expiration");
  output.is_directory = header_flag(headers, "x-yorv-directory");
  output.meta = std::move(meta);
  output.request_info = std::move(request_info);
  return output;
}

// Does the same work as parse but without a coroutine, as the headers are already there and
// nothing has to be awaited. The body of the response is left alone.
Result<HeadObjectOutput> HeadObjectOutput::parse_now(const HttpRequest&,
                                                     platform::http::Response& response,
                                                     RequestInfo request_info, HeaderMap meta) {
  return parse_by_header(response.headers(), std::move(request_info), std::move(meta));
}

asio::awaitable<Result<HeadObjectOutput>> HeadObjectOutput::parse(HttpRequest,
                                                                  platform::http::Response response,
                                                                  RequestInfo request_info,
                                                                  HeaderMap meta) {
  co_return parse_by_header(response.headers(), std::move(request_info), std::move(meta));
}

// Says whether the received bytes can be compared with the checksum the service names, which
// covers the whole object. Range requests, processed objects, partial answers and chunked
// transfers are therefore ruled out, as are requests with the check turned off. Request headers
// are searched without regard to case, while the response map is searched by lower-case names.
bool get_object_checks_crc64(const HttpRequest& request, const HeaderMap& response_headers) {
  if (!request.enable_crc || has_header(request.header, "Range")) return false;
  if (request.query && request.query->contains("x-yorv-process")) return false;
  // An answer that holds part of the object (one part of an object uploaded
  // in parts) still names the whole object's CRC-64.
  if (response_headers.contains("content-range")) return false;
  if (auto encoding = response_headers.find("transfer-encoding");
      encoding != response_headers.end() && encoding->second == "chunked") {
    return false;
  }
  auto crc64 = response_headers.find(std::string(kCrc64Header));
  // An absent or empty checksum must end the check here. parse_by_header reads an absent one as 0,
  // and the body would then be compared with 0.
  return crc64 != response_headers.end() && !crc64->second.empty();
}

// Parses the headers first, so a malformed one fails the call before a reader is made. The body is
// not read here; it goes into the reader, and the caller pulls it through next.
Result<GetObjectOutput> GetObjectOutput::from_body(const HttpRequest& request,
                                                   const ResponseHeaders& headers,
                                                   RequestInfo request_info, HeaderMap meta,
                                                   ChunkSource body) {
  // Must come before the next statement, which moves request_info and its header map away.
  const bool check_crc64 = get_object_checks_crc64(request, request_info.header);
  Result<HeadObjectOutput> head =
      HeadObjectOutput::parse_by_header(headers, std::move(request_info), std::move(meta));
  if (!head) return std::unexpected(std::move(head.error()));

  GetObjectOutput output;
  output.content_range = get_header_value(headers, "Content-Range");
  // Without a check, both the cell and the target stay empty and go to the reader that way. With
  // one, the cell starts at 0, the CRC of no data, and the target is the value from the header.
  Crc64Cell crc64_cell;
  std::optional<std::uint64_t> target;
  if (check_crc64) {
    crc64_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    target = head->hash_crc64ecma;
  }
  output.body = MultifunctionalReader::with_target_crc64(std::move(body), std::move(crc64_cell),
                                                         head->content_length, request, target);
  // The context may be absent, and so may either of its members; the reader then works without a
  // limiter or a listener.
  if (const auto& context = request.request_context) {
    if (context->rate_limiter) output.body->set_rate_limiter(context->rate_limiter);
    if (context->async_data_transfer_listener) {
      output.body->set_async_data_transfer_listener(*context->async_data_transfer_listener);
    }
  }
  // Moved last, because the checksum and the content length are still read from head above.
  output.head = std::move(*head);
  return output;
}

// Moves the body out of the response into a shared adapter. The headers stay in the response, so
// they can still be read for from_body. After this call the response no longer owns its body.
Result<GetObjectOutput> GetObjectOutput::parse_now(const HttpRequest& request,
                                                   platform::http::Response& response,
                                                   RequestInfo request_info, HeaderMap meta) {
  auto body = std::make_shared<StreamAdapter>(std::move(response.body()));
  return from_body(request, response.headers(), std::move(request_info), std::move(meta),
                   std::move(body));
}

// Takes the request and response by value, so the coroutine frame owns them while parse_now works
// on references. Nothing is awaited here, so the body is still unread when this returns.
asio::awaitable<Result<GetObjectOutput>> GetObjectOutput::parse(HttpRequest request,
                                                                platform::http::Response response,
                                                                RequestInfo request_info,
                                                                HeaderMap meta) {
  co_return parse_now(request, response, std::move(request_info), std::move(meta));
}

// Without a body, the first call already reports the end of the data as an empty optional, not as
// an error. Otherwise the chunk or error comes straight from the reader.
asio::awaitable<ChunkResult> GetObjectOutput::next() {
  if (!body) co_return std::optional<platform::Bytes>();
  co_return co_await body->next();
}

}  // namespace yorv_sdk
