/*
 * Turns an HTTP response into the SDK's own data: headers and metadata, the body bytes, or an
 * error for a failed call. collect_response_headers leaves the body alone and yields the
 * RequestInfo that make_server_error takes together with the response. make_server_error prefers
 * the JSON error body and falls back to a message with the status alone. read_response gathers the
 * body chunk by chunk, up to kMaxResponseBytes.
 */
#include "qorvel_yorv_sdk/request/response.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "qorvel_yorv_sdk/request/fields.h"

namespace qorvel_yorv_sdk {
namespace {

// The service's error body.
struct V1Error {
  std::int64_t code = 0;
  std::string message;
  std::string ec;
  std::string request_id;
};

struct V1ErrorResponse {
  std::int32_t success = 0;
  V1Error error;
};

platform::Result<void> read_json(const boost::json::value& value, V1Error& out) {
  return platform::json::read_record(value, "struct V1Error", [&](platform::json::FieldReader& f) {
    f.field("code", out.code);
    f.field("message", out.message);
    f.field("ec", out.ec);
    f.field("request_id", out.request_id);
  });
}

platform::Result<void> read_json(const boost::json::value& value, V1ErrorResponse& out) {
  return platform::json::read_record(value, "struct V1ErrorResponse",
                                     [&](platform::json::FieldReader& f) {
                                       f.field("Success", out.success);
                                       f.field("error", out.error);
                                     });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

}  // namespace

CollectedHeaders collect_response_headers(const platform::http::Response& response) {
  CollectedHeaders collected;
  collected.info.status_code = response.status();
  collected.info.header.reserve(response.headers().size());
  for (const platform::http::Header& header : response.headers()) {
    std::string name = lower(header.name);
    std::string value = trans_header_value(header.value);
    if (name == "x-yorv-request-id") {
      // Copied, not moved, because value is still stored in info.header below.
      collected.info.request_id = value;
    } else if (name.starts_with(kMetaPrefix)) {
      auto key = percent_decode_utf8(std::string_view(name).substr(kMetaPrefix.size()));
      auto decoded = percent_decode_utf8(value);
      // Metadata appears only when both key and value decode to UTF-8; the undecoded header is
      // kept in info.header either way. A repeated name keeps its last value.
      if (key && decoded) collected.meta.insert_or_assign(std::move(*key), std::move(*decoded));
    }
    collected.info.header.insert_or_assign(std::move(name), std::move(value));
  }
  return collected;
}

std::string remote_address_text(const platform::http::Response& response) {
  const std::string& ip = response.remote_ip();
  if (ip.empty()) return {};
  // A colon marks an IPv6 address, which needs brackets to set it apart from the port: ::1 and 443
  // give [::1]:443.
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, response.remote_port());
  return fmt::format("{}:{}", ip, response.remote_port());
}

// Takes both arguments by value so that they live in the coroutine frame across the co_await.
asio::awaitable<YorvError> make_server_error(platform::http::Response response, RequestInfo info) {
  const std::int64_t status = info.status_code;
  const auto declared = response.content_length();
  if (declared && *declared > 0) {
    Result<V1ErrorResponse> decoded = co_await parse_json<V1ErrorResponse>(response);
    // info is moved from only inside this branch, so it is still whole for the fallback below. The
    // code is the HTTP status as text, and the request id comes from the headers, not the body.
    if (decoded) {
      YorvServerError error;
      error.message = std::move(decoded->error.message);
      error.code = std::to_string(status);
      error.host_id = remote_address_text(response);
      error.request_id = std::move(info.request_id);
      error.ec = std::move(decoded->error.ec);
      error.header = std::move(info.header);
      error.status_code = status;
      co_return YorvError(std::move(error));
    }
  }
  co_return YorvError::server_error(fmt::format("unexpected status code: {:03}", status), info);
}

asio::awaitable<Result<platform::Bytes>> read_response(platform::http::Response& response) {
  const auto declared = response.content_length();
  // The declared length is clipped, so a huge Content-Length cannot size the buffer beyond the
  // cap.
  platform::BytesMut buffer(declared ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                           *declared, kMaxResponseBytes))
                                     : 8192);
  std::uint64_t received = 0;
  for (;;) {
    auto chunk = co_await response.body().next();
    if (!chunk) {
      co_return client_error("stream read error", GenericError::io(chunk.error().message));
    }
    if (!*chunk) break;
    received += (*chunk)->size();
    // Cannot wrap: a chunk that would fill the buffer returns below, so buffer.size() stays under
    // kMaxResponseBytes between rounds.
    const std::size_t room = kMaxResponseBytes - buffer.size();
    // A chunk that exactly fills the room also ends the read. With 10 bytes of room, chunks of 10
    // and of 25 bytes both add 10 and return success, without the length check after the loop.
    if ((*chunk)->size() >= room) {
      buffer.append((*chunk)->span().first(room));
      // The rest of the body is neither read nor reported.
      response.body().cancel();
      co_return std::move(buffer).freeze();
    }
    buffer.append((*chunk)->span());
  }
  // A stream that ends short of the declared length is an error, so a cut-off body is not taken
  // for a complete one: 100 declared and 60 received fails.
  if (declared && received < *declared) {
    co_return client_error("stream read error",
                           GenericError::io(fmt::format("premature end, expected {}, actual {}",
                                                        *declared, received)));
  }
  co_return std::move(buffer).freeze();
}

}  // namespace qorvel_yorv_sdk
