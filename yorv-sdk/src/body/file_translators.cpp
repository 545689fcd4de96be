/*
 * Turns inputs that name a local file into HTTP requests whose body is read from that file. Each
 * trans() builds the request first, then has open_file_body attach a reader, and last settles
 * Content-Length from the file's size if the input states no length. The size comes back as an
 * optional inside a Result: an error ends the translation, while an empty value leaves the header
 * as it is.
 */
#include "yorv_sdk/body/file_translators.h"

#include <string>
#include <utility>

#include "request/unicode_text.h"
#include "yorv_sdk/body/file_reader.h"
#include "yorv_sdk/multipart/upload_part_records.h"
#include "yorv_sdk/object/append_records.h"
#include "yorv_sdk/object/put_records.h"

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined here, for a new/delete mismatch; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace yorv_sdk {

namespace {

// The whole file goes out unless the input states a length.
void set_length_from_file(HttpRequest& request, std::optional<std::uint64_t> file_size,
                          std::int64_t content_length) {
  // A negative content_length means not stated. A stated one, 0 included, leaves the header as the
  // earlier steps built it.
  if (file_size && content_length < 0) {
    request.header.insert_or_assign("Content-Length", std::to_string(*file_size));
  }
}

}  // namespace

// Borrows request and file_path across its waits, so both must live until it has finished; the
// callers here await it at once.
asio::awaitable<Result<std::optional<std::uint64_t>>> open_file_body(
    HttpRequest& request, std::string_view file_path, std::optional<std::int64_t> offset,
    bool blocking_mode) {
  // No path is no error: the request keeps the body it had, and without a size no Content-Length
  // is derived.
  if (file_path.empty()) co_return std::optional<std::uint64_t>{};
  std::string path(file_path);
  Result<OpenedFileReader> opened;
  if (offset) {
    opened = co_await FileReader::new_with_offset_and_mode(std::move(path), *offset, blocking_mode);
  } else {
    opened = co_await FileReader::new_with_mode(std::move(path), blocking_mode);
  }
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  request.body = std::move(opened->reader);
  // This is the size of the whole file even when reading starts at an offset, so a caller that
  // passes an offset must subtract it.
  co_return opened->file_size;
}

asio::awaitable<Result<HttpRequest>> PutObjectFromFileInput::trans(
    const ConfigHolder& config) const {
  Result<HttpRequest> request = trans_put_object_basic(*this, config);
  if (!request) co_return request;
  request->operation = "PutObjectFromFile";
  auto file_size =
      co_await open_file_body(*request, file_path, std::nullopt, config.file_reader_mode);
  if (!file_size) co_return std::unexpected(std::move(file_size.error()));
  set_length_from_file(*request, *file_size, content_length);
  co_return request;
}

asio::awaitable<Result<HttpRequest>> AppendObjectFromFileInput::trans(
    const ConfigHolder& config) const {
  Result<HttpRequest> request = trans_basic(config);
  if (!request) co_return request;
  request->operation = kOperation;
  // The whole file is appended, whatever the object's offset.
  auto file_size =
      co_await open_file_body(*request, file_path, std::nullopt, config.file_reader_mode);
  if (!file_size) co_return std::unexpected(std::move(file_size.error()));
  set_length_from_file(*request, *file_size, content_length);
  co_return request;
}

asio::awaitable<Result<HttpRequest>> ModifyObjectFromFileInput::trans(
    const ConfigHolder& config) const {
  Result<ModifyRequestParts> parts = inner_trans();
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  HttpRequest request;
  request.operation = kOperation;
  request.method = HttpMethodType::POST;
  // Only the bucket name is trimmed; the key goes in unchanged.
  request.bucket = std::string(internal::trim_unicode_white_space(bucket));
  request.key = key;
  request.request_context = std::move(parts->request_context);
  request.header = std::move(parts->header);
  request.query = std::move(parts->query);
  // The whole file is written at the input's offset in the object.
  auto file_size =
      co_await open_file_body(request, file_path, std::nullopt, config.file_reader_mode);
  if (!file_size) co_return std::unexpected(std::move(file_size.error()));
  set_length_from_file(request, *file_size, content_length);
  co_return request;
}

asio::awaitable<Result<HttpRequest>> UploadPartFromFileInput::trans(
    const ConfigHolder& config) const {
  Result<HttpRequest> request = trans_basic("UploadPartFromFile");
  if (!request) co_return request;
  // Checked before the file is opened and before the casts to unsigned below.
  if (offset < 0) co_return client_error("invalid offset for upload part");
  // Zero counts as a stated size; only a negative one leaves the length to be derived below. The
  // file reader is not told this size and runs on to the end of the file.
  if (part_size >= 0) request->header.insert_or_assign("Content-Length", std::to_string(part_size));
  auto file_size = co_await open_file_body(*request, file_path, offset, config.file_reader_mode);
  if (!file_size) co_return std::unexpected(std::move(file_size.error()));
  // Without a size the part runs from the offset to the end of the file.
  if (*file_size && part_size < 0) {
    // open_reader already refuses an offset beyond a known size; this keeps the subtraction below
    // from wrapping on its own account.
    if (**file_size < static_cast<std::uint64_t>(offset)) {
      co_return client_error("offset exceeds file size");
    }
    // A file of 1000 bytes with offset 300 gives a part of 700 bytes.
    request->header.insert_or_assign(
        "Content-Length", std::to_string(**file_size - static_cast<std::uint64_t>(offset)));
  }
  co_return request;
}

}  // namespace yorv_sdk
