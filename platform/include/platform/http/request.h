#pragma once
// An HTTP request: method, URL, headers and an optional body.
//
// The client sends the headers as given, plus the "Host" header (unless
// given), "User-Agent" from the client options (unless given) and curl's
// "Accept: */*", which no server treats as a restriction. It never adds
// "Expect: 100-continue" (a caller that wants it adds the header), never
// asks for compressed answers, and sends a body of unknown length with
// chunked encoding on HTTP/1.1. A "Content-Length" header given by the
// caller states the length of a streaming body that has none of its own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/http/header.h"

namespace platform::http {

// A request body produced chunk by chunk. The client pulls it from a task of
// its runtime, never concurrently with itself, a chunk or two ahead of the
// socket. An error aborts the transfer and becomes the request's error.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next chunk, or nothing at the end. Empty chunks are skipped.
  virtual asio::awaitable<Result<std::optional<Bytes>>> next() = 0;
  // What next() would give, when the source has it at hand (a body held in
  // memory); nothing, and nothing taken, when next() would have to wait or
  // the source cannot tell. A client takes such chunks without a task of
  // its own to pull them.
  virtual std::optional<Result<std::optional<Bytes>>> next_ready() { return std::nullopt; }

  // Asked once, before the first next(), by a client that will show the
  // source every byte it hands to the connection through sent(). A source
  // that digests its bytes says yes and digests them there, right after
  // the copy that sending needs, while they are still in cache, instead of
  // in a pass of its own over each chunk.
  virtual bool watch_sent() { return false; }
  // The bytes just copied out for sending, in body order, each byte once;
  // on the client's I/O thread, never concurrently with itself. Only after
  // watch_sent() said yes.
  virtual void sent(std::span<const std::uint8_t> bytes) { (void)bytes; }
};

struct StreamBody {
  std::shared_ptr<BodySource> source;
  // Known length; without one (and without a "Content-Length" header) the
  // body is sent chunked on HTTP/1.1. Sending stops at the length; a source
  // that ends short of it, or a chunk that crosses it, fails the request.
  std::optional<std::uint64_t> length;
};

struct Body {
  std::variant<std::monostate, Bytes, StreamBody> content;

  static Body none() { return Body{}; }
  static Body bytes(Bytes data) { return Body{std::move(data)}; }
  static Body stream(std::shared_ptr<BodySource> source,
                     std::optional<std::uint64_t> length = std::nullopt) {
    return Body{StreamBody{std::move(source), length}};
  }
  bool is_none() const noexcept { return std::holds_alternative<std::monostate>(content); }
};

struct Request {
  std::string method = "GET";
  // An absolute "http" or "https" URL. The path is sent as given: dot
  // segments are not removed, so a path like "/a/../b" reaches the server.
  std::string url;
  std::vector<Header> headers;
  Body body;
  // Overrides the client's whole-request timeout; 0 means none.
  std::optional<std::chrono::milliseconds> timeout;
  // Sends the request on a new connection, never on one from the pool.
  // Over a pooled connection that turns out dead before any answer,
  // libcurl sends the request once more by itself, though the server may
  // have carried out the first one; over a new connection it never does,
  // so the request reaches the server at most once (a failure is the
  // caller's to judge). The connection is pooled afterwards as usual.
  bool fresh_connection = false;

  Request() = default;
  Request(std::string method_text, std::string url_text)
      : method(std::move(method_text)), url(std::move(url_text)) {}

  // Appends a header after checking it (see validate_header); a refused
  // header is not added. send() checks every header again.
  Result<void> add_header(std::string name, std::string value);
};

}  // namespace platform::http
