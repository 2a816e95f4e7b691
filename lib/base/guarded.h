#pragma once
// A value with its own mutex. Each connection field of the desktop state is one of these, so a
// short read or write of one field never waits for another, and no lock is held across a wait.

#include <mutex>
#include <optional>
#include <utility>

namespace mivra {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `fn(T&)` under the lock and answers its result.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);
    }
    // The previous value ends with `value` here, outside the lock: releasing a process or a pipe
    // may take a moment.
  }

  // Moves the value out, leaving a default-constructed one.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace mivra
