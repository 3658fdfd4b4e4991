// Bounded waits for a condition that another thread or process makes true.
//
//   ASSERT_TRUE(eventually([&] { return lock.queued() == 2; }, "both waiters queued"));
//
// eventually() polls the condition until it holds or the time runs out; on time-out
// its result fails the assertion with "<what>: still not so after <N> ms". The
// bound is generous (sanitizer builds and a loaded machine make every wait slow):
// it only matters when the condition never comes, and then the test fails with a
// message instead of hanging until the test runner kills it. A wait that checks a
// condition is what tests use to synchronize; a sleep is not.
//
// Thread-safe: any thread of a test may wait (gtest assertions are thread-safe).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string_view>

namespace corvane {

// The bound of every wait whose caller gives none.
inline constexpr std::chrono::milliseconds kWaitBound{30000};
// The same in the milliseconds of a Signal's or a Completion's timed wait.
inline constexpr int kWaitBoundMs = static_cast<int>(kWaitBound.count());

// Polls condition (yielding at first, then pausing a millisecond between polls)
// until it returns true (true) or timeout has passed (false). No failure is recorded:
// for helpers that report in their own way.
bool poll_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = kWaitBound);

// poll_until as an assertion: success, or a failure naming `what` and the time waited.
[[nodiscard]] ::testing::AssertionResult eventually(const std::function<bool()>& condition,
                                                    std::string_view what,
                                                    std::chrono::milliseconds timeout = kWaitBound);

}  // namespace corvane
