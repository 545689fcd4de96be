/*
 * Builds and holds the state of one random-write stream: fixed settings, the budgets its parts
 * draw on, and a status, key, upload id and object info that can change while it runs. create
 * checks the inputs and fills in missing budgets before the constructor moves them into place. The
 * changing values are immutable objects behind atomically replaced shared pointers, so a reader
 * keeps a consistent snapshot while a writer swaps in a new one. Failures go through mark, which
 * swaps the status and tells the hook; CancelSafetyGuard takes the same path when an operation is
 * left without disarming it.
 */
#include "yorvnativeclient_core/random_write/write_context.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/text/ids.h"
#include "platform/text/random.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::random_write_stream {
namespace {

using namespace asio::experimental::awaitable_operators;
using Permit = common::TokenAcquirer::OwnedPermit;

constexpr std::size_t kDefaultOpenPartFiles = 64;

}  // namespace

std::string InternalYorvError::to_string() const {
  // A null storage() is the case with no underlying error. It gets the same fixed text here and in
  // to_yorv_error, so both forms agree.
  if (const auto* error = storage()) return error->to_string();
  return "YieldForGC";
}

yorv_sdk::YorvError InternalYorvError::to_yorv_error() const {
  if (const auto* error = storage()) return *error;
  return common::new_yorv_error("YieldForGC");
}

yorv_sdk::YorvError broken_invariant(std::string_view what) {
  return common::new_yorv_error_with_string(fmt::format("broken invariant: {}", what));
}

// Use this rather than the constructor, which checks nothing: other methods dereference client and
// part_acquirer without a test. Input that fails a check comes back as an error before anything is
// built.
yorv_sdk::Result<std::shared_ptr<WriteContext>> WriteContext::create(WriteContextInputs inputs) {
  if (!inputs.client) return std::unexpected(broken_invariant("a write context needs a client"));
  if (inputs.part_size <= 0) {
    return std::unexpected(common::new_yorv_error_with_string(
        fmt::format("part size must be above 0, not {}", inputs.part_size)));
  }
  if (inputs.length < 0) {
    return std::unexpected(common::new_yorv_error_with_string(
        fmt::format("length must not be negative, not {}", inputs.length)));
  }
  const auto& client = *inputs.client;
  // A pool given in the inputs wins over the client's. It is picked out here because the inputs
  // are moved away below.
  common::BufferPool pool = inputs.buffer_pool ? *inputs.buffer_pool : client.buffer_pool;
  if (!inputs.temp_file_quota) {
    inputs.temp_file_quota =
        client.temp_file_quota_limiter ? client.temp_file_quota_limiter : QuotaLimiter::create(0);
  }
  if (!inputs.part_acquirer) {
    inputs.part_acquirer = common::TokenAcquirer::create(
        static_cast<std::size_t>(std::max<std::int64_t>(1, client.max_upload_part_tasks)));
  }
  if (!inputs.shared_part_acquirer) {
    // This may still be null when the client has no shared budget; get_permit then uses
    // part_acquirer alone.
    inputs.shared_part_acquirer = client.shared_upload_part_semaphore;
  }
  if (!inputs.file_slots) inputs.file_slots = file_slot::SlotMap::create(kDefaultOpenPartFiles);
  if (inputs.stream_id.empty()) inputs.stream_id = platform::uuid_v4();
  return std::make_shared<WriteContext>(std::move(inputs), std::move(pool));
}

WriteContext::WriteContext(WriteContextInputs inputs, common::BufferPool pool)
    : status_hook(std::move(inputs.status_hook)),
      client(std::move(inputs.client)),
      write_param{std::move(inputs.bucket), std::move(inputs.content_type),
                  std::move(inputs.storage_class), std::move(inputs.sse),
                  std::move(inputs.source_sse), std::move(inputs.meta)},
      temp_file_folder(std::move(inputs.temp_file_folder)),
      temp_file_quota(std::move(inputs.temp_file_quota)),
      buffer_pool(std::move(pool)),
      part_acquirer(std::move(inputs.part_acquirer)),
      shared_part_acquirer(std::move(inputs.shared_part_acquirer)),
      stream_id(std::move(inputs.stream_id)),
      quota_notify(std::make_shared<platform::Notify>()),
      file_slots(std::move(inputs.file_slots)),
      hook_tag(inputs.hook_tag),
      part_size(inputs.part_size),
      length(inputs.length),
      write_policy(inputs.write_policy),
      quota_wait_seconds(inputs.quota_wait_seconds),
      status_(std::make_shared<const WriteStreamStatus>(WriteStreamStatus::opened())),
      key_(std::make_shared<const std::string>(std::move(inputs.key))),
      upload_id_(std::make_shared<const std::string>(std::move(inputs.upload_id))),
      object_info_(
          std::make_shared<const std::optional<ObjectInfo>>(std::move(inputs.object_info))) {}

void WriteContext::store_status(WriteStreamStatus status) {
  // Replaces the status without a condition. Where a concurrent change must not be overwritten,
  // change_status is the one to use.
  status_.store(std::make_shared<const WriteStreamStatus>(std::move(status)));
}

void WriteContext::store_key(std::string key) {
  key_.store(std::make_shared<const std::string>(std::move(key)));
}

void WriteContext::store_upload_id(std::string upload_id) {
  upload_id_.store(std::make_shared<const std::string>(std::move(upload_id)));
}

void WriteContext::store_object_info(std::optional<ObjectInfo> info) {
  object_info_.store(std::make_shared<const std::optional<ObjectInfo>>(std::move(info)));
}

