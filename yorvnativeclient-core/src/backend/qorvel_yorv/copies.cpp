// The in-house backend's copies, part copies, deletes, renames and
// metadata updates, on the writes set.
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "backend/qorvel_yorv/fields.h"
#include "qorvel_yorv_sdk/multipart/ops.h"
#include "qorvel_yorv_sdk/object/ops.h"
#include "yorvnativeclient_core/backend/qorvel_yorv/qorvel_yorv_client.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv {
namespace {

// The reasons of the number parser, for the messages of a bad range.
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalid = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";

// One optional "+", then digits; the reason when it is not such a number.
std::expected<std::uint64_t, std::string_view> offset_of(std::string_view text) {
  // Only one sign is dropped: "+5" gives 5, "++5" fails on the second plus as an invalid digit,
  // and "+" alone is reported as empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(kEmpty);
  // Checking each character first leaves overflow as the only way from_chars can fail below. That
  // is why any error there is reported as too large, as for "18446744073709551616", and why its
  // end pointer needs no test.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(kInvalid);
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::unexpected(kTooLarge);
  return value;
}

// Holds a length, not an end offset, because the SDK's part copy takes a start and a size.
struct CopyRange {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
};

// Both offsets are inclusive and the prefix is optional: "bytes=0-9" and "0-9" both give start 0
// and size 10. Open forms are refused, since each side must hold a number: "5-" fails on its end
// and "-5" on its start, both as an empty string.
yorv_sdk::Result<CopyRange> parse_copy_range(std::string_view text) {
  // The prefix is matched exactly. In "Bytes=0-9" it stays in place, and the start "Bytes=0" then
  // fails as an invalid digit.
  if (text.size() >= 6 && text.starts_with("bytes=")) text.remove_prefix(6);
  // The first dash divides the text, so "1-2-3" has the end "2-3", which fails as an invalid
  // digit.
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    return std::unexpected(common::new_yorv_error(
        "upload_part_copy::copy_source_range must be in format bytes=start-end"));
  }
  const std::string_view start_text = text.substr(0, dash);
  const std::string_view end_text = text.substr(dash + 1);
  auto start = offset_of(start_text);
  if (!start) {
    return std::unexpected(common::new_yorv_error_with_string(
        fmt::format("parse start_offset with input {} failed, {}", start_text, start.error())));
  }
  auto end = offset_of(end_text);
  if (!end) {
    return std::unexpected(common::new_yorv_error_with_string(
        fmt::format("parse end_offset with input {} failed, {}", end_text, end.error())));
  }
  // Equal offsets pass and mean one byte: "7-7" has size 1. The test must come before the
  // subtraction below, which is unsigned and would wrap for a smaller end.
  if (*end < *start) {
    return std::unexpected(
        common::new_yorv_error("upload_part_copy::end_offset must be greater than start_offset"));
  }
  // bytes=0-18446744073709551615 is one byte longer than 64 bits can say:
  // the size saturates.
  const std::uint64_t size = *end - *start == UINT64_MAX ? UINT64_MAX : *end - *start + 1;
  return CopyRange{*start, size};
}

}  // namespace

