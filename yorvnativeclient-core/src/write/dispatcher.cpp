/*
 * Hands parts from the writer to the dispatch task through a bounded channel, which makes the
 * writer wait when the task falls behind. Closing it refuses further parts.
 */
#include "yorvnativeclient_core/write/dispatcher.h"

#include <algorithm>

#include "yorvnativeclient_core/disk/store.h"

namespace yorvnativeclient_core::write_stream {

std::size_t Dispatcher::capacity_for(std::int64_t part_size) noexcept {
  return store::Store::memory_capacity(part_size);
}

Dispatcher::Dispatcher(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {
  auto [sender, receiver] = platform::make_channel<store::Part>(capacity_);
  sender_ = std::move(sender);
  receiver_ = std::move(receiver);
}

asio::awaitable<Dispatcher::PushResult> Dispatcher::push(store::Part part) {
  // A refused part is returned to the caller, who still has to release it.
  if (closed_.load()) co_return PushResult{false, std::move(part)};
  auto sent = co_await sender_.send(std::move(part));
  if (!sent) co_return PushResult{false, std::move(sent.error())};
  pushed_.fetch_add(1);
  co_return PushResult{true, std::nullopt};
}

asio::awaitable<std::optional<store::Part>> Dispatcher::pull() {
  co_return co_await receiver_.receive();
}

void Dispatcher::close() {
  bool expected = false;
  // The exchange lets just the first of several callers close the channel.
  if (!closed_.compare_exchange_strong(expected, true)) return;
  sender_.close();
}

}  // namespace yorvnativeclient_core::write_stream
