#include "yorvnativeclient_core/write/upload_context.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/log/log.h"
#include "yorv_sdk/request/cancelled.h"
#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/crc.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::write_stream {
namespace {

using namespace asio::experimental::awaitable_operators;
using resumable_upload::UploadedInfo;
using resumable_upload::UploadedPart;
using resumable_upload::UploadedParts;

constexpr const char* kModule = "yorvnativeclient_core::write_stream";
constexpr std::size_t kDefaultCapacityHint = 16;

// Never destroyed: upload tasks still running while the process exits
// read it after static destructors have run.
const std::shared_ptr<const std::string>& empty_text() {
  static const auto& empty =
      *new std::shared_ptr<const std::string>(std::make_shared<const std::string>());
  return empty;
}

}  // namespace

// ---- part registry ----

MultipartUploadMeta::MultipartUploadMeta(std::optional<UploadedParts> parts)
    : object_parts_(std::move(parts)),
      capacity_hint_(object_parts_ ? object_parts_->size() : kDefaultCapacityHint) {}

void MultipartUploadMeta::add_object_part(std::int64_t part_number, UploadedPart part) {
  if (!object_parts_) object_parts_.emplace();
  object_parts_->insert_or_assign(part_number, std::move(part));
}

std::pair<std::vector<UploadedPart>, std::int64_t> MultipartUploadMeta::get_sorted_object_parts() {
  std::vector<UploadedPart> parts;
  std::int64_t total = 0;
  if (!object_parts_) return {std::move(parts), 0};
  parts.reserve(object_parts_->size());
  // The map keeps its keys in ascending order.
  for (auto& [number, part] : *object_parts_) {
    total += part.size;
    parts.push_back(std::move(part));
  }
  object_parts_.reset();
  return {std::move(parts), total};
}

std::optional<UploadedParts> MultipartUploadMeta::get_sequential_object_parts() const {
  if (!object_parts_ || !object_parts_->contains(1)) return std::nullopt;
  UploadedParts sequential;
  for (std::int64_t number = 1;; ++number) {
    auto found = object_parts_->find(number);
    if (found == object_parts_->end()) break;
    sequential.emplace(number, found->second);
  }
  return sequential;
}

// ---- creation gate ----

void MultipartUploadContext::kick_off(std::int8_t kind) {
  if (kind <= 0) return;
  std::int8_t expected = 0;
  if (kick_off_.compare_exchange_strong(expected, kind)) kick_off_notify_.notify_waiters();
}

void MultipartUploadContext::mark_finished() {
  std::uint8_t expected = 0;
  if (finished_.compare_exchange_strong(expected, 1)) finished_notify_.notify_waiters();
}

asio::awaitable<std::int8_t> MultipartUploadContext::wait_kicked_off(
    const platform::Notify& abort) const {
  for (;;) {
    auto kicked = kick_off_notify_.notified();
    auto aborted = abort.notified();
    if (const std::int8_t kind = kick_off_.load(); kind > 0) co_return kind;
    auto first = co_await (kicked.wait() || aborted.wait());
    if (first.index() == 1 && kick_off_.load() <= 0) co_return 0;
  }
}

asio::awaitable<bool> MultipartUploadContext::wait_finished(const platform::Notify& abort) const {
  for (;;) {
    auto finished = finished_notify_.notified();
    auto aborted = abort.notified();
    if (is_finished()) co_return true;
    auto first = co_await (finished.wait() || aborted.wait());
    if (first.index() == 1 && !is_finished()) co_return false;
  }
}

// ---- context ----

UploadContext::UploadContext(Options options)
    : initial_empty_reason_(std::make_shared<const std::string>()),
      abort_reason_(initial_empty_reason_),
      aborted_(std::make_shared<std::atomic<bool>>(false)),
      abort_notify_(options.abort_notify ? std::move(options.abort_notify)
                                         : std::make_shared<platform::Notify>()),
      object_info_(std::make_shared<const ObjectInfo>(
          ObjectInfo{options.created, options.size, options.crc64, std::move(options.etag)})),
      upload_id_(std::make_shared<const std::string>(options.upload_id.value_or(""))),
      meta_(std::move(options.uploaded_parts)),
      write_param_(std::move(options.write_param)),
      enable_crc_(options.enable_crc),
      metrics_(std::move(options.metrics)),
      client_(std::move(options.client)),
      request_count_(options.request_count ? std::move(options.request_count)
                                           : std::make_shared<std::atomic<std::int32_t>>(0)),
      request_cost_(options.request_cost ? std::move(options.request_cost)
                                         : std::make_shared<std::atomic<std::uint64_t>>(0)),
      checkpoints_enabled_(options.checkpoint_sender.has_value()),
      checkpoint_sender_(std::move(options.checkpoint_sender)),
      part_checksum_(options.part_checksum),
      use_append_(options.use_append ? 1 : 0) {
  abort_extra_.notifications.push_back(abort_notify_);
  abort_extra_.give_up = [aborted = aborted_] { return aborted->load(); };
}

