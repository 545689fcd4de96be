#pragma once
// The translations of the inputs that upload a local file:
// PutObjectFromFileInput, AppendObjectFromFileInput,
// ModifyObjectFromFileInput and UploadPartFromFileInput. Their `trans`
// members are defined in file_translators.cpp; this header holds what they
// share.
//
// Each translation runs the input's own checks first, then opens the file
// (on the blocking pool, in the client's file read mode) as the body of
// the request, so every attempt reads the file afresh from its starting
// point. The content is not read while translating. When the input states
// no length and the file's size is known, "Content-Length" is the size
// (less the offset for a part); request execution then cuts the body
// there and fails it when the file ends first.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/runtime/async.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/http_request.h"

namespace yorv_sdk {

// Opens `file_path`, positioned at `offset` when one is given, as the body
// of `request`, and answers the file's whole size when its metadata gave
// one. An empty path opens nothing: the request keeps no body and the
// answer is no size. Opening errors are answered unchanged.
asio::awaitable<Result<std::optional<std::uint64_t>>> open_file_body(
    HttpRequest& request, std::string_view file_path, std::optional<std::int64_t> offset,
    bool blocking_mode);

}  // namespace yorv_sdk
