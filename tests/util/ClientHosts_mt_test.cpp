// The host table against a resolver of the test's own: a slow answer for one host
// holds up no lookup of another, and the records kept for clients stay within their
// bound however many addresses connect (real connections from distinct loopback
// addresses: every 127.x.y.z is this machine on Linux).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "util/Domain.h"

using namespace corvane;

namespace {

uint32_t ip(const char* text) {
  in_addr a{};
  inet_aton(text, &a);
  return a.s_addr;
}

std::string name_of(HostRecord* record) {
  ExclusiveLock hold(host_table_lock());
  return record->name.c_str();
}

// The resolver of the tests: "slow" names and the address 127.1.1.1 wait until the
// test opens the gate; every other address resolves to nothing at once, and
// "localhost" to 127.0.0.1.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;

  void pass() {
    std::unique_lock<std::mutex> hold(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait_for(hold, kWaitBound, [this] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait_waiting(int n) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, kWaitBound, [&] { return waiting >= n; });
  }
};
Gate* g_gate = nullptr;
std::atomic<int> g_address_lookups{0};

bool test_by_name(const char* name, HostAnswer& answer) {
  std::string n = name;
  if (n.rfind("slow", 0) == 0 && g_gate != nullptr) g_gate->pass();
  if (n != "localhost" && n.rfind("slow", 0) != 0) return false;
  answer.canonical = name;
  answer.addresses.push_back(n == "localhost" ? ip("127.0.0.1") : ip("127.1.1.2"));
  return true;
}

bool test_by_address(uint32_t address, HostAnswer& answer) {
  ++g_address_lookups;
  if (address == ip("127.1.1.1")) {
    if (g_gate != nullptr) g_gate->pass();
    answer.canonical = "Slow-Client.Example";
    answer.addresses.push_back(address);
    return true;
  }
  return false;
}

class ClientHosts : public ::testing::Test {
 protected:
  void SetUp() override { set_resolver(&test_by_name, &test_by_address); }
  void TearDown() override {
    set_resolver(nullptr, nullptr);
    g_gate = nullptr;
  }
};

// Waits at most the bound for a lookup run on another thread; false when it did not
// end by then (it holds the lock, or waits for one that is held).
template <class T>
bool ends_in_time(std::future<T>& f) {
  return f.wait_for(kWaitBound) == std::future_status::ready;
}

TEST_F(ClientHosts, SlowResolverHoldsUpNoOtherLookup) {
  Gate gate;
  g_gate = &gate;
  // Two lookups stuck in the resolver: a client's reverse lookup and a name.
  auto slow_client = std::async(std::launch::async, [] {
    ClientHost h = identify_client(ip("127.1.1.1"));
    return name_of(h.get());
  });
  auto slow_name = std::async(std::launch::async, [] { return lookup_host("slow.invalid"); });
  ASSERT_TRUE(gate.wait_waiting(2)) << "the lookups did not reach the resolver";

  // Meanwhile other clients, names and addresses are served.
  auto other_client = std::async(std::launch::async, [] {
    ClientHost h = identify_client(ip("127.1.1.3"));
    return name_of(h.get());
  });
  auto by_name = std::async(std::launch::async, [] { return lookup_host("localhost"); });
  auto count = std::async(std::launch::async, [] { return client_host_count(); });
  bool others_done = ends_in_time(other_client) && ends_in_time(by_name) && ends_in_time(count);
  gate.release();  // before any assertion: the stuck lookups must end either way
  ASSERT_TRUE(others_done) << "a lookup waited for the slow resolver";
  EXPECT_EQ("127.1.1.3", other_client.get());  // no reverse name: the dotted form
  EXPECT_NE(nullptr, by_name.get());

  ASSERT_TRUE(ends_in_time(slow_client));
  ASSERT_TRUE(ends_in_time(slow_name));
  EXPECT_EQ("slow-client.example", slow_client.get());
  HostRecord* slow = slow_name.get();
  ASSERT_NE(nullptr, slow);
  EXPECT_EQ("slow.invalid", name_of(slow));
  EXPECT_EQ(slow, lookup_host("slow.invalid"));  // kept: found again without the resolver
}

TEST_F(ClientHosts, AddressOfAKnownHostGivesItsRecord) {
  HostRecord* local = lookup_host("localhost");
  ASSERT_NE(nullptr, local);
  int before = client_host_count();
  ClientHost client = identify_client(ip("127.0.0.1"));
  EXPECT_EQ(local, client.get());
  EXPECT_EQ(before, client_host_count());
}

// A client socket bound to `from` before it connects to the listener at port.
int connect_from(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = ip(from.c_str());
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = ip("127.0.0.1");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ClientHosts, RecordsStayWithinTheirBoundAndHeldOnesLiveOn) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ip("127.0.0.1");
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(listener, 64));
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  int port = ntohs(address.sin_port);

  // Connections from distinct addresses, each identified as the daemon identifies a
  // new session's peer: by the address accept reports.
  const int connections = kClientHostLimit + 200;
  std::vector<ClientHost> held;  // the first three, as sessions that stay open
  std::vector<std::string> held_names;
  int most = 0;
  for (int n = 0; n < connections; ++n) {
    std::string from = "127.3." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
    int client = connect_from(from, port);
    ASSERT_GE(client, 0) << "cannot connect from " << from << ": " << std::strerror(errno);
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    ASSERT_GE(accepted, 0);
    ClientHost host = identify_client(peer.sin_addr.s_addr);
    ASSERT_NE(nullptr, host.get());
    if (n < 3) {
      held_names.push_back(name_of(host.get()));
      held.push_back(std::move(host));
    }
    most = std::max(most, client_host_count());
    ::close(accepted);
    ::close(client);
  }
  ::close(listener);
  EXPECT_LE(most, kClientHostLimit);
  EXPECT_EQ(kClientHostLimit, client_host_count());
  // The held records were dropped from the table long ago and are still whole.
  ASSERT_EQ(3u, held.size());
  EXPECT_EQ("127.3.0.1", held_names[0]);
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held_names[i], name_of(held[i].get()));

  // A recent client is found without the resolver; a dropped one is resolved again.
  int lookups = g_address_lookups.load();
  std::string last = "127.3." + std::to_string((connections - 1) / 250) + "." +
                     std::to_string((connections - 1) % 250 + 1);
  ClientHost recent = identify_client(ip(last.c_str()));
  EXPECT_EQ(lookups, g_address_lookups.load());
  ClientHost again = identify_client(ip("127.3.0.1"));
  EXPECT_EQ(lookups + 1, g_address_lookups.load());
  EXPECT_NE(held[0].get(), again.get());
  EXPECT_EQ("127.3.0.1", name_of(again.get()));
  EXPECT_LE(client_host_count(), kClientHostLimit);
}

}  // namespace
