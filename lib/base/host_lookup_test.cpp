#include "base/host_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace mivra {
namespace {

using namespace std::chrono_literals;

// A resolver that answers only once the test lets it, and says when it has returned. Shared, so a
// lookup left behind may finish after the test's own frame is gone.
struct HeldResolver {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool returned = false;

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  void wait_returned() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return returned; });
  }
};

HostLookup held_lookup(const std::shared_ptr<HeldResolver>& held) {
  return [held](const std::string&, std::uint16_t) -> Result<std::vector<IpAddress>> {
    std::unique_lock lock(held->mutex);
    held->changed.wait(lock, [&] { return held->released; });
    held->returned = true;
    held->changed.notify_all();
    return std::vector<IpAddress>{IpAddress::v4({93, 184, 216, 34})};
  };
}

TEST(LookupWithin, AnswersWhatTheLookupAnswers) {
  const HostLookup lookup = [](const std::string& host,
                               std::uint16_t port) -> Result<std::vector<IpAddress>> {
    if (host == "node.test" && port == 443)
      return std::vector<IpAddress>{IpAddress::v4({1, 2, 3, 4})};
    return Error{"no such host"};
  };
  const auto found = lookup_within(lookup, "node.test", 443, 5s, [] { return false; });
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->ok());
  ASSERT_EQ(found->value().size(), 1u);
  EXPECT_EQ(address_text(found->value()[0]), "1.2.3.4");

  const auto missing = lookup_within(lookup, "other.test", 443, 5s, [] { return false; });
  ASSERT_TRUE(missing.has_value());
  ASSERT_FALSE(missing->ok());
  EXPECT_EQ(missing->error(), "no such host");
}

TEST(LookupWithin, AResolverThatDoesNotAnswerInTimeIsAnErrorAndItsLateAnswerIsDropped) {
  auto held = std::make_shared<HeldResolver>();
  const auto answer =
      lookup_within(held_lookup(held), "node.test", 443, 50ms, [] { return false; });
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error(), kLookupTimedOut);
  held->release();
  held->wait_returned();
}

TEST(LookupWithin, ALookupGivenUpAnswersNothingAtOnce) {
  auto held = std::make_shared<HeldResolver>();
  std::atomic<bool> give_up{false};
  std::thread giver([&] {
    std::this_thread::sleep_for(20ms);
    give_up = true;
  });
  // The limit is far off: only the give-up can end the wait.
  const auto answer =
      lookup_within(held_lookup(held), "node.test", 443, 1h, [&] { return give_up.load(); });
  giver.join();
  EXPECT_FALSE(answer.has_value());
  held->release();
  held->wait_returned();
}

}  // namespace
}  // namespace mivra
