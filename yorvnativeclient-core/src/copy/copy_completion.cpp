// The request that makes a copy: the single copy, or the completion of a
// copy part by part. Neither is sent blindly again (client/lost_answer.h):
// when its answer is lost, or a completion tells a CRC-64 other than the
// source's, the destination tells whether it holds the copy.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "copy/timing.h"
#include "platform/log/log.h"
#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/copy/rename_handler.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::rename_handler {

using yorv_client::Finding;
using yorv_client::Holds;

namespace {

// Whether the destination holds the copy: the source's size and CRC-64,
// read from the source when the job was not told them (a CRC-64 of 0
// stands for none, but for an empty object).
asio::awaitable<Finding<std::string>> copy_finding(const yorv_client::YorvClient& client,
                                                   const RenameHandler& job,
                                                   const std::optional<SSEType>& sse,
                                                   const std::optional<SSEType>& src_sse,
                                                   yorv_client::ObjectState copied) {
  using Found = Finding<std::string>;
  auto known = [](const yorv_client::ObjectState& state) {
    return state.size == 0 || (state.size > 0 && state.crc64 != 0);
  };
  if (!known(copied)) {
    auto source = co_await client.async_head_object(job.src_bucket(), job.src_key(),
                                                    std::nullopt, src_sse);
    if (!source) {
      co_return Found::unknown(fmt::format("the source could not be looked up ({})",
                                           source.error().to_string()));
    }
    copied = {source->first.size, source->first.crc64};
    if (!known(copied)) co_return Found::unknown("the source's CRC-64 is not known");
  }
  const std::string& bucket = job.bucket();
  const std::string& key = job.key();
  yorv_client::ObjectLook found =
      co_await yorv_client::look_at_object(client, bucket, key, sse, copied, std::nullopt);
  switch (found.holds) {
    case Holds::After:
      co_return Found::done(std::move(found.head->first.etag));
    case Holds::Unreadable:
      co_return Found::unknown(std::move(found.why));
    default:
      // Missing, or other bytes after heads made again: the copy did not
      // happen (or was written over since, and then a repeat wins as a
      // later copy would).
      co_return Found::not_done();
  }
}

}  // namespace

asio::awaitable<RenameHandler::Outcome> RenameHandler::single_copy(
    std::optional<YorvObject> source) {
  const yorv_client::ObjectState copied{
      src_size_, src_crc64_ != 0 ? src_crc64_ : (source ? source->crc64 : 0)};
  const WriteParameters parameters = write_parameters(source);
  auto send = [&]() -> uni_client::Future<std::string> {
    const auto start = std::chrono::steady_clock::now();
    auto done = co_await client_->async_copy_object_directly(
        bucket_, key_, src_bucket_, src_key_, copy_source_if_match(), std::string("COPY"),
        parameters, std::nullopt, src_sse_);
    count_request(static_cast<std::uint64_t>(whole_millis_since(start)));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::move(done->first.etag);
  };
  auto look = [&]() { return copy_finding(*client_, *this, sse_, src_sse_, copied); };
  const auto call = [&] {
    return fmt::format("copy {} of bucket {} to {} in bucket {}", src_key_, src_bucket_, key_,
                       bucket_);
  };
  co_return co_await yorv_client::send_confirmed<std::string>(*client_, call, send, look);
}

