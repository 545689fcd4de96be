#include "yorvnativeclient_core/write/object_writer.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/text/ids.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::write_stream {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::write_stream";
constexpr const char* kAbandonedClose = "close of the write stream was abandoned";

std::unexpected<yorv_sdk::YorvError> error(std::string message) {
  return std::unexpected(common::new_yorv_error(message));
}

}  // namespace

// Stores the outcome of the close that runs, or, when that close is
// abandoned, a failure: later closes wait for it and return it. An
// abandoned close never completes the upload, so it is cancelled then (its
// parts stopped and the upload aborted in the background), not left open
// until the stream is dropped.
class ObjectWriter::CloseGuard {
 public:
  CloseGuard(std::shared_ptr<CloseOutcome> outcome, std::shared_ptr<UploadContext> context,
             std::shared_ptr<platform::Runtime> runtime)
      : outcome_(std::move(outcome)), context_(std::move(context)), runtime_(std::move(runtime)) {}
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;
  ~CloseGuard() {
    if (outcome_->done.is_set()) return;
    finish(error(kAbandonedClose));
    context_->cancel_detached(runtime_, kAbandonedClose);
  }
  void finish(yorv_sdk::Result<void> result) {
    outcome_->result = std::move(result);
    outcome_->done.set();
  }

 private:
  std::shared_ptr<CloseOutcome> outcome_;
  std::shared_ptr<UploadContext> context_;
  std::shared_ptr<platform::Runtime> runtime_;
};

asio::awaitable<yorv_sdk::Result<std::unique_ptr<ObjectWriter>>> ObjectWriter::create(
    WriterInputs inputs) {
  auto param = std::make_shared<const WriteParam>(
      WriteParam{std::move(inputs.write_parameters), std::move(inputs.bucket),
                 std::move(inputs.key), std::move(inputs.meta), std::move(inputs.sse)});
  std::optional<CheckpointSender> sender;
  std::optional<CheckpointReceiver> receiver;
  if (inputs.checkpoint) {
    auto [made_sender, made_receiver] = make_checkpoint_channel();
    sender.emplace(std::move(made_sender));
    receiver.emplace(std::move(made_receiver));
  }
  ObjectUploader::Inputs uploader_inputs{
      std::move(inputs.etag_size),
      std::move(inputs.temp_file_folder),
      std::move(inputs.checkpoint_info),
      std::move(inputs.client),
      std::move(inputs.metrics),
      std::move(inputs.runtime),
      std::move(param),
      std::move(inputs.shared_part_acquirer),
      std::move(inputs.buffer_pool),
      std::move(inputs.temp_file_quota),
      std::make_shared<std::atomic<std::int32_t>>(0),
      std::make_shared<std::atomic<std::uint64_t>>(0),
      std::make_shared<platform::Notify>(),
      inputs.part_size,
      inputs.part_task_limit,
      std::move(sender),
      inputs.enable_crc};
  auto uploader = co_await ObjectUploader::create(std::move(uploader_inputs));
  if (!uploader) co_return std::unexpected(std::move(uploader.error()));
  co_return std::make_unique<ObjectWriter>(std::move(*uploader), std::move(receiver));
}

ObjectWriter::ObjectWriter(std::unique_ptr<ObjectUploader> uploader,
                           std::optional<CheckpointReceiver> checkpoint_receiver)
    : uploader_(std::move(uploader)),
      context_(uploader_->upload_context),
      closed_(std::make_shared<std::atomic<bool>>(false)),
      close_outcome_(std::make_shared<CloseOutcome>()),
      stream_id_(platform::uuid_v4()),
      checkpoint_receiver_(std::move(checkpoint_receiver)),
      published_offset_(uploader_->next_write_offset) {}

ObjectWriter::~ObjectWriter() {
  context_->record_reason("dropped by user");
  ObjectUploader::abandon(std::move(uploader_));
}

std::optional<CheckpointReceiver> ObjectWriter::checkpoint_receiver() const {
  return checkpoint_receiver_;
}

// A write takes its turn when it is asked for, not when it first runs: one
// whose caller gave up before it ran may still run, and must not put its
// bytes behind those of a write asked after it.
ObjectWriter::Turn ObjectWriter::take_turn() {
  Turn turn{nullptr, std::make_shared<TurnEnd>()};
  std::lock_guard lock(turn_mutex_);
  turn.before = std::exchange(last_turn_, turn.mine);
  return turn;
}

void ObjectWriter::TurnEnd::end(std::shared_ptr<TurnEnd> turn) {
  while (turn) {
    std::shared_ptr<TurnEnd> next;
    {
      std::lock_guard lock(turn->mutex);
      turn->ended = true;
      next = std::move(turn->after);
    }
    turn->done.set();
    turn = std::move(next);
  }
}

ObjectWriter::Turn::~Turn() {
  if (!mine) return;
  if (before) {
    // A write that gave up waiting must not let the one after it overtake
    // the one before it.
    std::lock_guard lock(before->mutex);
    if (!before->ended) {
      before->after = std::move(mine);
      return;
    }
  }
  TurnEnd::end(std::move(mine));
}

asio::awaitable<yorv_sdk::Result<std::int64_t>> ObjectWriter::write_in_turn(Turn turn,
                                                                            WriteData data) {
  if (turn.before) co_await turn.before->done.wait();
  co_return co_await write_at(std::move(data), published_offset_.load());
}

asio::awaitable<yorv_sdk::Result<std::int64_t>> ObjectWriter::write(
    std::span<const std::uint8_t> data) {
  return write_in_turn(take_turn(), WriteData{data, std::nullopt});
}