// Checks every option it refuses before it asks for a client, so a refused copy sends nothing.
// rename_object() relies on this method for its copy step.
Future<WithResponse<CopyResult>> QorvelYorvClient::copy_object(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::optional<std::string> src_if_match, std::optional<std::string> meta_directive,
    WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
    std::optional<SSEType> src_sse) const {
  // Absent and "STANDARD" are accepted alike, and neither is written to the request.
  if (write_parameters.storage_class && *write_parameters.storage_class != "STANDARD") {
    co_return std::unexpected(fields::refused("copy_object", "storage_class"));
  }
  if (meta_directive && *meta_directive != "COPY") {
    co_return std::unexpected(fields::refused("copy_object", "meta_directive"));
  }
  if (write_parameters.sse || src_sse) {
    co_return std::unexpected(uni_client::unsupported_arguments("copy_object", {"sse", "src_sse"},
                                                                uni_client::kQorvelYorvBackend));
  }
  // An empty source bucket stands for the destination's own, which upload_part_copy() does not
  // allow. The request has no source bucket set, so any other one has to be refused.
  if (!src_bucket.empty() && src_bucket != bucket) {
    co_return std::unexpected(
        common::new_yorv_error("copy_object::src_bucket must be equal to bucket"));
  }
  // Both conditions travel as headers. A value that cannot be a header is turned into an error
  // here, before any client is fetched.
  if (auto bad = fields::unsendable_condition(fields::kIfMatch, write_parameters.if_match)) {
    co_return std::unexpected(std::move(*bad));
  }
  if (auto bad = fields::unsendable_condition(fields::kCopySourceIfMatch, src_if_match)) {
    co_return std::unexpected(std::move(*bad));
  }
  auto client = co_await writes_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::CopyObjectInput input;
  input.key = std::move(key);
  input.src_key = std::move(src_key);
  // An absent content type leaves the input's string empty, which is what the metadata step below
  // tests for.
  if (write_parameters.content_type) input.content_type = std::move(*write_parameters.content_type);
  input.forbid_overwrite = write_parameters.forbid_overwrite;
  // Two separate conditions: this one guards the source object, and the write's if_match below
  // goes with the copy itself.
  if (src_if_match) input.copy_source_if_match = std::move(*src_if_match);
  if (write_parameters.if_match) input.if_match = std::move(*write_parameters.if_match);
  if (meta_parameters) {
    input.content_disposition = std::move(meta_parameters->content_disposition);
    // The write's content type wins; the metadata's fills in only when that one is absent or
    // empty.
    if (input.content_type.empty()) input.content_type = std::move(meta_parameters->content_type);
    input.meta = std::move(meta_parameters->user_meta);
  }
  // The first dereference opens the result and the second the client it holds, so the error check
  // above must come first.
  auto output = co_await qorvel_yorv_sdk::copy_object(**client, input);
  if (!output) co_return std::unexpected(fields::error_of(std::move(output.error())));
  co_return WithResponse<CopyResult>(CopyResult{}, fields::response_info(output->request_info));
}

Future<WithResponse<UploadPartCopyResult>> QorvelYorvClient::upload_part_copy(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
    std::optional<std::string> src_if_match, std::optional<SSEType> sse,
    std::optional<SSEType> src_sse) const {
  if (src_bucket != bucket) {
    co_return std::unexpected(common::new_yorv_error(
        "upload_part_copy::src_bucket must be same as bucket for qorvel_yorv client"));
  }
  if (src_sse || sse) {
    co_return std::unexpected(uni_client::unsupported_arguments(
        "upload_part_copy", {"sse", "src_sse"}, uni_client::kQorvelYorvBackend));
  }
  // The SDK's input takes numbers for the start and size, so there is no way to say "the whole
  // source" by leaving the range out.
  if (!copy_source_range) {
    co_return std::unexpected(common::new_yorv_error(
        "upload_part_copy::copy_source_range is required for qorvel_yorv client"));
  }
  // Parsed before the client is fetched, so a malformed range fails without a request.
  auto range = parse_copy_range(*copy_source_range);
  if (!range) co_return std::unexpected(std::move(range.error()));
  if (auto bad = fields::unsendable_condition(fields::kCopySourceIfMatch, src_if_match)) {
    co_return std::unexpected(std::move(*bad));
  }
  auto client = co_await writes_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::UploadPartCopyInput input;
  input.key = std::move(key);
  input.src_key = std::move(src_key);
  input.upload_id = std::move(upload_id);
  input.part_number = part_number;
  // The parsed range replaces the text: "bytes=1048576-2097151" is sent as start 1048576 and size
  // 1048576.
  input.start_offset = range->start;
  input.part_size = range->size;
  if (src_if_match) input.copy_source_if_match = std::move(*src_if_match);
  auto output = co_await qorvel_yorv_sdk::upload_part_copy(**client, input);
  if (!output) co_return std::unexpected(fields::error_of(std::move(output.error())));
  co_return WithResponse<UploadPartCopyResult>(
      UploadPartCopyResult{std::move(output->etag), output->part_number},
      fields::response_info(output->request_info));
}

Future<ResponseInfo> QorvelYorvClient::delete_object(std::string bucket, std::string key,
                                                     std::optional<std::string> version_id,
                                                     std::optional<std::string> if_match,
                                                     bool recursive) const {
  // Refused outright, since ignoring the flag would delete one key where the caller expected
  // everything below it to go.
  if (recursive) co_return std::unexpected(fields::refused("delete_object", "recursive"));
  if (auto bad = fields::unsendable_condition(fields::kIfMatch, if_match)) {
    co_return std::unexpected(std::move(*bad));
  }
  auto client = co_await writes_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::DeleteObjectInput input;
  input.key = std::move(key);
  // The input has plain strings here, so an absent version or condition is written as an empty
  // one.
  input.version_id = version_id.value_or(std::string());
  input.if_match = if_match.value_or(std::string());
  auto output = co_await qorvel_yorv_sdk::delete_object(**client, input);
  if (!output) co_return std::unexpected(fields::error_of(std::move(output.error())));
  co_return fields::response_info(output->request_info);
}

