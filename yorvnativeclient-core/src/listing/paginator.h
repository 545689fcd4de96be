#pragma once
// What a list stream's lister and its consumer share: the page item of the
// channel between them and the consumer's record of the running listing.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/runtime.h"
#include "platform/sync/channel.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/budget/token_acquirer.h"
#include "yorvnativeclient_core/listing/list_stream.h"
#include "yorvnativeclient_core/listing/snapshot.h"
#include "listing/lister_outcome.h"

namespace yorvnativeclient_core::list_stream {

// A page with the prefix whose listing produced it and the continuation
// token its request was sent with.
struct ListedPage {
  ListPage page;
  std::string prefix;
  std::string continuation_token;
  // Its place among the pages the lister sent, from 0.
  std::uint64_t index = 0;
};

// The lister marks its last item, and only that one, with is_end; an error
// item is always the last.
struct PageItem {
  bool is_end = false;
  yorv_sdk::Result<ListedPage> result;
};

// The channel capacity of a buffer count: 0 means 3.
inline std::size_t channel_capacity(std::int64_t list_background_buffer_count) {
  return list_background_buffer_count == 0
             ? 3
             : static_cast<std::size_t>(list_background_buffer_count);
}

class Paginator {
 public:
  Paginator(platform::Receiver<PageItem> receiver, platform::JoinHandle<void> lister,
            std::shared_ptr<common::TokenAcquirer> prefetch_acquirer,
            std::shared_ptr<const ListerOutcome> outcome, std::string prefix,
            std::string continuation_token)
      : receiver(std::move(receiver)),
        lister(std::move(lister)),
        prefetch_acquirer(std::move(prefetch_acquirer)),
        outcome(std::move(outcome)),
        current_prefix_(std::move(prefix)),
        current_token_(std::move(continuation_token)) {}
  // The lister may be waiting for a permit that the consumer's read
  // streams hold, not in a send: closing the acquirer ends that wait too.
  ~Paginator() { stop_lister(); }
  Paginator(const Paginator&) = delete;
  Paginator& operator=(const Paginator&) = delete;

  // Makes the lister's next send, or its wait for a prefetch permit, fail.
  void stop_lister() {
    receiver.close();
    if (prefetch_acquirer) prefetch_acquirer->close();
  }

  // A stored error wins over the end.
  yorv_sdk::Result<bool> has_next() const {
    if (auto error = last_error_.load(); *error) return std::unexpected(**error);
    return !end_.load();
  }
  std::string current_prefix() const { return *current_prefix_.load(); }
  std::string current_continuation_token() const { return *current_token_.load(); }

  bool ended() const noexcept { return end_.load(); }
  bool failed() const { return last_error_.load()->has_value(); }
  void set_end() noexcept { end_.store(true); }
  void set_error(yorv_sdk::YorvError error) { last_error_.store(std::move(error)); }
  void set_position(std::string prefix, std::string token) {
    current_prefix_.store(std::move(prefix));
    current_token_.store(std::move(token));
  }

  platform::Receiver<PageItem> receiver;
  // Taken by close.
  std::optional<platform::JoinHandle<void>> lister;
  // The lister's budget of first fetches, when it prefetches.
  std::shared_ptr<common::TokenAcquirer> prefetch_acquirer;
  // How the lister ended, for a next that finds the channel closed.
  std::shared_ptr<const ListerOutcome> outcome;

 private:
  std::atomic<bool> end_{false};
  Snapshot<std::optional<yorv_sdk::YorvError>> last_error_{std::nullopt};
  Snapshot<std::string> current_prefix_;
  Snapshot<std::string> current_token_;
};

}  // namespace yorvnativeclient_core::list_stream
