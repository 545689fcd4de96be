/*
 * Turns an HTTP response into the SDK's own data: a record of status and headers, and for a failed
 * request a YorvError. collect_response_headers only reads the response, while make_server_error
 * takes it over and spends it on reading the body, so the headers have to be collected first. The
 * RequestInfo and ec text gathered there are what the error functions take in.
 */
#include "yorv_sdk/request/output.h"

#include <optional>

#include "platform/codec/encoding.h"
#include "request/utf8.h"
#include "yorv_sdk/request/json_decode.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk {

namespace {

constexpr std::string_view kMetaPrefix = "x-yorv-meta-";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Every "%" with two hexadecimal digits becomes its byte; everything else
// ("+", a lone "%") stays. The result must be UTF-8.
std::optional<std::string> meta_decode(std::string_view text) {
  std::string out = platform::percent_decode_lenient(text);
  if (detail::find_utf8_problem(out)) return std::nullopt;
  return out;
}

}  // namespace

CollectedHeaders collect_response_headers(const platform::http::Response& response) {
  CollectedHeaders collected;
  RequestInfo& info = collected.request_info;
  info.status_code = response.status();
  info.header.reserve(response.headers().size());
  for (const platform::http::Header& header : response.headers()) {
    // Lower-casing makes the tests below independent of the server's spelling, and it also fixes
    // the map keys: "Retry-After" is stored as "retry-after".
    std::string name = lower_ascii(header.name);
    std::string_view value = trans_header_value(header.value);
    if (name == "x-yorv-ec") {
      collected.ec = value;
    } else if (name == "x-yorv-id-2") {
      info.id2 = value;
    } else if (name == "x-yorv-request-id") {
      info.request_id = value;
    } else if (name.starts_with(kMetaPrefix)) {
      // The name was lower-cased before this decoding, so an upper-case letter survives only in
      // escaped form: "x-yorv-meta-%41b" gives the key "Ab".
      auto meta_key = meta_decode(std::string_view(name).substr(kMetaPrefix.size()));
      auto meta_value = meta_decode(value);
      // One half that is not UTF-8 drops the pair from meta; the header still lands in
      // info.header, undecoded.
      if (meta_key && meta_value) {
        collected.meta.insert_or_assign(std::move(*meta_key), std::move(*meta_value));
      }
    }
    // Moving the name is fine only here, after the last comparison. Of repeated names the last
    // value stays.
    info.header.insert_or_assign(std::move(name), std::string(value));
  }
  return collected;
}

asio::awaitable<YorvError> make_server_error(HttpMethodType method,
                                             platform::http::Response response,
                                             RequestInfo request_info, std::string ec) {
  // HEAD answers carry no body to read.
  if (method == HttpMethodType::HEAD) {
    co_return server_error_from_body(nullptr, std::move(request_info), std::move(ec));
  }
  // Why a body could not be read is not reported: the status says enough.
  Result<platform::Bytes> body = co_await read_response(std::move(response));
  co_return server_error_from_body(body ? &*body : nullptr, std::move(request_info), std::move(ec));
}

YorvError server_error_from_body(const platform::Bytes* body, RequestInfo request_info,
                                 std::string ec) {
  if (body != nullptr) {
    Result<ErrorResponse> decoded = parse_json_by_buf<ErrorResponse>(*body);
    if (decoded) {
      return YorvError::server_error_from_response(std::move(*decoded), std::move(request_info));
    }
  }
  // Reached with no body or one that is not the expected JSON: a 502 with an HTML page gives
  // "unexpected status code: 502" plus the ec text. The message is built before request_info is
  // moved away.
  std::string message = "unexpected status code: " + std::to_string(request_info.status_code);
  return YorvError::server_error_with_code("", std::move(ec), "", std::move(message), "", "",
                                           std::move(request_info));
}

}  // namespace yorv_sdk