asio::awaitable<RenameHandler::Outcome> RenameHandler::complete(
    std::vector<uni_client::CompletedPart> parts, std::uint64_t source_crc64) {
  std::shared_ptr<const std::string> upload_id = upload_id_.load();
  const std::uint64_t expected = enable_crc_ ? src_crc64_ : 0;
  const yorv_client::ObjectState copied{src_size_, source_crc64};
  auto send = [&]() -> uni_client::Future<CompleteUploadResult> {
    auto completed = co_await client_->async_complete_multipart_upload(
        bucket_, key_, *upload_id, parts, forbid_overwrite_, std::nullopt);
    if (!completed) co_return std::unexpected(std::move(completed.error()));
    co_return std::move(completed->first);
  };
  bool seen_done = false;
  auto look = [&](bool gone) -> asio::awaitable<Finding<CompleteUploadResult>> {
    using Found = Finding<CompleteUploadResult>;
    if (source_crc64 == 0) co_return Found::unknown("the source's CRC-64 is not known");
    yorv_client::ObjectLook found = co_await yorv_client::look_at_object(
        *client_, bucket_, key_, sse_, copied, std::nullopt);
    if (found.holds == Holds::Unreadable) co_return Found::unknown(std::move(found.why));
    if (found.holds == Holds::After && !found.head->first.etag.empty()) {
      seen_done = true;
      co_return Found::done(CompleteUploadResult{found.head->first.etag, found.head->first.crc64});
    }
    // Once a repeat found the upload gone, as many bytes with another
    // CRC-64 may be this completion's under a wrong answer to the look.
    if (gone && found.holds == Holds::Other && found.head->first.size == src_size_) {
      co_return Found::unknown(std::move(found.why));
    }
    co_return Found::not_done();
  };
  const std::string call = fmt::format("complete multipart upload of copy {} in bucket {}, "
                                       "upload id {}",
                                       key_, bucket_, *upload_id);
  auto gone = [](const yorv_sdk::YorvError& error) { return yorv_client::has_status(error, 404); };
  const auto start = std::chrono::steady_clock::now();
  auto completed =
      co_await yorv_client::send_confirmed<CompleteUploadResult>(*client_, call, send, look, gone);
  count_request(static_cast<std::uint64_t>(whole_millis_since(start)));
  if (!completed) {
    YORV_ERROR(common::get_common_log(), kModule,
               "[rename_handler] complete multipart upload in bucket {} with key {} failed, "
               "upload id {}, {}",
               bucket_, key_, *upload_id, completed.error().to_string());
    co_await abort();
    co_return std::unexpected(std::move(completed.error()));
  }
  // The destination may have held these bytes before: an upload that a
  // look took for completed is aborted all the same (a completed one is
  // no longer there to abort).
  if (seen_done) co_await abort_upload(upload_id);
  upload_id_.store(std::string());

  if (expected != 0 && expected != completed->crc64) {
    // The answer's CRC-64 or the copied bytes are wrong: the object tells.
    const yorv_client::ObjectState told{src_size_, completed->crc64};
    yorv_client::ObjectLook found = co_await yorv_client::look_at_object(
        *client_, bucket_, key_, sse_, copied, told);
    if (found.holds == Holds::After && !found.head->first.etag.empty()) {
      co_return std::move(found.head->first.etag);
    }
    if (found.holds == Holds::Before) {
      // The copy holds what the answer told. The CRC-64 expected came from
      // an earlier answer about the source: the source tells which is its.
      const yorv_client::ObjectState expected_state{src_size_, expected};
      yorv_client::ObjectLook origin = co_await yorv_client::look_at_object(
          *client_, src_bucket_, src_key_, src_sse_, told, expected_state);
      if (origin.holds == Holds::After) co_return std::move(found.head->first.etag);
      if (origin.holds != Holds::Before) {
        found.holds = Holds::Unreadable;
        found.why = fmt::format("the copy holds crc64 {}, and the source {}", completed->crc64,
                                origin.why);
      }
    }
    std::string message =
        found.holds == Holds::Before
            ? fmt::format("[rename_handler] mismatched crc64, expected {}, actual {}, bucket {} "
                          "with key {}, upload id {}",
                          expected, completed->crc64, bucket_, key_, *upload_id)
            : fmt::format("[rename_handler] complete multipart upload in bucket {} with key {}: "
                          "outcome unknown, {}; the answer told crc64 {}, the source's is {}, "
                          "upload id {}",
                          bucket_, key_, found.why, completed->crc64, expected, *upload_id);
    YORV_ERROR(common::get_common_log(), kModule, "{}", message);
    co_return std::unexpected(common::new_yorv_error_with_string(std::move(message)));
  }
  co_return std::move(completed->etag);
}

}  // namespace yorvnativeclient_core::rename_handler
