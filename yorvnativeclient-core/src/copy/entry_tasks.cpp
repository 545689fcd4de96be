// The tasks of a folder copy: one per listed or walked entry. A task sends
// nothing once the folder copy has failed or been stopped; a put or a copy
// job it waits for is raced against the stop (a direct rename and the
// start of a copy job are not).
#include "copy/entry_tasks.h"

#include <utility>

#include "platform/runtime/cancellation.h"
#include "yorvnativeclient_core/client/abortable_request.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/names.h"
#include "yorvnativeclient_core/copy/rename_handler.h"

namespace yorvnativeclient_core::folder_copy {

std::string destination_key(const FolderCopyRequest& settings, std::string_view source_key) {
  return settings.key + std::string(common::split_object_name(settings.src_key, source_key));
}

namespace {

// The empty object at the destination of a folder marker or sub-folder.
asio::awaitable<void> put_marker(yorv_client::YorvClient& client, FolderCopyState& state,
                                 const FolderCopyRequest& settings, const Entry& entry,
                                 bool keep_source) {
  std::string destination = destination_key(settings, entry.source_key);
  if (!destination.empty()) {
    WriteParameters parameters;
    parameters.sse = settings.sse;
    parameters.forbid_overwrite = settings.forbid_overwrite;
    auto put = co_await yorv_client::abortable_request(
        state.stop, client.async_put_object_from_buffer(settings.bucket, std::move(destination),
                                                        std::nullopt, 0, std::move(parameters),
                                                        std::nullopt));
    if (!put) co_return;  // stopped
    if (!*put) {
      state.record(std::move(put->error()));
      co_return;
    }
  }
  if (keep_source) state.copied(entry.source_key);
}

asio::awaitable<void> copy_object(yorv_client::YorvClient& client, FolderCopyState& state,
                                  const FolderCopyRequest& settings, Entry& entry) {
  std::string destination = destination_key(settings, entry.source_key);
  if (settings.moves_source && settings.known_bucket_type == yorv_sdk::BucketType::Hns &&
      entry.object_bucket == settings.bucket) {
    auto renamed = co_await client.async_rename_object_directly(
        settings.bucket, entry.source_key, std::move(destination), false,
        settings.forbid_overwrite);
    if (!renamed) state.record(std::move(renamed.error()));
    co_return;
  }
  auto started = co_await client.async_copy_object(
      settings.bucket, std::move(destination), entry.object_bucket, entry.source_key, entry.etag,
      entry.size, entry.crc64, settings.copy_metadata, settings.forbid_overwrite, settings.sse,
      settings.src_sse);
  if (!started) {
    state.record(std::move(started.error()));
    co_return;
  }
  std::shared_ptr<rename_handler::RenameHandler> job = std::move(*started);
  auto outcome = co_await platform::race(state.stop, job->get_result());
  if (!outcome) {
    // Stopped: the job sends nothing more, and its requests in flight end
    // before the task does, so none outlives the folder copy.
    co_await job->abort();
    co_await job->get_result();
    co_return;
  }
  if (!*outcome) {
    state.record(std::move(outcome->error()));
    co_return;
  }
  state.copied(std::move(entry.source_key));
}

}  // namespace

void FolderCopyState::record(yorv_sdk::YorvError error) {
  error_slot_.store(std::optional<yorv_sdk::YorvError>(std::move(error)));
  stop.cancel();
}

void FolderCopyState::copied(std::string source_key) {
  if (!keep_copied_keys_) return;
  std::lock_guard lock(copied_lock_);
  copied_keys_.push_back(std::move(source_key));
}

std::vector<std::string> FolderCopyState::take_copied_keys() {
  std::lock_guard lock(copied_lock_);
  return std::exchange(copied_keys_, {});
}

asio::awaitable<void> run_entry(std::shared_ptr<yorv_client::YorvClient> client,
                                std::shared_ptr<FolderCopyState> state,
                                std::shared_ptr<const FolderCopyRequest> settings, Entry entry,
                                common::TokenAcquirer::OwnedPermit permit,
                                common::CountDown count_down) {
  (void)permit;
  (void)count_down;
  if (state->failed() || state->stop.is_cancelled()) co_return;
  switch (entry.kind) {
    case EntryKind::ListedObject:
      if (!entry.source_key.empty() && entry.source_key.back() == '/') {
        co_await put_marker(*client, *state, *settings, entry, true);
      } else {
        co_await copy_object(*client, *state, *settings, entry);
      }
      break;
    case EntryKind::WalkedObject:
      co_await copy_object(*client, *state, *settings, entry);
      break;
    case EntryKind::WalkedDirectory:
      co_await put_marker(*client, *state, *settings, entry, false);
      break;
  }
}

}  // namespace yorvnativeclient_core::folder_copy
