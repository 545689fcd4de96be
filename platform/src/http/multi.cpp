#include "http/multi.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/dns_entries.h"
#include "http/transfer.h"

namespace platform::http::detail {

namespace {
// Reset easy handles kept for reuse by one multi handle.
constexpr std::size_t kEasyPoolLimit = 32;

struct SocketEntry {
  SocketEntry(const asio::any_io_executor& strand, curl_socket_t socket)
      : fd(socket), descriptor(strand) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool removed = false;
  // A connection's socket, kept registered with the reactor while curl
  // holds the connection idle (wanted is then 0).
  bool connection = false;
};
}  // namespace

class MultiCore : public std::enable_shared_from_this<MultiCore> {
 public:
  explicit MultiCore(asio::any_io_executor strand) : strand_(std::move(strand)), timer_(strand_) {}
  ~MultiCore();
  MultiCore(const MultiCore&) = delete;
  MultiCore& operator=(const MultiCore&) = delete;

  Result<void> init(long max_connects);
  const asio::any_io_executor& strand() const noexcept { return strand_; }
  // On the strand: what a running transfer holds back of a lent buffer
  // goes to its reader.
  void hand_over_held_back(const std::shared_ptr<Transfer>& transfer) {
    if (is_running(*transfer)) transfer->hand_over_held_back();
  }

  // On the strand.
  void add(std::shared_ptr<Transfer> transfer);
  void stop(const std::shared_ptr<Transfer>& transfer, Error reason);
  void resume(const std::shared_ptr<Transfer>& transfer);
  void close();
  void flush_after_call(const std::shared_ptr<Transfer>& transfer) {
    to_flush_.push_back(transfer);
  }

  std::atomic<std::size_t> active{0};

  // Curl's socket open and close callbacks of the easy handles of this
  // multi handle; on the strand. The open callback's data is the
  // transfer's SocketOpening, the close callback's the core.
  static curl_socket_t on_open_socket(void* data, curlsocktype purpose,
                                      curl_sockaddr* address);
  static int on_close_socket(void* self, curl_socket_t fd);

 private:
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);

  bool is_running(const Transfer& transfer) const;
  // Hands the transfer's answer to curl unless its cache holds it.
  Result<void> hand_over_answer(Transfer& transfer);
  // A transfer left the multi handle; `ran`: curl ran it to its end.
  void settle_answer(Transfer& transfer, bool ran);
  SocketEntry* track(curl_socket_t fd);
  void forget(curl_socket_t fd);
  void watch(const std::shared_ptr<SocketEntry>& entry);
  void on_ready(const std::shared_ptr<SocketEntry>& entry, int flags);
  void on_timeout();
  void collect_finished();
  void flush_partial_chunks();
  void cleanup_handles();
  void arm_timer(std::chrono::steady_clock::time_point deadline);
  void on_timer_expired();

  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  // The deadline curl asked for last, if any; and the one the timer waits
  // for, if it waits. Moving the timer resets the reactor's timerfd, a
  // system call that costs more than the rest of a small request, and curl
  // moves its deadline several times per request: the timer is only ever
  // moved earlier, and waits again for curl's deadline when it fires
  // before it.
  std::optional<std::chrono::steady_clock::time_point> wanted_;
  std::optional<std::chrono::steady_clock::time_point> armed_;
  // A call for curl's "now" deadline is queued.
  bool due_posted_ = false;
  CURLM* multi_ = nullptr;
  bool closed_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketEntry>> sockets_;
  // The sockets curl opened for connections and has not closed: their
  // entries outlive a transfer, as re-registering a reused connection's
  // socket with the reactor cost three system calls per request.
  std::unordered_set<curl_socket_t> connections_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  // Transfers holding part of a chunk, to hand to their readers when the
  // curl call that delivered it returns. Not owned: running_ holds a
  // transfer while curl calls into it, and owning it here would tie it and
  // its multi into a cycle should no flush follow.
  std::vector<std::weak_ptr<Transfer>> to_flush_;
  DnsEntries dns_entries_;
};

MultiCore::~MultiCore() {
  // Only reached when nothing else holds the core: either close() ran on
  // the strand, or the event loop was torn down with our handlers in it.
  closed_ = true;
  cleanup_handles();
}

Result<void> MultiCore::init(long max_connects) {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return make_error(Errc::unavailable, "cannot create a curl multi handle");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &MultiCore::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &MultiCore::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  if (max_connects > 0) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_connects);
  return {};
}

