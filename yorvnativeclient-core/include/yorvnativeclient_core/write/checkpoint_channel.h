#pragma once
// The latest-value channel on which an upload publishes its checkpoints:
// the receiver sees the last value and waits for the next change. Per-part
// checkpoints only replace the value when they list a different number of
// parts; a completed object always does; an error (the upload was
// cancelled) is never replaced. Dropping the one sender closes the channel.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/async.h"
#include "platform/sync/notify.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/write/resumable_upload.h"

namespace yorvnativeclient_core::write_stream {

using CheckpointValue =
    std::expected<std::optional<resumable_upload::UploadedInfo>, yorv_sdk::YorvError>;

namespace detail {
struct CheckpointState {
  std::mutex mutex;
  CheckpointValue value{std::nullopt};
  std::uint64_t version = 0;
  bool closed = false;
  platform::Notify changed;
};
}  // namespace detail

class CheckpointSender {
 public:
  explicit CheckpointSender(std::shared_ptr<detail::CheckpointState> state)
      : state_(std::move(state)) {}
  CheckpointSender(CheckpointSender&&) noexcept = default;
  CheckpointSender& operator=(CheckpointSender&&) noexcept = default;
  CheckpointSender(const CheckpointSender&) = delete;
  CheckpointSender& operator=(const CheckpointSender&) = delete;
  ~CheckpointSender();

  // Publishes `info` under the send rule; true when it replaced the value.
  bool send_if_changed(resumable_upload::UploadedInfo info);
  // Replaces whatever is published with the error.
  void send_error(yorv_sdk::YorvError error);

 private:
  std::shared_ptr<detail::CheckpointState> state_;
};

class CheckpointReceiver {
 public:
  explicit CheckpointReceiver(std::shared_ptr<detail::CheckpointState> state)
      : state_(std::move(state)) {}

  CheckpointValue borrow() const;
  std::uint64_t version() const;
  bool is_closed() const;
  // Waits for a value newer than the last one seen; false once the sender
  // is gone and nothing unseen is left.
  asio::awaitable<bool> changed();

 private:
  std::shared_ptr<detail::CheckpointState> state_;
  std::uint64_t seen_ = 0;
};

std::pair<CheckpointSender, CheckpointReceiver> make_checkpoint_channel();

}  // namespace yorvnativeclient_core::write_stream
