// The background lister of a list stream. Pages move through it without
// copying their object records; each item carries its own copies of the
// prefix and token texts.
#include "listing/lister.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log/log.h"
#include "platform/text/ids.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/listing/distributed_picking.h"
#include "yorvnativeclient_core/listing/split_objects.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::list_stream {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::list_stream";

using Clock = std::chrono::steady_clock;

std::uint64_t whole_millis(Clock::duration elapsed) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::optional<std::string> given(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A common prefix lies strictly under the prefix whose page reported it.
bool lies_under(std::string_view reported, std::string_view prefix) noexcept {
  return reported.size() > prefix.size() && reported.starts_with(prefix);
}

// Tells whether the continuation tokens of one prefix's pages come back to
// one already followed, so that its pages would come round for ever. It
// holds a single token (Brent's cycle test: the token at the last step that
// was a power of two), and finds any circle within about twice its length
// in pages, however long the listing.
class TokenCircle {
 public:
  void restart(std::string first) {
    mark_ = std::move(first);
    taken_ = 0;
    span_ = 1;
  }

  // Whether `next` leads back round; otherwise it counts as the next step.
  bool closes(const std::string& next) {
    if (next == mark_) return true;
    if (++taken_ == span_) {
      mark_ = next;
      taken_ = 0;
      span_ *= 2;
    }
    return false;
  }

 private:
  std::string mark_;
  std::uint64_t taken_ = 0;
  std::uint64_t span_ = 1;
};

// One run of the lister; its fields are the task's own state.
class Run {
 public:
  explicit Run(Lister lister) : lister_(std::move(lister)) {}

  asio::awaitable<void> operator()() {
    const std::string id = platform::uuid_v4();
    YORV_INFO(common::get_audit_log(), kModule,
              "[list_stream] background list started, bucket:{}, prefix: {}, id: {}",
              lister_.bucket, lister_.prefix, id);
    const Clock::time_point start = Clock::now();
    co_await list();
    YORV_INFO(common::get_audit_log(), kModule,
              "[list_stream] background list finished, bucket: {}, prefix: {}, total count: {}, "
              "request count: {}, request_cost: {} ms, total cost: {} ms, id: {}",
              lister_.bucket, lister_.prefix, total_count_, request_count_, request_cost_,
              whole_millis(Clock::now() - start), id);
  }

 private:
  asio::awaitable<void> list() {
    const bool delimited = !lister_.delimiter.empty();
    const std::optional<std::string> delimiter = given(lister_.delimiter);
    std::string prefix = lister_.prefix;
    std::string token = lister_.continuation_token;
    std::string start_after = lister_.start_after;
    std::deque<std::string> pending;
    TokenCircle circle;
    circle.restart(token);
    bool is_end = false;
    while (!is_end) {
      const Clock::time_point request_start = Clock::now();
      std::optional<std::string> sent_token = given(token);
      std::optional<std::string> sent_start_after = given(start_after);
      auto answer = co_await lister_.client->async_list_objects_no_stream(
          lister_.bucket, prefix, lister_.max_keys, delimiter, std::move(sent_token),
          std::move(sent_start_after));
      request_cost_ += whole_millis(Clock::now() - request_start);
      ++request_count_;
      if (!answer) {
        YORV_ERROR(common::get_common_log(), kModule,
                   "[list_stream] list objects in bucket {} failed, {}", lister_.bucket,
                   answer.error().to_string());
        co_await fail(std::move(answer.error()));
        co_return;
      }
      ObjectList& list = answer->first;
      // An object that does not begin with the prefix asked for is none of
      // this listing's: whoever acts on the entries (a folder copy, rename
      // or delete) would reach a key outside the folder it was given. The
      // page is not handed out.
      auto stray = std::ranges::find_if(
          list.objects, [&](const YorvObject& object) { return !object.key.starts_with(prefix); });
      if (stray != list.objects.end()) {
        auto error = common::new_yorv_error(fmt::format(
            "list objects in bucket {}: a page of prefix \"{}\" reported the object \"{}\", "
            "which does not lie under it",
            lister_.bucket, prefix, stray->key));
        YORV_ERROR(common::get_common_log(), kModule, "[list_stream] {}", error.to_string());
        co_await fail(std::move(error));
        co_return;
      }
      std::string item_prefix = prefix;
      std::string item_token = token;
      bool prefix_exhausted = false;
      // A truncated page without a way on fails the listing once its
      // entries are handed out: asking again with the empty token, with the
      // token just sent, or with one followed before, would list the same
      // entries for ever, and
      // ending there would pass a listing short of its rest off as complete.
      std::optional<yorv_sdk::YorvError> no_way_on;
      if (list.is_truncated && list.next_continuation_token.empty()) {
        no_way_on = common::new_yorv_error(fmt::format(
            "list objects in bucket {}: a truncated page of prefix \"{}\" came without a "
            "continuation token",
            lister_.bucket, prefix));
      } else if (list.is_truncated && list.next_continuation_token == token) {
        no_way_on = common::new_yorv_error(fmt::format(
            "list objects in bucket {}: a truncated page of prefix \"{}\" came with the "
            "continuation token it was asked with",
            lister_.bucket, prefix));
      } else if (list.is_truncated && circle.closes(list.next_continuation_token)) {
        no_way_on = common::new_yorv_error(fmt::format(
            "list objects in bucket {}: a truncated page of prefix \"{}\" came with a "
            "continuation token this listing already followed, so its pages would come round "
            "for ever",
            lister_.bucket, prefix));
      } else if (list.is_truncated) {
        token = std::move(list.next_continuation_token);
      } else {
        prefix_exhausted = true;
      }
      // Every worker walks the whole tree, whatever its share. A listing
      // that does not descend lists none of them: keeping them would hold
      // every prefix of the listing until it ends.
      if (delimited && lister_.delimiter_recursive) {
        for (const YorvCommonPrefix& entry : list.common_prefixes) {
          // One not strictly under this prefix would be listed again and
          // again: the descent fails once the page is handed out.
          if (!no_way_on && !lies_under(entry.prefix, prefix)) {
            no_way_on = common::new_yorv_error(fmt::format(
                "list objects in bucket {}: a page of prefix \"{}\" reported the common prefix "
                "\"{}\", which does not lie under it",
                lister_.bucket, prefix, entry.prefix));
          }
          pending.push_back(entry.prefix);
        }
      }
      is_end = !no_way_on && prefix_exhausted &&
               (!delimited || pending.empty() || !lister_.delimiter_recursive);
      Picked picked =
          pick_objects_by_distributed_info(std::move(list.objects), std::move(list.common_prefixes),
                                           lister_.distributed_info, counters_);
      if (!delimited) picked.common_prefixes.reset();
      total_count_ += picked.objects.size();
      if (picked.common_prefixes) total_count_ += picked.common_prefixes->size();
      if (!co_await send_page(std::move(picked), is_end, std::move(item_prefix),
                              std::move(item_token))) {
        YORV_WARN(common::get_common_log(), kModule,
                  "[list_stream] send on closed channel! bucket: {}", lister_.bucket);
        co_return;
      }
      if (no_way_on) {
        YORV_ERROR(common::get_common_log(), kModule, "[list_stream] {}", no_way_on->to_string());
        co_await fail(std::move(*no_way_on));
        co_return;
      }
      if (!is_end && prefix_exhausted) {
        prefix = std::move(pending.front());
        pending.pop_front();
        token.clear();
        start_after.clear();
        circle.restart(token);
      }
    }
  }

  // Ends the listing with `error`: its outcome holds it, and the receiver
  // gets it as the last item. Nobody may be left to receive it; that needs
  // no word.
  asio::awaitable<void> fail(yorv_sdk::YorvError error) {
    lister_.outcome->fail(error);
    auto failure = PageItem{true, std::unexpected(std::move(error))};
    co_await lister_.sender.send(std::move(failure));
  }

  // False when no receiver is left; the item is dropped, and with it its
  // read streams.
  asio::awaitable<bool> send(bool is_end, ListPage page, std::string prefix, std::string token) {
    auto item = PageItem{
        is_end, ListedPage{std::move(page), std::move(prefix), std::move(token), pages_sent_++}};
    auto sent = co_await lister_.sender.send(std::move(item));
    if (sent && is_end) lister_.outcome->complete();
    co_return sent.has_value();
  }

  asio::awaitable<bool> send_page(Picked picked, bool is_end, std::string prefix,
                                  std::string token) {
    const bool delimited = !lister_.delimiter.empty();
    if (!lister_.prefetch_acquirer || picked.objects.empty()) {
      ListPage page{std::move(picked.objects), std::move(picked.common_prefixes), std::nullopt};
      // Prefetching listings give a page of prefixes alone an empty list of
      // read streams.
      if (lister_.prefetch_acquirer && delimited && page.common_prefixes) {
        page.read_streams.emplace();
      }
      co_return co_await send(is_end, std::move(page), std::move(prefix), std::move(token));
    }
    std::deque<YorvObject>& objects = picked.objects;
    while (!objects.empty()) {
      auto permit = co_await lister_.prefetch_acquirer->acquire();
      // Closed with the channel: nobody is left to take the page.
      if (!permit) co_return false;
      common::SplitBatch batch = co_await common::split_objects(
          lister_.read_part_size, objects, lister_.client, lister_.prefetch_acquirer,
          std::move(*permit), lister_.bucket, lister_.fixed_part_size, lister_.with_sliding_window);
      const bool last = objects.empty();
      ListPage page{std::move(batch.objects), std::nullopt, std::move(batch.read_streams)};
      if (last && delimited) page.common_prefixes = std::move(picked.common_prefixes);
      // Named first: a temporary made inside a co_await expression is
      // destroyed twice by GCC 12.
      std::string item_prefix = last ? std::move(prefix) : prefix;
      std::string item_token = last ? std::move(token) : token;
      const bool sent = co_await send(last && is_end, std::move(page), std::move(item_prefix),
                                      std::move(item_token));
      if (!sent) co_return false;
    }
    co_return true;
  }

  Lister lister_;
  PickCounters counters_;
  std::uint64_t total_count_ = 0;
  std::uint64_t pages_sent_ = 0;
  std::int32_t request_count_ = 0;
  std::uint64_t request_cost_ = 0;
};

}  // namespace

asio::awaitable<void> run_lister(Lister lister) {
  Run run(std::move(lister));
  co_await run();
}

}  // namespace yorvnativeclient_core::list_stream