bool MultiCore::is_running(const Transfer& transfer) const {
  CURL* easy = transfer.easy();
  if (easy == nullptr) return false;
  auto it = running_.find(easy);
  // An easy handle goes back to a pool and on to another transfer: check
  // that it is still this transfer's.
  return it != running_.end() && it->second.get() == &transfer;
}

void MultiCore::add(std::shared_ptr<Transfer> transfer) {
  if (closed_) {
    --active;
    transfer->on_stopped(Error{Errc::closed, "http client is closed"});
    return;
  }
  if (auto reason = transfer->stop_reason()) {
    --active;
    transfer->on_stopped(std::move(*reason));
    return;
  }
  if (auto handed = hand_over_answer(*transfer); !handed) {
    --active;
    transfer->on_stopped(std::move(handed.error()));
    return;
  }
  CURL* easy = transfer->easy();
  transfer->socket_opening = SocketOpening{this, 0};
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&transfer->socket_opening));
  CURLMcode code = curl_multi_add_handle(multi_, easy);
  if (code != CURLM_OK) {
    settle_answer(*transfer, false);
    --active;
    transfer->on_stopped(
        Error{Errc::http, std::string("cannot start transfer: ") + curl_multi_strerror(code)});
    return;
  }
  running_.emplace(easy, std::move(transfer));
}

Result<void> MultiCore::hand_over_answer(Transfer& transfer) {
  const auto& answer = transfer.answer();
  if (!answer || !dns_entries_.must_carry(*answer)) return {};
  transfer.carries_answer = true;
  Slist entry;
  if (!slist_append(entry, resolve_entry(*answer)) ||
      curl_easy_setopt(transfer.easy(), CURLOPT_RESOLVE, entry.get()) != CURLE_OK) {
    settle_answer(transfer, false);
    return make_error(Errc::unavailable, "cannot hand the resolved addresses to curl");
  }
  transfer.hold(std::move(entry));
  return {};
}

void MultiCore::settle_answer(Transfer& transfer, bool ran) {
  if (!transfer.carries_answer) return;
  transfer.carries_answer = false;
  dns_entries_.settled(*transfer.answer(), ran);
}

void MultiCore::stop(const std::shared_ptr<Transfer>& transfer, Error reason) {
  if (!is_running(*transfer)) return;
  CURL* easy = transfer->easy();
  auto keep = std::move(running_[easy]);
  running_.erase(easy);
  curl_multi_remove_handle(multi_, easy);
  settle_answer(*keep, false);
  --active;
  keep->on_stopped(std::move(reason));
}

void MultiCore::resume(const std::shared_ptr<Transfer>& transfer) {
  if (!is_running(*transfer)) return;
  // Unpausing may deliver held-back data right away; the rest follows
  // from the timer curl sets.
  transfer->unpause();
  flush_partial_chunks();
}

void MultiCore::close() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  auto running = std::move(running_);
  running_.clear();
  for (auto& [easy, transfer] : running) {
    curl_multi_remove_handle(multi_, easy);
    --active;
    transfer->on_stopped(Error{Errc::closed, "http client is closed"});
  }
  cleanup_handles();
}

void MultiCore::cleanup_handles() {
  for (auto& [easy, transfer] : running_) curl_multi_remove_handle(multi_, easy);
  running_.clear();
  if (multi_ != nullptr) {
    // Closing the cached connections reports their sockets as removed.
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
  for (auto& [fd, entry] : sockets_) {
    entry->removed = true;
    (void)entry->descriptor.release();
  }
  sockets_.clear();
}

SocketEntry* MultiCore::track(curl_socket_t fd) {
  // A stale entry for a reused descriptor number must not be watched.
  forget(fd);
  auto entry = std::make_shared<SocketEntry>(strand_, fd);
  boost::system::error_code error;
  entry->descriptor.assign(fd, error);
  if (error) return nullptr;
  entry->connection = connections_.contains(fd);
  SocketEntry* raw = entry.get();
  sockets_.emplace(fd, std::move(entry));
  return raw;
}

curl_socket_t MultiCore::on_open_socket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* opening = static_cast<SocketOpening*>(data);
  MultiCore* core = opening->core;
  const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) {
    opening->failed_errno = errno;
    return fd;
  }
  // A number in use again was closed without us: its old entry is stale.
  core->forget(fd);
  core->connections_.insert(fd);
  return fd;
}

