/*
 * Hands a response body to its reader, chunk by chunk through BodyStream or whole through
 * read_all. The stream shares ownership of the transfer behind it and stops that transfer if it is
 * dropped, overwritten or cancelled before the end. read_all pulls chunks from next() until an
 * empty optional marks the end, and cancels once the limit is passed.
 */
#include "platform/http/response.h"

#include <string>

#include "http/transfer.h"

namespace platform::http {

BodyStream::BodyStream(std::shared_ptr<detail::Transfer> transfer)
    : transfer_(std::move(transfer)) {}

// The source is left without a transfer, so its destructor cancels nothing.
BodyStream::BodyStream(BodyStream&& other) noexcept = default;

BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
  if (this != &other) {
    // The old transfer is stopped before its pointer is replaced, or it would go on with no
    // reader.
    cancel();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

BodyStream::~BodyStream() {
  cancel();
}

asio::awaitable<Result<std::optional<Bytes>>> BodyStream::next() {
  if (!transfer_) co_return std::optional<Bytes>();
  // The local copy keeps the transfer alive if this stream is moved from or destroyed while the
  // coroutine is suspended.
  auto transfer = transfer_;
  co_return co_await transfer->next_chunk();
}

std::optional<Result<std::optional<Bytes>>> BodyStream::next_ready() {
  if (!transfer_) return Result<std::optional<Bytes>>(std::optional<Bytes>());
  return transfer_->ready_chunk();
}

void BodyStream::cancel() {
  if (transfer_ && !transfer_->finished()) {
    transfer_->stop(Error{Errc::cancelled, "response body was dropped before its end"});
  }
}

BodyStreamStats BodyStream::stats() const {
  return transfer_ ? transfer_->stats() : BodyStreamStats{};
}

Response::Response(ResponseHead head, BodyStream body)
    : head_(std::move(head)), body_(std::move(body)) {}

std::optional<std::string_view> Response::header(std::string_view name) const noexcept {
  return find_header(head_.headers, name);
}

asio::awaitable<Result<Bytes>> Response::read_all(std::size_t limit) {
  auto too_large = [limit](std::optional<std::uint64_t> declared) {
    std::string message = "response body";
    if (declared) message += " of " + std::to_string(*declared) + " bytes";
    message += " exceeds the limit of " + std::to_string(limit) + " bytes";
    return make_error(Errc::io, std::move(message));
  };
  // A declared length over the limit is refused before any chunk is read.
  if (head_.content_length && *head_.content_length > limit) {
    body_.cancel();
    co_return too_large(head_.content_length);
  }
  // One chunk is returned as it is (unless it is a small part of its
  // buffer); more are copied into one buffer.
  Bytes first;
  BytesMut joined;
  std::size_t total = 0;
  for (;;) {
    auto chunk = co_await body_.next();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) break;
    Bytes& data = **chunk;
    // total never exceeds limit, so the subtraction cannot wrap, while adding the sizes could.
    // With a limit of 100 and 80 read, 20 more bytes pass and 21 do not.
    if (data.size() > limit - total) {
      body_.cancel();
      co_return too_large(std::nullopt);
    }
    total += data.size();
    // True until a second chunk with data arrives, so empty chunks before the first data do no
    // harm.
    if (total == data.size()) {
      first = std::move(data);
      continue;
    }
    // Without a declared length, chunks of 10 and 6 bytes reserve 32. A declared length was
    // checked against the limit above, which bounds this allocation.
    if (joined.empty()) {
      joined.reserve(head_.content_length ? static_cast<std::size_t>(*head_.content_length)
                                          : 2 * total);
      joined.append(first.span());
      first.clear();
    }
    joined.append(data.span());
  }
  if (!joined.empty()) co_return std::move(joined).freeze();
  // A small body would pin a whole receive buffer for as long as the
  // caller keeps it: copy it out instead.
  if (first.size() < first.storage_capacity() / 4) co_return Bytes::copy_from(first.span());
  co_return first;
}

}  // namespace platform::http
