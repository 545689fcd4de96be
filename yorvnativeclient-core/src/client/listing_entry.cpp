// The listing entry points of the core client: they only assemble a stream
// and hand it back; the stream's lister does the work.
#include <algorithm>
#include <utility>

#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/listing/iterator_stream.h"
#include "yorvnativeclient_core/listing/line_source.h"
#include "yorvnativeclient_core/listing/list_stream.h"

namespace yorvnativeclient_core::yorv_client {
namespace {

// Files opened ahead of the one being read, at most.
constexpr std::size_t kFilesOpenedAhead = 10;

}  // namespace

std::shared_ptr<list_stream::ListStream> YorvClient::list_objects(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    bool delimiter_recursive, std::string continuation_token, std::string start_after,
    const list_stream::ListOptions& options) {
  return list_stream::ListStream::create(
      runtime, shared_from_this(), std::move(bucket), std::move(prefix), std::move(delimiter),
      delimiter_recursive, max_keys, std::move(continuation_token), std::move(start_after),
      options.list_background_buffer_count, options.prefetch_concurrency, options.fixed_part_size,
      options.with_sliding_window, options.read_part_size, options.distributed_info);
}

std::shared_ptr<iterator_stream::IteratorStream> YorvClient::list_objects_from_local_files(
    std::vector<std::string> local_files, std::int64_t max_keys,
    const list_stream::ListOptions& options) {
  const std::size_t opened_ahead = std::min(local_files.size(), kFilesOpenedAhead);
  auto lines = common::new_multi_file_iterator(std::move(local_files), opened_ahead);
  return iterator_stream::IteratorStream::create(
      runtime, shared_from_this(), std::move(lines), max_keys,
      options.list_background_buffer_count, options.prefetch_concurrency, options.fixed_part_size,
      options.with_sliding_window, options.read_part_size, options.distributed_info);
}

}  // namespace yorvnativeclient_core::yorv_client
