#include "yorv_sdk/object/append_ops.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "yorv_sdk/request/attempt.h"
#include "yorv_sdk/bucket/ops.h"
#include "yorv_sdk/object/get_ops.h"
#include "yorv_sdk/object/put_ops.h"

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined here, for a new/delete mismatch; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace yorv_sdk {

namespace {

// The ec of a HeadObject that found no object on a hierarchical bucket.
constexpr std::string_view kObjectMissingEc = "0017-00000003";

// Requests made on the caller's behalf carry its host and date, not its
// extra headers and query parameters.
GenericInput host_and_date(const GenericInput& generic_input) {
  GenericInput derived;
  derived.request_host = generic_input.request_host;
  derived.request_date = generic_input.request_date;
  return derived;
}

bool is_missing_object(const YorvError& error) {
  const YorvServerError* server = error.server();
  return server != nullptr && server->status_code == 404 && server->ec == kObjectMissingEc;
}

// The refusal of a create-only put: the key was taken by then.
bool is_refused_create(const YorvError& error) {
  const YorvServerError* server = error.server();
  return server != nullptr && server->status_code == 409;
}

// A file input is translated asynchronously; its host, date and extras
// reach the request all the same.
template <class Output, class Input>
asio::awaitable<Result<Output>> run_attempts(const YorvClientImpl& client, const Input& input) {
  if constexpr (std::is_base_of_v<AsyncInputTranslator, Input>) {
    return do_request_common<Output>(client, nullptr, &input, AsyncInputExtras::Applied);
  } else {
    return do_request_common<Output>(client, &input, nullptr);
  }
}

// The body of the derived put or modify: the same file, or the same
// buffers (shared: a buffer is immutable, so no copy is needed).
void carry_body(PutObjectFromFileInput& target, const AppendObjectFromFileInput& input) {
  target.file_path = input.file_path;
}
void carry_body(ModifyObjectFromFileInput& target, const AppendObjectFromFileInput& input) {
  target.file_path = input.file_path;
}
void carry_body(PutObjectFromBufferInput& target, const AppendObjectFromBufferInput& input) {
  target.content = input.content;
}
void carry_body(ModifyObjectFromBufferInput& target, const AppendObjectFromBufferInput& input) {
  target.content = input.content;
}

asio::awaitable<Result<PutObjectOutput>> put_whole(const YorvClientImpl& client,
                                                   const PutObjectFromFileInput& input) {
  return put_object_from_file(client, input);
}
asio::awaitable<Result<PutObjectOutput>> put_whole(const YorvClientImpl& client,
                                                   const PutObjectFromBufferInput& input) {
  return put_object_from_buffer(client, input);
}

// The object is missing and the write starts at its beginning: one put
// creates it. The caller's conditions go with it. It only creates: another
// writer may have made the object since the head, and its bytes are kept.
template <class PutInput, class AppendInput>
asio::awaitable<Result<AppendObjectOutput>> create_object(const YorvClientImpl& client,
                                                          const AppendInput& input) {
  PutInput put(trans_append_object_input(input));
  put.generic_input = host_and_date(input.generic_input);
  put.forbid_overwrite = true;
  put.if_match = input.if_match;
  put.if_none_match = input.if_none_match;
  if (input.async_data_transfer_listener) {
    put.set_async_data_transfer_listener(*input.async_data_transfer_listener);
  }
  carry_body(put, input);
  Result<PutObjectOutput> created = co_await put_whole(client, put);
  if (!created) co_return std::unexpected(std::move(created.error()));
  AppendObjectOutput output;
  output.request_info = std::move(created->request_info);
  output.next_append_offset = input.content_length;
  output.hash_crc64ecma = created->hash_crc64ecma;
  co_return output;
}

// The object exists (or was not looked at): the bytes go in with a modify,
// guarded by the caller's if_match, else by the entity tag the status check
// found. A modify has no If-None-Match: a caller's one is refused rather
// than dropped.
template <class ModifyInput, class AppendInput>
asio::awaitable<Result<AppendObjectOutput>> modify_object(const YorvClientImpl& client,
                                                          const AppendInput& input,
                                                          std::string found_etag) {
  if (!input.if_none_match.empty()) {
    co_return client_error("if-none-match is not supported when modifying an object");
  }
  ModifyInput modify(input.bucket, input.key);
  modify.generic_input = host_and_date(input.generic_input);
  modify.offset = input.offset;
  modify.content_length = input.content_length;
  modify.traffic_limit = input.traffic_limit;
  modify.notification_custom_parameters = input.notification_custom_parameters;
  modify.pre_hash_crc64ecma = input.pre_hash_crc64ecma;
  modify.if_match = input.if_match.empty() ? std::move(found_etag) : input.if_match;
  if (input.async_data_transfer_listener) {
    modify.set_async_data_transfer_listener(*input.async_data_transfer_listener);
  }
  carry_body(modify, input);
  Result<ModifyObjectOutput> modified = co_await run_attempts<ModifyObjectOutput>(client, modify);
  if (!modified) co_return std::unexpected(std::move(modified.error()));
  AppendObjectOutput output;
  output.request_info = std::move(modified->request_info);
  output.next_append_offset = modified->next_modify_offset;
  output.hash_crc64ecma = modified->hash_crc64ecma;
  co_return output;
}

template <class PutInput, class ModifyInput, class AppendInput>
asio::awaitable<Result<AppendObjectOutput>> write_at_offset(const YorvClientImpl& client,
                                                            const AppendInput& input) {
  GetBucketTypeInput lookup;
  lookup.bucket = input.bucket;
  lookup.generic_input = host_and_date(input.generic_input);
  Result<GetBucketTypeOutput> bucket_type = co_await get_bucket_type(client, lookup);
  if (!bucket_type) co_return std::unexpected(std::move(bucket_type.error()));
  if (bucket_type->bucket_type != BucketType::Hns) {
    co_return co_await run_attempts<AppendObjectOutput>(client, input);
  }
  Result<ObjectStatus> status = co_await check_object_status(
      client, input.bucket, input.key, input.offset, input.content_length, input.generic_input);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (status->missing) {
    Result<AppendObjectOutput> created = co_await create_object<PutInput>(client, input);
    if (created || !is_refused_create(created.error())) co_return created;
    // Created by another writer since the head: the write goes on as one
    // into the object that is there, as if the head had come after it.
    status = co_await check_object_status(client, input.bucket, input.key, input.offset,
                                          input.content_length, input.generic_input);
    if (!status) co_return std::unexpected(std::move(status.error()));
    if (status->missing) co_return created;
  }
  co_return co_await modify_object<ModifyInput>(client, input, std::move(status->etag));
}

}  // namespace

PutObjectBasicInput trans_append_object_input(const AppendObjectBasicInput& input) {
  PutObjectBasicInput put;
  put.bucket = input.bucket;
  put.key = input.key;
  put.content_length = input.content_length;
  put.cache_control = input.cache_control;
  put.content_disposition = input.content_disposition;
  put.content_encoding = input.content_encoding;
  put.content_language = input.content_language;
  put.content_type = input.content_type;
  put.expires = input.expires;
  put.acl = input.acl;
  put.grant_full_control = input.grant_full_control;
  put.grant_read = input.grant_read;
  put.grant_read_acp = input.grant_read_acp;
  put.grant_write = input.grant_write;
  put.grant_write_acp = input.grant_write_acp;
  put.storage_class = input.storage_class;
  put.website_redirect_location = input.website_redirect_location;
  put.meta = input.meta;
  put.notification_custom_parameters = input.notification_custom_parameters;
  put.traffic_limit = input.traffic_limit;
  put.object_expires = input.object_expires;
  return put;
}

asio::awaitable<Result<ObjectStatus>> check_object_status(
    const YorvClientImpl& client, const std::string& bucket, const std::string& key,
    std::int64_t offset, std::int64_t content_length, const GenericInput& generic_input) {
  if (offset > 0 || content_length < 0) co_return ObjectStatus{};
  HeadObjectInput head_input(bucket, key);
  head_input.generic_input = host_and_date(generic_input);
  Result<HeadObjectOutput> head = co_await head_object(client, head_input);
  if (!head) {
    if (is_missing_object(head.error())) co_return ObjectStatus{.etag = {}, .missing = true};
    co_return std::unexpected(std::move(head.error()));
  }
  if (head->content_length > 0) {
    co_return client_error(
        fmt::format("invalid offset,  expected {}, actual {}", head->content_length, offset));
  }
  co_return ObjectStatus{.etag = std::move(head->etag), .missing = false};
}

// Several requests: a cancellation between them unwinds at the next one.
asio::awaitable<Result<AppendObjectOutput>> append_object_from_file(
    const YorvClientImpl& client, const AppendObjectFromFileInput& input) {
  return cancellation_as_error(
      write_at_offset<PutObjectFromFileInput, ModifyObjectFromFileInput>(client, input));
}

asio::awaitable<Result<AppendObjectOutput>> append_object_from_buffer(
    const YorvClientImpl& client, const AppendObjectFromBufferInput& input) {
  return cancellation_as_error(
      write_at_offset<PutObjectFromBufferInput, ModifyObjectFromBufferInput>(client, input));
}

}  // namespace yorv_sdk
