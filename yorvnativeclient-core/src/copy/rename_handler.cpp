// The copy job's record, its background task, its result slot and its
// abort. The work itself is in do_copy.cpp and part_copy.cpp.
#include "yorvnativeclient_core/copy/rename_handler.h"

#include <chrono>
#include <utility>

#include "copy/timing.h"
#include "platform/log/log.h"
#include "platform/text/ids.h"
#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::rename_handler {

// Fills the slot with kEndedWithoutResult when the background task ends
// without having stored an outcome: it threw, or it was destroyed at an
// await point or before it first ran (the guard is one of its parameters).
class RenameHandler::OutcomeGuard {
 public:
  explicit OutcomeGuard(std::shared_ptr<RenameHandler> handler) : handler_(std::move(handler)) {}
  // Moving empties the source's pointer, and the destructor's null check relies on that: handing
  // the guard to run() leaves moved-from guards behind, which must not fill the slot while the
  // copy is still to run.
  OutcomeGuard(OutcomeGuard&& other) noexcept = default;
  OutcomeGuard& operator=(OutcomeGuard&&) = delete;
  ~OutcomeGuard() {
    if (!handler_) return;
    std::lock_guard lock(handler_->result_lock_);
    // finish() got there first, and its outcome must stay: a waiter may already have read it.
    if (handler_->result_) return;
    handler_->result_.emplace(std::unexpected(common::new_yorv_error(kEndedWithoutResult)));
    handler_->result_notify_.notify_waiters();
  }
  RenameHandler& handler() const noexcept { return *handler_; }

 private:
  // Keeps the job alive as long as the background task, even if every caller has dropped it.
  std::shared_ptr<RenameHandler> handler_;
};

// Puts the job under a shared_ptr, which copy() needs for shared_from_this(). Nothing runs until
// copy() is called.
std::shared_ptr<RenameHandler> RenameHandler::create(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::string src_etag, std::int64_t src_size, std::uint64_t src_crc64,
    std::shared_ptr<platform::Runtime> runtime,
    std::shared_ptr<const yorv_client::YorvClient> client,
    std::shared_ptr<common::TokenAcquirer> shared_part_copy_acquirer, bool enable_crc,
    bool copy_metadata, bool forbid_overwrite, std::optional<SSEType> sse,
    std::optional<SSEType> src_sse) {
  return std::make_shared<RenameHandler>(
      Private{}, std::move(bucket), std::move(key), std::move(src_bucket), std::move(src_key),
      std::move(src_etag), src_size, src_crc64, std::move(runtime), std::move(client),
      std::move(shared_part_copy_acquirer), enable_crc, copy_metadata, forbid_overwrite,
      std::move(sse), std::move(src_sse));
}

RenameHandler::RenameHandler(Private, std::string bucket, std::string key, std::string src_bucket,
                             std::string src_key, std::string src_etag, std::int64_t src_size,
                             std::uint64_t src_crc64, std::shared_ptr<platform::Runtime> runtime,
                             std::shared_ptr<const yorv_client::YorvClient> client,
                             std::shared_ptr<common::TokenAcquirer> shared_part_copy_acquirer,
                             bool enable_crc, bool copy_metadata, bool forbid_overwrite,
                             std::optional<SSEType> sse, std::optional<SSEType> src_sse)
    : bucket_(std::move(bucket)),
      key_(std::move(key)),
      src_bucket_(std::move(src_bucket)),
      src_key_(std::move(src_key)),
      src_etag_(std::move(src_etag)),
      src_size_(src_size),
      src_crc64_(src_crc64),
      runtime_(std::move(runtime)),
      client_(std::move(client)),
      shared_part_copy_acquirer_(std::move(shared_part_copy_acquirer)),
      enable_crc_(enable_crc),
      copy_metadata_(copy_metadata),
      forbid_overwrite_(forbid_overwrite),
      sse_(std::move(sse)),
      src_sse_(std::move(src_sse)) {}

// Spawns the background task and returns at once; the outcome comes only through the result slot,
// since the task is detached. Meant for one call per job, as the slot, the abort flag and the
// counters are not reset.
void RenameHandler::copy(std::int64_t part_size, std::int64_t task_num) {
  runtime_->spawn(run(OutcomeGuard(shared_from_this()), part_size, task_num)).detach();
}

asio::awaitable<void> RenameHandler::run(OutcomeGuard guard, std::int64_t part_size,
                                         std::int64_t task_num) {
  // Stays valid across the co_await below, because the guard is a parameter and so lives in the
  // coroutine's frame.
  RenameHandler* self = &guard.handler();
  const auto start = std::chrono::steady_clock::now();
  const std::string id = platform::uuid_v4();
  YORV_INFO(common::get_audit_log(), kModule,
            "[rename_handler] background copy started, bucket: {}, key: {}, src_bucket: {}, "
            "src_key: {}, id: {}",
            self->bucket_, self->key_, self->src_bucket_, self->src_key_, id);
  // If this throws, finish() is skipped and the guard's destructor stores the outcome instead.
  Outcome outcome = co_await self->do_copy(part_size, task_num);
  self->finish(std::move(outcome), whole_millis_since(start), id);
}

