// The folder copy driver: lists or walks the source folder and issues one
// task per entry under the limiter, then waits for every task it spawned.
#include "yorvnativeclient_core/copy/folder_copy.h"

#include <fmt/format.h>

#include <utility>

#include "copy/entry_tasks.h"
#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/listing/list_stream.h"
#include "yorvnativeclient_core/listing/walk_stream.h"

namespace yorvnativeclient_core::folder_copy {
namespace {

void end_with_slash(std::string& folder) {
  if (!folder.empty() && !folder.ends_with('/')) folder.push_back('/');
}

// One listing of the source, list or walk mode, as a sequence of entries.
class SourceListing {
 public:
  static SourceListing walked(std::shared_ptr<walk_stream::WalkStream> walk) {
    SourceListing listing;
    listing.list_ = walk->list_stream();
    listing.walk_ = std::move(walk);
    return listing;
  }
  // `folder` is the source folder (ending in "/", or empty for the whole
  // bucket); with `folders_as_prefixes` the listing gives the folders, that
  // one included, only as common prefixes, never as objects.
  static SourceListing listed(std::shared_ptr<list_stream::ListStream> list,
                              std::string folder, bool folders_as_prefixes) {
    SourceListing listing;
    listing.list_ = std::move(list);
    if (folders_as_prefixes && !folder.empty()) listing.source_folder_ = std::move(folder);
    listing.folders_as_prefixes_ = folders_as_prefixes;
    return listing;
  }

  // The entries of the next page, in the order their tasks are issued;
  // nothing at the end.
  asio::awaitable<yorv_sdk::Result<std::optional<std::vector<Entry>>>> next() {
    std::vector<Entry> entries;
    if (walk_) {
      auto step = co_await walk_->async_next();
      if (!step) co_return std::unexpected(std::move(step.error()));
      if (!*step) co_return std::nullopt;
      walk_stream::WalkPage& page = (*step)->page;
      note_entries(page);
      if (page.common_prefixes) {
        for (std::string& folder : *page.common_prefixes) {
          entries.push_back(Entry{EntryKind::WalkedDirectory, std::move(folder)});
        }
      }
      for (YorvObject& object : page.objects) {
        if (!object.key.empty() && object.key.ends_with('/')) continue;
        entries.push_back(entry_of(EntryKind::WalkedObject, object));
      }
    } else {
      auto page = co_await list_->async_next();
      if (!page) co_return std::unexpected(std::move(page.error()));
      if (!*page) co_return std::nullopt;
      note_entries(**page);
      // Where folders are entries of their own, they are listed as common
      // prefixes only: each is a folder entry like a listed marker, so that
      // it is made at the destination and, for a rename, counted as moved.
      if (source_folder_) {
        entries.push_back(Entry{EntryKind::ListedObject, std::move(*source_folder_)});
        source_folder_.reset();
      }
      if (folders_as_prefixes_ && (*page)->common_prefixes) {
        for (std::string& folder : *(*page)->common_prefixes) {
          if (!folder.ends_with('/')) continue;
          entries.push_back(Entry{EntryKind::ListedObject, std::move(folder)});
        }
      }
      for (YorvObject& object : (*page)->objects) {
        entries.push_back(entry_of(EntryKind::ListedObject, object));
      }
    }
    co_return std::optional<std::vector<Entry>>(std::move(entries));
  }

  asio::awaitable<void> close() { co_await list_->async_close(); }

  // Whether any page held an object or a sub-folder (a walk hands out no
  // folder marker).
  bool listed_anything() const { return listed_anything_; }

 private:
  // A page of either stream: objects, and perhaps sub-folders.
  template <typename Page>
  void note_entries(const Page& page) {
    if (!page.objects.empty() || (page.common_prefixes && !page.common_prefixes->empty())) {
      listed_anything_ = true;
    }
  }

  static Entry entry_of(EntryKind kind, YorvObject& object) {
    return Entry{kind,           std::move(object.key), std::move(object.bucket),
                 std::move(object.etag), object.size,   object.crc64};
  }

