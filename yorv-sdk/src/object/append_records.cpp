/*
 * Translates appends and modifies into POST requests and reads the results from the response
 * headers. Both refuse a negative offset, then put the write position in the query and the
 * transfer settings in an optional context. An append fills its request directly, while a modify
 * first gathers ModifyRequestParts and its trans moves them into a request. Buffer bodies are
 * attached last, by put_buffers. One template reads both kinds of response, comparing checksums
 * before it takes the next offset.
 */
#include "yorv_sdk/object/append_records.h"

#include <fmt/format.h>

#include <utility>

#include "request/unicode_text.h"
#include "yorv_sdk/request/setters.h"
#include "yorv_sdk/request/value_readers.h"

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined here, for a new/delete mismatch; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace yorv_sdk {

namespace {

// The bucket is trimmed of white space but the key is not, because white space can be a real part
// of an object's name.
HttpRequest new_request(std::string_view operation, std::string_view bucket, std::string key) {
  HttpRequest request;
  request.operation = operation;
  request.method = HttpMethodType::POST;
  request.bucket = std::string(internal::trim_unicode_white_space(bucket));
  request.key = std::move(key);
  return request;
}

// Only a request without a blocking progress channel reports to the
// asynchronous one: with both given, the blocking one wins, and no body
// reader reports to it.
std::optional<RequestContext> write_context(std::shared_ptr<RateLimiter> rate_limiter,
                                            bool has_sync_listener,
                                            const std::optional<DataTransferSender>& listener,
                                            std::uint64_t pre_hash_crc64ecma) {
  const bool attach_listener = listener && !has_sync_listener;
  // With nothing to carry, the request gets no context at all. A blocking listener alone still
  // yields one, though that listener is not stored here.
  if (!rate_limiter && !has_sync_listener && !attach_listener && pre_hash_crc64ecma == 0) {
    return std::nullopt;
  }
  RequestContext context;
  context.rate_limiter = std::move(rate_limiter);
  if (attach_listener) context.async_data_transfer_listener = listener;
  // Zero stands for no earlier checksum, so start_crc64 is then left unset.
  if (pre_hash_crc64ecma != 0) context.start_crc64 = pre_hash_crc64ecma;
  return context;
}

// The kind becomes a key with an empty value, and the offset stands beside it. For an append at
// 1024 the query gets "append" with no value and "offset" with "1024".
void put_write_position(StringMap& query, std::string_view kind, std::int64_t offset) {
  query.insert_or_assign(std::string(kind), std::string());
  query.insert_or_assign("offset", std::to_string(offset));
}

// The shared buffers as the body of one attempt: the list of handles is
// copied, the bytes are not, so every attempt sends all of them.
void put_buffers(HttpRequest& request, const std::optional<MultiBytes>& content,
                 std::int64_t content_length) {
  // No content at all leaves body and length alone. A list that is present but empty still becomes
  // a body, with a total of 0.
  if (!content) return;
  const std::uint64_t total = content->size();
  request.body = std::make_shared<InternalReader>(std::make_shared<MultiBytes>(*content), total);
  // A negative length means the caller gave none, so the total is used: buffers of 3 and 5 bytes
  // give "8". A length of zero or more is not overridden here.
  if (content_length < 0) request.header.insert_or_assign("Content-Length", std::to_string(total));
}

// Shared by both outputs, which differ in the header that carries the next offset and in the field
// that receives it. The request is needed for the checksum kept in its context.
template <class Output>
Result<Output> parse_write_headers(const HttpRequest& request,
                                   const platform::http::Response& response,
                                   RequestInfo request_info, std::string_view next_offset_header) {
  Result<std::uint64_t> server_crc64 = internal::get_header_value_from_str<std::uint64_t>(
      response.headers(), "x-yorv-hash-crc64ecma", 0);
  if (!server_crc64) return std::unexpected(std::move(server_crc64.error()));
  // Without a locally computed checksum there is nothing to compare, and the server's value is
  // accepted as it is.
  if (request.request_context && request.request_context->computed_crc64 &&
      *request.request_context->computed_crc64 != *server_crc64) {
    return client_error(fmt::format("expect crc64 {}, actual crc64 {}", *server_crc64,
                                    *request.request_context->computed_crc64));
  }
  Result<std::int64_t> next_offset =
      internal::get_header_value_from_str<std::int64_t>(response.headers(), next_offset_header, 0);
  if (!next_offset) return std::unexpected(std::move(next_offset.error()));
  Output output;
  output.request_info = std::move(request_info);
  output.hash_crc64ecma = *server_crc64;
  // The field is picked at compile time by testing which name the output type has. A type with
  // neither name does not compile.
  if constexpr (requires { output.next_append_offset; }) {
    output.next_append_offset = *next_offset;
  } else {
    output.next_modify_offset = *next_offset;
  }
  return output;
}

}  // namespace

// Covers everything but the body, which the concrete input adds. An offset of 0 is valid and means
// the start of the object.
Result<HttpRequest> AppendObjectBasicInput::trans_basic(const ConfigHolder& config) const {
  if (offset < 0) return client_error("invalid offset for append object");
  HttpRequest request = new_request("AppendObject", bucket, key);
  // The blocking listener is passed as a mere flag, enough to keep the asynchronous one from being
  // attached.
  request.request_context = write_context(rate_limiter, data_transfer_listener.has_value(),
                                          async_data_transfer_listener, pre_hash_crc64ecma);
  StringMap& header = request.header;
  internal::set_http_basic_header(header, config.skip_metadata_encoding, *this);
  internal::set_acl_header(header, *this);
  // Metadata is kept in its own member of the request, apart from the header map.
  request.meta = internal::trans_meta(meta, config.skip_metadata_encoding);
  internal::set_misc_header(header, *this);
  if (traffic_limit > 0)
    header.insert_or_assign("x-yorv-traffic-limit", std::to_string(traffic_limit));
  internal::map_insert(header, "x-yorv-if-match", if_match);
  internal::map_insert(header, "If-None-Match", if_none_match);
  // Zero is sent here, unlike the traffic limit above, where zero means unset.
  if (object_expires >= 0) {
    header.insert_or_assign("x-yorv-object-expires", std::to_string(object_expires));
  }
  internal::map_insert(header, "x-yorv-notification-custom-parameters",
                       notification_custom_parameters);
  put_write_position(request.query.emplace(), "append", offset);
  return request;
}

// Builds a fresh list in the order given and replaces any earlier content. The buffer handles are
// moved.
void AppendObjectFromBufferInput::set_content_with_bytes_list(
    std::vector<platform::Bytes> buffers) {
  MultiBytes list;
  for (platform::Bytes& buffer : buffers) list.push(std::move(buffer));
  content = std::move(list);
}

Result<HttpRequest> AppendObjectFromBufferInput::trans(const ConfigHolder& config) const {
  Result<HttpRequest> request = trans_basic(config);
  if (!request) return request;
  // Replaces the general name set by trans_basic with the operation name of this input.
  request->operation = kOperation;
  put_buffers(*request, content, content_length);
  return request;
}

// Returns parts instead of a request because bucket, key and operation name are filled in by the
// caller. A modify passes no rate limiter and no blocking listener, so an asynchronous listener is
// attached whenever there is one.
Result<ModifyRequestParts> ModifyObjectBasicInput::inner_trans() const {
  if (offset < 0) return client_error("invalid offset for modify object");
  ModifyRequestParts parts;
  parts.request_context =
      write_context(nullptr, false, async_data_transfer_listener, pre_hash_crc64ecma);
  // Complements put_buffers: a known length is set here, and an unknown one is filled in there
  // from the buffers.
  if (content_length >= 0) {
    parts.header.insert_or_assign("Content-Length", std::to_string(content_length));
  }
  if (traffic_limit > 0) {
    parts.header.insert_or_assign("x-yorv-traffic-limit", std::to_string(traffic_limit));
  }
  internal::map_insert(parts.header, "x-yorv-notification-custom-parameters",
                       notification_custom_parameters);
  internal::map_insert(parts.header, "x-yorv-if-match", if_match);
  put_write_position(parts.query, "modify", offset);
  return parts;
}

// Takes over the vector's storage and passes it on to the overload below.
void ModifyObjectFromBufferInput::append_content_nocopy(std::vector<std::uint8_t>&& buffer) {
  append_content_nocopy(platform::Bytes::from_vector(std::move(buffer)));
}

void ModifyObjectFromBufferInput::append_content_nocopy(platform::Bytes buffer) {
  // The first buffer creates the list and later calls add to it, so a body can be built up piece
  // by piece.
  if (!content) content.emplace();
  content->push(std::move(buffer));
}

// The input is left unchanged, so it can be translated again for another attempt with the same
// buffers.
Result<HttpRequest> ModifyObjectFromBufferInput::trans(const ConfigHolder&) const {
  Result<ModifyRequestParts> parts = inner_trans();
  if (!parts) return std::unexpected(std::move(parts.error()));
  HttpRequest request = new_request(kOperation, bucket, key);
  request.request_context = std::move(parts->request_context);
  request.header = std::move(parts->header);
  request.query = std::move(parts->query);
  put_buffers(request, content, content_length);
  return request;
}

asio::awaitable<Result<AppendObjectOutput>> AppendObjectOutput::parse(
    HttpRequest request, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  co_return parse_by_header(request, response, std::move(request_info));
}

// Runs without suspending and does not read the response body, so it can also be called outside a
// coroutine.
Result<AppendObjectOutput> AppendObjectOutput::parse_by_header(
    const HttpRequest& request, const platform::http::Response& response,
    RequestInfo request_info) {
  return parse_write_headers<AppendObjectOutput>(request, response, std::move(request_info),
                                                 "x-yorv-next-append-offset");
}

asio::awaitable<Result<ModifyObjectOutput>> ModifyObjectOutput::parse(
    HttpRequest request, platform::http::Response response, RequestInfo request_info, HeaderMap) {
  co_return parse_by_header(request, response, std::move(request_info));
}

// The same reading as for an append, with the next offset taken from the modify header.
Result<ModifyObjectOutput> ModifyObjectOutput::parse_by_header(
    const HttpRequest& request, const platform::http::Response& response,
    RequestInfo request_info) {
  return parse_write_headers<ModifyObjectOutput>(request, response, std::move(request_info),
                                                 "x-yorv-next-modify-offset");
}

}  // namespace yorv_sdk
