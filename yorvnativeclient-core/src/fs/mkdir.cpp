// Mkdir: the marker object of a folder, level by level when parents are
// asked for or every level must be checked first.
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::yorv_client {
namespace {

// "a//b/" gives "a", "", "b": empty segments are levels of their own; the
// empty segment after the final "/" is not a level.
std::vector<std::string_view> levels_of(std::string_view folder) {
  // The views point into the caller's string, so that string must outlive them unchanged. Text
  // after the last "/" is dropped: "a/b" would give only "a", which is why the caller appends the
  // "/" first.
  std::vector<std::string_view> levels;
  std::size_t start = 0;
  for (std::size_t at = folder.find('/'); at != std::string_view::npos;
       at = folder.find('/', start)) {
    levels.push_back(folder.substr(start, at - start));
    start = at + 1;
  }
  return levels;
}

}  // namespace

// The etag returned is the one from the last marker put, that of the folder itself. The first
// error ends the walk, and markers put in earlier rounds stay.
Future<std::string> YorvClient::async_mkdir(std::string bucket, std::string folder,
                                            std::optional<std::string> content_type,
                                            std::optional<SSEType> sse,
                                            std::optional<MetaParameters> meta,
                                            bool create_parents, bool check_exists) const {
  if (folder.empty()) co_return std::unexpected(common::new_yorv_error("folder is empty"));
  if (!folder.ends_with('/')) folder.push_back('/');
  WriteParameters parameters;
  if (content_type) parameters.set_content_type(std::move(*content_type));
  if (sse) parameters.set_sse(std::move(*sse));

  // With no parents to put and nothing to check, one put of the full name is enough, and the
  // arguments can be moved into it.
  if (!create_parents && !check_exists) {
    auto put = co_await async_put_object_from_buffer(std::move(bucket), std::move(folder),
                                                     std::nullopt, 0, std::move(parameters),
                                                     std::move(meta));
    if (!put) co_return std::unexpected(std::move(put.error()));
    co_return std::move(put->first.etag);
  }

  // The levels are views into folder, so folder must not be moved or changed from here on.
  const std::vector<std::string_view> levels = levels_of(folder);
  // Asked for at most once, at the first parent level when create_parents is set. A folder of a
  // single level never needs it.
  std::optional<yorv_sdk::BucketType> bucket_type;
  std::string running_prefix;
  std::string etag;
  for (std::size_t index = 0; index < levels.size(); ++index) {
    std::string key = fmt::format("{}{}/", running_prefix, levels[index]);
    // Parents are checked as well as the last level: with "a/" present, "a/b/" already ends in the
    // first round. The lookup is told to give nothing for a missing key, so an error here is a
    // real failure.
    if (check_exists) {
      auto found = co_await async_lookup(bucket, key, true);
      if (!found) co_return std::unexpected(std::move(found.error()));
      if (*found) {
        co_return yorv_sdk::client_error(fmt::format("check_exists error: {} is exists", key),
                                         yorv_sdk::GenericError::default_error("-1"));
      }
    }
    // The last level is put in any bucket. A parent is put only with create_parents and in a flat
    // bucket; with check_exists alone parents are looked up but not made.
    bool put_level = index + 1 == levels.size();
    if (!put_level && create_parents) {
      if (!bucket_type) {
        auto asked = co_await async_get_bucket_type(bucket);
        if (!asked) co_return std::unexpected(std::move(asked.error()));
        bucket_type = asked->first;
      }
      // Hierarchical buckets keep the parents of a folder themselves.
      put_level = *bucket_type == yorv_sdk::BucketType::Fns;
    }
    if (put_level) {
      // Key, parameters and meta are not moved here: the key becomes the next prefix, and later
      // levels need the other two again.
      auto put = co_await async_put_object_from_buffer(bucket, key, std::nullopt, 0, parameters,
                                                       meta);
      if (!put) co_return std::unexpected(std::move(put.error()));
      etag = std::move(put->first.etag);
    }
    // After "a/" the next level "b" becomes "a/b/". An empty level adds only its "/", so "a//b/"
    // walks "a/", "a//", "a//b/".
    running_prefix = std::move(key);
  }
  co_return etag;
}

// The blocking form takes no SSE setting and passes none on.
yorv_sdk::Result<std::string> YorvClient::mkdir(std::string bucket, std::string folder,
                                                std::optional<std::string> content_type,
                                                std::optional<MetaParameters> meta,
                                                bool create_parents, bool check_exists) const {
  return run_blocking(async_mkdir(std::move(bucket), std::move(folder), std::move(content_type),
                                  std::nullopt, std::move(meta), create_parents, check_exists));
}

}  // namespace yorvnativeclient_core::yorv_client