std::shared_ptr<UploadContext> UploadContext::create(Options options) {
  return std::make_shared<UploadContext>(std::move(options));
}

std::shared_ptr<const std::string> UploadContext::check_aborted() const {
  return abort_reason_.load();
}

void UploadContext::set_use_append() {
  std::uint8_t expected = 0;
  use_append_.compare_exchange_strong(expected, 1);
}

std::shared_ptr<const std::string> UploadContext::upload_id() const { return upload_id_.load(); }

void UploadContext::set_upload_id(std::string upload_id) {
  upload_id_.store(upload_id.empty() ? empty_text()
                                     : std::make_shared<const std::string>(std::move(upload_id)));
}

void UploadContext::set_object_info(bool created, std::int64_t size, std::uint64_t crc64,
                                    std::string etag) {
  object_info_.store(
      std::make_shared<const ObjectInfo>(ObjectInfo{created, size, crc64, std::move(etag)}));
  committed_.store(true);
}

ObjectInfo UploadContext::object_info() const { return *object_info_.load(); }

WriteParameters UploadContext::commit_parameters() const {
  WriteParameters parameters = write_param_->write_parameters;
  // Drell takes no conditional write: there the stream's later commits
  // replace its object as its first one did.
  if (client()->uni_client->cloud_type() == uni_client::kCloudTypeDrell) return parameters;
  if (!committed_.load()) {
    // A stream continuing an object builds on the version it was opened on,
    // and may replace or extend only that version: of writers racing to
    // continue one object, one lands and the others fail instead of each
    // being told it stored while only one's bytes remain. A rewrite would
    // otherwise replace any object; an append, held to its offset alone,
    // would land on another object of the same length.
    const ObjectInfo opened_on = object_info();
    if (opened_on.created && !opened_on.etag.empty() && !parameters.if_match &&
        !parameters.forbid_overwrite) {
      parameters.if_match = opened_on.etag;
    }
    return parameters;
  }
  // Only the stream's own object may be replaced: by its etag, or, after
  // an append (which tells none), by the next append's offset.
  std::string etag = object_info().etag;
  parameters.forbid_overwrite = false;
  parameters.if_match.reset();
  if (!etag.empty()) parameters.if_match = std::move(etag);
  return parameters;
}

void UploadContext::count_request(std::chrono::steady_clock::time_point start) noexcept {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  request_count_->fetch_add(1);
  request_cost_->fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())));
}

// ---- checkpoints ----

asio::awaitable<std::optional<CheckpointGuard>> UploadContext::get_checkpoint_sender() {
  if (!checkpoints_enabled_) co_return std::nullopt;
  auto lock = co_await checkpoint_lock_.read();
  co_return CheckpointGuard{std::move(lock), &checkpoint_sender_};
}

void UploadContext::send_if_changed(CheckpointGuard& guard, UploadedInfo info) {
  if (guard.sender == nullptr || !*guard.sender) return;
  (*guard.sender)->send_if_changed(std::move(info));
}

// ---- cancel, abort, close ----

bool UploadContext::record_reason(std::string reason) {
  if (reason.empty()) reason = "user cancel";
  auto expected = initial_empty_reason_;
  auto recorded = std::make_shared<const std::string>(std::move(reason));
  if (!abort_reason_.compare_exchange_strong(expected, recorded)) return false;
  aborted_->store(true, std::memory_order_release);
  abort_notify_->notify_waiters();
  abort_token_.cancel();
  return true;
}

asio::awaitable<void> UploadContext::cancel(std::string reason) {
  (void)co_await abort(std::move(reason));
}

asio::awaitable<yorv_sdk::Result<void>> UploadContext::abort(std::string reason) {
  if (reason.empty()) reason = "user cancel";
  if (!record_reason(reason)) co_return yorv_sdk::Result<void>();
  co_return co_await finish_cancel(std::move(reason));
}

