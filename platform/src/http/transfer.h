#pragma once
// One request/response exchange on an easy handle.
//
// Two sides share a transfer: the multi's strand, where curl calls the
// header, write and read callbacks and where the transfer ends; and the
// task that awaits the head and reads the body. They meet under `mutex_`:
// the head is published once, body chunks go through a queue bounded by
// bytes, and a full queue pauses the transfer until the reader has taken
// half of it. The bound counts what is queued and what is gathered for the
// next chunk; a piece of body is taken whole while the two are below the
// limit, so the queue never exceeds the limit by a write callback's piece
// (CURL_MAX_WRITE_SIZE) or more.
//
// Curl hands the write callback at most 16 KiB at a time; those pieces are
// gathered into a pooled receive buffer, and what is filled goes to the
// reader as one chunk when the buffer is full or when the curl call that
// delivered it returns. A buffer handed over in part goes on filling after
// that chunk, so slow arrivals do not pin a whole buffer per small chunk.
//
// Wake-ups: a reader that is busy (behind) is never woken, it finds the
// chunks queued; a reader parked on an empty queue is woken once when the
// curl call returns with something queued, or earlier once half the queue
// has filled within a long call. A chunk thus costs the reader's thread
// one wake-up at most, and a burst of several chunks costs one.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/chunk_pool.h"
#include "http/curl.h"
#include "http/dns_entries.h"
#include "platform/runtime/async.h"
#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/http/response.h"
#include "platform/sync/notify.h"
#include "platform/sync/once_latch.h"

namespace platform::http::detail {

class Multi;
class MultiCore;
class UploadFeed;

// What curl's socket-open callback of a transfer reaches: the core that
// watches the sockets it opens, and the errno of the last socket it could
// not open (curl itself keeps no word of why: out of descriptors, it only
// says it could not connect).
struct SocketOpening {
  MultiCore* core = nullptr;
  int failed_errno = 0;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  static constexpr std::chrono::milliseconds kLentHoldBack{20};

  // Takes over `easy` (given back to the multi's pool when the transfer
  // ends). Body chunks are slices of `chunk_pool`'s buffers.
  // `follows_redirects`: the heads of followed redirects are not the
  // response's.
  Transfer(std::shared_ptr<Multi> multi, CURL* easy, std::shared_ptr<ChunkPool> chunk_pool,
           std::size_t queue_bytes, std::shared_ptr<UploadFeed> upload, bool follows_redirects);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const noexcept { return easy_; }
  char* error_buffer() noexcept { return error_buffer_; }
  const std::shared_ptr<UploadFeed>& upload() const noexcept { return upload_; }
  // Keeps something the easy handle points at alive while it may use it.
  void hold(Slist list) { lists_.push_back(std::move(list)); }
  void hold(std::shared_ptr<const void> resource) { resources_.push_back(std::move(resource)); }
  // The resolver's answer for the name the transfer connects to; set
  // before start(). The multi hands it to curl unless its cache holds it.
  void set_answer(NameAnswer answer) { answer_ = std::move(answer); }
  const std::optional<NameAnswer>& answer() const noexcept { return answer_; }
  // On the strand: the answer went to curl with this transfer.
  bool carries_answer = false;
  // Set by the multi before the transfer's easy handle joins it; on the
  // strand.
  SocketOpening socket_opening;

  // Hands the transfer to its multi handle.
  void start();
  // Ends the transfer with `reason` unless it has ended; any thread.
  void stop(Error reason);
  std::optional<Error> stop_reason() const;

  // The task side. wait_head() gives the head once.
  asio::awaitable<Result<ResponseHead>> wait_head();
  asio::awaitable<Result<std::optional<Bytes>>> next_chunk();
  // What next_chunk() would give without waiting: a queued chunk, or the
  // end or error of a finished transfer; nothing while the queue is empty
  // and the transfer runs.
  std::optional<Result<std::optional<Bytes>>> ready_chunk();
  BodyStreamStats stats() const;
  bool finished() const;
  // True while the reader is parked on an empty queue.
  bool reader_waiting() const;

