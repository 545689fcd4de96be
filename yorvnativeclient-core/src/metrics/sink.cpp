/*
 * Implements a metrics sink that drops what it is given: its emit methods are coroutines that
 * return without using their arguments.
 */
#include "yorvnativeclient_core/metrics/sink.h"

namespace yorvnativeclient_core::metrics {

asio::awaitable<void> MockMClient::emit_counter(std::string_view, std::uint64_t, Tags) {
  co_return;
}

asio::awaitable<void> MockMClient::emit_timer(std::string_view, std::int64_t, Tags) {
  co_return;
}

asio::awaitable<void> MockMClient::emit_store(std::string_view, std::string_view, Tags) {
  co_return;
}

}  // namespace yorvnativeclient_core::metrics