void UploadContext::cancel_detached(const std::shared_ptr<platform::Runtime>& runtime,
                                    std::string reason) {
  if (!record_reason(reason)) return;
  if (!runtime || runtime->is_shut_down()) return;
  auto finish = [](std::shared_ptr<UploadContext> owner, std::string text) -> asio::awaitable<void> {
    (void)co_await owner->finish_cancel(std::move(text));
  };
  auto task = finish(shared_from_this(), std::move(reason));
  runtime->spawn(std::move(task)).detach();
}

AbandonGuard::~AbandonGuard() {
  if (step_ == nullptr) return;
  const WriteParam& param = context_->write_param();
  context_->cancel_detached(runtime_, fmt::format("[write_stream] {} in bucket {} with key {} was abandoned",
                                                  step_, param.bucket, param.key));
}

asio::awaitable<yorv_sdk::Result<void>> UploadContext::finish_cancel(std::string reason) {
  YORV_WARN(common::get_common_log(), kModule, "[write_stream] abort due to {}, bucket {}, key {}",
            reason, write_param_->bucket, write_param_->key);
  if (auto guard = co_await get_checkpoint_sender()) {
    if (*guard->sender) (**guard->sender).send_error(common::new_yorv_error(reason));
  }
  co_return co_await abort_remote_upload();
}

asio::awaitable<yorv_sdk::Result<void>> UploadContext::abort_remote_upload() {
  const auto upload_id = this->upload_id();
  if (upload_id->empty()) co_return yorv_sdk::Result<void>();
  // The creator of a multipart upload and the cancel may both get here:
  // one of them sends the abort.
  bool expected = false;
  if (!remote_abort_claimed_.compare_exchange_strong(expected, true)) {
    co_return yorv_sdk::Result<void>();
  }
  // The claim is given back when the abort's caller gave up on it before
  // the service answered (a cancelled close): the upload is still open,
  // and the stream's cleanup, once it is dropped, sends the abort again.
  struct Claim {
    std::atomic<bool>& claimed;
    bool answered = false;
    ~Claim() {
      if (!answered) claimed.store(false);
    }
  } claim{remote_abort_claimed_};
  // Repeated after an answer that may have been lost, and after 429 and
  // 503, which an SDK may hand back at once (Drell's does).
  auto aborted = co_await yorv_client::abort_upload_repeated(
      *client_, write_param_->bucket, write_param_->key, *upload_id);
  if (!aborted && aborted.error() == yorv_sdk::cancelled_error()) {
    co_return std::unexpected(std::move(aborted.error()));
  }
  if (aborted) {
    claim.answered = true;
    set_upload_id("");
    co_return yorv_sdk::Result<void>();
  }
  claim.answered = true;
  const auto& error = aborted.error();
  const bool missing = error.server() != nullptr && error.server()->status_code == 404;
  const auto level = missing ? platform::log::Level::info : platform::log::Level::warn;
  YORV_LOG(level, common::get_common_log(), kModule,
           "[write_stream] abort multipart upload in bucket {} with key {} failed, upload id {}, {}",
           write_param_->bucket, write_param_->key, *upload_id, error.message());
  if (missing) co_return yorv_sdk::Result<void>();
  co_return std::unexpected(error);
}

asio::awaitable<void> UploadContext::close() {
  if (!checkpoints_enabled_) co_return;
  auto lock = co_await checkpoint_lock_.write();
  auto sender = std::exchange(checkpoint_sender_, std::nullopt);
  lock.unlock();
}

asio::awaitable<void> UploadContext::fail(std::string message) {
  YORV_ERROR(common::get_common_log(), kModule, "{}", message);
  co_await cancel(std::move(message));
}

// ---- completion ----

asio::awaitable<void> UploadContext::emit_crc_mismatch_metric() {
  if (!metrics_ || metrics_->discards()) co_return;
  const metrics::Tag tags[] = {{"bucket", write_param_->bucket}};
  co_await metrics_->emit_counter("yorvclient.write.mismatch.crc", 1, tags);
}

