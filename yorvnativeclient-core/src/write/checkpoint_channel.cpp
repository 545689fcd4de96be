/*
 * Passes the latest checkpoint, or an error, from a sender to a receiver through one shared,
 * mutex-guarded state. It holds a single value, not a queue: a newer one replaces the older, and
 * the version number tells the receiver that something changed. Destroying the sender closes the
 * channel.
 */
#include "yorvnativeclient_core/write/checkpoint_channel.h"

namespace yorvnativeclient_core::write_stream {
namespace {

std::size_t part_count(const resumable_upload::UploadedInfo& info) {
  return info.uploaded_parts ? info.uploaded_parts->size() : 0;
}

}  // namespace

CheckpointSender::~CheckpointSender() {
  // A sender that was moved from has no state and must not close the channel.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_waiters();
}

bool CheckpointSender::send_if_changed(resumable_upload::UploadedInfo info) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->value) return false;  // an error stays
    const auto& published = *state_->value;
    // A checkpoint with as many parts as the published one brings nothing new, unless it completes
    // the object.
    const bool replace = info.completed_object || !published || !published->uploaded_parts ||
                         part_count(*published) != part_count(info);
    if (!replace) return false;
    state_->value = CheckpointValue(std::move(info));
    ++state_->version;
  }
  state_->changed.notify_waiters();
  return true;
}

void CheckpointSender::send_error(yorv_sdk::YorvError error) {
  {
    std::lock_guard lock(state_->mutex);
    state_->value = std::unexpected(std::move(error));
    ++state_->version;
  }
  state_->changed.notify_waiters();
}

CheckpointValue CheckpointReceiver::borrow() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

std::uint64_t CheckpointReceiver::version() const {
  std::lock_guard lock(state_->mutex);
  return state_->version;
}

bool CheckpointReceiver::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

asio::awaitable<bool> CheckpointReceiver::changed() {
  for (;;) {
    // Registered before the state is examined, so a change between the check and the wait is not
    // missed.
    auto notified = state_->changed.notified();
    {
      std::lock_guard lock(state_->mutex);
      // Tested before closed, so a last value is still delivered after the sender is gone.
      if (state_->version != seen_) {
        seen_ = state_->version;
        co_return true;
      }
      if (state_->closed) co_return false;
    }
    co_await notified.wait();
  }
}

std::pair<CheckpointSender, CheckpointReceiver> make_checkpoint_channel() {
  auto state = std::make_shared<detail::CheckpointState>();
  return {CheckpointSender(state), CheckpointReceiver(state)};
}

}  // namespace yorvnativeclient_core::write_stream
