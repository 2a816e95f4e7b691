#pragma once
// A slot filled once per lifetime with a shared object. Every caller gets the same object; callers
// that arrive while it is being made wait for it, and it is made exactly once. `T` may stay an
// incomplete type wherever the slot is only declared.

#include <memory>
#include <mutex>
#include <utility>

namespace mivra {

template <class T>
class OnceSlot {
 public:
  // The object in the slot, made by `make()` (answering std::shared_ptr<T>) on the first call.
  template <class Make>
  std::shared_ptr<T> get_or_create(Make&& make) {
    std::call_once(once_, [&] { value_ = std::forward<Make>(make)(); });
    return value_;
  }

 private:
  std::once_flag once_;
  std::shared_ptr<T> value_;
};

}  // namespace mivra