  // The strand side, called by the multi after the easy handle left it.
  void on_done(CURLcode code);
  void on_stopped(Error reason);
  // Applies the current pause wishes of both directions; on the strand
  // while the easy handle is in the multi.
  void unpause();
  // Hands a partly filled chunk to the reader, unless a lent buffer is held
  // back (holds_lent_buffer_back).
  void flush_partial_chunk(bool body_ended = false);
  // Hands the reader what is held back of a lent buffer once it has been
  // filling for kLentHoldBack, or asks again for the rest of that time; on
  // the strand.
  void hand_over_held_back();

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self);
  static int on_seek(void* self, curl_off_t offset, int origin);

 private:
  // False when the transfer must stop: `refused_` says why.
  bool header_line(std::string_view line);
  void reset_head();
  void publish_head();
  void finish(std::optional<Error> failure);
  std::size_t accept_body(const char* data, std::size_t size);
  // Hands what was filled since the last chunk to the reader; wakes a
  // waiting reader at the end of a curl call, or once `wake_bytes_` are
  // queued within one.
  void push_chunk(bool end_of_call);
  // Wakes the reader if it waits and may take something now; under the
  // lock, the notification itself after releasing it.
  bool take_wake_locked(bool end_of_call);
  void release_buffer();
  // A lent buffer goes to the reader whole, as one chunk, so that the
  // reader may hand it on without a copy: what is filled of it is held
  // back at the end of a curl call, unless the body has ended or a part of
  // it has already gone. A reader that waits meanwhile gets what is held
  // back after kLentHoldBack at the latest, more bytes or not: a slow or
  // stalled body is not held back for long. On the strand.
  bool holds_lent_buffer_back(bool body_ended);
  // Under the lock: a reader waits while bytes are held back; the caller
  // then asks the multi to hand them over after kLentHoldBack.
  bool hand_over_due_locked();
  // Under the lock: the next chunk, the end or the error when there is one
  // to give; `resume` is set when taking it drained a paused queue far
  // enough for the transfer to receive again.
  std::optional<Result<std::optional<Bytes>>> take_locked(bool& resume);
  // Resumes receiving once the reader has drained the queue far enough.
  void wake_after_pause();

  std::shared_ptr<Multi> multi_;
  CURL* easy_;
  std::shared_ptr<ChunkPool> chunk_pool_;
  std::size_t queue_limit_;
  std::size_t wake_bytes_;
  std::shared_ptr<UploadFeed> upload_;
  bool follows_redirects_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::vector<Slist> lists_;
  std::vector<std::shared_ptr<const void>> resources_;
  std::optional<NameAnswer> answer_;

  // Strand only: the head being parsed.
  bool head_published_ = false;
  int status_ = 0;
  int http_version_ = 0;
  std::string location_;  // the head's non-empty Location, if any
  std::optional<Error> refused_;  // a redirect not followed, set on the strand
  std::vector<Header> headers_;
  ChunkPool::Lease buffer_;  // the buffer being filled, if any
  std::size_t filled_ = 0;   // bytes of buffer_ written
  std::size_t handed_ = 0;   // bytes of buffer_ already in chunks
  std::uint64_t declared_body_ = 0;  // the head's Content-Length, 0 if none
  std::uint64_t body_taken_ = 0;     // body bytes curl has handed over
  std::chrono::steady_clock::time_point lent_since_;  // when buffer_, if lent, was taken
  bool flush_requested_ = false;

  mutable std::mutex mutex_;
  std::optional<Error> stop_reason_;
  std::optional<ResponseHead> head_;
  std::optional<Error> head_error_;
  bool head_taken_ = false;
  std::deque<Bytes> chunks_;
  std::size_t queued_bytes_ = 0;
  bool reader_waiting_ = false;  // parked on an empty queue
  bool held_back_ = false;       // bytes of a lent buffer are held back
  bool hand_over_asked_ = false;  // a timed hand-over of them is pending
  bool receive_paused_ = false;
  bool resume_posted_ = false;
  bool done_ = false;
  std::optional<Error> body_error_;
  BodyStreamStats stats_;

  OnceLatch head_ready_;
  Notify body_ready_;
};

}  // namespace platform::http::detail
