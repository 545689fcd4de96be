/*
 * Keeps objects in process memory behind the client interface, so that code written against the
 * object service can run without a network. Bytes enter through put, directly or by way of
 * put_object_from_buffer, and leave through find, which the head, stat and get paths share. The
 * object map and the version counter are guarded by one mutex, held just for the lookup or change
 * itself, while heads_ and gets_ count the requests. Reads work on a snapshot, so a later put or
 * remove does not alter a reply already being built. Operations with no counterpart in memory
 * answer with one common unsupported error.
 */
#include "yorvnativeclient_core/testing/memory_uni_client.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "platform/codec/crc.h"

namespace yorvnativeclient_core::testing {
namespace {

// Puts the status and code in a server error, the form in which callers test for cases such as 404
// or 412. The request id is the fixed text "memory", so it cannot tell two requests apart.
yorv_sdk::YorvError service_error(std::int64_t status, std::string code, std::string message) {
  yorv_sdk::YorvServerError error;
  error.message = std::move(message);
  error.code = std::move(code);
  error.status_code = status;
  error.request_id = "memory";
  return yorv_sdk::YorvError(std::move(error));
}

// 416, naming the object's size as the service does.
yorv_sdk::YorvError invalid_range(std::int64_t size) {
  yorv_sdk::YorvError error = service_error(416, "InvalidRange", "range not satisfiable");
  error.server()->header.emplace("content-range", fmt::format("bytes */{}", size));
  return error;
}

// Strips one pair of quotes, and only when both ends have one. The length test keeps a lone quote
// character from counting as both the opening and the closing quote, which would make size() - 2
// wrap around. The result is a copy, so it does not depend on the argument's lifetime.
std::string unquoted(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return std::string(etag);
}

// Accepts text that is a non-negative decimal number from start to end. "12x" fails because
// parsing stops before the end, "-5" because of the sign test, and a value too large for 64 bits
// because from_chars reports an error. Empty text gives nullopt as well, which select uses to
// recognise an absent bound.
std::optional<std::int64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// [first, last] of a "bytes=" range over `size` bytes; the whole object for
// a range that does not parse (as HTTP allows); an error for one that
// selects nothing.
yorv_sdk::Result<std::optional<std::pair<std::int64_t, std::int64_t>>> select(
    const std::optional<std::string>& range, std::int64_t size) {
  using Selected = std::optional<std::pair<std::int64_t, std::int64_t>>;
  // An empty Selected stands for the whole object and leads to a 200 reply, while a filled one
  // leads to 206. Units other than bytes end here too.
  if (!range || range->rfind("bytes=", 0) != 0) return Selected();
  const std::string_view range_text = std::string_view(*range).substr(6);
  const std::size_t dash = range_text.find('-');
  if (dash == std::string_view::npos) return Selected();
  const auto first = number(range_text.substr(0, dash));
  const auto last = number(range_text.substr(dash + 1));
  // A bare "bytes=-" has neither bound and so names no range.
  if (!first && !last) return Selected();
  // With no first position the number counts bytes from the end: "bytes=-4" over 10 bytes gives
  // [6, 9]. A count above the size is clamped to the start, so "bytes=-50" gives [0, 9]. A count
  // of zero, or an empty object, leaves nothing to select and is the 416 case.
  if (!first) {
    if (*last == 0 || size == 0) return std::unexpected(invalid_range(size));
    return Selected(std::make_pair(std::max<std::int64_t>(size - *last, 0), size - 1));
  }
  // This test comes before the one against the size: "bytes=20-5" over 10 bytes is a malformed
  // range that yields the whole object, not a 416.
  if (last && *last < *first) return Selected();
  // Positions start at 0, so a first position equal to the size is already past the last byte. An
  // empty object therefore refuses each range with a first position that gets this far.
  if (*first >= size) return std::unexpected(invalid_range(size));
  // The last position is inclusive and clamped to the object: "bytes=4-99" over 10 bytes gives [4,
  // 9], as does the open form "bytes=4-".
  const std::int64_t end = last ? std::min(*last, size - 1) : size - 1;
  return Selected(std::make_pair(*first, end));
}

// The body of a get: slices of the stored bytes, shared, not copied.
class SliceBody final : public platform::http::BodySource {
 public:
  SliceBody(platform::Bytes data, std::size_t piece_size)
      : data_(std::move(data)), piece_size_(piece_size) {}

