/*
 * Reads an answer's body into memory under a size limit and helps turn the bytes into text or an
 * error record. read_response passes the body stream and its declared length to read_body, which
 * returns one frozen buffer. The bytes can then go through the UTF-8 check for plain text, or be
 * parsed as JSON and mapped by read_json. Failures come back as client errors, with the underlying
 * text kept as the cause where there is one.
 */
#include "yorv_sdk/request/json_decode.h"

#include <fmt/format.h>

#include <memory>

#include "request/utf8.h"
#include "yorv_sdk/body/reader.h"

namespace yorv_sdk {

namespace {
// Starting capacity when no length is declared, not a limit.
constexpr std::uint64_t kUndeclaredBodyCapacity = 8192;
}  // namespace

asio::awaitable<Result<platform::Bytes>> read_response(platform::http::Response response) {
  // Taken before the body is moved out of the response.
  const std::optional<std::uint64_t> declared = response.content_length();
  co_return co_await read_body(std::make_shared<StreamAdapter>(std::move(response.body())),
                               declared);
}

asio::awaitable<Result<platform::Bytes>> read_body(std::shared_ptr<platform::http::BodySource> body,
                                                   std::optional<std::uint64_t> declared) {
  // Checked before the buffer is made, because the declared length sets its capacity and a huge
  // value would be allocated at once.
  if (declared && *declared > kMaxResponseBodySize) {
    co_return client_error(fmt::format("response body too large: {} bytes, max allowed: {} bytes",
                                       *declared, kMaxResponseBodySize));
  }
  platform::BytesMut buffer(declared ? *declared : kUndeclaredBodyCapacity);
  InternalReader reader =
      declared ? InternalReader(std::move(body), *declared) : InternalReader(std::move(body));
  // One byte past the limit tells an over-long undeclared body from one of
  // exactly the limit; it is never kept.
  const std::uint64_t limit = declared ? kMaxResponseBodySize : kMaxResponseBodySize + 1;
  auto taken = co_await read_at_most(reader, buffer, limit);
  if (!taken) {
    co_return client_error("stream read error", GenericError::io(std::move(taken.error().message)));
  }
  // Matters for undeclared bodies, whose limit is one byte higher; exactly kMaxResponseBodySize
  // bytes still pass.
  if (*taken > kMaxResponseBodySize) {
    co_return client_error(
        fmt::format("response body too large: more than {} bytes, max allowed: {} bytes",
                    kMaxResponseBodySize, kMaxResponseBodySize));
  }
  co_return std::move(buffer).freeze();
}

YorvError json_decode_error(platform::Error error) {
  return YorvError::client_error_with_cause("parse json error",
                                            GenericError::json(std::move(error.message)));
}

// The names are the keys in the JSON and must keep their uneven spelling: canonical_request is
// lower case, unlike its neighbours.
platform::Result<void> read_json(const boost::json::value& value, ErrorResponse& out) {
  return platform::json::read_record(value, "struct ErrorResponse",
                                     [&](platform::json::FieldReader& f) {
                                       f.field("Code", out.code);
                                       f.field("Message", out.message);
                                       f.field("HostId", out.host_id);
                                       f.field("Resource", out.resource);
                                       f.field("EC", out.ec);
                                       f.field("Key", out.key);
                                       f.field("canonical_request", out.canonical_request);
                                       f.field("StringToSign", out.string_to_sign);
                                       f.field("SignatureProvided", out.signature_provided);
                                     });
}

// Checks the whole text before copying, so a bad byte gives an error and no partial string.
Result<std::string> parse_response_string_by_buf(platform::Bytes bytes) {
  if (auto problem = detail::find_utf8_problem(bytes.view())) {
    return client_error("trans string error",
                        GenericError::default_error(detail::describe_utf8_problem(*problem)));
  }
  return std::string(bytes.view());
}

}  // namespace yorv_sdk
