// A queue that a loop waits on, with a deadline and a context, as a Go channel read in a select.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/context_wait.h"
#include "base/time.h"

namespace pelmor::base {

// Many posters, one or more readers; items come out in the order they were posted. A loop that
// waits on several sources gives each a way to post into one Mailbox<std::variant<...>> and uses
// ReceiveUntil with the next timer's deadline. Thread-safe.
template <typename T>
class Mailbox {
 public:
  // Unbounded unless `capacity` is given; a bounded mailbox refuses posts while full.
  explicit Mailbox(std::size_t capacity = 0) : capacity_(capacity) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Queues `item`; false (and `item` dropped) when a bounded mailbox is full.
  bool Post(T item) {
    {
      std::lock_guard lock(mutex_);
      if (capacity_ != 0 && items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    // All: a reader whose context has ended leaves without the item, and another must see it.
    changed_.notify_all();
    return true;
  }

  // The next item, waiting for one; nullopt once `ctx` has ended, even with items still queued
  // (TryReceive drains them).
  std::optional<T> Receive(const Context& ctx) {
    auto item = ReceiveUntil(SteadyTime::max(), ctx);
    if (!item) return std::nullopt;
    return std::move(*item);
  }

  // The next item, or why none came: the deadline passed or the context ended. An item already
  // queued is returned even when the deadline has passed.
  std::expected<T, WaitEnd> ReceiveUntil(SteadyTime deadline, const Context& ctx) {
    ContextWait wait(mutex_, changed_, ctx);
    if (auto end = wait.Until(deadline, [this] { return !items_.empty(); })) {
      return std::unexpected(*end);
    }
    return PopLocked();
  }

  // The next item if one is queued, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  T PopLocked() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
};

}  // namespace pelmor::base