asio::awaitable<yorv_client::Finding<PutResult>> UploadContext::committed_object(
    std::int64_t total_size, std::uint64_t expected, std::uint64_t answered) {
  // The answer's state stands for the other side of the question: a head
  // that agrees with it settles it, one that agrees with neither is made
  // again.
  const yorv_client::ObjectState sent{total_size, expected};
  const yorv_client::ObjectState told{total_size, answered};
  yorv_client::ObjectLook found = co_await yorv_client::look_at_object(
      *client_, write_param_->bucket, write_param_->key, write_param_->write_parameters.sse, sent,
      told);
  if (found.holds == yorv_client::Holds::Before) {
    co_return yorv_client::Finding<PutResult>::not_done();
  }
  // Only stored bytes that agree with the answer prove the write wrong: a
  // look that failed, or found neither, cannot tell.
  if (found.holds != yorv_client::Holds::After) {
    co_return yorv_client::Finding<PutResult>::unknown(std::move(found.why));
  }
  if (found.head->first.etag.empty()) {
    co_return yorv_client::Finding<PutResult>::unknown(
        "the object holds these bytes, without an etag");
  }
  co_return yorv_client::Finding<PutResult>::done(
      PutResult{found.head->first.etag, found.head->first.crc64});
}

std::uint64_t UploadContext::made_object_crc64(const std::vector<UploadedPart>& parts,
                                              const std::set<std::int64_t>& copied,
                                              std::uint64_t folded) const {
  if (copied.empty()) return folded;
  // The copies hold the continued object from its first byte, in the first
  // parts: the object made has its CRC-64 followed by the written parts'.
  std::int64_t copied_size = 0;
  std::int64_t written_size = 0;
  std::uint64_t written = 0;
  for (const UploadedPart& part : parts) {
    if (copied.contains(part.part_number)) {
      if (written_size > 0) return folded;
      copied_size += part.size;
      continue;
    }
    written = common::combine_crc64(written, part.crc64, static_cast<std::uint64_t>(part.size));
    written_size += part.size;
  }
  const ObjectInfo continued = object_info();
  if (copied_size != continued.size) return folded;
  return common::combine_crc64(continued.crc64, written, static_cast<std::uint64_t>(written_size));
}

