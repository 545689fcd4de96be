#pragma once
// The background lister of a list stream: one task per stream that pages
// through the listing and sends its pages into the stream's channel.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "listing/paginator.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/channel.h"
#include "yorvnativeclient_core/budget/token_acquirer.h"
#include "yorvnativeclient_core/listing/options.h"

namespace yorvnativeclient_core::list_stream {

// What the lister takes from its stream when it is started: copies of the
// texts and shared handles, nothing it shares with the consumer but the
// channel.
struct Lister {
  std::shared_ptr<yorv_client::YorvClient> client;
  platform::Sender<PageItem> sender;
  // Filled before the sender closes the channel.
  std::shared_ptr<ListerOutcome> outcome;
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  bool delimiter_recursive = false;
  std::int64_t max_keys = 0;
  std::string continuation_token;
  std::string start_after;
  // Present with prefetch: this listing's own budget of first fetches.
  std::shared_ptr<common::TokenAcquirer> prefetch_acquirer;
  std::optional<DistributedInfo> distributed_info;
  std::optional<std::int64_t> read_part_size;
  bool fixed_part_size = false;
  bool with_sliding_window = false;
};

// The task body. It ends after its last item is sent, after the error item
// of a failed request, or as soon as a send finds no receiver; releasing
// its sender closes the channel.
asio::awaitable<void> run_lister(Lister lister);

}  // namespace yorvnativeclient_core::list_stream
