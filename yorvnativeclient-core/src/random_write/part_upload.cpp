// Sending a part's local bytes: as the whole object (one put) or as one
// part of the multipart upload, from its buffer or its file, under the
// shared side of the part's lock. Every request counts in the stream's
// request figures, failed or not.
#include <chrono>
#include <fmt/format.h>

#include "platform/log/log.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/random_write/part_data.h"

namespace yorvnativeclient_core::random_write_stream {
namespace {

constexpr std::string_view kModule = "yorvnativeclient_core::random_write_stream";

using Clock = std::chrono::steady_clock;

yorv_sdk::YorvError part_data_failure(std::string message) {
  YORV_ERROR(common::get_common_log(), kModule, "[part_data] {}", message);
  return common::new_yorv_error_with_string(std::move(message));
}

// The storage that holds [0, length) of the part, or the reason it cannot
// be sent. `what` names the operation in the messages.
yorv_sdk::Result<const InnerData*> sendable(const std::optional<PartInnerData>& slot,
                                            std::int64_t length, std::string_view what,
                                            const WriteContext& context) {
  const std::string& bucket = context.write_param.bucket;
  if (!slot) {
    return std::unexpected(part_data_failure(fmt::format(
        "{} requires part inner data, length {}, bucket {}, key {}", what, length, bucket,
        context.key())));
  }
  if (auto sized = slot->ensure_size(length, context); !sized) {
    return std::unexpected(std::move(sized.error()));
  }
  if (!slot->storage) {
    return std::unexpected(part_data_failure(fmt::format(
        "{} requires local inner storage, length {}, bucket {}, key {}", what, length, bucket,
        context.key())));
  }
  const InnerData& storage = *slot->storage;
  // The ranges say the bytes are held; a buffer that is shorter all the
  // same is refused rather than read past its end.
  if (const auto* memory = storage.memory();
      memory && memory->buffer.bytes.size() < static_cast<std::size_t>(length)) {
    return std::unexpected(part_data_failure(fmt::format(
        "{} requires {} bytes but the part buffer holds {}, bucket {}, key {}", what, length,
        memory->buffer.bytes.size(), bucket, context.key())));
  }
  return &storage;
}

// One chunk holding a copy of the buffer's first `length` bytes.
uni_client::ChunkSequence first_bytes(const MemoryStorage& memory, std::int64_t length) {
  uni_client::ChunkSequence chunks;
  chunks.push_back(platform::Bytes::copy_from(
      memory.buffer.bytes.span().first(static_cast<std::size_t>(length))));
  return chunks;
}

// Adds one request and its elapsed milliseconds to the stream's figures.
void count_request(WriteContext& context, Clock::time_point started) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  context.request_count.fetch_add(1);
  context.request_cost.fetch_add(static_cast<std::uint64_t>(elapsed));
}

}  // namespace

asio::awaitable<InternalResult<std::pair<std::string, PutResult>>> PartData::put_object(
    const std::shared_ptr<WriteContext>& context, std::int64_t length, const std::string& if_match,
    bool forbid_overwrite) const {
  WakeOnExit wake(notify());
  auto shared = co_await inner_data().read();
  auto storage = sendable(slot(), length, "put object", *context);
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  std::string key = context->key();
  WriteParameters parameters = context->build_write_parameters(forbid_overwrite, if_match);
  const auto started = Clock::now();
  const std::string& bucket = context->write_param.bucket;
  yorv_sdk::Result<uni_client::WithResponse<PutResult>> put;
  if (const auto* memory = (*storage)->memory()) {
    put = co_await context->client->async_put_object_from_buffer(
        bucket, key, first_bytes(*memory, length), length, std::move(parameters),
        context->write_param.meta);
  } else {
    put = co_await context->client->async_put_object_from_file(
        bucket, key, (*storage)->file()->file_path(), length, std::nullopt, std::move(parameters),
        context->write_param.meta);
  }
  count_request(*context, started);
  if (!put) {
    YORV_ERROR(common::get_common_log(), kModule,
               "[random_read_write_stream] put object in bucket {} with key {} failed, {}", bucket,
               context->key(), put.error().to_string());
    co_return std::unexpected(std::move(put.error()));
  }
  co_return std::pair(std::move(key), std::move(put->first));
}

asio::awaitable<InternalResult<PartUploadResult>> PartData::upload_part(
    const std::shared_ptr<WriteContext>& context, const std::string& upload_id,
    std::int64_t part_number, std::int64_t length) const {
  WakeOnExit wake(notify());
  auto shared = co_await inner_data().read();
  auto storage = sendable(slot(), length, "upload part", *context);
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  std::string key = context->key();
  const auto started = Clock::now();
  const std::string& bucket = context->write_param.bucket;
  yorv_sdk::Result<uni_client::WithResponse<UploadPartResult>> uploaded;
  if (const auto* memory = (*storage)->memory()) {
    uploaded = co_await context->client->async_upload_part_from_buffer(
        bucket, key, upload_id, part_number, first_bytes(*memory, length), length,
        context->write_param.sse);
  } else {
    uploaded = co_await context->client->async_upload_part_from_file(
        bucket, key, upload_id, part_number, (*storage)->file()->file_path(), length,
        std::nullopt, context->write_param.sse);
  }
  count_request(*context, started);
  if (!uploaded) {
    YORV_ERROR(common::get_common_log(), kModule,
               "[random_read_write_stream] upload part in bucket {} with key {} failed, upload id "
               "{}, part number {}, {}",
               bucket, context->key(), upload_id, part_number, uploaded.error().to_string());
    co_return std::unexpected(std::move(uploaded.error()));
  }
  co_return PartUploadResult{std::move(key), std::move(uploaded->first.etag), context->part_size,
                             uploaded->first.crc64};
}

}  // namespace yorvnativeclient_core::random_write_stream
