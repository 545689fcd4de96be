// Touch: one put of an empty object under the key.
#include <utility>

#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient_core::yorv_client {

// Returns the etag the put reports, or the put's error unchanged.
Future<std::string> YorvClient::async_touch(std::string bucket, std::string key,
                                            std::optional<std::string> content_type,
                                            std::optional<MetaParameters> meta,
                                            std::optional<SSEType> sse) const {
  // Only options the caller gave are set; the others keep what WriteParameters starts with.
  WriteParameters parameters;
  if (content_type) parameters.set_content_type(std::move(*content_type));
  if (sse) parameters.set_sse(std::move(*sse));
  // No buffer and a length of 0 make the object empty; an unset meta is handed on as unset.
  auto put = co_await async_put_object_from_buffer(std::move(bucket), std::move(key), std::nullopt,
                                                   0, std::move(parameters), std::move(meta));
  if (!put) co_return std::unexpected(std::move(put.error()));
  co_return std::move(put->first.etag);
}

yorv_sdk::Result<std::string> YorvClient::touch(std::string bucket, std::string key,
                                                std::optional<std::string> content_type,
                                                std::optional<MetaParameters> meta) const {
  // The blocking form has no sse argument, so it passes nullopt and async_touch leaves the
  // parameters without one.
  return run_blocking(async_touch(std::move(bucket), std::move(key), std::move(content_type),
                                  std::move(meta), std::nullopt));
}

}  // namespace yorvnativeclient_core::yorv_client
