/*
 * Wraps another client and makes its heads and gets slow, wrong or failing on demand, while
 * recording what was asked. A get logs its request, claims at most one queued fault, waits out the
 * answer latency, and then either fails or calls the inner client with a possibly altered range.
 * The reply's body is wrapped in a FaultBody, which applies the faults that depend on a byte
 * offset. Bodies share the counters and the gate with the client, so latency changes and gate
 * openings reach streams already handed out.
 */
#include "yorvnativeclient_core/testing/fault_uni_client.h"

#include <charconv>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/runtime/async.h"

namespace yorvnativeclient_core::testing {
namespace {

// Fallback for a Fail fault that was injected without an error of its own.
yorv_sdk::YorvError internal_error() {
  yorv_sdk::YorvServerError error;
  error.message = "injected fault";
  error.code = "InternalError";
  error.status_code = 500;
  error.request_id = "fault";
  return yorv_sdk::YorvError(std::move(error));
}

// Counts a wait that ends by cancellation rather than by completion.
class CancelledUnlessDone {
 public:
  explicit CancelledUnlessDone(std::atomic<int>& counter) : counter_(counter) {}
  ~CancelledUnlessDone() {
    // Runs as the coroutine frame unwinds, so a wait left before done(), by cancellation or by an
    // exception, is counted.
    if (!done_) counter_.fetch_add(1);
  }
  void done() noexcept { done_ = true; }

 private:
  std::atomic<int>& counter_;
  bool done_ = false;
};

class FaultBody final : public platform::http::BodySource {
 public:
  FaultBody(uni_client::ByteStream inner, std::optional<InjectedFault> fault,
            std::shared_ptr<FaultUniClient::State> state, std::shared_ptr<platform::OnceLatch> gate)
      : inner_(std::move(inner)),
        fault_(std::move(fault)),
        state_(std::move(state)),
        gate_(std::move(gate)) {}

  // Checks run in the order latency, hold, cut or short end, kept-back tail, inner body. The fault
  // tests must precede the tail, or bytes past the offset would go out before the fault took
  // effect.
  asio::awaitable<platform::Result<std::optional<platform::Bytes>>> next() override {
    const std::int64_t latency = state_->piece_latency_ns.load();
    if (latency > 0) co_await platform::sleep(std::chrono::nanoseconds(latency));
    if (fault_ && fault_->kind == GetFault::HoldBody && sent_ >= fault_->after &&
        !gate_->is_set()) {
      // Counted as held while it waits, however the wait ends.
      state_->held.fetch_add(1);
      // The deleter lowers the count on every way out of this block, including cancellation during
      // the wait.
      std::unique_ptr<std::atomic<int>, void (*)(std::atomic<int>*)> held(
          &state_->held, [](std::atomic<int>* count) { count->fetch_sub(1); });
      CancelledUnlessDone counted(state_->cancelled);
      co_await gate_->wait();
      counted.done();
    }
    if (fault_ && (fault_->kind == GetFault::CutBody || fault_->kind == GetFault::ShortBody) &&
        sent_ >= fault_->after) {
      // A short body ends like a normal one, with an empty optional, whereas a cut body reports an
      // I/O error.
      if (fault_->kind == GetFault::ShortBody) co_return std::optional<platform::Bytes>();
      co_return platform::make_error(platform::Errc::io, "injected: connection cut");
    }
    if (!pending_.empty()) co_return deliver(std::exchange(pending_, platform::Bytes()));
    auto piece = co_await inner_->next();
    // Counts real ends of the inner body; the early end of a ShortBody fault returns above and is
    // not counted.
    if (piece && !*piece) state_->ended.fetch_add(1);
    if (!piece || !*piece) co_return piece;
    co_return deliver(std::move(**piece));
  }

 private:
  platform::Result<std::optional<platform::Bytes>> deliver(platform::Bytes piece) {
    if (fault_) {
      const auto size = static_cast<std::int64_t>(piece.size());
      const bool limits = fault_->kind == GetFault::CutBody ||
                          fault_->kind == GetFault::ShortBody ||
                          fault_->kind == GetFault::HoldBody;
      // With after = 10, sent_ = 6 and a piece of 8 bytes, head is 4: four bytes go out, four wait
      // in pending_, and sent_ becomes 10, which arms the check in next(). A piece ending exactly
      // at the offset needs no split.
      if (limits && sent_ < fault_->after && sent_ + size > fault_->after) {
        // Stop exactly at the fault's offset; the rest waits for later.
        const auto head = static_cast<std::size_t>(fault_->after - sent_);
        pending_ = piece.slice(head);
        piece = piece.slice(0, head);
      } else if (fault_->kind == GetFault::CorruptByte && sent_ <= fault_->after &&
                 fault_->after < sent_ + size) {
        // Works on a copy and inverts one byte, leaving the length unchanged. With after = 10 and
        // sent_ = 8, that is index 2 of this piece.
        std::string copy(piece.view());
        copy[static_cast<std::size_t>(fault_->after - sent_)] ^= 0xff;
        piece = platform::Bytes::from_string(std::move(copy));
      }
    }
    sent_ += static_cast<std::int64_t>(piece.size());
    return std::optional<platform::Bytes>(std::move(piece));
  }

