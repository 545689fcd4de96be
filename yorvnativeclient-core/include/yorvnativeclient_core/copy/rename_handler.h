#pragma once
// The copy job of one object: copies src_bucket/src_key to bucket/key on
// the service side, in a detached background task on the client's runtime.
//
//   auto job = RenameHandler::create(...);   // or YorvClient::async_copy_object
//   job->copy(part_size, task_num);           // starts the task, returns at once
//   auto etag = co_await job->get_result();   // any number of waiters, any time
//   co_await job->abort();                    // stops it; aborts its open upload
//
// A source of at most one part is copied by one copy request; a larger one
// by a multipart upload whose parts are ranged part copies running as
// parallel tasks (each under one permit of the job's own budget or of the
// client-wide part-copy budget, whichever grants first), completed in part
// order and checked against the source's CRC-64.
//
// The outcome is the destination's etag as the service reported it, which
// may be empty (a backend that reports none): callers test success only and
// never compare it with anything. The outcome is stored once; a background
// task that ends without one (it threw, or was destroyed) stores the error
// kEndedWithoutResult, so get_result never waits for ever.
//
// Dropping every reference does not stop the task; only abort does.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/notify.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/budget/token_acquirer.h"
#include "yorvnativeclient_core/common/model.h"
#include "yorvnativeclient_core/common/model_results.h"
#include "yorvnativeclient_core/common/sse_type.h"
#include "yorvnativeclient_core/copy/copy_plan.h"
#include "yorvnativeclient_core/listing/snapshot.h"
#include "yorvnativeclient_core/write/write_parameters.h"

namespace yorvnativeclient_core::yorv_client {
class YorvClient;
}  // namespace yorvnativeclient_core::yorv_client

namespace yorvnativeclient_core::rename_handler {

inline constexpr std::int64_t kDefaultCopyTasks = 3;
inline constexpr std::string_view kCopyAborted = "copy request is aborted";
inline constexpr std::string_view kNotEnoughParts = "no enough uploaded parts";
inline constexpr std::string_view kEndedWithoutResult = "copy job ended without a result";

class RenameHandler : public std::enable_shared_from_this<RenameHandler> {
 public:
  using Outcome = yorv_sdk::Result<std::string>;
  using Permit = common::TokenAcquirer::OwnedPermit;
  // What a part copy task yields: nothing when it was skipped (the job was
  // aborted before it started), else its request's outcome.
  using PartOutcome = std::optional<yorv_sdk::Result<UploadPartCopyResult>>;

  // src_etag: the etag the caller knows (empty: none, and no copy-source
  // condition is sent); src_size: the size it knows, which chooses the
  // road; src_crc64: the CRC-64 it knows (0: unknown, no check).
  // shared_part_copy_acquirer: the client-wide budget, null for none.
  // Sends nothing.
  static std::shared_ptr<RenameHandler> create(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::string src_etag, std::int64_t src_size, std::uint64_t src_crc64,
      std::shared_ptr<platform::Runtime> runtime,
      std::shared_ptr<const yorv_client::YorvClient> client,
      std::shared_ptr<common::TokenAcquirer> shared_part_copy_acquirer, bool enable_crc,
      bool copy_metadata, bool forbid_overwrite, std::optional<SSEType> sse,
      std::optional<SSEType> src_sse);

  RenameHandler(const RenameHandler&) = delete;
  RenameHandler& operator=(const RenameHandler&) = delete;

  bool is_aborted() const noexcept { return aborted_.load(); }

  // Starts the background task (detached) with the part size and the
  // per-job part-copy limit; below 1 they mean kDefaultCopyPartSize and
  // kDefaultCopyTasks. Call once.
  void copy(std::int64_t part_size, std::int64_t task_num);

  // Waits for the outcome and returns a copy of it; it stays stored.
  asio::awaitable<Outcome> get_result() const;

  // Marks the job aborted. The first call only also aborts the multipart
  // upload in progress, if one is open; a failure of that request is
  // logged, not returned. Never fills the outcome.
  asio::awaitable<void> abort();

  // Requests sent so far (copy, create, part copies, completion, abort;
  // never the head of the source) and their summed whole milliseconds.
  std::int32_t request_count() const noexcept { return request_count_.load(); }
  std::uint64_t request_cost() const noexcept { return request_cost_.load(); }
  // get_result calls parked now; for diagnostics and tests.
  std::size_t result_waiters() const { return result_notify_.waiter_count(); }
  // The upload in progress; empty when none is open.
  std::shared_ptr<const std::string> upload_id() const { return upload_id_.load(); }

