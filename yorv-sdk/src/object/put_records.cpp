/*
 * Turns the upload inputs into HTTP requests and the reply into a PutObjectOutput. The stream and
 * buffer inputs both build their headers with trans_put_object_basic and then add their own body.
 * The request context ties the two directions together: it leaves with the request, and
 * parse_headers looks in it for the checksum computed over the transfer. The reply's body matters
 * only for an upload that asked for a callback.
 */
#include "yorv_sdk/object/put_records.h"

#include <fmt/format.h>

#include <utility>

#include "body/transfer_context.h"
#include "request/unicode_text.h"
#include "yorv_sdk/request/json_decode.h"
#include "yorv_sdk/request/setters.h"
#include "yorv_sdk/request/value_readers.h"

namespace yorv_sdk {

namespace {

using internal::get_header_value;
using internal::map_insert;

}  // namespace

// Builds all of the request but its body, so the callers add that and may replace what is set
// here. The two encryption setters can refuse the input; when both would, the server-side
// encryption error is the one returned, as that setter runs first.
Result<HttpRequest> trans_put_object_basic(const PutObjectBasicInput& input,
                                           const ConfigHolder& config) {
  HttpRequest request;
  request.operation = "PutObject";
  request.method = HttpMethodType::PUT;
  request.bucket = std::string(internal::trim_unicode_white_space(input.bucket));
  request.key = input.key;
  request.request_context = internal::transfer_context(input);

  StringMap& header = request.header;
  internal::set_http_basic_header(header, config.skip_metadata_encoding, input);
  internal::set_acl_header(header, input);
  if (auto sse = internal::set_sse_header(header, input); !sse) {
    return std::unexpected(std::move(sse.error()));
  }
  if (auto ssec = internal::set_ssec_header(header, input.server_side_encryption, input); !ssec) {
    return std::unexpected(std::move(ssec.error()));
  }
  request.meta = internal::trans_meta(input.meta, config.skip_metadata_encoding);
  internal::set_misc_header(header, input);
  map_insert(header, "x-yorv-callback", input.callback);
  map_insert(header, "x-yorv-callback-var", input.callback_var);
  map_insert(header, "Content-MD5", input.content_md5);
  map_insert(header, "x-yorv-content-sha256", input.content_sha256);
  // Sent only when the flag is set; there is no "false" form of the header.
  if (input.forbid_overwrite) header.insert_or_assign("x-yorv-forbid-overwrite", "true");
  // Zero and negative limits both mean that no limit is sent; 819200 is sent as "819200".
  if (input.traffic_limit > 0) {
    header.insert_or_assign("x-yorv-traffic-limit", std::to_string(input.traffic_limit));
  }
  map_insert(header, "x-yorv-if-match", input.if_match);
  map_insert(header, "If-None-Match", input.if_none_match);
  map_insert(header, "x-yorv-tagging", input.tagging);
  // Unlike the traffic limit, zero is a value here: 0 is sent as "0", and only a negative number
  // such as -1 leaves the header out.
  if (input.object_expires >= 0) {
    header.insert_or_assign("x-yorv-object-expires", std::to_string(input.object_expires));
  }
  map_insert(header, "x-yorv-notification-custom-parameters", input.notification_custom_parameters);
  return request;
}

// Hands the stream over and leaves null behind in one step under the lock, so when several callers
// race, one gets the stream and the others get null.
std::shared_ptr<platform::http::BodySource> PutObjectContentCell::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(stream_, nullptr);
}

// The answer can be outdated as soon as the lock is released. Code that needs the stream should
// call take and test its result rather than ask here first.
bool PutObjectContentCell::empty() const {
  std::lock_guard lock(mutex_);
  return stream_ == nullptr;
}

// The bucket and the key belong to the base class, so they are assigned in the body; a derived
// constructor's initializer list cannot name them.
PutObjectInput::PutObjectInput(std::string bucket_name, std::string key_name) {
  bucket = std::move(bucket_name);
  key = std::move(key_name);
}

PutObjectInput::PutObjectInput(PutObjectBasicInput basic) : PutObjectBasicInput(std::move(basic)) {}

// Makes a new cell at each call instead of refilling the old one, so a copy of the input that
// shares the earlier cell keeps the earlier stream.
void PutObjectInput::set_content(std::shared_ptr<platform::http::BodySource> stream) {
  content = std::make_shared<PutObjectContentCell>(std::move(stream));
}

// Uses up the content although it is const: the stream lives in the shared cell, and take empties
// that. A second call on the same input, or on a copy sharing its cell, builds the same headers
// but sets no body.
Result<HttpRequest> PutObjectInput::trans(const ConfigHolder& config) const {
  Result<HttpRequest> request = trans_put_object_basic(*this, config);
  if (!request) return request;
  // Taken only after the headers are built, so an input refused above still has its stream. Null
  // means that no content was set or that it was already taken; the request then goes without a
  // body.
  if (auto stream = content ? content->take() : nullptr) {
    request->body = std::make_shared<InternalReader>(std::move(stream));
  }
  return request;
}

PutObjectFromBufferInput::PutObjectFromBufferInput(std::string bucket_name, std::string key_name) {
  bucket = std::move(bucket_name);
  key = std::move(key_name);
}

PutObjectFromBufferInput::PutObjectFromBufferInput(PutObjectBasicInput basic)
    : PutObjectBasicInput(std::move(basic)) {}

// The vector is moved on into Bytes, which is why the caller has to give it up with std::move.
void PutObjectFromBufferInput::append_content_nocopy(std::vector<std::uint8_t>&& buffer) {
  append_content_nocopy(platform::Bytes::from_vector(std::move(buffer)));
}

