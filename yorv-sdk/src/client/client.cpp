#include "yorv_sdk/client/client.h"

namespace yorv_sdk {

YorvClientImpl::~YorvClientImpl() {
  closed_->store(true);
  // Closing wakes every task waiting for its next cycle; they hold what
  // they use, so they can end after the client is gone.
  if (shutdown_sender_) shutdown_sender_->close();
}

void YorvClientImpl::begin_shutdown() {
  closed_->store(true);
  if (shutdown_sender_) shutdown_sender_->close();
}

asio::awaitable<void> YorvClientImpl::shutdown() {
  begin_shutdown();

  std::optional<std::vector<platform::JoinHandle<void>>> tasks;
  {
    auto guard = co_await background_tasks_lock_.lock();
    tasks.swap(background_tasks_);
  }
  if (!tasks) co_return;
  for (auto& task : *tasks) {
    // A task's failure is of no use to the caller.
    (void)co_await task.join();
  }
}

}  // namespace yorv_sdk
