#pragma once
// Writes at a byte position, from a local file or from memory. The bucket's
// type (get_bucket_type, from the client's cache when it can) chooses the
// road:
//   - flat namespace, or no type stated: one append ("AppendObjectFrom...")
//     at the input's offset;
//   - hierarchical namespace: a modify ("ModifyObjectFrom...") at the
//     offset, or, when a write at offset 0 of a known length finds no object
//     (HeadObject: 404 with ec "0017-00000003"), a whole-object put that
//     creates it. A write at offset 0 into an object that already holds data
//     is refused with "invalid offset,  expected {}, actual {}".
//     The put forbids overwriting: when another writer made the object
//     after the head, the put is refused (409) and the object is looked at
//     once more; the write then goes on as one into an existing object (a
//     modify under its tag, or the refusal above). Such a put is not sent
//     again after a lost answer (request/retry.h).
// Whatever was sent, the answer is an AppendObjectOutput. The client and
// the input must stay alive until the returned operation completes; the
// input is never changed.
//
// Appends and modifies are not idempotent: they are retried only when the
// service answered 429 or 503 (it did not apply them), never after a
// transport failure, a 408 or another 5xx, where the bytes may have been
// written and a retry would meet a moved offset.
//
// The caller's own conditions are never dropped on the hierarchical road:
// the modify sends the caller's if_match (in place of the entity tag the
// status check found) and the put sends if_match and if_none_match; a
// modify cannot carry If-None-Match, so an input that sets it fails there
// with "if-none-match is not supported when modifying an object" before
// any write.
#include <cstdint>
#include <string>

#include "platform/runtime/async.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/generic_input.h"
#include "yorv_sdk/object/append_records.h"
#include "yorv_sdk/object/put_records.h"

namespace yorv_sdk {

asio::awaitable<Result<AppendObjectOutput>> append_object_from_file(
    const YorvClientImpl& client, const AppendObjectFromFileInput& input);

asio::awaitable<Result<AppendObjectOutput>> append_object_from_buffer(
    const YorvClientImpl& client, const AppendObjectFromBufferInput& input);

// What a write on a hierarchical bucket needs to know of the object.
struct ObjectStatus {
  std::string etag;      // empty when no head was made or the object is missing
  bool missing = false;  // the head found no object

  friend bool operator==(const ObjectStatus&, const ObjectStatus&) = default;
};

// Present with no entity tag, without a request, when `offset` is above 0
// or `content_length` is negative; otherwise heads the object (carrying
// only the host and date of `generic_input`): missing on 404 with ec
// "0017-00000003"; present with its entity tag when it holds no data; the
// client error "invalid offset,  expected {}, actual {}" (its length, then
// `offset`) when it does; any other error of the head unchanged.
asio::awaitable<Result<ObjectStatus>> check_object_status(
    const YorvClientImpl& client, const std::string& bucket, const std::string& key,
    std::int64_t offset, std::int64_t content_length, const GenericInput& generic_input);

// The put fields of an append that turns into a whole-object put: bucket,
// key, content length, the content headers, access control, storage class,
// redirect, metadata, notification parameters, traffic limit and object
// expiry; nothing else.
PutObjectBasicInput trans_append_object_input(const AppendObjectBasicInput& input);

}  // namespace yorv_sdk