// One permit from either budget is enough. Both are first tried without waiting, and only when
// neither has one free does the call suspend on the two together.
asio::awaitable<yorv_sdk::Result<Permit>> WriteContext::get_permit() {
  auto closed = [] { return std::unexpected(broken_invariant("a part budget was closed")); };
  if (!shared_part_acquirer) {
    auto permit = co_await part_acquirer->acquire();
    if (!permit) co_return closed();
    co_return std::move(*permit);
  }
  // Neither budget is preferred: the order is drawn for every call.
  const bool own_first = platform::random_range(0, 1) == 0;
  // These are references to members, held across the wait below, so the context has to stay alive
  // until the call completes.
  const auto& first = own_first ? part_acquirer : shared_part_acquirer;
  const auto& second = own_first ? shared_part_acquirer : part_acquirer;
  if (auto permit = first->try_acquire()) co_return std::move(*permit);
  if (auto permit = second->try_acquire()) co_return std::move(*permit);
  // The first acquire to finish decides and the other is cancelled. Both alternatives of the
  // variant have the same type, so the result is picked by index. If the one that finished reports
  // a closed budget, the call fails.
  auto granted = co_await (first->acquire() || second->acquire());
  auto& outcome = granted.index() == 0 ? std::get<0>(granted) : std::get<1>(granted);
  if (!outcome) co_return closed();
  co_return std::move(*outcome);
}

bool WriteContext::change_status(const std::shared_ptr<const WriteStreamStatus>& expected,
                                 WriteStreamStatus status) {
  auto current = status_.load();
  // Matches by pointer or by value, so a caller may pass an equal copy instead of the very object
  // it loaded. A null expected matches nothing, since the constructor stores a status.
  if (current != expected && !(expected && *current == *expected)) return false;
  auto fresh = std::make_shared<const WriteStreamStatus>(std::move(status));
  // The exchange compares with the pointer loaded above, not with the caller's. A status stored in
  // between makes it fail and is left in place.
  return status_.compare_exchange_strong(current, std::move(fresh));
}

// A detached stream counts as handled and keeps its status. One that has already failed returns
// false and keeps its first reason.
bool WriteContext::mark(std::string reason, WriteStreamStatus::Kind kind) {
  auto current = status_.load();
  if (current->kind() == WriteStreamStatus::Kind::Detached) return true;
  if (current->is_failed()) return false;
  auto expected = std::make_shared<const WriteStreamStatus>(*current);
  auto status = kind == WriteStreamStatus::Kind::Aborted
                    ? WriteStreamStatus::aborted(std::move(reason))
                    : WriteStreamStatus::invalid(std::move(reason));
  // Only the call whose exchange succeeded runs the hook, so callers racing to fail the stream do
  // not each report it. The new status is already stored when the hook runs.
  if (change_status(expected, std::move(status)) && status_hook) {
    status_hook(write_param.bucket, key(), hook_tag, stream_id);
  }
  return true;
}

bool WriteContext::mark_aborted(std::string reason) {
  return mark(std::move(reason), WriteStreamStatus::Kind::Aborted);
}

bool WriteContext::mark_invalid(std::string reason) {
  return mark(std::move(reason), WriteStreamStatus::Kind::Invalid);
}

yorv_sdk::Result<void> WriteContext::check_status_valid() const {
  auto current = status_.load();
  if (current->is_working()) return {};
  if (current->kind() == WriteStreamStatus::Kind::Detached) {
    return std::unexpected(
        common::new_yorv_error("write stream detached from context, please reload from context"));
  }
  // What is left is neither working nor detached, so the caller gets the reason stored with the
  // status.
  return std::unexpected(common::new_yorv_error(current->reason()));
}

// The pair holds a forbid-overwrite flag and an etag to match, in the order build_write_parameters
// takes them. Under policy 1, no known object gives {true, ""}, and a known one with etag "abc"
// gives {false, "abc"}. Other policies set no condition.
std::pair<bool, std::string> WriteContext::check_write_policy() const {
  auto info = object_info_.load();
  if (write_policy != 1) return {false, ""};
  if (!info->has_value()) return {true, ""};
  return {false, (*info)->etag};
}

WriteParameters WriteContext::build_write_parameters(bool forbid_overwrite,
                                                     const std::string& if_match) const {
  WriteParameters parameters;
  parameters.content_type = write_param.content_type;
  parameters.storage_class = write_param.storage_class;
  // An empty string means no condition, so if_match stays unset instead of being sent as an empty
  // etag.
  if (!if_match.empty()) parameters.if_match = if_match;
  parameters.sse = write_param.sse;
  parameters.forbid_overwrite = forbid_overwrite;
  return parameters;
}

asio::awaitable<void> WriteContext::count_file_failure(std::string_view name) const {
  const auto& metrics = client->metrics_client;
  if (!metrics || metrics->discards()) co_return;
  // The array lives in the coroutine frame and so lasts through the await. name is only a view:
  // its characters must stay valid until the caller's await ends.
  const metrics::Tag tags[] = {{"bucket", write_param.bucket}};
  co_await metrics->emit_counter(name, 1, tags);
}

void mark_dropped(WriteContext& context, std::string_view operation) {
  context.mark_aborted(fmt::format("cancel-safety: {} was cancelled or panicked", operation));
}

// Runs on each way out of the guarded scope, including an exception or a coroutine frame destroyed
// while suspended. An operation that finishes normally must disarm first, or its stream is marked
// aborted. The status hook can therefore run inside this destructor.
CancelSafetyGuard::~CancelSafetyGuard() {
  if (disarmed_ || !context_) return;
  mark_dropped(*context_, operation_);
}

}  // namespace yorvnativeclient_core::random_write_stream
