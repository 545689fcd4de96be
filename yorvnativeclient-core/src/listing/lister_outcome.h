#pragma once
// How a listing's background lister ended, as its consumers see it once
// the page channel is closed and empty.
//
// Several consumers may wait for the next page at once: the one that takes
// the last item learns the end (or the failure) from the item itself, but
// the others find only a closed, empty channel, possibly before the first
// has recorded what it took. The lister records here, before its sender
// closes the channel, that it delivered its last page or what it failed
// with, so that they see the same end and not a truncated listing.
#include <mutex>
#include <optional>

#include "yorv_sdk/request/error.h"

namespace yorvnativeclient_core::list_stream {

class ListerOutcome {
 public:
  // The last page was taken into the channel.
  void complete() {
    std::lock_guard lock(mutex_);
    complete_ = true;
  }
  // The lister ends with `error` (its error item follows).
  void fail(const yorv_sdk::YorvError& error) {
    std::lock_guard lock(mutex_);
    error_ = error;
  }
  bool is_complete() const {
    std::lock_guard lock(mutex_);
    return complete_;
  }
  std::optional<yorv_sdk::YorvError> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  bool complete_ = false;
  std::optional<yorv_sdk::YorvError> error_;
};

}  // namespace yorvnativeclient_core::list_stream