// Deletes the keys one at a time in the given order and stops at the first failure. Keys before it
// stay deleted and the error does not say how far the loop got. On success the response is that of
// the first delete.
Future<ResponseInfo> QorvelYorvClient::delete_multi_objects(std::string bucket,
                                                            std::vector<std::string> keys) const {
  std::optional<ResponseInfo> first;
  for (std::string& key : keys) {
    // The bucket is copied on each pass because the next one needs it again; the key is used once
    // and can be moved. A key listed twice is deleted twice.
    auto deleted =
        co_await delete_object(bucket, std::move(key), std::nullopt, std::nullopt, false);
    if (!deleted) co_return deleted;
    if (!first) first = std::move(*deleted);
  }
  // With no keys nothing is sent, and a default ResponseInfo comes back as success.
  co_return first.value_or(ResponseInfo{});
}

// Built from three requests, head, copy and delete, so it is not atomic: for a time both names
// exist. A failed head or copy leaves the source untouched, and a failed delete leaves the new
// object beside the old one.
Future<ResponseInfo> QorvelYorvClient::rename_object(std::string bucket, std::string key,
                                                     std::string new_key, bool recursive_mkdir,
                                                     bool forbid_overwrite) const {
  if (recursive_mkdir)
    co_return std::unexpected(fields::refused("rename_object", "recursive_mkdir"));
  // The copy and the delete are held to the version the head saw: a source
  // rewritten after the copy is not the object copied, and deleting it would
  // lose it. A refusal then fails the rename with both objects in place.
  std::optional<std::string> version;
  {
    // Bucket and key are copied in this block, not moved, because the copy and the delete still
    // need them. The scope also lets go of this client before those two steps fetch their own.
    auto client = co_await writes_.get_client(bucket);
    if (!client) co_return std::unexpected(std::move(client.error()));
    qorvel_yorv_sdk::HeadObjectInput input;
    input.key = key;
    auto head = co_await qorvel_yorv_sdk::head_object(**client, input);
    if (!head) co_return std::unexpected(fields::error_of(std::move(head.error())));
    // An empty etag leaves `version` unset, and the copy and delete then run without a condition.
    if (!head->etag.empty()) version = std::move(head->etag);
  }
  WriteParameters write;
  write.forbid_overwrite = forbid_overwrite;
  // The new key is the destination and comes first; the old key is the source. `version` is
  // copied, since the delete uses it again, and it guards the source, while forbid_overwrite in
  // `write` concerns the new name.
  auto copied = co_await copy_object(bucket, std::move(new_key), bucket, key, version, std::nullopt,
                                     std::move(write), std::nullopt, std::nullopt);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  // Must follow a successful copy: this removes the source, and it is the last use of bucket, key
  // and version, so they can be moved.
  auto deleted = co_await delete_object(std::move(bucket), std::move(key), std::nullopt,
                                        std::move(version), false);
  if (!deleted) co_return deleted;
  // The caller gets the copy's response, not that of the head or the delete.
  co_return std::move(copied->second);
}

Future<ResponseInfo> QorvelYorvClient::set_object_meta(std::string bucket, std::string key,
                                                       std::optional<std::string> version_id,
                                                       MetaParameters meta_parameters) const {
  // Refused whenever it is set, whatever its value; copy_object(), by contrast, accepts "COPY".
  if (meta_parameters.metadata_directive) {
    co_return std::unexpected(fields::refused("set_object_meta", "metadata_directive"));
  }
  auto client = co_await writes_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::SetObjectMetaInput input;
  input.key = std::move(key);
  input.version_id = version_id.value_or(std::string());
  // The fields are passed on even when empty. The object's present metadata is not read first, so
  // nothing is merged here.
  input.cache_control = std::move(meta_parameters.cache_control);
  input.content_disposition = std::move(meta_parameters.content_disposition);
  input.content_encoding = std::move(meta_parameters.content_encoding);
  input.content_language = std::move(meta_parameters.content_language);
  input.content_type = std::move(meta_parameters.content_type);
  input.meta = std::move(meta_parameters.user_meta);
  input.expires = meta_parameters.expires;
  auto output = co_await qorvel_yorv_sdk::set_object_meta(**client, input);
  if (!output) co_return std::unexpected(fields::error_of(std::move(output.error())));
  co_return fields::response_info(output->request_info);
}

}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv
