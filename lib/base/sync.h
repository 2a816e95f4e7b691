#pragma once
// Synchronisation primitives shared by the engine.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

namespace mivra {

// A mutex that admits waiters strictly in order of arrival (ticket lock), so a disconnect that
// arrives after a connect also runs after it.
class OperationLock {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class OperationLock;
    explicit Guard(OperationLock* owner) : owner_(owner) {}
    OperationLock* owner_;
  };

  Guard lock();
  // Waits at most `limit` for the turn; nothing when it did not come. A waiter that gives up
  // leaves the queue: its turn is skipped and the waiters behind it keep their order.
  std::optional<Guard> try_lock_for(std::chrono::milliseconds limit);
  // The holder and the waiters queued behind it.
  std::uint64_t queued() const;

 private:
  void unlock();
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;  // tickets of waiters that gave up, all above serving_
};

// Wakes every current waiter at once. `arm()` returns the current epoch; `wait_for` returns true
// (cancelled) as soon as `notify_all()` has moved the epoch past the armed one, false when the
// duration elapsed first. Arming before reading the connect generation closes the race between a
// check and the wait that follows it.
class CancelEpoch {
 public:
  using Token = std::uint64_t;

  Token arm() const;
  [[nodiscard]] bool wait_for(Token token, std::chrono::milliseconds duration) const;
  [[nodiscard]] bool cancelled_since(Token token) const;
  void notify_all();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t epoch_ = 0;
};

}  // namespace mivra
