/*
 * Builds the server error for a copy without an etag, keeping the body's own message if it has one
 * and otherwise composing one from the request.
 */
#include "request/copy_failure.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace yorv_sdk::internal {

YorvError copy_answer_failure(TempCopyResult result, const HttpRequest& request,
                              RequestInfo request_info) {
  std::string message = std::move(result.message);
  if (message.empty()) {
    std::string part;
    if (request.query) {
      if (auto number = request.query->find("partNumber"); number != request.query->end()) {
        part = fmt::format(" (part {})", number->second);
      }
    }
    // With partNumber 3 the text has " (part 3)" after the bucket; without a query or that
    // parameter, nothing. The status is read here, before request_info is moved below.
    message = fmt::format("{} of key \"{}\" in bucket \"{}\"{}: the answer (status {}) "
                          "named no etag",
                          request.operation, request.key, request.bucket, part,
                          request_info.status_code);
  }
  return YorvError::server_error_with_code(result.code, std::move(result.ec), result.key,
                                           std::move(message), result.host_id, result.resource,
                                           std::move(request_info));
}

}  // namespace yorv_sdk::internal
