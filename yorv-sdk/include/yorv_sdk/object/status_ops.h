#pragma once
// An object's file status and the replacement of its metadata. The client
// and the input must stay alive until the returned operation completes.
#include "platform/runtime/async.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/object/get_records.h"
#include "yorv_sdk/object/status_records.h"

namespace yorv_sdk {

// The bucket's type decides how the status is asked (get_bucket_type, from
// the client's cache when it can): a hierarchical bucket answers a head of
// the object ("HeadObject"), any other one the "stat" request
// ("GetFileStatus"). Errors of the lookup and of the head pass unchanged.
asio::awaitable<Result<GetFileStatusOutput>> get_file_status(const YorvClientImpl& client,
                                                             const GetFileStatusInput& input);

// The status a head answer gives: size, entity tag, type, the CRC-64 in
// decimal and the last-modified time in whole seconds; no CRC-32.
GetFileStatusOutput file_status_from_head(HeadObjectOutput head, std::string key);

asio::awaitable<Result<SetObjectMetaOutput>> set_object_meta(const YorvClientImpl& client,
                                                             const SetObjectMetaInput& input);

}  // namespace yorv_sdk