  const std::string& bucket() const noexcept { return bucket_; }
  const std::string& key() const noexcept { return key_; }
  const std::string& src_bucket() const noexcept { return src_bucket_; }
  const std::string& src_key() const noexcept { return src_key_; }

 private:
  struct Private {};

 public:
  RenameHandler(Private, std::string bucket, std::string key, std::string src_bucket,
                std::string src_key, std::string src_etag, std::int64_t src_size,
                std::uint64_t src_crc64, std::shared_ptr<platform::Runtime> runtime,
                std::shared_ptr<const yorv_client::YorvClient> client,
                std::shared_ptr<common::TokenAcquirer> shared_part_copy_acquirer, bool enable_crc,
                bool copy_metadata, bool forbid_overwrite, std::optional<SSEType> sse,
                std::optional<SSEType> src_sse);

 private:
  class OutcomeGuard;

  static asio::awaitable<void> run(OutcomeGuard guard, std::int64_t part_size,
                                   std::int64_t task_num);
  // The work of the job: its outcome.
  asio::awaitable<Outcome> do_copy(std::int64_t part_size, std::int64_t task_num);
  // The one copy request; an answer that may hide a done copy is settled
  // by what the destination holds.
  asio::awaitable<Outcome> single_copy(std::optional<YorvObject> source);
  asio::awaitable<Outcome> multipart_copy(std::optional<YorvObject> source,
                                          std::vector<PartItem> plan, std::int64_t task_num);
  // Completes the upload in part order and checks it against the source's
  // CRC-64 (0: unknown); an answer lost or at odds with it is settled by
  // what the destination holds.
  asio::awaitable<Outcome> complete(std::vector<uni_client::CompletedPart> parts,
                                    std::uint64_t source_crc64);
  // One part copy task's body.
  static asio::awaitable<PartOutcome> part_task(std::shared_ptr<RenameHandler> self,
                                                Permit permit, PartItem item);
  asio::awaitable<PartOutcome> upload_part_copy(Permit permit, PartItem item);
  // A permit of the job's budget or of the shared one, whichever first.
  asio::awaitable<Permit> acquire_permit(const std::shared_ptr<common::TokenAcquirer>& own);
  // Keeps `error` as the job's failure unless one is kept already.
  void note_failure_cause(const yorv_sdk::YorvError& error);
  // The failure kept, else `error`.
  yorv_sdk::YorvError failure_cause_or(yorv_sdk::YorvError error) const;
  // Sends the abort of `upload_id` unless someone already did.
  asio::awaitable<void> abort_upload(std::shared_ptr<const std::string> upload_id);
  // Stores the outcome, wakes every waiter, writes the finish line.
  void finish(Outcome outcome, std::int64_t elapsed_ms, const std::string& id);
  void count_request(std::uint64_t millis) noexcept;
  std::optional<std::string> copy_source_if_match() const;
  WriteParameters write_parameters(const std::optional<YorvObject>& source) const;

  const std::string bucket_;
  const std::string key_;
  const std::string src_bucket_;
  const std::string src_key_;
  const std::string src_etag_;
  const std::int64_t src_size_;
  const std::uint64_t src_crc64_;
  const std::shared_ptr<platform::Runtime> runtime_;
  const std::shared_ptr<const yorv_client::YorvClient> client_;
  const std::shared_ptr<common::TokenAcquirer> shared_part_copy_acquirer_;
  const bool enable_crc_;
  const bool copy_metadata_;
  const bool forbid_overwrite_;
  const std::optional<SSEType> sse_;
  const std::optional<SSEType> src_sse_;

  std::atomic<bool> aborted_{false};
  // The failure of the part that failed first while the job was running.
  mutable std::mutex failure_cause_lock_;
  std::optional<yorv_sdk::YorvError> failure_cause_;
  // Set by whoever sends the abort of the upload: abort, or the job itself
  // when it learns of an abort only once its upload exists.
  std::atomic<bool> upload_abort_sent_{false};
  list_stream::Snapshot<std::string> upload_id_{std::string()};
  mutable std::mutex result_lock_;
  std::optional<Outcome> result_;
  mutable platform::Notify result_notify_;
  std::atomic<std::uint64_t> request_cost_{0};
  std::atomic<std::int32_t> request_count_{0};
};

}  // namespace yorvnativeclient_core::rename_handler
