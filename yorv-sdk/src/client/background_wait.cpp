#include "client/background_wait.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace yorv_sdk::internal {

asio::awaitable<bool> sleep_or_shutdown(AsyncRuntime& runtime,
                                        platform::Receiver<std::monostate>& shutdown,
                                        std::chrono::nanoseconds period) {
  using namespace asio::experimental::awaitable_operators;
  // The loser of the race is cancelled at its await point.
  auto first = co_await (runtime.sleep(period) || shutdown.receive());
  co_return first.index() == 1;
}

}  // namespace yorv_sdk::internal
