#pragma once
// The pages of one listing stream on their way to Python.
//
// A next takes its page out of the core stream before Python has it: when
// the call's future is cancelled (or its loop closed, or its wait
// interrupted) in between, the call's outcome is dropped, and the page with
// it would be lost to the listing without a word. A page handed out here
// comes back when it is dropped unconverted, and a later next hands it out
// before asking the core stream. A next that meets the core stream's end
// or failure waits until no page is on its way any more, counting those
// another next is still taking out of the core stream: one that comes back
// is handed out before the end or the failure, never after it.
//
// Pages that carry their position in the listing (an index and where to
// resume) are counted until Python has them: a page that came back goes
// out after others the core stream gave since, so the stream's own
// position may already be past it, and a listing resumed from there would
// never list it. For the same reason the position never passes a page
// that another next has taken out of the core stream but not counted yet.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/sync/notify.h"
#include "yorv_sdk/request/error.h"

namespace yorvnativeclient {

// Where a page lies in its listing: the prefix whose listing produced it,
// the continuation token its request was sent with (resuming from it lists
// the page again) and its place among the pages.
struct PagePosition {
  std::string prefix;
  std::string continuation_token;
  std::uint64_t index = 0;
};

// A page that may carry its position.
template <class Page>
concept PositionedPage = requires(const Page& page) {
  { page.position } -> std::convertible_to<const std::optional<PagePosition>&>;
};

template <class Page>
class HandedPages {
 public:
  // A page (or the end) in a call's outcome: converted with take(), or
  // given back when dropped.
  class Handed {
   public:
    Handed(std::optional<Page> page, std::shared_ptr<HandedPages> pages)
        : page_(std::move(page)), pages_(std::move(pages)) {}
    Handed(Handed&& other) noexcept
        : page_(std::exchange(other.page_, std::nullopt)), pages_(std::move(other.pages_)) {}
    Handed& operator=(Handed&& other) noexcept {
      if (this != &other) {
        give_back();
        page_ = std::exchange(other.page_, std::nullopt);
        pages_ = std::move(other.pages_);
      }
      return *this;
    }
    ~Handed() { give_back(); }

    // The page for Python; nothing at the end.
    std::optional<Page> take() {
      std::optional<Page> page = std::exchange(page_, std::nullopt);
      if (page && pages_) pages_->arrived(*page);
      return page;
    }

   private:
    void give_back() {
      if (page_ && pages_) pages_->came_back(std::move(*page_));
      page_.reset();
    }

    std::optional<Page> page_;
    std::shared_ptr<HandedPages> pages_;
  };

  // The next page: one that came back, else the core stream's (`next`
  // gives a Result of an optional page), else the end or the core stream's
  // failure once no page is on its way. A failure is the core stream's for
  // good (a later next meets it again), so a page that comes back goes out
  // before it: no page is handed out after a failure. The end and a failure
  // are asked for once: asking again while waiting would wake the other
  // waiting nexts, which would ask and wake it in turn.
  template <class Next>
  static asio::awaitable<yorv_sdk::Result<Handed>> next(std::shared_ptr<HandedPages> pages,
                                                        Next next) {
    std::optional<yorv_sdk::Result<std::optional<Page>>> taken;
    while (true) {
      if (auto page = pages->take_back()) co_return hand_out(pages, std::move(page));
      if (!taken) {
        // Counted while it asks: the core stream may have given its page
        // (and the end to a next after it) before it is handed out.
        Asking asking(pages);
        taken = co_await next();
        if (*taken && **taken) {
          pages->remember(***taken);
          co_return hand_out(pages, std::move(**taken));
        }
      }
      // Registered before the tests: a page that comes back after them
      // wakes the wait; one that came back before them goes out now.
      auto notified = pages->changed_.notified();
      if (pages->has_back()) continue;
      if (pages->settled()) {
        if (!*taken) co_return std::unexpected(std::move(taken->error()));
        co_return Handed(std::nullopt, nullptr);
      }
      co_await notified.wait();
    }
  }

