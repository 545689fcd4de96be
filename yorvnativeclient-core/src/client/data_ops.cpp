// The object-data operations of the core client: the direct read, the
// whole-object puts, the part uploads and the appends. Each hands the
// backend the client's own rate limiter; uploads are recorded with the
// byte count their caller gives.
#include <utility>

#include <fmt/format.h>

#include "platform/codec/crc.h"
#include "platform/text/time.h"
#include "client/recording.h"
#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient_core::yorv_client {

// A closed client answers with an error before the backend is called. The same check opens each
// operation below.
Future<GetObjectReply> YorvClient::async_get_object_directly(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<std::string> if_match, std::optional<std::string> range,
    std::optional<SSEType> sse) const {
  if (is_closed()) co_return detail::closed_error();
  // The record is made before the request, so its time is that of the start. Bucket and key are
  // needed by both the record and the request, which is why they are not moved into the request
  // while the other arguments are.
  const detail::RequestRecord record{"get_object", bucket, key, platform::unix_millis()};
  auto request = uni_client->get_object(bucket, key, std::move(version_id), std::move(if_match),
                                        std::move(range), rate_limiter, std::move(sse));
  co_return co_await detail::recorded(*this, record, std::move(request));
}

// Runs the put through send_confirmed with two helpers: send makes one attempt, and look heads the
// object to find out what an attempt with an unclear answer did. The arguments must stay intact in
// this coroutine until both helpers are finished with.
Future<WithResponse<PutResult>> YorvClient::async_put_object_from_buffer(
    std::string bucket, std::string key, std::optional<ChunkSequence> content,
    std::int64_t content_length, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters,
    std::optional<std::uint64_t> content_crc64) const {
  if (is_closed()) co_return detail::closed_error();
  // A put that forbids overwriting is not repeated blindly (a repeat after
  // it took effect is refused), and any put may be answered with a CRC-64
  // other than its bytes'. The object tells whether it holds these bytes.
  auto send = [&]() -> Future<WithResponse<PutResult>> {
    // The record is built inside send, so a repeated attempt is recorded with its own start time
    // and the full byte count.
    const detail::RequestRecord record{"put_object", bucket, key, platform::unix_millis(),
                                       content_length};
    // Content and parameters are passed without a move: a second attempt sends them again, and
    // look still reads the content and the sse setting. Moving them here would leave a repeat with
    // nothing to send.
    auto request = uni_client->put_object_from_buffer(bucket, key, content, content_length,
                                                      write_parameters, meta_parameters,
                                                      rate_limiter, content_crc64);
    co_return co_await detail::recorded(*this, record, std::move(request));
  };
  auto look = [&](bool answered_as_taken) -> asio::awaitable<Finding<WithResponse<PutResult>>> {
    // The CRC-64 the caller took as it staged the bytes, else one pass now.
    std::uint64_t crc64 = content_crc64.value_or(0);
    if (content && !content_crc64) {
      // The value runs on from piece to piece, each result seeding the next call, so the sum
      // covers the whole sequence and not just its last piece. The pass is made when look runs, so
      // a put that is never looked up does not pay for it.
      for (const platform::Bytes& piece : *content) crc64 = platform::crc64(crc64, piece.span());
    }
    // This is the state the object has if the put took effect. Size and CRC-64 must both match:
    // for a put of 5 bytes, an object of 6 bytes is not this put's, whatever its CRC-64.
    const ObjectState sent{content_length, crc64};
    // No earlier state is given, as this call does not know what the key held before. The look can
    // therefore end as After, Missing, Other or Unreadable, but not as Before.
    auto found = put_finding(co_await look_at_object(*this, bucket, key, write_parameters.sse,
                                                     sent, std::nullopt),
                             write_parameters.forbid_overwrite, answered_as_taken);
    // A finding other than Done carries no object into the result, just its verdict and the reason
    // for it.
    if (found.seen != Seen::Done) {
      co_return Finding<WithResponse<PutResult>>{found.seen, std::nullopt, std::move(found.why)};
    }
    YorvObject& object = found.value->first;
    // The result is rebuilt from the head's reply: the ETag and CRC-64 are those of the stored
    // object, and the response information is that of the head, not of the put whose answer was
    // unclear.
    co_return Finding<WithResponse<PutResult>>::done(
        {PutResult{std::move(object.etag), object.crc64}, std::move(found.value->second)});
  };
  // A callable and not a string, so that the text is formatted when send_confirmed asks for it.
  const auto call = [&] { return fmt::format("put object {} in bucket {}", key, bucket); };
  // The helpers capture this frame by reference, which holds because send_confirmed is awaited
  // here and the frame outlives it. An error that answer_crc64_differs recognises is how a put
  // answered with another CRC-64 is told apart.
  co_return co_await send_confirmed<WithResponse<PutResult>>(
      *this, call, send, look, answer_crc64_differs, write_parameters.forbid_overwrite);
}