  std::shared_ptr<list_stream::ListStream> list_;
  std::shared_ptr<walk_stream::WalkStream> walk_;
  std::optional<std::string> source_folder_;
  bool folders_as_prefixes_ = false;
  bool listed_anything_ = false;
};

}  // namespace

std::optional<yorv_sdk::YorvError> refuse_folder_into_itself(std::string_view bucket,
                                                             std::string_view key,
                                                             std::string_view src_bucket,
                                                             std::string_view src_key) {
  if (bucket != src_bucket) return std::nullopt;
  if (key == src_key) return common::new_yorv_error(kSameFolder);
  std::string destination(key);
  std::string source(src_key);
  end_with_slash(destination);
  end_with_slash(source);
  if (!destination.starts_with(source)) return std::nullopt;
  return common::new_yorv_error_with_string(
      fmt::format("destination folder {} is the source folder {} or lies inside it, in bucket {}",
                  destination, source, bucket));
}

namespace {

// Both keys of `settings` end in "/".
std::optional<yorv_sdk::YorvError> refuse_destination_inside_source(
    const FolderCopyRequest& settings, std::string_view source_key) {
  if (settings.bucket != settings.src_bucket) return std::nullopt;
  const std::string destination = destination_key(settings, source_key);
  if (!destination.starts_with(settings.src_key)) return std::nullopt;
  return common::new_yorv_error_with_string(
      fmt::format("destination {} of {} lies inside the source folder {}, in bucket {}",
                  destination, source_key, settings.src_key, settings.bucket));
}

}  // namespace

asio::awaitable<yorv_sdk::Result<std::vector<std::string>>> copy_folder(
    std::shared_ptr<yorv_client::YorvClient> client, FolderCopyRequest request) {
  if (auto refused = refuse_folder_into_itself(request.bucket, request.key, request.src_bucket,
                                               request.src_key)) {
    co_return std::unexpected(std::move(*refused));
  }
  end_with_slash(request.src_key);
  end_with_slash(request.key);

  std::optional<SourceListing> listing;
  if (request.max_depth && *request.max_depth > 0) {
    listing = SourceListing::walked(
        client->walk(request.src_bucket, request.src_key, kKeysPerPage, request.max_depth));
  } else {
    auto type = co_await client->async_get_bucket_type(request.src_bucket);
    if (!type) co_return std::unexpected(std::move(type.error()));
    // Hierarchical buckets, and the in-house service, list level by level.
    const bool by_level = type->first == yorv_sdk::BucketType::Hns ||
                          client->uni_client->cloud_type() == uni_client::kCloudTypeQorvelYorv;
    // Drell keeps its folders as entries that no listing gives as objects.
    const bool folders_as_prefixes =
        client->uni_client->cloud_type() == uni_client::kCloudTypeDrell && by_level;
    listing = SourceListing::listed(
        list_stream::ListStream::create(client->runtime, client, request.src_bucket,
                                        request.src_key, by_level ? "/" : "", true, kKeysPerPage,
                                        std::string(), std::string(), kPagesAhead, 0, false,
                                        false, std::nullopt, std::nullopt),
        request.src_key, folders_as_prefixes);
  }

  std::shared_ptr<common::TokenAcquirer> limiter = client->shared_upload_part_copy_semaphore;
  if (!limiter) limiter = common::TokenAcquirer::create(kOwnTaskLimit);
  auto state = std::make_shared<FolderCopyState>(std::move(limiter), request.keep_copied_keys);
  auto settings = std::make_shared<const FolderCopyRequest>(std::move(request));

  std::optional<yorv_sdk::YorvError> listing_failure;
  while (!state->failed()) {
    auto entries = co_await listing->next();
    if (!entries) {
      listing_failure = std::move(entries.error());
      break;
    }
    if (!*entries) break;
    for (Entry& entry : **entries) {
      if (state->failed()) break;
      // A folder moved into one of its parents (a/b to a) would write
      // a/b/b/x over a/b/x, a key it still has to copy (and a rename then
      // deletes): refused before anything is written inside the source.
      if (auto refused = refuse_destination_inside_source(*settings, entry.source_key)) {
        state->record(std::move(*refused));
        break;
      }
      auto permit = co_await state->limiter->acquire();
      if (!permit) {
        state->record(common::new_yorv_error("folder copy task limiter is closed"));
        break;
      }
      state->wait_group->add();
      common::CountDown count_down(state->wait_group);
      client->runtime
          ->spawn(run_entry(client, state, settings, std::move(entry), std::move(*permit),
                            std::move(count_down)))
          .detach();
    }
  }
  // A listing that failed stops the tasks already spawned; either way none
  // runs on once this returns.
  if (listing_failure) state->stop.cancel();
  co_await state->wait_group->wait();
  co_await listing->close();
  if (listing_failure) co_return std::unexpected(std::move(*listing_failure));
  if (auto failure = state->error()) co_return std::unexpected(std::move(*failure));
  // The lookup takes a name that only a sibling's keys begin with ("logs"
  // beside "logs-old/y") for a folder: with nothing below it, the source is
  // missing, and the copy (or a rename) must not report success. An empty
  // folder still has its marker, which a walk does not hand out. Drell is
  // left out: its folders are entries that no listing gives, and its
  // lookup answers for the asked key only.
  if (!listing->listed_anything() && settings->src_key.size() > 1 &&
      client->uni_client->cloud_type() != uni_client::kCloudTypeDrell) {
    auto marker = co_await client->async_head_object(settings->src_bucket, settings->src_key,
                                                     std::nullopt, settings->src_sse);
    if (!marker) {
      if (!yorv_client::has_status(marker.error(), 404)) {
        co_return std::unexpected(std::move(marker.error()));
      }
      std::string object_key = settings->src_key;
      object_key.pop_back();
      auto head = co_await client->async_head_object(settings->src_bucket, std::move(object_key),
                                                     std::nullopt, settings->src_sse);
      if (!head) co_return std::unexpected(std::move(head.error()));
    }
  }
  co_return state->take_copied_keys();
}

}  // namespace yorvnativeclient_core::folder_copy

