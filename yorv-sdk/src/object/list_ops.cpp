#include "yorv_sdk/object/list_ops.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "yorv_sdk/request/attempt.h"

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined, for a new/delete mismatch; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace yorv_sdk {

namespace {

constexpr std::int64_t kDefaultJoinedCap = 1000;

template <class T>
void append_moved(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// A count the service gives may be anything: the sum stops at the ends of
// the range rather than wrapping round.
std::int64_t add_counts(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  using Limits = std::numeric_limits<std::int64_t>;
  return b > 0 ? Limits::max() : Limits::min();
}

// Every other field keeps the first page's value.
void join_page(ListObjectsType2Output& joined, ListObjectsType2Output&& page) {
  joined.key_count = add_counts(joined.key_count, page.key_count);
  joined.is_truncated = page.is_truncated;
  joined.next_continuation_token = std::move(page.next_continuation_token);
  append_moved(joined.contents, std::move(page.contents));
  append_moved(joined.common_prefixes, std::move(page.common_prefixes));
}

asio::awaitable<Result<ListObjectsType2Output>> list_pages(const YorvClientImpl& client,
                                                           const ListObjectsType2Input& input) {
  if (input.single_request) co_return co_await do_request<ListObjectsType2Output>(client, input);
  const internal::ListPageFetcher fetch = [&client](const ListObjectsType2Input& next) {
    return do_request<ListObjectsType2Output>(client, next);
  };
  co_return co_await internal::join_listing_pages(input, fetch);
}

}  // namespace

asio::awaitable<Result<ListObjectsType2Output>> list_objects_type2(
    const YorvClientImpl& client, const ListObjectsType2Input& input) {
  // A cancellation between pages unwinds at the next one.
  return cancellation_as_error(list_pages(client, input));
}

namespace internal {

asio::awaitable<Result<ListObjectsType2Output>> join_listing_pages(
    const ListObjectsType2Input& input, const ListPageFetcher& fetch) {
  ListObjectsType2Input next = input;
  if (next.max_keys <= 0) next.max_keys = kDefaultJoinedCap;
  const std::int64_t cap = next.max_keys;
  std::optional<ListObjectsType2Output> joined;
  // Every token asked with so far: a page that names one of them again, or
  // none, leads round to pages already fetched, and on without end.
  std::unordered_set<std::string> asked{next.continuation_token};
  for (;;) {
    Result<ListObjectsType2Output> page = co_await fetch(next);
    if (!page) co_return std::unexpected(std::move(page.error()));
    const bool token_moves = !page->next_continuation_token.empty() &&
                             !asked.contains(page->next_continuation_token);
    if (joined) {
      join_page(*joined, std::move(*page));
    } else {
      joined = std::move(*page);
    }
    const auto held =
        static_cast<std::int64_t>(joined->contents.size() + joined->common_prefixes.size());
    if (!joined->is_truncated || held >= cap || joined->key_count >= cap || !token_moves) {
      co_return std::move(*joined);
    }
    next.continuation_token = joined->next_continuation_token;
    asked.insert(next.continuation_token);
    // The entries held count too: a page whose count falls short of them
    // (or is negative) must not widen the request past the cap.
    next.max_keys = cap - std::max(joined->key_count, held);
  }
}

}  // namespace internal

}  // namespace yorv_sdk