asio::awaitable<yorv_sdk::Result<void>> UploadContext::complete_multipart_upload(
    std::shared_ptr<metrics::MClient> metrics) {
  const auto upload_id = this->upload_id();
  if (upload_id->empty()) co_return yorv_sdk::Result<void>();
  auto registry = co_await meta_lock_.lock();

  std::optional<UploadedParts> checkpoint_parts;
  if (auto guard = co_await get_checkpoint_sender()) {
    guard.reset();
    checkpoint_parts = meta_.object_parts();
  }
  // The list always goes out sorted; the CRC-64 is folded in that order.
  auto [parts, total] = meta_.get_sorted_object_parts();
  std::uint64_t folded = 0;
  for (const UploadedPart& part : parts) {
    folded = common::combine_crc64(folded, part.crc64, static_cast<std::uint64_t>(part.size));
  }
  const std::uint64_t made_crc64 = made_object_crc64(parts, meta_.take_copied(), folded);
  std::optional<std::uint64_t> expected;
  if (enable_crc()) expected = folded;
  std::vector<uni_client::CompletedPart> pairs;
  pairs.reserve(parts.size());
  for (UploadedPart& part : parts) pairs.push_back({part.part_number, std::move(part.etag)});

  const WriteParam& param = *write_param_;
  const WriteParameters parameters = commit_parameters();
  const auto start = std::chrono::steady_clock::now();
  // A completion is never repeated blindly. When its answer is lost, or a
  // repeat finds the upload gone, the object tells whether these parts
  // made it; when it does not hold them the upload is still open and the
  // completion goes out again (client/lost_answer.h).
  auto send = [&]() -> uni_client::Future<PutResult> {
    auto completed = co_await client_->async_complete_multipart_upload(
        param.bucket, param.key, *upload_id, pairs, parameters.forbid_overwrite,
        parameters.if_match);
    if (!completed) co_return std::unexpected(std::move(completed.error()));
    co_return PutResult{std::move(completed->first.etag), completed->first.crc64};
  };
  auto look = [&](bool gone) -> asio::awaitable<yorv_client::Finding<PutResult>> {
    const yorv_client::ObjectState made{total, made_crc64};
    yorv_client::ObjectLook found = co_await yorv_client::look_at_object(
        *client_, param.bucket, param.key, param.write_parameters.sse, made, std::nullopt);
    if (found.holds == yorv_client::Holds::Unreadable) {
      co_return yorv_client::Finding<PutResult>::unknown(std::move(found.why));
    }
    if (found.holds != yorv_client::Holds::After || found.head->first.etag.empty()) {
      // Once a repeat found the upload gone, a head that shows as many
      // bytes with another CRC-64 cannot tell a completion that never was
      // from one whose look was answered wrong (or could not know a copied
      // part's CRC-64).
      if (gone && found.holds == yorv_client::Holds::Other && found.head->first.size == total) {
        co_return yorv_client::Finding<PutResult>::unknown(std::move(found.why));
      }
      // Not these parts' object: the upload is still open.
      co_return yorv_client::Finding<PutResult>::not_done();
    }
    PutResult committed{found.head->first.etag, found.head->first.crc64};
    YORV_WARN(common::get_common_log(), kModule,
              "[write_stream] complete multipart upload in bucket {} with key {} lost its "
              "answer, but the object was committed, upload id {}",
              param.bucket, param.key, *upload_id);
    co_return yorv_client::Finding<PutResult>::done(std::move(committed));
  };
  const std::string call = fmt::format("complete multipart upload of {} in bucket {}, upload id {}",
                                       param.key, param.bucket, *upload_id);
  auto gone = [](const yorv_sdk::YorvError& error) { return yorv_client::has_status(error, 404); };
  yorv_sdk::Result<PutResult> completed =
      co_await yorv_client::send_confirmed<PutResult>(*client_, call, send, look, gone);
  count_request(start);

  std::optional<PutResult> result;
  if (completed) {
    result = std::move(*completed);
  } else {
    std::string message = fmt::format(
        "[write_stream] complete multipart upload in bucket {} with key {} failed, upload id "
        "{}, {}",
        param.bucket, param.key, *upload_id, completed.error().to_string());
    YORV_ERROR(common::get_common_log(), kModule, "{}", message);
    co_await cancel(std::move(message));
    co_return std::unexpected(std::move(completed.error()));
  }

  set_upload_id("");
  if (expected && *expected != result->crc64) {
    // The answer's CRC-64 or the stored bytes are wrong: the object tells.
    auto stored = co_await committed_object(total, *expected, result->crc64);
    if (stored.seen == yorv_client::Seen::Done) result = std::move(*stored.value);
    if (stored.seen == yorv_client::Seen::Unknown) {
      std::string message = fmt::format(
          "[write_stream] complete multipart upload in bucket {} with key {}: outcome unknown, "
          "{}; the answer told crc64 {}, the parts make {}, upload id {}",
          param.bucket, param.key, stored.why, result->crc64, *expected, *upload_id);
      YORV_ERROR(common::get_common_log(), kModule, "{}", message);
      co_return std::unexpected(common::new_yorv_error(message));
    }
  }
  if (expected && *expected != result->crc64) {
    if (metrics && !metrics->discards()) {
      const metrics::Tag tags[] = {{"bucket", param.bucket}};
      co_await metrics->emit_counter("yorvclient.write.mismatch.crc", 1, tags);
    }
    std::string message = fmt::format(
        "[write_stream] mismatched crc64, expected {}, actual {}, bucket {} with key {}, upload "
        "id {}",
        *expected, result->crc64, param.bucket, param.key, *upload_id);
    YORV_ERROR(common::get_common_log(), kModule, "{}", message);
    co_return std::unexpected(common::new_yorv_error(message));
  }
  if (auto guard = co_await get_checkpoint_sender()) {
    send_if_changed(*guard,
                    UploadedInfo{*upload_id, std::move(checkpoint_parts),
                                 resumable_upload::CompletedObject{result->etag, total, result->crc64}});
  }
  set_object_info(true, total, result->crc64, result->etag);
  co_return yorv_sdk::Result<void>();
}

asio::awaitable<yorv_sdk::Result<void>> UploadContext::put_empty_object() {
  const WriteParam& param = *write_param_;
  const WriteParameters parameters = commit_parameters();
  auto put = co_await client_->async_put_object_from_buffer(param.bucket, param.key, std::nullopt,
                                                            0, parameters, param.meta);
  if (!put) {
    YORV_ERROR(common::get_common_log(), kModule,
               "[write_stream] put empty object in bucket {} with key {} failed, {}", param.bucket,
               param.key, put.error().to_string());
    co_return std::unexpected(std::move(put.error()));
  }
  if (auto guard = co_await get_checkpoint_sender()) {
    send_if_changed(*guard, UploadedInfo{std::nullopt, std::nullopt,
                                         resumable_upload::CompletedObject{put->first.etag, 0,
                                                                           put->first.crc64}});
  }
  set_object_info(true, 0, put->first.crc64, put->first.etag);
  co_return yorv_sdk::Result<void>();
}

}  // namespace yorvnativeclient_core::write_stream