namespace yorvnativeclient_core::yorv_client {

Future<void> YorvClient::async_copy_folder(std::string bucket, std::string key,
                                           std::string src_bucket, std::string src_key,
                                           std::optional<std::int64_t> max_depth,
                                           std::optional<SSEType> sse,
                                           std::optional<SSEType> src_sse, bool copy_metadata,
                                           bool forbid_overwrite) {
  co_return co_await do_async_copy_folder(std::move(bucket), std::move(key),
                                          std::move(src_bucket), std::move(src_key), max_depth,
                                          std::move(sse), std::move(src_sse), copy_metadata,
                                          forbid_overwrite, std::nullopt);
}

Future<void> YorvClient::do_async_copy_folder(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::optional<std::int64_t> max_depth, std::optional<SSEType> sse,
    std::optional<SSEType> src_sse, bool copy_metadata, bool forbid_overwrite,
    std::optional<yorv_sdk::BucketType> known_bucket_type) {
  folder_copy::FolderCopyRequest request;
  request.bucket = std::move(bucket);
  request.key = std::move(key);
  request.src_bucket = std::move(src_bucket);
  request.src_key = std::move(src_key);
  request.max_depth = max_depth;
  request.sse = std::move(sse);
  request.src_sse = std::move(src_sse);
  request.copy_metadata = copy_metadata;
  request.forbid_overwrite = forbid_overwrite;
  request.known_bucket_type = known_bucket_type;
  auto copied = co_await folder_copy::copy_folder(shared_from_this(), std::move(request));
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  co_return yorv_sdk::Result<void>();
}

}  // namespace yorvnativeclient_core::yorv_client