  uni_client::ByteStream inner_;
  std::optional<InjectedFault> fault_;
  std::shared_ptr<FaultUniClient::State> state_;
  std::shared_ptr<platform::OnceLatch> gate_;
  std::int64_t sent_ = 0;
  platform::Bytes pending_;
};

// "bytes=a-b" moved by `shift`; unchanged when it is not of that form.
std::optional<std::string> shifted(const std::optional<std::string>& range, std::int64_t shift) {
  if (!range || range->rfind("bytes=", 0) != 0) return range;
  const std::string_view range_text = std::string_view(*range).substr(6);
  const std::size_t dash = range_text.find('-');
  std::int64_t first = 0;
  std::int64_t last = 0;
  // "bytes=0-99" with shift 10 becomes "bytes=10-109". Open forms such as "bytes=5-" or "bytes=-5"
  // leave one number empty, so parsing fails and the range is returned as it came.
  if (dash == std::string_view::npos ||
      std::from_chars(range_text.data(), range_text.data() + dash, first).ec != std::errc() ||
      std::from_chars(range_text.data() + dash + 1, range_text.data() + range_text.size(), last).ec != std::errc()) {
    return range;
  }
  return fmt::format("bytes={}-{}", first + shift, last + shift);
}

}  // namespace

void FaultUniClient::inject(InjectedFault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FaultUniClient::fail_heads(yorv_sdk::YorvError error, int times) {
  std::lock_guard lock(mutex_);
  head_error_ = std::move(error);
  head_failures_ = times;
}

std::vector<std::string> FaultUniClient::get_log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::optional<std::string>> FaultUniClient::if_match_log() const {
  std::lock_guard lock(mutex_);
  return if_match_log_;
}

void FaultUniClient::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
  if_match_log_.clear();
}

void FaultUniClient::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  // head_error_ may stay, since it is read only while the count is above zero. Bodies already
  // handed out keep their own copy of a fault.
  head_failures_ = 0;
}

void FaultUniClient::set_latency(std::chrono::nanoseconds answer, std::chrono::nanoseconds piece) {
  answer_latency_ = answer;
  state_->piece_latency_ns.store(piece.count());
}

// The earliest injected match wins, and a fault without a key matches any object. times = 2 serves
// two gets and is then erased; a value below 1 is never counted down, so that fault stays until
// clear().
std::optional<InjectedFault> FaultUniClient::take(const std::string& key) const {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->key && *it->key != key) continue;
    // Copied first because erase below invalidates the iterator.
    InjectedFault fault = *it;
    if (it->times >= 1 && --it->times == 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

Future<WithResponse<YorvObject>> FaultUniClient::head_object(std::string bucket, std::string key,
                                                             std::optional<std::string> version_id,
                                                             std::optional<SSEType> sse) const {
  state_->heads_asked.fetch_add(1);
  // Slept before the lock is taken, so the mutex is not held across a suspension.
  if (answer_latency_.count() > 0) co_await platform::sleep(answer_latency_);
  {
    std::lock_guard lock(mutex_);
    if (head_failures_ > 0) {
      --head_failures_;
      co_return std::unexpected(*head_error_);
    }
  }
  co_return co_await inner_->head_object(std::move(bucket), std::move(key), std::move(version_id),
                                         std::move(sse));
}

Future<GetObjectReply> FaultUniClient::get_object(std::string bucket, std::string key,
                                                  std::optional<std::string> version_id,
                                                  std::optional<std::string> if_match,
                                                  std::optional<std::string> range,
                                                  std::optional<RateLimiter> rate_limiter,
                                                  std::optional<SSEType> sse) const {
  gets_.fetch_add(1);
  {
    std::lock_guard lock(mutex_);
    // Logged before any fault alters the range, so the log shows what the caller asked for, with
    // "-" for no range.
    log_.push_back(key + " " + range.value_or("-"));
    if_match_log_.push_back(if_match);
  }
  // Claimed before the latency, so a get cancelled during the sleep has still used up its fault.
  std::optional<InjectedFault> fault = take(key);
  if (answer_latency_.count() > 0) {
    CancelledUnlessDone counted(state_->cancelled_gets);
    co_await platform::sleep(answer_latency_);
    counted.done();
  }
  if (fault && fault->kind == GetFault::Fail) {
    co_return std::unexpected(fault->error ? *fault->error : internal_error());
  }
  if (fault && fault->kind == GetFault::WholeObject) range.reset();
  if (fault && fault->kind == GetFault::ShiftedRange) range = shifted(range, fault->shift);
  auto reply = co_await inner_->get_object(std::move(bucket), std::move(key),
                                           std::move(version_id), std::move(if_match),
                                           std::move(range), std::move(rate_limiter),
                                           std::move(sse));
  if (!reply) co_return reply;
  if (fault && fault->kind == GetFault::WrongCrc64) {
    // This fault kind reuses shift as the checksum to report; -1 becomes the largest 64-bit value.
    reply->result.crc64 = static_cast<std::uint64_t>(fault->shift);
  }
  // Wrapped even without a fault, so that piece latency and the count of ended bodies still apply.
  reply->body = std::make_shared<FaultBody>(std::move(reply->body), std::move(fault), state_, gate_);
  co_return reply;
}

}  // namespace yorvnativeclient_core::testing