// The first chunk creates the list, so content stays unset, and trans sets no body, until
// something is appended.
void PutObjectFromBufferInput::append_content_nocopy(platform::Bytes buffer) {
  if (!content) content.emplace();
  content->push(std::move(buffer));
}

// Replaces whatever chunks were there, whereas append_content_nocopy adds to them.
void PutObjectFromBufferInput::set_content_with_bytes_list(std::vector<platform::Bytes> buffers) {
  content.emplace(std::move(buffers));
}

void PutObjectFromBufferInput::set_async_data_transfer_listener(DataTransferSender listener) {
  async_data_transfer_listener = std::move(listener);
}

// The chunks are read from the input and not taken out of it, so, unlike the stream input, this
// one can be translated again with the same body.
Result<HttpRequest> PutObjectFromBufferInput::trans(const ConfigHolder& config) const {
  Result<HttpRequest> request = trans_put_object_basic(*this, config);
  if (!request) return request;
  // Replaces the "PutObject" that trans_put_object_basic set.
  request->operation = "PutObjectFromBuffer";
  if (content) {
    SizedReader body = build_multi_buffer_reader(*content);
    request->body = std::move(body.reader);
    // A negative content_length means that the caller gave none, and the size of the reader just
    // built is sent: a body of 8 bytes gives "8". A length of 0 or more is the caller's own and is
    // not overridden here.
    if (content_length < 0) {
      request->header.insert_or_assign("Content-Length", std::to_string(body.size));
    }
  }
  // The caller's checksum travels in the request context. A context is created only if there is
  // none yet, because emplace on an existing one would discard what transfer_context put there.
  if (content_crc64) {
    if (!request->request_context) request->request_context.emplace();
    request->request_context->body_crc64 = content_crc64;
  }
  return request;
}

PutObjectFromFileInput::PutObjectFromFileInput(std::string bucket_name, std::string key_name) {
  bucket = std::move(bucket_name);
  key = std::move(key_name);
}

PutObjectFromFileInput::PutObjectFromFileInput(PutObjectBasicInput basic)
    : PutObjectBasicInput(std::move(basic)) {}

// Fails before any output is built if the checksum header does not parse or the checksums differ,
// so an output that is returned has passed the comparison wherever there was one to make.
Result<PutObjectOutput> PutObjectOutput::parse_headers(
    const HttpRequest& request, const std::vector<platform::http::Header>& headers,
    RequestInfo request_info) {
  auto server_crc64 =
      internal::get_header_value_from_str<std::uint64_t>(headers, "x-yorv-hash-crc64ecma", 0);
  if (!server_crc64) return std::unexpected(std::move(server_crc64.error()));
  // Compared only if a checksum was computed for the transfer. In the message "expect" is the
  // server's value and "actual" the local one: 10 from the server against 12 computed here reads
  // "expect crc64 10, actual crc64 12".
  if (request.request_context && request.request_context->computed_crc64 &&
      *request.request_context->computed_crc64 != *server_crc64) {
    return client_error(fmt::format("expect crc64 {}, actual crc64 {}", *server_crc64,
                                    *request.request_context->computed_crc64));
  }
  PutObjectOutput output;
  output.etag = get_header_value(headers, "ETag");
  output.version_id = get_header_value(headers, "x-yorv-version-id");
  output.ssec_algorithm =
      get_header_value(headers, "x-yorv-server-side-encryption-customer-algorithm");
  output.ssec_key_md5 = get_header_value(headers, "x-yorv-server-side-encryption-customer-key-md5");
  output.server_side_encryption = get_header_value(headers, "x-yorv-server-side-encryption");
  output.server_side_encryption_key_id =
      get_header_value(headers, "x-yorv-server-side-encryption-kms-key-id");
  output.hash_crc64ecma = *server_crc64;
  output.request_info = std::move(request_info);
  return output;
}

// Needs output.request_info to be filled already, since the status code and the server error come
// from it. The body is only moved away in the last step, because the attempt to read it as an
// error needs it first.
Result<void> PutObjectOutput::apply_callback_body(PutObjectOutput& output, platform::Bytes body) {
  // With status 203 a body that decodes as an ErrorResponse makes the call fail with that server
  // error. One that does not is kept as the callback's text, as with any other status.
  if (output.request_info.status_code == 203) {
    if (auto error_body = parse_json_by_buf<ErrorResponse>(body)) {
      return std::unexpected(
          YorvError::server_error_from_response(std::move(*error_body), output.request_info));
    }
  }
  Result<std::string> text = parse_response_string_by_buf(std::move(body));
  if (!text) return std::unexpected(std::move(text.error()));
  output.callback_result = std::move(*text);
  return {};
}

// The headers are read before the response is moved into read_response, so this order must stay.
asio::awaitable<Result<PutObjectOutput>> PutObjectOutput::parse(HttpRequest request,
                                                                platform::http::Response response,
                                                                RequestInfo request_info,
                                                                HeaderMap) {
  Result<PutObjectOutput> output =
      parse_headers(request, response.headers(), std::move(request_info));
  if (!output) co_return output;
  // The request tells whether a callback was asked for. Without one the body is not read here and
  // callback_result keeps its default.
  if (!internal::get_map_value_str(request.header, "x-yorv-callback").empty()) {
    Result<platform::Bytes> body = co_await read_response(std::move(response));
    if (!body) co_return std::unexpected(std::move(body.error()));
    if (auto applied = apply_callback_body(*output, std::move(*body)); !applied) {
      co_return std::unexpected(std::move(applied.error()));
    }
  }
  co_return output;
}

}  // namespace yorv_sdk
