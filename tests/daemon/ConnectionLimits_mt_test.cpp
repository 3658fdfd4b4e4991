// The connection limits under concurrent admissions and releases, as two listener
// threads and many ending sessions make them: the limits hold at every moment and
// every admission is given back exactly once.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "daemon/Daemon.h"

using namespace corvane;

namespace {

TEST(ConnectionLimitsConcurrency, LimitsHoldWhileThreadsAdmitAndRelease) {
  using V = ConnectionLimits::Verdict;
  constexpr int kMax = 20;
  constexpr int kPerAddress = 8;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  ConnectionLimits limits;
  limits.configure(kMax, kPerAddress);
  std::atomic<int> admitted{0};  // held in full now, as the threads count them
  std::atomic<int> per_address[4] = {};
  std::atomic<int> admin_only{0};
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      struct Held {
        bool local_socket;
        uint32_t address;
        int slot;
        V verdict;
      };
      std::vector<Held> held;
      for (int i = 0; i < kRounds; ++i) {
        int slot = (t + i) % 4;
        bool local_socket = slot == 3;
        // Slots 0 and 1 are other hosts, 2 is loopback, 3 the local socket.
        uint32_t address = local_socket ? 0
                           : slot == 2  ? htonl(0x7f000001)
                                        : htonl(0x0a000001 + static_cast<uint32_t>(slot));
        ConnectionLimits::Decision d = limits.admit(local_socket, address);
        if (d.verdict == V::Admitted) {
          if (admitted.fetch_add(1) + 1 > kMax) broken = true;
          if (!local_socket && per_address[slot].fetch_add(1) + 1 > kPerAddress) broken = true;
        } else if (d.verdict == V::AdminOnly) {
          admin_only.fetch_add(1);
          if (slot < 2) broken = true;  // never for another host
        }
        if (d.verdict != V::Refused) held.push_back({local_socket, address, slot, d.verdict});
        // Give back about as many as are taken, in another order than taken.
        if (!held.empty() && (i % 3 != 0 || held.size() > 6)) {
          Held h = held[static_cast<size_t>(i) % held.size()];
          held.erase(held.begin() + static_cast<long>(static_cast<size_t>(i) % held.size()));
          if (h.verdict == V::Admitted) {
            admitted.fetch_sub(1);
            if (!h.local_socket) per_address[h.slot].fetch_sub(1);
          } else {
            admin_only.fetch_sub(1);
          }
          limits.release(h.local_socket, h.address, h.verdict);
        }
      }
      for (const Held& h : held) {
        if (h.verdict == V::Admitted) {
          admitted.fetch_sub(1);
          if (!h.local_socket) per_address[h.slot].fetch_sub(1);
        } else {
          admin_only.fetch_sub(1);
        }
        limits.release(h.local_socket, h.address, h.verdict);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(broken.load()) << "a limit was passed";
  EXPECT_EQ(0, limits.open());
  EXPECT_EQ(0, limits.admin_only());
  // Everything given back: the limits admit as many again as at the start.
  for (int i = 0; i < kPerAddress; ++i)
    EXPECT_EQ(V::Admitted, limits.admit(false, htonl(0x0a000001)).verdict) << i;
  EXPECT_EQ(V::Refused, limits.admit(false, htonl(0x0a000001)).verdict);
}

}  // namespace
