// The work of one copy job: the head of the source where needed, then one copy
// request, or a multipart upload filled by parallel part copies and then
// completed (both last requests in copy_completion.cpp).
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <chrono>
#include <utility>

#include "copy/timing.h"
#include "platform/text/random.h"
#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/copy/rename_handler.h"

namespace yorvnativeclient_core::rename_handler {

asio::awaitable<RenameHandler::Outcome> RenameHandler::do_copy(std::int64_t part_size,
                                                               std::int64_t task_num) {
  if (part_size < 1) part_size = kDefaultCopyPartSize;
  const bool single = src_size_ <= part_size;
  std::optional<std::vector<PartItem>> plan;
  if (!single) {
    plan = plan_part_copies(src_size_, part_size);
    if (!plan) {
      co_return std::unexpected(common::new_yorv_error_with_string(fmt::format(
          "The source key [{}] in bucket [{}] is too large", src_key_, src_bucket_)));
    }
  }
  // The single copy request keeps the source's metadata on the service; a
  // multipart upload is created with the metadata read from the source, so
  // both roads give the same object.
  std::optional<YorvObject> source;
  if (copy_metadata_ || !single) {
    auto headed = co_await client_->async_head_object(src_bucket_, src_key_, std::nullopt,
                                                      src_sse_);
    if (!headed) co_return std::unexpected(std::move(headed.error()));
    source = std::move(headed->first);
  }
  if (single) co_return co_await single_copy(std::move(source));
  co_return co_await multipart_copy(std::move(source), std::move(*plan), task_num);
}

WriteParameters RenameHandler::write_parameters(const std::optional<YorvObject>& source) const {
  WriteParameters parameters;
  if (source) {
    if (source->storage_class) {
      parameters.storage_class = std::string(yorv_sdk::as_text(*source->storage_class));
    }
    if (!source->website_redirect_location.empty()) {
      parameters.website_redirect_location = source->website_redirect_location;
    }
  }
  parameters.sse = sse_;
  parameters.forbid_overwrite = forbid_overwrite_;
  return parameters;
}

asio::awaitable<RenameHandler::Outcome> RenameHandler::multipart_copy(
    std::optional<YorvObject> source, std::vector<PartItem> plan, std::int64_t task_num) {
  // Aborted already: no upload is made at all.
  if (is_aborted()) co_return std::unexpected(common::new_yorv_error(kCopyAborted));
  WriteParameters parameters = write_parameters(source);
  std::optional<MetaParameters> meta;
  // The job's CRC-64 of the source, else its head's: what the copy must hold.
  std::uint64_t source_crc64 = src_crc64_;
  if (source) {
    if (source_crc64 == 0) source_crc64 = source->crc64;
    meta = std::move(source->meta_parameters);
  }
  auto created = co_await yorv_client::create_upload_repeated(
      *client_, bucket_, key_, std::move(parameters), std::move(meta),
      [this] { return is_aborted(); },
      [this](std::uint64_t millis) { count_request(millis); });
  if (!created) co_return std::unexpected(std::move(created.error()));
  upload_id_.store(std::move(created->first));
  // An abort that came while the upload was being created found no upload
  // to abort: this job aborts it, so none is left behind.
  if (is_aborted()) {
    co_await abort_upload(upload_id_.load());
    co_return std::unexpected(common::new_yorv_error(kCopyAborted));
  }

  auto own = common::TokenAcquirer::create(
      static_cast<std::size_t>(task_num < 1 ? kDefaultCopyTasks : task_num));
  std::vector<platform::JoinHandle<PartOutcome>> handles;
  handles.reserve(plan.size());
  for (const PartItem& item : plan) {
    if (is_aborted()) break;
    Permit permit = co_await acquire_permit(own);
    handles.push_back(runtime_->spawn(part_task(shared_from_this(), std::move(permit), item)));
  }
  std::vector<platform::Result<PartOutcome>> outcomes;
  outcomes.reserve(handles.size());
  for (auto& handle : handles) outcomes.push_back(co_await handle.join());

  std::vector<uni_client::CompletedPart> parts;
  parts.reserve(plan.size());
  for (auto& outcome : outcomes) {
    if (!outcome) {
      co_await abort();
      co_return std::unexpected(common::new_yorv_error_with_string(outcome.error().message));
    }
    if (!*outcome) continue;
    // Parts still in flight when a failing part aborted the job may fail
    // for want of their upload: the failure that aborted it is reported.
    if (!**outcome) co_return std::unexpected(failure_cause_or(std::move((**outcome).error())));
    UploadPartCopyResult& part = ***outcome;
    parts.push_back(uni_client::CompletedPart{part.part_number, std::move(part.etag)});
  }
  // A job aborted while its last parts ran (their requests had already
  // reached the server) must not complete the upload its abort removed.
  if (is_aborted()) co_return std::unexpected(common::new_yorv_error(kCopyAborted));
  if (parts.size() == plan.size()) co_return co_await complete(std::move(parts), source_crc64);
  co_await abort();
  co_return std::unexpected(common::new_yorv_error(kNotEnoughParts));
}

asio::awaitable<RenameHandler::Permit> RenameHandler::acquire_permit(
    const std::shared_ptr<common::TokenAcquirer>& own) {
  using namespace asio::experimental::awaitable_operators;
  const std::shared_ptr<common::TokenAcquirer>& shared = shared_part_copy_acquirer_;
  if (!shared) {
    auto granted = co_await own->acquire();
    co_return std::move(*granted);  // the job's budget is never closed
  }
  // Free permits are taken in a random order, so neither budget is
  // preferred; otherwise the first to grant one wins and the other wait is
  // withdrawn.
  const bool own_first = platform::random_u64() % 2 == 0;
  for (const auto* budget : own_first ? std::array{&own, &shared} : std::array{&shared, &own}) {
    if (auto permit = (*budget)->try_acquire()) co_return std::move(*permit);
  }
  auto first = co_await (own->acquire() || shared->acquire());
  auto& granted = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
  co_return std::move(*granted);  // neither budget is ever closed
}

}  // namespace yorvnativeclient_core::rename_handler
