/*
 * Passes each call on to the same-named method of inner_ and hands back its outcome unchanged.
 * Arguments arrive by value and are moved onward, so strings, vectors and maps are not copied a
 * second time. Nothing is checked, retried, cached or logged here, and no state is kept between
 * calls. Once a call is inside inner_, calls that inner_ makes to its own methods do not come back
 * through this object.
 */
#include "yorvnativeclient_core/testing/forwarding_uni_client.h"

#include <utility>

namespace yorvnativeclient_core::testing {

// Parameters taken by value live in the coroutine frame, so they outlast a suspension even if the
// caller's arguments were temporaries. Changing them to references would lose that.
Future<ResponseInfo> ForwardingUniClient::create_bucket(std::string bucket, std::string bucket_type) const {
  co_return co_await inner_->create_bucket(std::move(bucket), std::move(bucket_type));
}

// The co_return matters here and below: failures travel as values inside the awaited result, so
// awaiting without returning it would lose them.
Future<ResponseInfo> ForwardingUniClient::delete_bucket(std::string bucket) const {
  co_return co_await inner_->delete_bucket(std::move(bucket));
}

Future<WithResponse<YorvBucket>> ForwardingUniClient::head_bucket(std::string bucket) const {
  co_return co_await inner_->head_bucket(std::move(bucket));
}

Future<WithResponse<yorv_sdk::BucketType>> ForwardingUniClient::get_bucket_type(std::string bucket) const {
  co_return co_await inner_->get_bucket_type(std::move(bucket));
}

Future<WithResponse<BucketQuota>> ForwardingUniClient::get_bucket_quota(std::string bucket) const {
  co_return co_await inner_->get_bucket_quota(std::move(bucket));
}

// Moving an optional keeps whether it holds a value, so an absent filter and an empty string reach
// inner_ as different arguments.
Future<WithResponse<std::vector<YorvBucket>>> ForwardingUniClient::list_buckets(std::optional<std::string> project_name, std::optional<std::string> bucket_type) const {
  co_return co_await inner_->list_buckets(std::move(project_name), std::move(bucket_type));
}

// Makes one inner call per invocation; following the marker through further pages is left to the
// caller.
Future<WithResponse<NamespaceList>> ForwardingUniClient::list_namespaces(std::string instance_id, std::int64_t limit, std::string marker, std::string owner_type, std::string owner_id) const {
  co_return co_await inner_->list_namespaces(std::move(instance_id), limit, std::move(marker), std::move(owner_type), std::move(owner_id));
}

// Five of the six parameters are strings, so swapping two of them, such as continuation_token and
// start_after, would still compile. Keep the order equal to the inner signature.
Future<WithResponse<ObjectList>> ForwardingUniClient::list_objects(std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter, std::string continuation_token, std::string start_after) const {
  co_return co_await inner_->list_objects(std::move(bucket), std::move(prefix), max_keys, std::move(delimiter), std::move(continuation_token), std::move(start_after));
}

// The markers go key first, then version id. Both are plain strings, so the compiler would not
// notice an exchange.
Future<WithResponse<VersionList>> ForwardingUniClient::list_versions(std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter, std::string key_marker, std::string version_id_marker) const {
  co_return co_await inner_->list_versions(std::move(bucket), std::move(prefix), max_keys, std::move(delimiter), std::move(key_marker), std::move(version_id_marker));
}

// An absent version_id is forwarded as absent; no default version is filled in here.
Future<WithResponse<YorvObject>> ForwardingUniClient::head_object(std::string bucket, std::string key, std::optional<std::string> version_id, std::optional<SSEType> sse) const {
  co_return co_await inner_->head_object(std::move(bucket), std::move(key), std::move(version_id), std::move(sse));
}

Future<WithResponse<FileStatus>> ForwardingUniClient::get_file_status(std::string bucket, std::string key) const {
  co_return co_await inner_->get_file_status(std::move(bucket), std::move(key));
}

// The recursive flag is handed on as it is. No listing or deletion of children takes place at this
// level.
Future<ResponseInfo> ForwardingUniClient::delete_object(std::string bucket, std::string key, std::optional<std::string> version_id, std::optional<std::string> if_match, bool recursive) const {
  co_return co_await inner_->delete_object(std::move(bucket), std::move(key), std::move(version_id), std::move(if_match), recursive);
}

// Moving the vector passes its storage along, keeping the order and any duplicates. An empty list
// is forwarded too, not treated as already done.
Future<ResponseInfo> ForwardingUniClient::delete_multi_objects(std::string bucket, std::vector<std::string> keys) const {
  co_return co_await inner_->delete_multi_objects(std::move(bucket), std::move(keys));
}

// if_match comes before range, and both are optional strings, so an exchange would compile and
// send an etag as the range. The reply's body is returned unread, which keeps streaming intact:
// nothing is buffered here.
Future<GetObjectReply> ForwardingUniClient::get_object(std::string bucket, std::string key, std::optional<std::string> version_id, std::optional<std::string> if_match, std::optional<std::string> range, std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const {
  co_return co_await inner_->get_object(std::move(bucket), std::move(key), std::move(version_id), std::move(if_match), std::move(range), std::move(rate_limiter), std::move(sse));
}

// content_length is a separate argument and is not compared with the size of content. Likewise
// content_crc64 is passed on, not computed here.
Future<WithResponse<PutResult>> ForwardingUniClient::put_object_from_buffer(std::string bucket, std::string key, std::optional<ChunkSequence> content, std::int64_t content_length, WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter, std::optional<std::uint64_t> content_crc64) const {
  co_return co_await inner_->put_object_from_buffer(std::move(bucket), std::move(key), std::move(content), content_length, std::move(write_parameters), std::move(meta_parameters), std::move(rate_limiter), content_crc64);
}

// The stream is handed over without being read. Taking a piece from it here, for instance to log
// it, would remove that piece from what inner_ receives.
Future<WithResponse<PutResult>> ForwardingUniClient::put_object_from_stream(std::string bucket, std::string key, std::optional<ByteStream> content, std::int64_t content_length, WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter) const {
  co_return co_await inner_->put_object_from_stream(std::move(bucket), std::move(key), std::move(content), content_length, std::move(write_parameters), std::move(meta_parameters), std::move(rate_limiter));
}

// Just the path is forwarded; the file is not opened here, so a missing file shows up as whatever
// inner_ reports.
Future<WithResponse<PutResult>> ForwardingUniClient::put_object_from_file(std::string bucket, std::string key, std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5, WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter) const {
  co_return co_await inner_->put_object_from_file(std::move(bucket), std::move(key), std::move(file_path), content_length, std::move(content_md5), std::move(write_parameters), std::move(meta_parameters), std::move(rate_limiter));
}

// Moving an optional integer simply copies it. An absent offset stays distinct from offset 0, and
// the same holds for pre_crc64.
Future<WithResponse<AppendResult>> ForwardingUniClient::append_object_from_file(std::string bucket, std::string key, std::string file_path, std::int64_t content_length, std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_crc64, WriteParameters write_parameters, std::optional<RateLimiter> rate_limiter) const {
  co_return co_await inner_->append_object_from_file(std::move(bucket), std::move(key), std::move(file_path), content_length, std::move(offset), std::move(pre_crc64), std::move(write_parameters), std::move(rate_limiter));
}

// Unlike put_object_from_buffer, this takes no checksum of the new content, only pre_crc64.
Future<WithResponse<AppendResult>> ForwardingUniClient::append_object_from_buffer(std::string bucket, std::string key, std::optional<ChunkSequence> content, std::int64_t content_length, std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_crc64, WriteParameters write_parameters, std::optional<RateLimiter> rate_limiter) const {
  co_return co_await inner_->append_object_from_buffer(std::move(bucket), std::move(key), std::move(content), content_length, std::move(offset), std::move(pre_crc64), std::move(write_parameters), std::move(rate_limiter));
}

// The old key precedes the new one, and recursive_mkdir precedes forbid_overwrite. Each pair
// shares a type, so a swap would compile and change what is renamed or overwritten.
Future<ResponseInfo> ForwardingUniClient::rename_object(std::string bucket, std::string key, std::string new_key, bool recursive_mkdir, bool forbid_overwrite) const {
  co_return co_await inner_->rename_object(std::move(bucket), std::move(key), std::move(new_key), recursive_mkdir, forbid_overwrite);
}

// Has the same signature as rename_object but must reach the folder variant of inner_; calling the
// other one would compile just as well.
Future<ResponseInfo> ForwardingUniClient::rename_folder(std::string bucket, std::string key, std::string new_key, bool recursive_mkdir, bool forbid_overwrite) const {
  co_return co_await inner_->rename_folder(std::move(bucket), std::move(key), std::move(new_key), recursive_mkdir, forbid_overwrite);
}

// The target bucket and key come first, the source pair second. With "a", "x", "b", "y" the source
// is y in bucket b and the target is x in bucket a.
Future<WithResponse<CopyResult>> ForwardingUniClient::copy_object(std::string bucket, std::string key, std::string src_bucket, std::string src_key, std::optional<std::string> src_if_match, std::optional<std::string> meta_directive, WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters, std::optional<SSEType> src_sse) const {
  co_return co_await inner_->copy_object(std::move(bucket), std::move(key), std::move(src_bucket), std::move(src_key), std::move(src_if_match), std::move(meta_directive), std::move(write_parameters), std::move(meta_parameters), std::move(src_sse));
}

// Here the metadata is a required argument, whereas the put calls accept it as optional.
Future<ResponseInfo> ForwardingUniClient::set_object_meta(std::string bucket, std::string key, std::optional<std::string> version_id, MetaParameters meta_parameters) const {
  co_return co_await inner_->set_object_meta(std::move(bucket), std::move(key), std::move(version_id), std::move(meta_parameters));
}

// The returned string is not remembered here, so the part, complete and abort calls depend on the
// upload_id their caller supplies.
Future<WithResponse<std::string>> ForwardingUniClient::create_multipart_upload(std::string bucket, std::string key, WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters) const {
  co_return co_await inner_->create_multipart_upload(std::move(bucket), std::move(key), std::move(write_parameters), std::move(meta_parameters));
}

// part_number is passed through without a range check, so a bad value is left for inner_ to judge.
Future<WithResponse<UploadPartResult>> ForwardingUniClient::upload_part_from_buffer(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::optional<ChunkSequence> content, std::int64_t content_length, std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse, std::optional<std::uint64_t> content_crc64) const {
  co_return co_await inner_->upload_part_from_buffer(std::move(bucket), std::move(key), std::move(upload_id), part_number, std::move(content), content_length, std::move(rate_limiter), std::move(sse), content_crc64);
}

// As with put_object_from_stream, the stream must reach inner_ unread. There is no content_crc64
// parameter in this variant.
Future<WithResponse<UploadPartResult>> ForwardingUniClient::upload_part_from_stream(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::optional<ByteStream> content, std::int64_t content_length, std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const {
  co_return co_await inner_->upload_part_from_stream(std::move(bucket), std::move(key), std::move(upload_id), part_number, std::move(content), content_length, std::move(rate_limiter), std::move(sse));
}

// content_md5 is whatever the caller gave; it is not derived from the file.
Future<WithResponse<UploadPartResult>> ForwardingUniClient::upload_part_from_file(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5, std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const {
  co_return co_await inner_->upload_part_from_file(std::move(bucket), std::move(key), std::move(upload_id), part_number, std::move(file_path), content_length, std::move(content_md5), std::move(rate_limiter), std::move(sse));
}

// The source pair sits between the target and upload_id, and sse precedes src_sse. Exchanging the
// last two would compile but mix up the settings for target and source.
Future<WithResponse<UploadPartCopyResult>> ForwardingUniClient::upload_part_copy(std::string bucket, std::string key, std::string src_bucket, std::string src_key, std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range, std::optional<std::string> src_if_match, std::optional<SSEType> sse, std::optional<SSEType> src_sse) const {
  co_return co_await inner_->upload_part_copy(std::move(bucket), std::move(key), std::move(src_bucket), std::move(src_key), std::move(upload_id), part_number, std::move(copy_source_range), std::move(src_if_match), std::move(sse), std::move(src_sse));
}

// Called on another object, so this method has to stay accessible from here and not just within
// its own class.
Future<GetObjectReply> ForwardingUniClient::do_get_uploaded_part(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::optional<std::string> range, std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const {
  co_return co_await inner_->do_get_uploaded_part(std::move(bucket), std::move(key), std::move(upload_id), part_number, std::move(range), std::move(rate_limiter), std::move(sse));
}

// The parts keep the caller's order; they are neither sorted nor checked for gaps, duplicates or
// an empty list.
Future<WithResponse<CompleteUploadResult>> ForwardingUniClient::complete_multipart_upload(std::string bucket, std::string key, std::string upload_id, std::vector<CompletedPart> parts, bool forbid_overwrite, std::optional<std::string> if_match) const {
  co_return co_await inner_->complete_multipart_upload(std::move(bucket), std::move(key), std::move(upload_id), std::move(parts), forbid_overwrite, std::move(if_match));
}

Future<ResponseInfo> ForwardingUniClient::abort_multipart_upload(std::string bucket, std::string key, std::string upload_id) const {
  co_return co_await inner_->abort_multipart_upload(std::move(bucket), std::move(key), std::move(upload_id));
}

// max_uploads is the last argument, while the object and version listings take their limit third.
Future<WithResponse<MultipartUploadList>> ForwardingUniClient::list_multipart_uploads(std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker, std::int64_t max_uploads) const {
  co_return co_await inner_->list_multipart_uploads(std::move(bucket), std::move(prefix), std::move(key_marker), std::move(upload_id_marker), max_uploads);
}

// An empty map is forwarded as an empty map; it is not turned into delete_object_tags.
Future<ResponseInfo> ForwardingUniClient::put_object_tags(std::string bucket, std::string key, StringMap tags) const {
  co_return co_await inner_->put_object_tags(std::move(bucket), std::move(key), std::move(tags));
}

Future<WithResponse<StringMap>> ForwardingUniClient::get_object_tags(std::string bucket, std::string key) const {
  co_return co_await inner_->get_object_tags(std::move(bucket), std::move(key));
}

Future<ResponseInfo> ForwardingUniClient::delete_object_tags(std::string bucket, std::string key) const {
  co_return co_await inner_->delete_object_tags(std::move(bucket), std::move(key));
}

// The method string precedes bucket and key, unlike in the other calls. is_custom_domain has three
// states, absent, false and true, and is kept optional so that inner_ can tell absent from false.
Future<SignedUrl> ForwardingUniClient::pre_signed_url(std::string method, std::string bucket, std::string key, std::int64_t expires, StringMap header, StringMap query, std::string alternative_endpoint, std::optional<bool> is_custom_domain, bool sign_all_headers) const {
  co_return co_await inner_->pre_signed_url(std::move(method), std::move(bucket), std::move(key), expires, std::move(header), std::move(query), std::move(alternative_endpoint), std::move(is_custom_domain), sign_all_headers);
}

// Returns a plain awaitable with no result value, and finishes once the shutdown of inner_ has.
// inner_ is not released here.
asio::awaitable<void> ForwardingUniClient::shutdown() const {
  co_await inner_->shutdown();
}

// The new credentials are moved on and not stored in this object; an absent security_token stays
// absent.
Future<void> ForwardingUniClient::refresh_credential(std::string ak, std::string sk, std::optional<std::string> security_token) const {
  co_return co_await inner_->refresh_credential(std::move(ak), std::move(sk), std::move(security_token));
}

// The view refers to characters this object does not own, so it is valid only as long as the
// storage behind inner_'s answer. An exception escaping here would end the program because of
// noexcept.
std::string_view ForwardingUniClient::folder_key() const noexcept { return inner_->folder_key(); }

// Asked afresh on each call, so it cannot differ from what inner_ reports.
std::uint8_t ForwardingUniClient::cloud_type() const noexcept { return inner_->cloud_type(); }

}  // namespace yorvnativeclient_core::testing
