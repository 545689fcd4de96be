/*
 * Feeds a request body to curl's read callback, from memory or from a streaming source. For a
 * source, start() first takes the chunks that are ready and then spawns pull(), which refills
 * `ready_` while read() drains it on the strand. The two meet under `mutex_`: read() sets
 * `paused_` when it finds nothing, and pull() clears it and calls the wake callback. An in-memory
 * body has no source and no task; read() works through `current_` alone.
 */
#include "http/upload.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include <boost/system/system_error.hpp>

namespace platform::http::detail {

namespace {
// Chunks pulled ahead of curl: one to send while the next is produced.
constexpr std::size_t kChunksAhead = 2;

asio::awaitable<Result<std::optional<Bytes>>> next_of(BodySource& source) {
  std::optional<Error> thrown;
  try {
    co_return co_await source.next();
  } catch (const boost::system::system_error& error) {
    // Cancellation goes on as an exception, so an aborted pull is not recorded as a failure of the
    // source.
    if (error.code() == asio::error::operation_aborted) throw;
    thrown = Error{Errc::io, std::string("request body source failed: ") + error.what()};
  } catch (const std::exception& error) {
    thrown = Error{Errc::io, std::string("request body source failed: ") + error.what()};
  }
  co_return std::unexpected(std::move(*thrown));
}
}  // namespace

std::shared_ptr<UploadFeed> UploadFeed::of_bytes(Bytes data) {
  std::shared_ptr<UploadFeed> feed(new UploadFeed());
  feed->length_ = data.size();
  feed->whole_ = data;
  feed->current_ = std::move(data);
  // With the end already set, read() reports it as soon as `current_` is used up, and never
  // pauses.
  feed->ended_ = true;
  return feed;
}

std::shared_ptr<UploadFeed> UploadFeed::of_source(std::shared_ptr<BodySource> source,
                                                  std::optional<std::uint64_t> length) {
  std::shared_ptr<UploadFeed> feed(new UploadFeed());
  feed->source_ = std::move(source);
  feed->source_watches_ = feed->source_->watch_sent();
  feed->length_ = length;
  return feed;
}

void UploadFeed::start(Runtime& runtime, std::size_t worker, std::function<void()> wake) {
  if (!source_) return;
  // Chunks at hand are taken now (they are in memory already); a source
  // that ends so needs no pulling task.
  while (auto ready = source_->next_ready()) {
    std::lock_guard lock(mutex_);
    if (!*ready) {
      source_error_ = std::move(ready->error());
      return;
    }
    if (!**ready) {
      ended_ = true;
      return;
    }
    if (!(**ready)->empty()) ready_.push_back(std::move(***ready));
  }
  wake_ = std::move(wake);
  puller_ = runtime.spawn_on(worker, pull(shared_from_this()));
}

// Only the first call acts. A wake that pull() has already copied may still run after this
// returns.
void UploadFeed::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    wake_ = nullptr;
  }
  room_.notify_waiters();
  puller_.abort();
}

asio::awaitable<void> UploadFeed::pull(std::shared_ptr<UploadFeed> self) {
  for (;;) {
    for (;;) {
      // Taken before the queue is checked, so that room made between the check and the wait is not
      // missed.
      auto room = self->room_.notified();
      {
        std::lock_guard lock(self->mutex_);
        if (self->stopped_) co_return;
        if (self->ready_.size() < kChunksAhead) break;
      }
      co_await room.wait();
    }
    auto next = co_await next_of(*self->source_);
    std::function<void()> wake;
    bool finished = false;
    {
      std::lock_guard lock(self->mutex_);
      if (self->stopped_) co_return;
      if (!next) {
        self->source_error_ = std::move(next.error());
        finished = true;
      } else if (!*next) {
        self->ended_ = true;
        finished = true;
      } else if (!(*next)->empty()) {
        self->ready_.push_back(std::move(**next));
      }
      // An empty chunk leaves the upload paused, while an end or error wakes it so that read() can
      // report it. The callback is copied here and called after the lock is released, since read()
      // takes the same lock.
      if (self->paused_ && (finished || !self->ready_.empty())) {
        self->paused_ = false;
        wake = self->wake_;
      }
    }
    if (wake) wake();
    if (finished) co_return;
  }
}

std::size_t UploadFeed::fail(Error error) {
  failure_ = std::move(error);
  return CURL_READFUNC_ABORT;
}

std::size_t UploadFeed::read(char* buffer, std::size_t size) {
  if (failure_) return CURL_READFUNC_ABORT;
  if (current_.empty()) {
    std::optional<Error> source_error;
    bool at_end = false;
    bool took = false;
    {
      std::lock_guard lock(mutex_);
      // Queued chunks go out before a source error or the end is reported.
      if (!ready_.empty()) {
        current_ = std::move(ready_.front());
        ready_.pop_front();
        took = true;
      } else if (source_error_) {
        source_error = source_error_;
      } else if (ended_) {
        at_end = true;
      } else {
        paused_ = true;
        return CURL_READFUNC_PAUSE;
      }
    }
    if (took) room_.notify_one();
    if (source_error) return fail(std::move(*source_error));
    if (at_end) {
      // With 10 bytes declared and 6 sent, an end here is an error; without a declared length any
      // end is accepted.
      if (length_ && sent_ < *length_) {
        return fail(Error{Errc::io, "request body ended after " + std::to_string(sent_) + " of " +
                                        std::to_string(*length_) + " declared bytes"});
      }
      return 0;
    }
  }
  std::size_t count = std::min(size, current_.size());
  // With 10 declared, 6 sent and 5 to copy, 11 exceeds 10, so the upload fails before any of the 5
  // are copied.
  if (length_ && sent_ + count > *length_) {
    return fail(Error{Errc::io, "request body is longer than its declared " +
                                    std::to_string(*length_) + " bytes"});
  }
  std::memcpy(buffer, current_.data(), count);
  if (source_watches_) {
    source_->sent(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer), count));
  }
  current_.advance(count);
  // Let go of a fully sent chunk at once: the caller may reuse its buffer
  // as soon as the request completes.
  if (current_.empty()) current_.clear();
  sent_ += count;
  return count;
}

bool UploadFeed::rewind() {
  if (!source_) {
    current_ = whole_;
    sent_ = 0;
    failure_.reset();
    return true;
  }
  // A streamed body counts as rewound only while none of it has been sent.
  return sent_ == 0;
}

bool UploadFeed::send_paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

}  // namespace platform::http::detail