void RenameHandler::finish(Outcome outcome, std::int64_t elapsed_ms, const std::string& id) {
  std::lock_guard lock(result_lock_);
  // Stored before the notify, so that a woken get_result() finds it on its next look.
  result_.emplace(std::move(outcome));
  result_notify_.notify_waiters();
  YORV_INFO(common::get_audit_log(), kModule,
            "[rename_handler] background copy finished, bucket: {}, key: {}, src_bucket: {}, "
            "src_key: {}, request count: {}, request_cost: {} ms, total cost: {} ms, id: {}",
            bucket_, key_, src_bucket_, src_key_, request_count_.load(), request_cost_.load(),
            elapsed_ms, id);
}

// Hands out a copy and leaves the slot filled, so it can be awaited repeatedly: a stopped folder
// copy gives up one wait, aborts the job, then waits again.
asio::awaitable<RenameHandler::Outcome> RenameHandler::get_result() const {
  for (;;) {
    // Registered before the look, so a signal given after it is kept.
    auto notified = result_notify_.notified();
    {
      // The inner scope frees the mutex before the wait; held across it, the lock would keep
      // finish() from ever storing the outcome.
      std::lock_guard lock(result_lock_);
      if (result_) co_return *result_;
    }
    co_await notified.wait();
  }
}

// The first cause wins: if one part fails with a 403 and another then times out, the 403 is kept.
void RenameHandler::note_failure_cause(const yorv_sdk::YorvError& error) {
  std::lock_guard lock(failure_cause_lock_);
  if (!failure_cause_) failure_cause_ = error;
}

// Falls back to the given error only when no cause was noted. The cause is copied, not taken, so
// later calls give the same answer.
yorv_sdk::YorvError RenameHandler::failure_cause_or(yorv_sdk::YorvError error) const {
  std::lock_guard lock(failure_cause_lock_);
  return failure_cause_ ? *failure_cause_ : std::move(error);
}

asio::awaitable<void> RenameHandler::abort() {
  bool expected = false;
  // Only the first caller goes on. Later ones return at once, perhaps while the abort request is
  // still in flight, so a caller needing the job to be over must also await get_result().
  if (!aborted_.compare_exchange_strong(expected, true)) co_return;
  std::shared_ptr<const std::string> upload_id = upload_id_.load();
  // No upload to abort at the service; the flag set above still marks the job as aborted.
  if (upload_id->empty()) co_return;
  co_await abort_upload(std::move(upload_id));
}

asio::awaitable<void> RenameHandler::abort_upload(std::shared_ptr<const std::string> upload_id) {
  // A flag apart from aborted_, because abort() may have set that one while the id was still
  // empty, without any request going out.
  if (upload_abort_sent_.exchange(true)) co_return;
  auto aborted = co_await yorv_client::abort_upload_repeated(
      *client_, bucket_, key_, *upload_id, [this](std::uint64_t millis) { count_request(millis); });
  if (aborted) {
    // Part tasks that loaded the id earlier hold their own shared_ptr to it, so their requests and
    // log lines keep the old value.
    upload_id_.store(std::string());
    co_return;
  }
  const yorv_sdk::YorvError& error = aborted.error();
  const yorv_sdk::YorvServerError* server = error.server();
  // A 404 says the service no longer has the upload, so nothing is left to remove. Any other
  // failure, including one with no server answer (null), may leave the upload behind and is logged
  // as a warning.
  if (server != nullptr && server->status_code == 404) {
    YORV_INFO(common::get_common_log(), kModule,
              "[rename_handler] abort multipart upload in bucket {} with key {} failed, upload "
              "id {}, {}",
              bucket_, key_, *upload_id, error.message());
  } else {
    YORV_WARN(common::get_common_log(), kModule,
              "[rename_handler] abort multipart upload in bucket {} with key {} failed, upload "
              "id {}, {}",
              bucket_, key_, *upload_id, error.message());
  }
}

// Durations are summed even when requests overlap: two parts of 300 ms running side by side add
// 600 ms, so the logged request cost can exceed the total cost.
void RenameHandler::count_request(std::uint64_t millis) noexcept {
  request_count_.fetch_add(1);
  request_cost_.fetch_add(millis);
}

// With an etag, each part request is conditional on it, so a source replaced midway fails the copy
// rather than mixing two contents. An empty etag sends no condition.
std::optional<std::string> RenameHandler::copy_source_if_match() const {
  if (src_etag_.empty()) return std::nullopt;
  return src_etag_;
}

}  // namespace yorvnativeclient_core::rename_handler
