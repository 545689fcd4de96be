#pragma once
// A walk of a prefix tree: one (prefix, page) pair per call, riding on a
// list stream that lists delimited and recursively, so that pages arrive
// prefix by prefix in breadth-first order.
//
// The walk counts the changes of prefix: the starting prefix is level 1,
// the first sub-prefix reported level 2, and so on; it hands out every page
// of its first max_depth prefixes and ends, closing the listing, at the
// first page of the next one. Folder markers (keys ending in "/") are left
// out of the pages; read streams are dropped. Calls overlapping on one walk
// take turns: each takes its page and counts its level before the next one
// looks, so that no page past the limit is handed out (a cancelled call's
// step may still be running when its caller asks again).
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/async_mutex.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/common/model.h"
#include "yorvnativeclient_core/listing/list_stream.h"
#include "yorvnativeclient_core/listing/snapshot.h"

namespace yorvnativeclient_core::walk_stream {

struct WalkPage {
  std::deque<YorvObject> objects;
  std::optional<std::vector<std::string>> common_prefixes;

  friend bool operator==(const WalkPage&, const WalkPage&) = default;
};

struct WalkItem {
  std::string prefix;
  WalkPage page;

  friend bool operator==(const WalkItem&, const WalkItem&) = default;
};

class WalkStream : public std::enable_shared_from_this<WalkStream> {
 public:
  // Sends nothing: the listing starts on the first next. Held by shared
  // handles only (make_shared).
  WalkStream(std::shared_ptr<platform::Runtime> runtime,
             std::shared_ptr<list_stream::ListStream> list_stream, std::int64_t max_depth);

  // The next item; nothing once the walk is over. Errors of the listing
  // come back unchanged, and the walk stays where it was.
  asio::awaitable<yorv_sdk::Result<std::optional<WalkItem>>> async_next();
  yorv_sdk::Result<std::optional<WalkItem>> next();
  void close();
  asio::awaitable<void> async_close();

  std::int64_t max_depth() const noexcept { return max_depth_; }
  std::int64_t level() const noexcept { return level_.load(); }
  const std::shared_ptr<list_stream::ListStream>& list_stream() const noexcept {
    return list_stream_;
  }

 private:
  std::shared_ptr<list_stream::ListStream> list_stream_;
  std::shared_ptr<platform::Runtime> runtime_;
  std::int64_t max_depth_;
  // One step at a time: the page taken, its prefix and the level counted.
  platform::AsyncMutex turn_;
  std::atomic<std::int64_t> level_{0};
  list_stream::Snapshot<std::string> current_prefix_{std::string()};
};

}  // namespace yorvnativeclient_core::walk_stream