// Unlike the put from a buffer, this one hands over a single request and does not look at the
// object afterwards, so an unclear answer reaches the caller as an error. That is also why its
// arguments can be moved into the request.
Future<WithResponse<PutResult>> YorvClient::async_put_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::string> content_md5, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters) const {
  if (is_closed()) co_return detail::closed_error();
  const detail::RequestRecord record{"put_object", bucket, key, platform::unix_millis(),
                                     content_length};
  auto request = uni_client->put_object_from_file(bucket, key, std::move(file_path), content_length,
                                                  std::move(content_md5),
                                                  std::move(write_parameters),
                                                  std::move(meta_parameters), rate_limiter);
  co_return co_await detail::recorded(*this, record, std::move(request));
}

// The part's size goes to both the record and the backend; it is taken from the caller and not
// checked against the file here. The upload id and part number go to the backend alone.
Future<WithResponse<UploadPartResult>> YorvClient::async_upload_part_from_file(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::string file_path, std::int64_t part_size, std::optional<std::string> content_md5,
    std::optional<SSEType> sse) const {
  if (is_closed()) co_return detail::closed_error();
  const detail::RequestRecord record{"upload_part", bucket, key, platform::unix_millis(),
                                     part_size};
  auto request = uni_client->upload_part_from_file(bucket, key, std::move(upload_id), part_number,
                                                   std::move(file_path), part_size,
                                                   std::move(content_md5), rate_limiter,
                                                   std::move(sse));
  co_return co_await detail::recorded(*this, record, std::move(request));
}

// The content is moved, since this method builds one request and does not need the bytes again. A
// CRC-64 from the caller is passed on as it is, and none is computed here when it is missing.
Future<WithResponse<UploadPartResult>> YorvClient::async_upload_part_from_buffer(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<ChunkSequence> content, std::int64_t content_length, std::optional<SSEType> sse,
    std::optional<std::uint64_t> content_crc64) const {
  if (is_closed()) co_return detail::closed_error();
  const detail::RequestRecord record{"upload_part", bucket, key, platform::unix_millis(),
                                     content_length};
  auto request = uni_client->upload_part_from_buffer(bucket, key, std::move(upload_id), part_number,
                                                     std::move(content), content_length,
                                                     rate_limiter, std::move(sse), content_crc64);
  co_return co_await detail::recorded(*this, record, std::move(request));
}

// The offset and prior_crc64 go to the backend as given, including when they are empty; nothing
// here works out where the object ends. A caller that appends in sequence has to keep track of
// both between calls.
Future<WithResponse<AppendResult>> YorvClient::async_append_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::int64_t> offset, std::optional<std::uint64_t> prior_crc64,
    WriteParameters write_parameters) const {
  if (is_closed()) co_return detail::closed_error();
  const detail::RequestRecord record{"append_object", bucket, key, platform::unix_millis(),
                                     content_length};
  auto request = uni_client->append_object_from_file(bucket, key, std::move(file_path),
                                                     content_length, offset, prior_crc64,
                                                     std::move(write_parameters), rate_limiter);
  co_return co_await detail::recorded(*this, record, std::move(request));
}

// Same path as the append from a file, with the bytes moved out of the caller's sequence. The
// result is returned without a look at the object, so after a lost answer the caller cannot tell
// from this method whether the bytes were added.
Future<WithResponse<AppendResult>> YorvClient::async_append_object_from_buffer(
    std::string bucket, std::string key, std::optional<ChunkSequence> content,
    std::int64_t content_length, std::optional<std::int64_t> offset,
    std::optional<std::uint64_t> prior_crc64, WriteParameters write_parameters) const {
  if (is_closed()) co_return detail::closed_error();
  const detail::RequestRecord record{"append_object", bucket, key, platform::unix_millis(),
                                     content_length};
  auto request = uni_client->append_object_from_buffer(bucket, key, std::move(content),
                                                       content_length, offset, prior_crc64,
                                                       std::move(write_parameters), rate_limiter);
  co_return co_await detail::recorded(*this, record, std::move(request));
}

}  // namespace yorvnativeclient_core::yorv_client
