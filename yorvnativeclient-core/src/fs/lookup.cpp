// Lookup: what a key names, from one file-status request.
#include <charconv>
#include <utility>

#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/fs/folder_recognition.h"

namespace yorvnativeclient_core {
namespace fs {
namespace {

// The error code of a missing bucket: a 404 that must stay an error.
constexpr std::string_view kNoSuchBucketEc = "0006-00000001";

// The not-found rule: a 404 that names no missing bucket is "nothing
// there" when the caller asked for that.
bool reads_as_nothing(const yorv_sdk::YorvError& error, bool none_if_not_found) {
  const yorv_sdk::YorvServerError* server = error.server();
  return server != nullptr && none_if_not_found && server->status_code == 404 &&
         server->ec != kNoSuchBucketEc;
}

}  // namespace

bool is_folder_answer(std::string_view asked, std::string_view answered,
                      std::string_view folder_marker) noexcept {
  if (answered != asked) {
    if (asked.empty()) return answered.find('/') != std::string_view::npos;
    if (!answered.starts_with(asked)) return false;
    // A "/" anywhere past K: the answer may be a sibling folder that sorts
    // before K's own "/" ("logs-old/y" for "logs"), and the service gives
    // it only when K itself names no object.
    return asked.back() == '/' || answered.find('/', asked.size()) != std::string_view::npos;
  }
  if (!asked.empty() && asked.back() == '/') return true;
  return folder_marker == "true";
}

std::uint64_t parse_crc64_text(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace fs

namespace yorv_client {

Future<std::optional<YorvInode>> YorvClient::async_lookup(std::string bucket, std::string key,
                                                          bool none_if_not_found) const {
  auto status = co_await async_get_file_status(bucket, key);
  if (!status) {
    if (fs::reads_as_nothing(status.error(), none_if_not_found)) co_return std::nullopt;
    co_return std::unexpected(std::move(status.error()));
  }
  const auto& [file_status, response] = *status;
  std::string_view marker;
  if (file_status.key == key && !(key.ends_with('/'))) {
    marker = common::get_header_value_str(response.headers, uni_client->folder_key());
  }
  bool folder = fs::is_folder_answer(key, file_status.key, marker);
  OptionalTime last_modified = file_status.last_modified;
  // An answer for another key means that no object has the asked one. A
  // sibling without a "/" ("e-1" for "e") may sort before the folder's
  // own keys and hide them: the folder is asked for by its own name.
  if (!folder && file_status.key != key && !key.empty() && !key.ends_with('/')) {
    auto below = co_await async_get_file_status(bucket, key + '/');
    if (!below) {
      if (fs::reads_as_nothing(below.error(), none_if_not_found)) co_return std::nullopt;
      co_return std::unexpected(std::move(below.error()));
    }
    folder = true;
    last_modified = below->first.last_modified;
  }
  YorvInode inode;
  inode.bucket = std::move(bucket);
  inode.last_modified = last_modified;
  if (folder) {
    inode.size = 0;
    inode.crc64 = 0;
    inode.is_file = false;
  } else {
    inode.size = file_status.size;
    inode.etag = file_status.etag;
    inode.crc64 = fs::parse_crc64_text(file_status.crc64);
    inode.is_file = true;
  }
  inode.key = std::move(key);
  co_return inode;
}

yorv_sdk::Result<std::optional<YorvInode>> YorvClient::lookup(std::string bucket, std::string key,
                                                              bool none_if_not_found) const {
  return run_blocking(async_lookup(std::move(bucket), std::move(key), none_if_not_found));
}

}  // namespace yorv_client
}  // namespace yorvnativeclient_core