  // Where a listing resumed from the stream must start: the earliest page
  // taken out of the core stream that Python does not have yet (on its way,
  // or come back), else the last page taken (resuming lists it again). A
  // page another next is still taking holds it at the page before, since
  // the core stream's own position may already be past it. None before the
  // first page is counted.
  std::optional<PagePosition> resume_from() {
    std::lock_guard lock(mutex_);
    if (!unread_.empty() && unread_.begin()->first < next_in_order_) {
      return unread_.begin()->second;
    }
    return last_in_order_;
  }

  // Nexts parked for a page on its way; for diagnostics and tests.
  std::size_t waiting_nexts() const { return changed_.waiter_count(); }

 private:
  // A next asking the core stream, from its call to its page's hand-out
  // (which counts the page on its way first) or to its end.
  class Asking {
   public:
    explicit Asking(std::shared_ptr<HandedPages> pages) : pages_(std::move(pages)) {
      std::lock_guard lock(pages_->mutex_);
      ++pages_->asking_;
    }
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;
    ~Asking() {
      {
        std::lock_guard lock(pages_->mutex_);
        --pages_->asking_;
      }
      pages_->changed_.notify_waiters();
    }

   private:
    std::shared_ptr<HandedPages> pages_;
  };

  static Handed hand_out(const std::shared_ptr<HandedPages>& pages, std::optional<Page> page) {
    if (page) {
      std::lock_guard lock(pages->mutex_);
      ++pages->on_the_way_;
    }
    return Handed(std::move(page), pages);
  }

  std::optional<Page> take_back() {
    std::lock_guard lock(mutex_);
    if (back_.empty()) return std::nullopt;
    std::optional<Page> page(std::move(back_.front()));
    back_.pop_front();
    return page;
  }

  bool has_back() {
    std::lock_guard lock(mutex_);
    return !back_.empty();
  }

  bool settled() {
    std::lock_guard lock(mutex_);
    return on_the_way_ == 0 && asking_ == 0 && back_.empty();
  }

  void remember(const Page& page) {
    if constexpr (PositionedPage<Page>) {
      if (!page.position) return;
      const PagePosition& at = *page.position;
      std::lock_guard lock(mutex_);
      unread_.emplace(at.index, at);
      if (at.index > next_in_order_) ahead_.emplace(at.index, at);
      if (at.index != next_in_order_) return;
      last_in_order_ = at;
      ++next_in_order_;
      for (auto it = ahead_.begin(); it != ahead_.end() && it->first == next_in_order_;
           it = ahead_.erase(it)) {
        last_in_order_ = std::move(it->second);
        ++next_in_order_;
      }
    }
  }

  void arrived(const Page& page) {
    {
      std::lock_guard lock(mutex_);
      --on_the_way_;
      if constexpr (PositionedPage<Page>) {
        if (page.position) unread_.erase(page.position->index);
      }
    }
    changed_.notify_waiters();
  }

  void came_back(Page page) {
    {
      std::lock_guard lock(mutex_);
      --on_the_way_;
      back_.push_back(std::move(page));
    }
    changed_.notify_waiters();
  }

  std::mutex mutex_;
  // At most one page per next call that was dropped: bounded by the calls.
  std::deque<Page> back_;
  std::size_t on_the_way_ = 0;
  // Nexts asking the core stream now.
  std::size_t asking_ = 0;
  // Positions of the pages taken that Python does not have yet, by index.
  std::map<std::uint64_t, PagePosition> unread_;
  // The core stream numbers its pages from 0: every page below
  // next_in_order_ was counted, the last of them at last_in_order_; those
  // counted past one another next is still taking wait in ahead_.
  std::uint64_t next_in_order_ = 0;
  std::optional<PagePosition> last_in_order_;
  std::map<std::uint64_t, PagePosition> ahead_;
  platform::Notify changed_;
};

}  // namespace yorvnativeclient
