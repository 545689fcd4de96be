/*
 * Builds the get and head requests and turns their responses into records. Both outputs draw their
 * fields from the headers through parse_by_header. A get also wraps the response body in a reader,
 * so its parse returns before the body is read and the caller pulls the chunks with next. A rate
 * limiter given on the input travels in the request context and is applied to that reader.
 */
#include "qorvel_yorv_sdk/object/read_records.h"

#include <fmt/format.h>

#include "qorvel_yorv_sdk/request/fields.h"

namespace qorvel_yorv_sdk {

Result<HttpRequest> GetObjectInput::trans(std::uint8_t sign_version) const {
  HttpRequest request;
  request.operation = "GetObject";
  request.method = HttpMethod::Get;
  request.key = key;
  if (rate_limiter) request.context().rate_limiter = rate_limiter;
  // A range given as text takes precedence over the numeric pair. "bytes=0-9" passes, while "0-9"
  // is refused before anything is sent.
  if (!range.empty()) {
    if (!range.starts_with("bytes=")) return client_error("invalid range format");
    request.header["Range"] = range;
  } else if (range_start >= 0 && range_end >= range_start) {
    // Both ends are inclusive: start 0 and end 9 ask for ten bytes. A negative start, or an end
    // below the start, adds no Range header.
    request.header["Range"] = fmt::format("bytes={}-{}", range_start, range_end);
  }
  map_insert(request.header, "x-yorv-if-match", if_match);
  // An extra header can replace the Range set above, and its value does not go through the prefix
  // check.
  for (const auto& [name, value] : extra_header) request.header.insert_or_assign(name, value);
  FieldMap& query = request.query.emplace();
  map_insert(query, "versionId", version_id);
  if (!upload_id.empty()) {
    if (auto set = set_upload_id(query, upload_id, sign_version); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  // Zero or a negative number means that no part was chosen.
  if (part_number > 0) query["partNumber"] = std::to_string(part_number);
  // Merged last, so an extra parameter replaces a version, upload or part entry under the same
  // key.
  for (const auto& [name, value] : extra_query) query.insert_or_assign(name, value);
  return request;
}

Result<HttpRequest> HeadObjectInput::trans(std::uint8_t) const {
  HttpRequest request;
  request.operation = "HeadObject";
  request.method = HttpMethod::Head;
  request.key = key;
  if (!version_id.empty()) request.query.emplace()["versionId"] = version_id;
  for (const auto& [name, value] : extra_header) request.header.insert_or_assign(name, value);
  return request;
}

// Shared by head and get. A Last-Modified or Content-Length that cannot be parsed fails the whole
// record; -1 is the fallback for the length.
Result<HeadObjectOutput> HeadObjectOutput::parse_by_header(const platform::http::Response& response,
                                                           RequestInfo info, UserMeta meta) {
  HeadObjectOutput out;
  out.etag = get_header_value(response, "ETag");
  auto last_modified = parse_date_time_rfc2822(get_header_value(response, "Last-Modified"));
  if (!last_modified) return std::unexpected(std::move(last_modified.error()));
  out.last_modified = *last_modified;
  out.delete_marker = get_header_value(response, "x-yorv-delete-marker") == "true";
  out.version_id = get_header_value(response, "x-yorv-version-id");
  auto length = get_header_i64(response, "Content-Length", -1);
  if (!length) return std::unexpected(std::move(length.error()));
  out.content_length = *length;
  out.content_type = get_header_value(response, "Content-Type");
  out.request_info = std::move(info);
  out.meta = std::move(meta);
  return out;
}

asio::awaitable<Result<HeadObjectOutput>> HeadObjectOutput::parse(HttpRequest,
                                                                  platform::http::Response response,
                                                                  RequestInfo info, HeaderMap meta,
                                                                  std::uint8_t) {
  co_return parse_by_header(response, std::move(info), std::move(meta));
}

asio::awaitable<ChunkResult> GetObjectOutput::next() {
  // Without a reader the result is an empty optional, not an error.
  if (!content) co_return std::optional<platform::Bytes>();
  co_return co_await content->next();
}

asio::awaitable<Result<GetObjectOutput>> GetObjectOutput::parse(HttpRequest request,
                                                                platform::http::Response response,
                                                                RequestInfo info, HeaderMap meta,
                                                                std::uint8_t) {
  auto head = HeadObjectOutput::parse_by_header(response, std::move(info), std::move(meta));
  if (!head) co_return std::unexpected(std::move(head.error()));
  GetObjectOutput out;
  // Assigns the base part only, leaving content to be set below. It has to come first, because the
  // reader is built with out.content_length.
  static_cast<HeadObjectOutput&>(out) = std::move(*head);
  // A body that ends short of its declared length is an error, not a
  // shorter object.
  auto body = std::make_shared<ResponseBody>(std::move(response.body()));
  // The null argument takes the place of the CRC cell that uploads pass, so no checksum is kept
  // for a download.
  out.content = std::make_shared<MultifunctionalReader>(std::move(body), nullptr, out.content_length,
                                                        /*limit_to_content_length=*/true);
  if (request.request_context && request.request_context->rate_limiter) {
    out.content->set_rate_limiter(request.request_context->rate_limiter);
  }
  co_return out;
}

}  // namespace qorvel_yorv_sdk