int MultiCore::on_close_socket(void* self, curl_socket_t fd) {
  auto* core = static_cast<MultiCore*>(self);
  // Stop watching before the number can be reused.
  core->connections_.erase(fd);
  core->forget(fd);
  return ::close(fd);
}

void MultiCore::forget(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  auto& entry = it->second;
  entry->removed = true;
  // release() stops watching (pending waits end as aborted) and leaves the
  // socket open: it is curl's to close.
  (void)entry->descriptor.release();
  sockets_.erase(it);
}

int MultiCore::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void* socketp) {
  auto* self = static_cast<MultiCore*>(userp);
  if (what == CURL_POLL_REMOVE) {
    auto it = self->sockets_.find(fd);
    if (it != self->sockets_.end() && it->second->connection && !self->closed_) {
      // Idle in curl's connection cache: kept until curl closes it.
      it->second->wanted = 0;
      return 0;
    }
    self->forget(fd);
    return 0;
  }
  if (self->closed_) return 0;
  auto* entry = static_cast<SocketEntry*>(socketp);
  if (entry == nullptr) {
    auto kept = self->sockets_.find(fd);
    if (kept != self->sockets_.end() && kept->second->connection) {
      entry = kept->second.get();
    } else {
      entry = self->track(fd);
      if (entry == nullptr) return -1;
    }
    curl_multi_assign(self->multi_, fd, entry);
  }
  entry->wanted = what;
  auto it = self->sockets_.find(fd);
  if (it != self->sockets_.end()) self->watch(it->second);
  return 0;
}

int MultiCore::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<MultiCore*>(userp);
  if (self->closed_) return 0;
  // A negative timeout withdraws the deadline; a timer still waiting then
  // finds nothing to do when it fires.
  if (timeout_ms < 0) {
    self->wanted_.reset();
    return 0;
  }
  if (timeout_ms == 0) {
    self->wanted_.reset();
    if (!self->due_posted_) {
      self->due_posted_ = true;
      asio::post(self->strand_, [self = self->shared_from_this()] {
        self->due_posted_ = false;
        self->on_timeout();
      });
    }
    return 0;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  self->wanted_ = deadline;
  if (!self->armed_ || *self->armed_ > deadline) self->arm_timer(deadline);
  return 0;
}

void MultiCore::arm_timer(std::chrono::steady_clock::time_point deadline) {
  armed_ = deadline;
  // expires_at cancels a pending wait: its handler sees operation_aborted.
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
    if (!error) self->on_timer_expired();
  });
}

void MultiCore::on_timer_expired() {
  armed_.reset();
  if (closed_ || !wanted_) return;
  // curl announces a deadline once: fired before it, the timer must wait
  // again, or curl's timeouts would be lost.
  if (*wanted_ > std::chrono::steady_clock::now()) {
    arm_timer(*wanted_);
    return;
  }
  wanted_.reset();
  on_timeout();
}

void MultiCore::watch(const std::shared_ptr<SocketEntry>& entry) {
  if (entry->removed || closed_) return;
  if ((entry->wanted & CURL_POLL_IN) && !entry->reading) {
    entry->reading = true;
    entry->descriptor.async_wait(
        asio::posix::descriptor_base::wait_read,
        [self = shared_from_this(), entry](boost::system::error_code error) {
          entry->reading = false;
          if (error || entry->removed) return;
          self->on_ready(entry, CURL_CSELECT_IN);
        });
  }
  if ((entry->wanted & CURL_POLL_OUT) && !entry->writing) {
    entry->writing = true;
    entry->descriptor.async_wait(
        asio::posix::descriptor_base::wait_write,
        [self = shared_from_this(), entry](boost::system::error_code error) {
          entry->writing = false;
          if (error || entry->removed) return;
          self->on_ready(entry, CURL_CSELECT_OUT);
        });
  }
}

void MultiCore::on_ready(const std::shared_ptr<SocketEntry>& entry, int flags) {
  if (closed_) return;
  // An idle connection's socket is not curl's to act on now: curl finds a
  // closed connection when it next checks the connection before reuse.
  if (entry->wanted == 0) return;
  // A readiness for a direction curl no longer asks for is still passed
  // on: curl sorts it out, and it costs one call.
  int running = 0;
  curl_multi_socket_action(multi_, entry->fd, flags, &running);
  flush_partial_chunks();
  collect_finished();
  watch(entry);
}

