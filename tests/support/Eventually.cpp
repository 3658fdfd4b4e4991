#include "support/Eventually.h"

#include <thread>

namespace corvane {

bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + timeout;
  // Yield for the first two milliseconds (most conditions come that fast), then
  // poll every millisecond so that a long wait does not burn a core.
  const Clock::time_point spin_until = start + std::chrono::milliseconds(2);
  for (;;) {
    if (condition()) return true;
    Clock::time_point now = Clock::now();
    if (now >= deadline) return condition();
    if (now < spin_until)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

::testing::AssertionResult eventually(const std::function<bool()>& condition, std::string_view what,
                                      std::chrono::milliseconds timeout) {
  if (poll_until(condition, timeout)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << what << ": still not so after " << timeout.count() << " ms";
}

}  // namespace corvane