  // Each call takes the next piece off the front of data_, so the object itself is the read
  // position and a body can be read once. The empty optional marks the end; an empty object gives
  // it on the first call.
  asio::awaitable<platform::Result<std::optional<platform::Bytes>>> next() override {
    if (data_.empty()) co_return std::optional<platform::Bytes>();
    co_return std::optional<platform::Bytes>(data_.split_to(piece_size_));
  }

 private:
  platform::Bytes data_;
  std::size_t piece_size_;
};

}  // namespace

// Fixes the client name in the error, so the operations below pass just their own name.
yorv_sdk::YorvError MemoryUniClient::unsupported(std::string_view operation) {
  return uni_client::unsupported_operation(operation, "memory");
}

// Stores the bytes under a fresh etag and returns that etag, quotes included. The counter is
// raised under the same lock as the map change and is shared by all keys, so writing identical
// bytes twice still gives two different etags, such as "memory-1" and "memory-2". An object
// already stored under the key is replaced whole.
std::string MemoryUniClient::put(const std::string& bucket, const std::string& key,
                                 platform::Bytes data) const {
  std::lock_guard lock(mutex_);
  Stored stored;
  // The checksum has to be taken before data is moved into the record two lines below.
  stored.crc64 = platform::crc64(0, data.span());
  stored.etag = fmt::format("\"memory-{}\"", ++version_);
  stored.data = std::move(data);
  // Copied out first, because stored is moved into the map on the next line.
  std::string etag = stored.etag;
  objects_.insert_or_assign({bucket, key}, std::move(stored));
  return etag;
}

// Tells whether there was an object to remove; a missing key is not an error.
bool MemoryUniClient::remove(const std::string& bucket, const std::string& key) const {
  std::lock_guard lock(mutex_);
  return objects_.erase({bucket, key}) > 0;
}

// Returns a copy of the record instead of a reference into the map, since a reference could be
// left dangling by a remove as soon as the lock is released. Callers can then work on it without
// holding the mutex.
std::optional<MemoryUniClient::Stored> MemoryUniClient::find(const std::string& bucket,
                                                             const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = objects_.find({bucket, key});
  if (found == objects_.end()) return std::nullopt;
  return found->second;
}

// Size, etag and checksum come from one find, so they describe the same put even when another
// thread writes the key meanwhile. It does not touch heads_, which lets a caller inspect an object
// without disturbing the request count.
std::optional<YorvObject> MemoryUniClient::stat(const std::string& bucket,
                                                const std::string& key) const {
  std::optional<Stored> stored = find(bucket, key);
  if (!stored) return std::nullopt;
  return YorvObject::make(bucket, key, static_cast<std::int64_t>(stored->data.size()),
                          stored->etag, stored->crc64, std::nullopt, "Normal", std::nullopt);
}

// Counts the request before the lookup, so one that ends in 404 is counted too. The version and
// encryption arguments have no influence on the answer.
Future<WithResponse<YorvObject>> MemoryUniClient::head_object(std::string bucket, std::string key,
                                                              std::optional<std::string> version_id,
                                                              std::optional<SSEType> sse) const {
  heads_.fetch_add(1);
  std::optional<YorvObject> object = stat(bucket, key);
  if (!object) co_return std::unexpected(service_error(404, "NoSuchKey", "no such key"));
  ResponseInfo info;
  info.status_code = 200;
  co_return WithResponse<YorvObject>(std::move(*object), std::move(info));
}

// Checks run in a fixed order: a missing object gives 404, then a failed if_match gives 412, then
// a range that selects nothing gives 416. All of them, and the body, use the single snapshot taken
// by find, so the etag compared is that of the bytes returned.
Future<GetObjectReply> MemoryUniClient::get_object(std::string bucket, std::string key,
                                                   std::optional<std::string> version_id,
                                                   std::optional<std::string> if_match,
                                                   std::optional<std::string> range,
                                                   std::optional<RateLimiter> rate_limiter,
                                                   std::optional<SSEType> sse) const {
  gets_.fetch_add(1);
  std::optional<Stored> stored = find(bucket, key);
  if (!stored) co_return std::unexpected(service_error(404, "NoSuchKey", "no such key"));
  // Quotes are dropped from both sides, so a caller may pass the etag as it was returned or in its
  // bare form.
  if (if_match && unquoted(*if_match) != unquoted(stored->etag)) {
    co_return std::unexpected(service_error(412, "PreconditionFailed", "if-match"));
  }
  const auto size = static_cast<std::int64_t>(stored->data.size());
  auto selected = select(range, size);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  GetObjectReply reply;
  // Etag and checksum are those of the whole object, even when a range is returned. A reader of a
  // range cannot check its slice against this CRC-64.
  reply.result.etag = stored->etag;
  reply.result.crc64 = stored->crc64;
  platform::Bytes body = stored->data;
  reply.response.status_code = 200;
  // Two layers are opened here: the Result was checked above, and this tests the optional inside
  // it. Without a range, body stays the full object and the status stays 200.
  if (*selected) {
    const auto [first, last] = **selected;
    reply.result.content_range = fmt::format("bytes {}-{}/{}", first, last, size);
    // Both ends are inclusive, hence the + 1: [6, 9] is 4 bytes, announced as "bytes 6-9/10".
    body = stored->data.slice(static_cast<std::size_t>(first),
                              static_cast<std::size_t>(last - first + 1));
    reply.response.status_code = 206;
  }
  // The size is that of the returned slice, not of the object, and must be read before body is
  // moved into the SliceBody.
  reply.result.size = static_cast<std::int64_t>(body.size());
  reply.body = std::make_shared<SliceBody>(std::move(body), piece_size_);
  co_return std::move(reply);
}

// Joins the pieces into one buffer and stores that, so how the caller split the content leaves no
// trace. Missing content stores an empty object. The stored size comes from the pieces themselves;
// content_length is not consulted, nor are the write and meta parameters.
Future<WithResponse<PutResult>> MemoryUniClient::put_object_from_buffer(
    std::string bucket, std::string key, std::optional<ChunkSequence> content,
    std::int64_t content_length, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter,
    std::optional<std::uint64_t>) const {
  platform::BytesMut joined;
  if (content) {
    for (const platform::Bytes& piece : *content) joined.append(piece.span());
  }
  PutResult result;
  // Taken while joined still holds the bytes, since the next line moves them out. put computes the
  // same checksum for the stored record, so a later head or get reports the value returned here.
  result.crc64 = platform::crc64(0, joined.span());
  result.etag = put(bucket, key, std::move(joined).freeze());
  ResponseInfo info;
  info.status_code = 200;
  co_return WithResponse<PutResult>(std::move(result), std::move(info));
}

Future<ResponseInfo> MemoryUniClient::delete_object(std::string bucket, std::string key,
                                                    std::optional<std::string> version_id,
                                                    std::optional<std::string> if_match,
                                                    bool recursive) const {
  // The outcome is dropped on purpose of the reply: deleting a key that does not exist answers 204
  // just like a real removal, so repeating a delete succeeds.
  remove(bucket, key);
  ResponseInfo info;
  info.status_code = 204;
  co_return info;
}

// There are no connections or tasks to end, and the stored objects stay readable afterwards.
asio::awaitable<void> MemoryUniClient::shutdown() const { co_return; }

// Succeeds whatever it is given and keeps none of the credentials, as no request is signed here.
Future<void> MemoryUniClient::refresh_credential(std::string ak, std::string sk,
                                                 std::optional<std::string> security_token) const {
  co_return yorv_sdk::Result<void>();
}

std::string_view MemoryUniClient::folder_key() const noexcept { return uni_client::kYorvFolderKey; }

std::uint8_t MemoryUniClient::cloud_type() const noexcept { return uni_client::kCloudTypeYorv; }

// From here on each operation answers with the unsupported error as its awaited result, so callers
// meet it on the same path as a service failure. The parameters are unnamed because none is read.
Future<ResponseInfo> MemoryUniClient::create_bucket(std::string, std::string) const {
  co_return std::unexpected(unsupported("create_bucket"));
}

Future<ResponseInfo> MemoryUniClient::delete_bucket(std::string) const {
  co_return std::unexpected(unsupported("delete_bucket"));
}

Future<WithResponse<YorvBucket>> MemoryUniClient::head_bucket(std::string) const {
  co_return std::unexpected(unsupported("head_bucket"));
}

Future<WithResponse<yorv_sdk::BucketType>> MemoryUniClient::get_bucket_type(std::string) const {
  co_return std::unexpected(unsupported("get_bucket_type"));
}

Future<WithResponse<BucketQuota>> MemoryUniClient::get_bucket_quota(std::string) const {
  co_return std::unexpected(unsupported("get_bucket_quota"));
}

Future<WithResponse<std::vector<YorvBucket>>> MemoryUniClient::list_buckets(std::optional<std::string>, std::optional<std::string>) const {
  co_return std::unexpected(unsupported("list_buckets"));
}

Future<WithResponse<NamespaceList>> MemoryUniClient::list_namespaces(std::string, std::int64_t, std::string, std::string, std::string) const {
  co_return std::unexpected(unsupported("list_namespaces"));
}

// Stored keys cannot be enumerated through the client; an object has to be looked up by its exact
// name with stat or head_object.
Future<WithResponse<ObjectList>> MemoryUniClient::list_objects(std::string, std::string, std::int64_t, std::string, std::string, std::string) const {
  co_return std::unexpected(unsupported("list_objects"));
}

Future<WithResponse<VersionList>> MemoryUniClient::list_versions(std::string, std::string, std::int64_t, std::string, std::string, std::string) const {
  co_return std::unexpected(unsupported("list_versions"));
}

Future<WithResponse<FileStatus>> MemoryUniClient::get_file_status(std::string, std::string) const {
  co_return std::unexpected(unsupported("get_file_status"));
}

Future<ResponseInfo> MemoryUniClient::delete_multi_objects(std::string, std::vector<std::string>) const {
  co_return std::unexpected(unsupported("delete_multi_objects"));
}

// Of the put operations just the buffer form stores anything; content from a stream or a file has
// to be read into pieces first.
Future<WithResponse<PutResult>> MemoryUniClient::put_object_from_stream(std::string, std::string, std::optional<ByteStream>, std::int64_t, WriteParameters, std::optional<MetaParameters>, std::optional<RateLimiter>) const {
  co_return std::unexpected(unsupported("put_object_from_stream"));
}

Future<WithResponse<PutResult>> MemoryUniClient::put_object_from_file(std::string, std::string, std::string, std::int64_t, std::optional<std::string>, WriteParameters, std::optional<MetaParameters>, std::optional<RateLimiter>) const {
  co_return std::unexpected(unsupported("put_object_from_file"));
}

Future<WithResponse<AppendResult>> MemoryUniClient::append_object_from_file(std::string, std::string, std::string, std::int64_t, std::optional<std::int64_t>, std::optional<std::uint64_t>, WriteParameters, std::optional<RateLimiter>) const {
  co_return std::unexpected(unsupported("append_object_from_file"));
}

// Without appends, a stored object changes by whole replacement in put or by removal.
Future<WithResponse<AppendResult>> MemoryUniClient::append_object_from_buffer(std::string, std::string, std::optional<ChunkSequence>, std::int64_t, std::optional<std::int64_t>, std::optional<std::uint64_t>, WriteParameters, std::optional<RateLimiter>) const {
  co_return std::unexpected(unsupported("append_object_from_buffer"));
}

Future<ResponseInfo> MemoryUniClient::rename_object(std::string, std::string, std::string, bool, bool) const {
  co_return std::unexpected(unsupported("rename_object"));
}

Future<ResponseInfo> MemoryUniClient::rename_folder(std::string, std::string, std::string, bool, bool) const {
  co_return std::unexpected(unsupported("rename_folder"));
}

Future<WithResponse<CopyResult>> MemoryUniClient::copy_object(std::string, std::string, std::string, std::string, std::optional<std::string>, std::optional<std::string>, WriteParameters, std::optional<MetaParameters>, std::optional<SSEType>) const {
  co_return std::unexpected(unsupported("copy_object"));
}

Future<ResponseInfo> MemoryUniClient::set_object_meta(std::string, std::string, std::optional<std::string>, MetaParameters) const {
  co_return std::unexpected(unsupported("set_object_meta"));
}

// No upload state is kept, so the part, complete, abort and list calls below fail in the same way
// whatever upload id they receive.
Future<WithResponse<std::string>> MemoryUniClient::create_multipart_upload(std::string, std::string, WriteParameters, std::optional<MetaParameters>) const {
  co_return std::unexpected(unsupported("create_multipart_upload"));
}

Future<WithResponse<UploadPartResult>> MemoryUniClient::upload_part_from_buffer(std::string, std::string, std::string, std::int64_t, std::optional<ChunkSequence>, std::int64_t, std::optional<RateLimiter>, std::optional<SSEType>, std::optional<std::uint64_t>) const {
  co_return std::unexpected(unsupported("upload_part_from_buffer"));
}

Future<WithResponse<UploadPartResult>> MemoryUniClient::upload_part_from_stream(std::string, std::string, std::string, std::int64_t, std::optional<ByteStream>, std::int64_t, std::optional<RateLimiter>, std::optional<SSEType>) const {
  co_return std::unexpected(unsupported("upload_part_from_stream"));
}

Future<WithResponse<UploadPartResult>> MemoryUniClient::upload_part_from_file(std::string, std::string, std::string, std::int64_t, std::string, std::int64_t, std::optional<std::string>, std::optional<RateLimiter>, std::optional<SSEType>) const {
  co_return std::unexpected(unsupported("upload_part_from_file"));
}

Future<WithResponse<UploadPartCopyResult>> MemoryUniClient::upload_part_copy(std::string, std::string, std::string, std::string, std::string, std::int64_t, std::optional<std::string>, std::optional<std::string>, std::optional<SSEType>, std::optional<SSEType>) const {
  co_return std::unexpected(unsupported("upload_part_copy"));
}

Future<GetObjectReply> MemoryUniClient::do_get_uploaded_part(std::string, std::string, std::string, std::int64_t, std::optional<std::string>, std::optional<RateLimiter>, std::optional<SSEType>) const {
  co_return std::unexpected(unsupported("do_get_uploaded_part"));
}

Future<WithResponse<CompleteUploadResult>> MemoryUniClient::complete_multipart_upload(std::string, std::string, std::string, std::vector<CompletedPart>, bool, std::optional<std::string>) const {
  co_return std::unexpected(unsupported("complete_multipart_upload"));
}

Future<ResponseInfo> MemoryUniClient::abort_multipart_upload(std::string, std::string, std::string) const {
  co_return std::unexpected(unsupported("abort_multipart_upload"));
}

Future<WithResponse<MultipartUploadList>> MemoryUniClient::list_multipart_uploads(std::string, std::string, std::string, std::string, std::int64_t) const {
  co_return std::unexpected(unsupported("list_multipart_uploads"));
}

Future<ResponseInfo> MemoryUniClient::put_object_tags(std::string, std::string, StringMap) const {
  co_return std::unexpected(unsupported("put_object_tags"));
}

Future<WithResponse<StringMap>> MemoryUniClient::get_object_tags(std::string, std::string) const {
  co_return std::unexpected(unsupported("get_object_tags"));
}

Future<ResponseInfo> MemoryUniClient::delete_object_tags(std::string, std::string) const {
  co_return std::unexpected(unsupported("delete_object_tags"));
}

Future<SignedUrl> MemoryUniClient::pre_signed_url(std::string, std::string, std::string, std::int64_t, StringMap, StringMap, std::string, std::optional<bool>, bool) const {
  co_return std::unexpected(unsupported("pre_signed_url"));
}

}  // namespace yorvnativeclient_core::testing