void MultiCore::on_timeout() {
  if (closed_) return;
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  flush_partial_chunks();
  collect_finished();
}

void MultiCore::flush_partial_chunks() {
  if (to_flush_.empty()) return;
  auto transfers = std::move(to_flush_);
  to_flush_.clear();
  for (auto& weak : transfers) {
    if (auto transfer = weak.lock()) transfer->flush_partial_chunk();
  }
}

void MultiCore::collect_finished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode result = message->data.result;
    auto it = running_.find(easy);
    curl_multi_remove_handle(multi_, easy);
    if (it == running_.end()) continue;
    auto transfer = std::move(it->second);
    running_.erase(it);
    settle_answer(*transfer, result == CURLE_OK);
    --active;
    transfer->on_done(result);
  }
}

Multi::Multi(std::shared_ptr<Runtime> runtime, std::size_t worker,
             std::shared_ptr<MultiCore> core)
    : runtime_(std::move(runtime)), worker_(worker), core_(std::move(core)) {}

Result<std::shared_ptr<Multi>> Multi::create(std::shared_ptr<Runtime> runtime, std::size_t worker,
                                             long max_connects) {
  auto core = std::make_shared<MultiCore>(runtime->worker_executor(worker));
  if (auto ready = core->init(max_connects); !ready) return std::unexpected(ready.error());
  return std::shared_ptr<Multi>(new Multi(std::move(runtime), worker, std::move(core)));
}

Multi::~Multi() {
  for (CURL* easy : easy_pool_) curl_easy_cleanup(easy);
  // Close on the strand; if the event loop has stopped, the core is
  // cleaned up when its queued handlers are destroyed.
  asio::post(core_->strand(), [core = core_] { core->close(); });
}

std::size_t Multi::active() const noexcept {
  return core_->active.load(std::memory_order_relaxed);
}

CURL* Multi::take_easy() {
  CURL* easy = nullptr;
  {
    std::lock_guard lock(pool_mutex_);
    if (!easy_pool_.empty()) {
      easy = easy_pool_.back();
      easy_pool_.pop_back();
    }
  }
  if (easy == nullptr) easy = curl_easy_init();
  if (easy != nullptr) {
    // Connections keep the close callback of the handle that opened them;
    // the core outlives every connection of its multi handle. The open
    // callback's data is set as the handle joins the multi handle.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &MultiCore::on_open_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &MultiCore::on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(core_.get()));
  }
  return easy;
}

void Multi::give_back_easy(CURL* easy) {
  if (easy == nullptr) return;
  curl_easy_reset(easy);
  // Curl may still point at the resolve list of a transfer taken out
  // before curl took the list in; the list dies with its transfer, and the
  // handle's next transfer may carry none.
  curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
  {
    std::lock_guard lock(pool_mutex_);
    if (easy_pool_.size() < kEasyPoolLimit) {
      easy_pool_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

void Multi::start(std::shared_ptr<Transfer> transfer) {
  ++core_->active;
  asio::post(core_->strand(), [core = core_, transfer = std::move(transfer)]() mutable {
    core->add(std::move(transfer));
  });
}

void Multi::flush_after_call(std::shared_ptr<Transfer> transfer) {
  core_->flush_after_call(std::move(transfer));
}

void Multi::stop(std::shared_ptr<Transfer> transfer, Error reason) {
  asio::post(core_->strand(),
             [core = core_, transfer = std::move(transfer), reason = std::move(reason)]() mutable {
               core->stop(transfer, std::move(reason));
             });
}

void Multi::resume(std::shared_ptr<Transfer> transfer) {
  asio::post(core_->strand(),
             [core = core_, transfer = std::move(transfer)] { core->resume(transfer); });
}

void Multi::hand_over_held_back_after(std::shared_ptr<Transfer> transfer,
                                      std::chrono::milliseconds delay) {
  asio::post(core_->strand(), [core = core_, transfer = std::move(transfer), delay]() mutable {
    auto timer = std::make_shared<asio::steady_timer>(core->strand(), delay);
    timer->async_wait([core, transfer = std::move(transfer), timer](const std::error_code& error) {
      if (!error) core->hand_over_held_back(transfer);
    });
  });
}

}  // namespace platform::http::detail
