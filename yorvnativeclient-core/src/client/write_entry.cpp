// The client's entry points that open write streams.
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/write/write_stream.h"

namespace yorvnativeclient_core::yorv_client {

using write_stream::EtagSize;
using write_stream::WriteStream;

// Opens a stream for a new object with the client's own temp file folder and quota. It passes no
// etag_size, which is what sets it apart from an append, and no encryption setting.
asio::awaitable<yorv_sdk::Result<std::unique_ptr<WriteStream>>> YorvClient::async_put_object(
    std::string bucket, std::string key, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters) {
  // Local copies, so that the moves below empty these and not the client's members, which later
  // streams need as well.
  auto folder = temp_file_folder;
  auto quota = temp_file_quota_limiter;
  co_return co_await async_put_object_with_temp_file_folder(
      std::move(bucket), std::move(key), std::move(write_parameters), std::move(meta_parameters),
      std::nullopt, std::move(folder), std::move(quota), std::nullopt);
}

asio::awaitable<yorv_sdk::Result<std::unique_ptr<WriteStream>>> YorvClient::async_append_object(
    std::string bucket, std::string key, WriteParameters write_parameters,
    std::optional<EtagSize> etag_size, std::optional<SSEType> sse) {
  // Checked before the closed state, so an append without etag_size reports this error even on a
  // closed client.
  if (!etag_size) co_return std::unexpected(common::new_yorv_error("etag_size must not be none"));
  auto folder = temp_file_folder;
  auto quota = temp_file_quota_limiter;
  co_return co_await async_put_object_with_temp_file_folder(
      std::move(bucket), std::move(key), std::move(write_parameters), std::nullopt,
      std::move(etag_size), std::move(folder), std::move(quota), std::move(sse));
}

// Puts and appends meet here: it gathers the call's values and the client's shared resources into
// one WriterInputs, from which the stream is created.
asio::awaitable<yorv_sdk::Result<std::unique_ptr<WriteStream>>>
YorvClient::async_put_object_with_temp_file_folder(
    std::string bucket, std::string key, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters, std::optional<EtagSize> etag_size,
    std::optional<std::string> temp_file_folder, std::shared_ptr<QuotaLimiter> temp_file_quota,
    std::optional<SSEType> sse) {
  if (is_closed()) co_return std::unexpected(common::new_yorv_error(kClientClosed));
  write_stream::WriterInputs inputs;
  // Must be read before write_parameters is moved away just below. A missing, zero or negative
  // size falls back to the client's: -1 gives write_part_size, while 8388608 is used as it is.
  inputs.part_size = write_parameters.write_part_size && *write_parameters.write_part_size > 0
                         ? *write_parameters.write_part_size
                         : write_part_size;
  inputs.write_parameters = std::move(write_parameters);
  inputs.bucket = std::move(bucket);
  inputs.key = std::move(key);
  inputs.meta = std::move(meta_parameters);
  inputs.etag_size = std::move(etag_size);
  // This is the parameter, which hides the client's member of the same name. If it is empty, the
  // client's folder is not used in its place.
  inputs.temp_file_folder = std::move(temp_file_folder);
  inputs.sse = std::move(sse);
  // Needs a client owned by a std::shared_ptr; otherwise shared_from_this throws
  // std::bad_weak_ptr.
  inputs.client = shared_from_this();
  inputs.runtime = runtime;
  inputs.shared_part_acquirer = shared_upload_part_semaphore;
  inputs.buffer_pool = buffer_pool;
  // A null quota is replaced by a limiter created with 0, as for a client built without a temp
  // file configuration.
  inputs.temp_file_quota =
      temp_file_quota ? std::move(temp_file_quota) : QuotaLimiter::create(0);
  inputs.metrics = metrics_client;
  inputs.part_task_limit = max_upload_part_tasks;
  inputs.enable_crc = enable_crc;
  inputs.checkpoint = false;
  co_return co_await WriteStream::create(std::move(inputs));
}

// Waits on the calling thread for async_put_object through run_blocking, so the errors of both
// come back in the same result.
yorv_sdk::Result<std::unique_ptr<WriteStream>> YorvClient::put_object(
    std::string bucket, std::string key, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters) {
  return run_blocking(async_put_object(std::move(bucket), std::move(key),
                                       std::move(write_parameters), std::move(meta_parameters)));
}

yorv_sdk::Result<std::unique_ptr<WriteStream>> YorvClient::append_object(
    std::string bucket, std::string key, WriteParameters write_parameters,
    std::optional<EtagSize> etag_size, std::optional<SSEType> sse) {
  return run_blocking(async_append_object(std::move(bucket), std::move(key),
                                          std::move(write_parameters), std::move(etag_size),
                                          std::move(sse)));
}

}  // namespace yorvnativeclient_core::yorv_client
