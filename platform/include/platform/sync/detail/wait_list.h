#pragma once
// The parking machinery shared by the coroutine sync primitives.
//
// A primitive keeps its state in a shared object with a std::mutex and one
// or more WaitLists. A coroutine that cannot proceed parks a Node holding its
// completion handler; whoever unlinks the node under the mutex owns the
// completion and posts it to the waiter's executor. Cancellation (through
// the waiter's Asio cancellation slot) unlinks a still-parked node and
// completes it with operation_aborted; a node already unlinked has been
// granted, and the grant arrives as the completion's value, so nothing is
// lost: values are RAII objects (guards, permits) or are handed back.
//
// A parked node is also registered with its waiter's execution context
// (parked_waiters.h), which destroys it unrun if the context goes first.
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/runtime/async.h"
#include "platform/runtime/detail/parked_waiters.h"

namespace platform::detail {

struct NoPayload {};

// Boost 1.81's any_completion_handler move-assignment recurses forever (it
// copies through its converting constructor): move-construct and swap.
template <class Handler>
void assign_handler(Handler& target, Handler&& source) noexcept {
  Handler moved(std::move(source));
  target.swap(moved);
}

template <class Value, class Payload = NoPayload>
struct WaitNode : ParkedWaiter {
  using Handler = asio::any_completion_handler<void(boost::system::error_code, Value)>;
  Handler handler;
  asio::any_io_executor executor;
  Payload payload{};
  bool queued = false;
  typename std::list<std::shared_ptr<WaitNode>>::iterator position;
};

// Completes `handler` with (ec, value) on `executor`, never inline.
template <class Handler, class Value>
void post_completion(const asio::any_io_executor& executor, Handler&& handler,
                     boost::system::error_code ec, Value&& value) {
  asio::post(executor,
             [h = std::forward<Handler>(handler), ec, v = std::forward<Value>(value)]() mutable {
               std::move(h)(ec, std::move(v));
             });
}

template <class Value, class Payload = NoPayload>
class WaitList {
 public:
  using Node = WaitNode<Value, Payload>;
  using NodePtr = std::shared_ptr<Node>;

  bool empty() const noexcept { return nodes_.empty(); }
  std::size_t size() const noexcept { return nodes_.size(); }
  Node& front() noexcept { return *nodes_.front(); }

  void push(const NodePtr& node) {
    node->queued = true;
    node->position = nodes_.insert(nodes_.end(), node);
  }

  NodePtr pop_front() {
    NodePtr node = std::move(nodes_.front());
    nodes_.pop_front();
    node->queued = false;
    return node;
  }

  void unlink(Node& node) {
    if (!node.queued) return;
    node.queued = false;
    nodes_.erase(node.position);
  }

  template <class F>
  void for_each(F&& f) {
    for (auto& node : nodes_) f(*node);
  }

  // Unlinks every node; the caller completes them outside the lock.
  std::list<NodePtr> take_all() {
    std::list<NodePtr> all;
    all.swap(nodes_);
    for (auto& node : all) node->queued = false;
    return all;
  }

 private:
  std::list<NodePtr> nodes_;
};

// Completes an unlinked node with a value, on its executor. Under the
// owner's lock.
template <class Node, class Value>
void complete(Node& node, Value&& value) {
  post_completion(node.executor, std::move(node.handler), boost::system::error_code{},
                  std::forward<Value>(value));
  node.leave_registry();
}

// A node that knows its owner, so that a dying context can unlink it.
template <class Owner, class Value, class Payload, class OnCancel>
class OwnedWaitNode final : public WaitNode<Value, Payload> {
 public:
  OwnedWaitNode(const std::shared_ptr<Owner>& owner, WaitList<Value, Payload> Owner::*list,
                OnCancel on_cancel)
      : owner_(owner), list_(list), on_cancel_(std::move(on_cancel)) {}

 private:
  void reclaim() noexcept override {
    // Destroyed last, once the owner's lock is released.
    typename WaitNode<Value, Payload>::Handler doomed;
    if (auto owner = owner_.lock()) {
      std::lock_guard lock(owner->mutex);
      if (this->queued) {
        ((*owner).*list_).unlink(*this);
        assign_handler(doomed, std::move(this->handler));
        on_cancel_(*owner);  // as for a cancelled waiter: it may have held others back
      }
      this->leave_registry();
    } else {
      this->leave_registry();
    }
  }

  std::weak_ptr<Owner> owner_;
  WaitList<Value, Payload> Owner::*list_;
  OnCancel on_cancel_;
};

// Parks the calling coroutine on `list` of `owner` (a shared state with a
// `mutex` member). `try_now(owner, payload)` runs under the owner's lock
// first: when it returns a value the coroutine does not park. Completions
// are always posted, so they may be issued with the owner's lock held. `on_cancel(owner)` runs
// under the lock after a parked node was cancelled (to re-run grants the
// cancelled head was blocking); it may be a no-op.
template <class Value, class Payload, class Owner, class TryNow, class OnCancel>
asio::awaitable<Value> park(std::shared_ptr<Owner> owner, WaitList<Value, Payload> Owner::*list,
                            Payload payload, TryNow try_now, OnCancel on_cancel) {
  auto executor = co_await asio::this_coro::executor;
  using Node = WaitNode<Value, Payload>;
  auto initiation = [&](auto handler) {
    std::unique_lock lock(owner->mutex);
    if (std::optional<Value> ready = try_now(*owner, payload)) {
      post_completion(executor, std::move(handler), boost::system::error_code{}, std::move(*ready));
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::shared_ptr<Node> node =
        std::make_shared<OwnedWaitNode<Owner, Value, Payload, OnCancel>>(owner, list, on_cancel);
    assign_handler(node->handler, typename Node::Handler(std::move(handler)));
    node->executor = executor;
    node->payload = std::move(payload);
    node->enter_registry(node->executor);
    ((*owner).*list).push(node);
    if (slot.is_connected()) {
      slot.assign([weak_owner = std::weak_ptr<Owner>(owner), weak_node = std::weak_ptr<Node>(node),
                   list, on_cancel](asio::cancellation_type_t) mutable {
        auto strong_owner = weak_owner.lock();
        auto strong_node = weak_node.lock();
        if (!strong_owner || !strong_node) return;
        std::unique_lock lock(strong_owner->mutex);
        if (!strong_node->queued) return;  // already granted: the grant wins
        ((*strong_owner).*list).unlink(*strong_node);
        auto handler = std::move(strong_node->handler);
        on_cancel(*strong_owner);
        post_completion(strong_node->executor, std::move(handler), asio::error::operation_aborted,
                        Value{});
        strong_node->leave_registry();
      });
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(boost::system::error_code, Value)>(
      initiation, asio::use_awaitable);
}

}  // namespace platform::detail
