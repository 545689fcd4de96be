/*
 * Pairs each object operation's input record with the output record its response is parsed into,
 * and hands both to the shared request code. Inputs whose body is a file go through
 * do_request_async, because opening the file has to be awaited; the rest go through do_request.
 * Only list_objects_type2 has logic of its own: it fetches page after page and joins them. The
 * client and input are taken by reference, so callers keep both alive until the returned awaitable
 * has finished.
 */
#include "qorvel_yorv_sdk/object/ops.h"

#include "qorvel_yorv_sdk/request/attempt.h"

namespace qorvel_yorv_sdk {

asio::awaitable<Result<GetObjectOutput>> get_object(const YorvClientImpl& client,
                                                    const GetObjectInput& input) {
  return do_request<GetObjectOutput>(client, input);
}

asio::awaitable<Result<HeadObjectOutput>> head_object(const YorvClientImpl& client,
                                                      const HeadObjectInput& input) {
  return do_request<HeadObjectOutput>(client, input);
}

// An input can be sent once: translating it takes the stream out, and a second call with the same
// input fails with "body already consumed".
asio::awaitable<Result<PutObjectOutput>> put_object(const YorvClientImpl& client,
                                                    const PutObjectInput& input) {
  return do_request<PutObjectOutput>(client, input);
}

// Unlike the stream form, translation leaves the input's buffers in place, so the same input can
// be translated again for a retry.
asio::awaitable<Result<PutObjectOutput>> put_object_from_buffer(const YorvClientImpl& client,
                                                                const PutObjectFromBufferInput& input) {
  return do_request<PutObjectOutput>(client, input);
}

// Each translation opens the file anew, so a repeated attempt starts from a fresh reader.
asio::awaitable<Result<PutObjectOutput>> put_object_from_file(const YorvClientImpl& client,
                                                              const PutObjectFromFileInput& input) {
  return do_request_async<PutObjectOutput>(client, input);
}

// Appends are on the no-repeat list, so of the server's answers only 429 and 503 allow
// check_need_retry to ask for another attempt.
asio::awaitable<Result<AppendObjectOutput>> append_object_from_buffer(
    const YorvClientImpl& client, const AppendObjectFromBufferInput& input) {
  return do_request<AppendObjectOutput>(client, input);
}

asio::awaitable<Result<AppendObjectOutput>> append_object_from_file(
    const YorvClientImpl& client, const AppendObjectFromFileInput& input) {
  return do_request_async<AppendObjectOutput>(client, input);
}

asio::awaitable<Result<CopyObjectOutput>> copy_object(const YorvClientImpl& client,
                                                      const CopyObjectInput& input) {
  return do_request<CopyObjectOutput>(client, input);
}

asio::awaitable<Result<DeleteObjectOutput>> delete_object(const YorvClientImpl& client,
                                                          const DeleteObjectInput& input) {
  return do_request<DeleteObjectOutput>(client, input);
}

asio::awaitable<Result<GetFileStatusOutput>> get_file_status(const YorvClientImpl& client,
                                                             const GetFileStatusInput& input) {
  return do_request<GetFileStatusOutput>(client, input);
}

asio::awaitable<Result<SetObjectMetaOutput>> set_object_meta(const YorvClientImpl& client,
                                                             const SetObjectMetaInput& input) {
  return do_request<SetObjectMetaOutput>(client, input);
}

asio::awaitable<Result<ListObjectVersionsOutput>> list_object_versions(
    const YorvClientImpl& client, const ListObjectVersionsInput& input) {
  return do_request<ListObjectVersionsOutput>(client, input);
}

asio::awaitable<Result<ListObjectsType2Output>> list_objects_type2(
    const YorvClientImpl& client, const ListObjectsType2Input& input) {
  // Sends the caller's input unchanged and returns that one page, truncated or not.
  if (input.single_request) co_return co_await do_request<ListObjectsType2Output>(client, input);
  // A working copy, since the token and max_keys change from page to page while the input is
  // const.
  ListObjectsType2Input page = input;
  // Zero or a negative max_keys counts as 1000.
  const std::int64_t wanted = input.max_keys > 0 ? input.max_keys : 1000;
  page.max_keys = wanted;
  Result<ListObjectsType2Output> gathered = co_await do_request<ListObjectsType2Output>(client, page);
  if (!gathered) co_return gathered;
  for (;;) {
    // Counts what was really received, prefixes included, beside the key_count the service
    // reports; either one reaching the wanted number ends the loop.
    const auto entries = static_cast<std::int64_t>(
        gathered->objects.size() + (gathered->common_prefix ? gathered->common_prefix->size() : 0));
    // A page that names no further token, or the one it was fetched with,
    // would be fetched again and again: the page goes back as truncated.
    const bool token_moves = !gathered->next_continuation_token.empty() &&
                             gathered->next_continuation_token != page.continuation_token;
    if (!gathered->is_truncated || entries >= wanted || gathered->key_count >= wanted ||
        !token_moves) {
      co_return gathered;
    }
    page.continuation_token = gathered->next_continuation_token;
    // Asks for the remainder. With 1000 wanted and a first page of 400 keys, the next request asks
    // for 600. The check above guarantees that at least 1 is left.
    page.max_keys = wanted - gathered->key_count;
    Result<ListObjectsType2Output> next = co_await do_request<ListObjectsType2Output>(client, page);
    // A later page that fails turns the whole call into an error, and the pages gathered so far
    // are dropped.
    if (!next) co_return next;
    for (ListedObject& object : next->objects) gathered->objects.push_back(std::move(object));
    if (next->common_prefix) {
      // Created on first need, so a listing without prefixes keeps the field disengaged.
      if (!gathered->common_prefix) gathered->common_prefix.emplace();
      for (std::string& prefix : *next->common_prefix) {
        gathered->common_prefix->push_back(std::move(prefix));
      }
    }
    gathered->key_count += next->key_count;
    // Truncation and token follow the latest page, so the caller can continue from where the
    // joined result ends. Fields not merged here keep the first page's values.
    gathered->is_truncated = next->is_truncated;
    gathered->next_continuation_token = std::move(next->next_continuation_token);
  }
}

}  // namespace qorvel_yorv_sdk
