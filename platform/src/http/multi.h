#pragma once
// One curl multi handle driven from one worker of the runtime.
//
// Everything that touches the multi handle or an easy handle added to it
// runs on that worker's thread (the multi's "strand" below). Curl's sockets are watched with Asio
// descriptors that never own them (curl opens and closes its sockets, through
// callbacks of ours that keep a connection's socket watched from its opening
// to its closing, across the requests that reuse it), and curl's timer is an
// Asio timer whose expiry, not the callback that set it, calls back into
// curl.
//
// Lifetime: the client and every transfer hold the Multi; the state that
// pending Asio handlers need (MultiCore) is shared with them, and the multi
// handle is cleaned up on the strand once the Multi is gone.
#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/error.h"
#include "platform/runtime/runtime.h"

namespace platform::http::detail {

class Transfer;
class MultiCore;

class Multi {
 public:
  // `max_connects`: size of the connection cache (idle connections kept);
  // 0 leaves curl's default. The multi runs on worker `worker`.
  static Result<std::shared_ptr<Multi>> create(std::shared_ptr<Runtime> runtime,
                                               std::size_t worker, long max_connects);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  Runtime& runtime() noexcept { return *runtime_; }
  std::size_t worker() const noexcept { return worker_; }
  // Transfers handed to start() and not yet finished.
  std::size_t active() const noexcept;

  // A fresh or reset easy handle (nullptr when curl cannot allocate), and
  // its return once it is out of the multi handle. Any thread.
  CURL* take_easy();
  void give_back_easy(CURL* easy);

  // Posted to the strand: add the transfer's easy handle; take it out
  // again, finishing the transfer with `reason`; apply its pause wishes.
  void start(std::shared_ptr<Transfer> transfer);
  void stop(std::shared_ptr<Transfer> transfer, Error reason);
  void resume(std::shared_ptr<Transfer> transfer);
  // On the strand, from a curl callback: flush the transfer's partly
  // filled body chunk once the current curl call returns.
  void flush_after_call(std::shared_ptr<Transfer> transfer);
  // Any thread: after `delay`, on the strand, hands the reader what the
  // transfer holds back of a lent buffer (Transfer::hand_over_held_back),
  // if it still runs.
  void hand_over_held_back_after(std::shared_ptr<Transfer> transfer,
                                 std::chrono::milliseconds delay);

 private:
  Multi(std::shared_ptr<Runtime> runtime, std::size_t worker, std::shared_ptr<MultiCore> core);

  std::shared_ptr<Runtime> runtime_;
  std::size_t worker_;
  std::shared_ptr<MultiCore> core_;
  std::mutex pool_mutex_;
  std::vector<CURL*> easy_pool_;
};

}  // namespace platform::http::detail
