#include "yorvnativeclient_core/random_write/stream_registry.h"

#include <utility>

#include "client/folder_removal.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::random_write_stream {
namespace {
constexpr std::string_view kModule = "yorvnativeclient_core::random_write_stream";
}  // namespace

RandomWriteStreamContext::RandomWriteStreamContext(std::optional<std::string> temp_file_folder)
    : temp_file_folder_(std::move(temp_file_folder)) {}

asio::awaitable<void> RandomWriteStreamContext::async_close(bool clean_temp_file_folder) {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) co_return;
  token_.cancel();
  if (!clean_temp_file_folder || !temp_file_folder_) co_return;
  const std::string& folder = *temp_file_folder_;
  auto removed = co_await platform::spawn_blocking([&folder] {
    return common::remove_folder_tree(folder);
  });
  if (!removed) {
    YORV_WARN(common::get_common_log(), kModule, "clean temp file folder failed: {}",
              removed.error().message);
  }
}

}  // namespace yorvnativeclient_core::random_write_stream
