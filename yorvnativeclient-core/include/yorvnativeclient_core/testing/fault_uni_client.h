#pragma once
// A decorator of any UniClient that makes reads misbehave on purpose, the
// way a network, a balancer or a faulty server can: failed requests, slow
// answers and bodies, bodies cut or ended short, whole objects sent for a
// range, ranges from the wrong offset, flipped bytes, wrong CRC-64s, and
// bodies that stall until released. Everything else is handed through unchanged.
//
// Faults are taken in the order they were injected, each by the next
// matching get (or head) until its count is used up. Thread-safe.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sync/once_latch.h"
#include "yorvnativeclient_core/testing/forwarding_uni_client.h"

namespace yorvnativeclient_core::testing {

enum class GetFault {
  Fail,          // the get fails with `error`
  CutBody,       // the body fails with an I/O error after `after` bytes
  ShortBody,     // the body ends cleanly after `after` bytes
  WholeObject,   // 200 with the whole object, whatever the range asked
  ShiftedRange,  // the range asked, moved by `shift` bytes (Content-Range says so)
  CorruptByte,   // the body byte at offset `after` has its bits flipped
  HoldBody,      // the body stalls after `after` bytes until release_held()
  WrongCrc64,    // the answer tells `shift` as the object's CRC-64
};

struct InjectedFault {
  GetFault kind = GetFault::Fail;
  std::optional<yorv_sdk::YorvError> error;  // Fail; a 500 when absent
  std::int64_t after = 0;
  std::int64_t shift = 0;
  int times = 1;                   // a count below 1: every matching get
  std::optional<std::string> key;  // absent: any key
};

class FaultUniClient final : public ForwardingUniClient {
 public:
  explicit FaultUniClient(std::shared_ptr<uni_client::UniClient> inner)
      : ForwardingUniClient(std::move(inner)) {}

  void inject(InjectedFault fault);
  // The next `times` heads fail with `error`.
  void fail_heads(yorv_sdk::YorvError error, int times = 1);
  void clear();
  // Added before every get's and head's answer, and before every body piece.
  void set_latency(std::chrono::nanoseconds answer, std::chrono::nanoseconds piece);
  // Lets every held body go on.
  void release_held() { gate_->set(); }

  std::uint64_t gets() const noexcept { return gets_.load(); }
  // "key range" of every get so far ("key -" without a range), in order.
  std::vector<std::string> get_log() const;
  // The if-match of every get so far, in the same order.
  std::vector<std::optional<std::string>> if_match_log() const;
  void clear_log();
  // Bodies stalled by HoldBody right now, and those cancelled while stalled.
  int held_bodies() const noexcept { return state_->held.load(); }
  int cancelled_bodies() const noexcept { return state_->cancelled.load(); }
  // Gets that were still waiting for their answer when cancelled.
  int cancelled_gets() const noexcept { return state_->cancelled_gets.load(); }
  // Bodies read to their end (the end itself asked for and given).
  int ended_bodies() const noexcept { return state_->ended.load(); }
  // Heads asked for so far, answered or not.
  int heads_asked() const noexcept { return state_->heads_asked.load(); }

  Future<WithResponse<YorvObject>> head_object(std::string bucket, std::string key,
                                               std::optional<std::string> version_id,
                                               std::optional<SSEType> sse) const override;
  Future<GetObjectReply> get_object(std::string bucket, std::string key,
                                    std::optional<std::string> version_id,
                                    std::optional<std::string> if_match,
                                    std::optional<std::string> range,
                                    std::optional<RateLimiter> rate_limiter,
                                    std::optional<SSEType> sse) const override;

  struct State {
    std::atomic<int> held{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> cancelled_gets{0};
    std::atomic<int> ended{0};
    std::atomic<int> heads_asked{0};
    std::atomic<std::int64_t> piece_latency_ns{0};
  };

 private:
  std::optional<InjectedFault> take(const std::string& key) const;

  mutable std::mutex mutex_;
  mutable std::deque<InjectedFault> faults_;
  mutable int head_failures_ = 0;
  std::optional<yorv_sdk::YorvError> head_error_;
  std::chrono::nanoseconds answer_latency_{0};
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<platform::OnceLatch> gate_ = std::make_shared<platform::OnceLatch>();
  mutable std::atomic<std::uint64_t> gets_{0};
  mutable std::vector<std::string> log_;
  mutable std::vector<std::optional<std::string>> if_match_log_;
};

}  // namespace yorvnativeclient_core::testing