asio::awaitable<yorv_sdk::Result<std::int64_t>> ObjectWriter::write_kept(platform::Bytes data) {
  const std::span<const std::uint8_t> view = data.span();
  return write_in_turn(take_turn(), WriteData{view, std::move(data)});
}

asio::awaitable<yorv_sdk::Result<std::int64_t>> ObjectWriter::write_offset(
    std::span<const std::uint8_t> data, std::int64_t offset) {
  WriteData write_data{data, std::nullopt};
  co_return co_await write_at(std::move(write_data), offset);
}

asio::awaitable<yorv_sdk::Result<std::int64_t>> ObjectWriter::write_at(WriteData write_data,
                                                                        std::int64_t offset) {
  const std::span<const std::uint8_t> data = write_data.view;
  if (closed_->load()) co_return error("write on closed object writer");
  auto lock = co_await writer_lock_.lock();
  // A close that began after the test above may have run meanwhile: the
  // object it committed would never get these bytes.
  if (closed_->load()) co_return error("write on closed object writer");
  ObjectUploader& uploader = *uploader_;
  const WriteParam& param = context_->write_param();
  if (offset != uploader.next_write_offset) {
    YORV_WARN(common::get_common_log(), kModule,
              "[write_stream] unexpected start to write, expect {}, actual {}, bucket {}, key {}",
              uploader.next_write_offset, offset, param.bucket, param.key);
    co_return error(fmt::format("unexpected start to write, expect {}, actual {}",
                                uploader.next_write_offset, offset));
  }
  if (auto reason = uploader.check_aborted(); !reason->empty()) co_return error(*reason);
  if (data.empty()) co_return 0;
  // The refusal of a write past the stream's limit, logged; none within it.
  auto past_max_size = [&]() -> std::optional<std::unexpected<yorv_sdk::YorvError>> {
    if (static_cast<std::int64_t>(data.size()) + uploader.next_write_offset <= uploader.max_size) {
      return std::nullopt;
    }
    YORV_WARN(common::get_common_log(), kModule,
              "[write_stream] exceed the max size, max size is {}, bucket {}, key {}",
              uploader.max_size, param.bucket, param.key);
    return error(fmt::format("exceed the max size, max size is {}", uploader.max_size));
  };
  if (auto refused = past_max_size()) co_return std::move(*refused);
  if (uploader.need_combine && !uploader.is_use_append()) {
    // Cleared before the step: whatever becomes of it, it never runs twice.
    uploader.need_combine = false;
    AbandonGuard guard(context_, uploader.runtime, "reuse of existing content");
    auto combined = co_await uploader.do_combine();
    if (!combined) {
      // The object must not be committed without its existing content. A
      // caller cancelled during the step unwinds at this wait (its requests
      // gave the cancelled error): the guard, still armed, cancels then.
      co_await context_->cancel(fmt::format(
          "[write_stream] reuse of existing content in bucket {} with key {} failed, {}",
          param.bucket, param.key, combined.error().to_string()));
      guard.done();
      co_return std::unexpected(std::move(combined.error()));
    }
    guard.done();
    // The copies of existing content take parts, and may lower the limit.
    if (auto refused = past_max_size()) co_return std::move(*refused);
  }
  auto written = co_await uploader.write(std::move(write_data));
  if (!written) co_return written;
  uploader.next_write_offset += *written;
  published_offset_.fetch_add(*written);
  co_return written;
}

asio::awaitable<yorv_sdk::Result<void>> ObjectWriter::flush(bool flush_to_remote) {
  if (closed_->load()) co_return error("flush on closed object writer");
  auto lock = co_await writer_lock_.lock();
  if (closed_->load()) co_return error("flush on closed object writer");
  if (!flush_to_remote) co_return co_await uploader_->flush(false);
  // A flush to the service hands over the part being filled, closes the
  // pipeline, commits and builds a new pipeline. Failed or abandoned
  // between those steps, the stream cannot go on: its next close would
  // find nothing left to commit and report success (or put an empty object
  // over the one the flush committed). It fails instead, and its upload is
  // aborted.
  AbandonGuard guard(context_, uploader_->runtime, "flush");
  auto flushed = co_await uploader_->flush(true);
  if (!flushed && !context_->is_aborted()) {
    const WriteParam& param = context_->write_param();
    co_await context_->cancel(
        fmt::format("[write_stream] flush in bucket {} with key {} failed, {}", param.bucket,
                    param.key, flushed.error().to_string()));
  }
  guard.done();
  co_return flushed;
}

asio::awaitable<yorv_sdk::Result<void>> ObjectWriter::release() {
  bool expected = false;
  if (!closed_->compare_exchange_strong(expected, true)) {
    auto outcome = close_outcome_;
    co_await outcome->done.wait();
    co_return *outcome->result;
  }
  CloseGuard guard(close_outcome_, context_, uploader_->runtime);
  auto lock = co_await writer_lock_.lock();
  auto result = co_await uploader_->release();
  if (result && !uploader_->is_created()) result = co_await context_->put_empty_object();
  guard.finish(result);
  co_return result;
}

asio::awaitable<yorv_sdk::Result<void>> ObjectWriter::abort() {
  if (closed_->load()) co_return error("abort on closed object writer");
  auto lock = co_await writer_lock_.lock();
  if (closed_->load()) co_return error("abort on closed object writer");
  auto aborted = co_await context_->abort("user abort");
  co_await context_->close();
  // Nothing is sent after an abort: the part being filled gives back its
  // buffers, its quota and the caller's kept bytes now, not when the
  // stream is closed or dropped.
  if (std::optional<store::Part>& part = uploader_->current_part) {
    part->release();
    part.reset();
  }
  co_return aborted;
}

}  // namespace yorvnativeclient_core::write_stream
