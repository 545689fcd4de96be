#pragma once
// The per-entry tasks of a folder copy and what they share with the
// driver: the stop token, the error slot, the wait group and the copied
// keys.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/runtime/cancellation.h"
#include "yorv_sdk/records/enumeration.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/budget/token_acquirer.h"
#include "yorvnativeclient_core/budget/wait_group.h"
#include "yorvnativeclient_core/copy/folder_copy.h"
#include "yorvnativeclient_core/listing/snapshot.h"

namespace yorvnativeclient_core::yorv_client {
class YorvClient;
}  // namespace yorvnativeclient_core::yorv_client

namespace yorvnativeclient_core::folder_copy {

// What the tasks report through. The stop token stays cancelled once
// cancelled, so a task that starts late sees it too.
class FolderCopyState {
 public:
  FolderCopyState(std::shared_ptr<common::TokenAcquirer> limiter, bool keep_copied_keys)
      : limiter(std::move(limiter)), keep_copied_keys_(keep_copied_keys) {}

  // The last failure stored, if any.
  std::optional<yorv_sdk::YorvError> error() const { return *error_slot_.load(); }
  bool failed() const { return error_slot_.load()->has_value(); }
  // Stores the failure (the last one wins) and stops every task.
  void record(yorv_sdk::YorvError error);
  void copied(std::string source_key);
  std::vector<std::string> take_copied_keys();

  const std::shared_ptr<common::TokenAcquirer> limiter;
  const platform::CancellationToken stop;
  const std::shared_ptr<common::WaitGroup> wait_group = common::WaitGroup::create();

 private:
  list_stream::Snapshot<std::optional<yorv_sdk::YorvError>> error_slot_{std::nullopt};
  const bool keep_copied_keys_;
  std::mutex copied_lock_;
  std::vector<std::string> copied_keys_;
};

enum class EntryKind {
  ListedObject,     // list mode: copied, or a folder marker recreated
  WalkedObject,     // walk mode: copied
  WalkedDirectory,  // walk mode: a sub-folder, whose marker is put
};

// One entry of a page: the source object as listed, or a sub-folder key.
struct Entry {
  EntryKind kind = EntryKind::ListedObject;
  std::string source_key;
  std::string object_bucket;
  std::string etag;
  std::int64_t size = -1;
  std::uint64_t crc64 = 0;
};

// Where `source_key` goes: the destination folder and the key's name below
// the source folder (both folders of `settings` ending in "/").
std::string destination_key(const FolderCopyRequest& settings, std::string_view source_key);

// The body of one task, under the folder copy's request with both folders
// ending in "/" (unless empty). `permit` is held to its end; `count_down`
// is released before it.
asio::awaitable<void> run_entry(std::shared_ptr<yorv_client::YorvClient> client,
                                std::shared_ptr<FolderCopyState> state,
                                std::shared_ptr<const FolderCopyRequest> settings, Entry entry,
                                common::TokenAcquirer::OwnedPermit permit,
                                common::CountDown count_down);

}  // namespace yorvnativeclient_core::folder_copy
