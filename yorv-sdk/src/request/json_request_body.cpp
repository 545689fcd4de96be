/*
 * Prepares JSON text for sending: one function rejects text that is not UTF-8, the other attaches
 * the finished document to a request as a stream with its headers.
 */
#include "request/json_request_body.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/base/bytes.h"
#include "platform/codec/digest.h"
#include "platform/codec/encoding.h"
#include "request/utf8.h"
#include "yorv_sdk/body/reader.h"

namespace yorv_sdk::internal {

Result<void> check_json_text(std::string_view text) {
  std::optional<detail::Utf8Problem> problem = detail::find_utf8_problem(text);
  if (!problem) return {};
  return client_error("trans json error",
                      GenericError::json(detail::describe_utf8_problem(*problem)));
}

void set_json_body(HttpRequest& request, std::string body) {
  // The digest and the size must be taken before body is moved into the stream. The two headers
  // replace values already stored under those names.
  const platform::Md5Digest digest = platform::md5(std::string_view(body));
  request.header["Content-MD5"] = platform::base64_encode(digest);
  request.header["Content-Length"] = std::to_string(body.size());
  const std::uint64_t size = body.size();
  request.body = std::make_shared<InternalReader>(
      std::make_shared<StreamVec>(platform::Bytes::from_string(std::move(body))), size);
}

}  // namespace yorv_sdk::internal
