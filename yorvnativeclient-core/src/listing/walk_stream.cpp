#include "yorvnativeclient_core/listing/walk_stream.h"

#include <utility>

#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient_core::walk_stream {

WalkStream::WalkStream(std::shared_ptr<platform::Runtime> runtime,
                       std::shared_ptr<list_stream::ListStream> list_stream,
                       std::int64_t max_depth)
    : list_stream_(std::move(list_stream)), runtime_(std::move(runtime)), max_depth_(max_depth) {}

asio::awaitable<yorv_sdk::Result<std::optional<WalkItem>>> WalkStream::async_next() {
  auto self = shared_from_this();
  auto turn = co_await turn_.lock();
  const std::int64_t level = level_.load();
  if (level > max_depth_) co_return std::nullopt;
  // The page and its prefix in one step: past it, a cancel of this call
  // meets no wait before the page is handed out, so none can drop it.
  auto page = co_await list_stream_->async_next_with_prefix();
  if (!page) co_return std::unexpected(std::move(page.error()));
  if (!*page) co_return std::nullopt;
  std::string& prefix = (*page)->prefix;

  if (level == 0 || prefix != *current_prefix_.load()) {
    current_prefix_.store(std::move(prefix));
    if (level_.fetch_add(1) + 1 > max_depth_) {
      co_await list_stream_->async_close();
      co_return std::nullopt;
    }
  }

  WalkItem item;
  item.prefix = *current_prefix_.load();
  list_stream::ListPage& listed = (*page)->page;
  for (YorvObject& object : listed.objects) {
    // Folder markers stay out; a key with "/" elsewhere stays in.
    if (!object.key.empty() && object.key.back() == '/') continue;
    item.page.objects.push_back(std::move(object));
  }
  item.page.common_prefixes = std::move(listed.common_prefixes);
  co_return item;
}

yorv_sdk::Result<std::optional<WalkItem>> WalkStream::next() {
  auto outcome = runtime_->block_on(async_next());
  if (!outcome) return std::unexpected(yorv_client::blocking_refusal(outcome.error()));
  return std::move(*outcome);
}

asio::awaitable<void> WalkStream::async_close() { co_await list_stream_->async_close(); }

void WalkStream::close() { list_stream_->close(); }

}  // namespace yorvnativeclient_core::walk_stream
