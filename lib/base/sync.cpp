#include "base/sync.h"

namespace mivra {

OperationLock::Guard::Guard(Guard&& other) noexcept : owner_(other.owner_) {
  other.owner_ = nullptr;
}

OperationLock::Guard::~Guard() {
  if (owner_ != nullptr) owner_->unlock();
}

OperationLock::Guard OperationLock::lock() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
  return Guard(this);
}

std::optional<OperationLock::Guard> OperationLock::try_lock_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  if (turn_.wait_for(lock, limit, [&] { return serving_ == ticket; })) return Guard(this);
  // The turn has not come, so the ticket is still ahead of `serving_`: it is skipped later.
  abandoned_.insert(ticket);
  return std::nullopt;
}

std::uint64_t OperationLock::queued() const {
  std::lock_guard lock(mutex_);
  return next_ticket_ - serving_ - abandoned_.size();
}

void OperationLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
    while (abandoned_.erase(serving_) != 0) ++serving_;
  }
  turn_.notify_all();
}

CancelEpoch::Token CancelEpoch::arm() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

bool CancelEpoch::wait_for(Token token, std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, duration, [&] { return epoch_ != token; });
}

bool CancelEpoch::cancelled_since(Token token) const {
  std::lock_guard lock(mutex_);
  return epoch_ != token;
}

void CancelEpoch::notify_all() {
  {
    std::lock_guard lock(mutex_);
    ++epoch_;
  }
  changed_.notify_all();
}

}  // namespace mivra
