// The ping-pong floor: an echo server on 127.0.0.1 (port 0) with one thread per
// accepted connection, and one client thread per connection that sends 4 bytes and
// waits for them to come back, as fast as it can, until told to stop.
#include "BenchFloor.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

// Moves exactly n bytes in one direction, looping because a stream socket may transfer fewer bytes
// per call than asked. False means an error or, when reading, that the peer closed its side (recv
// returns 0). MSG_NOSIGNAL makes a send to a vanished peer fail with EPIPE instead of raising
// SIGPIPE, which would end the whole process.
bool io_exact(int fd, void* buf, size_t n, bool write_side) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = write_side ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
    // An interrupted call has moved nothing, so p and n are still right for the retry.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Turns off Nagle's algorithm, which could otherwise hold back a small message while earlier data
// is unacknowledged and so distort the latency.
void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Echoes 4-byte messages until the peer goes; adds the thread's CPU time to cpu_ns.
void echo(int fd, const cpu_set_t* cpus, std::atomic<int64_t>* cpu_ns) {
  // cpus points into measure_floor's stack frame; that is valid because measure_floor joins these
  // threads before it returns.
  if (cpus != nullptr) pthread_setaffinity_np(pthread_self(), sizeof *cpus, cpus);
  char buf[4];
  while (io_exact(fd, buf, sizeof buf, false) && io_exact(fd, buf, sizeof buf, true)) {}
  ::close(fd);
  timespec used{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  cpu_ns->fetch_add(int64_t{used.tv_sec} * 1000000000 + used.tv_nsec);
}

// The 64-byte alignment keeps neighbouring vector elements off the same 64-byte block, so client
// threads updating their own counters do not slow each other down.
struct alignas(64) Client {
  int fd = -1;
  uint64_t round_trips = 0;
  Histogram latency;
  bool failed = false;
};

// Spins until go is set, so that all clients start together. stop is tested only between round
// trips: one already under way is finished and counted.
void ping(Client& c, const std::atomic<bool>& go, const std::atomic<bool>& stop) {
  while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
  char buf[4] = {'p', 'i', 'n', 'g'};
  while (!stop.load(std::memory_order_relaxed)) {
    auto t0 = Clock::now();
    if (!io_exact(c.fd, buf, sizeof buf, true) || !io_exact(c.fd, buf, sizeof buf, false)) {
      c.failed = true;
      return;
    }
    c.latency.record(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
    ++c.round_trips;
  }
}

}  // namespace

// Example: "0-2,5" sets CPUs 0, 1 and 2 from the range, steps over the comma, then sets 5. An
// empty list returns false, and a list rejected halfway leaves the bits set so far in set.
bool parse_cpu_list(const std::string& list, cpu_set_t& set) {
  CPU_ZERO(&set);
  const char* p = list.c_str();
  bool any = false;
  while (*p != '\0') {
    char* end = nullptr;
    long first = std::strtol(p, &end, 10);
    if (end == p || first < 0 || first >= CPU_SETSIZE) return false;
    long last = first;
    p = end;
    if (*p == '-') {
      last = std::strtol(p + 1, &end, 10);
      if (end == p + 1 || last < first || last >= CPU_SETSIZE) return false;
      p = end;
    }
    for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), &set);
    any = true;
    if (*p == ',')
      ++p;
    else if (*p != '\0')
      return false;
  }
  return any;
}

FloorResult measure_floor(int connections, double seconds, const std::string& server_cpus) {
  FloorResult out;
  cpu_set_t cpus;
  if (!server_cpus.empty() && !parse_cpu_list(server_cpus, cpus)) {
    out.error = "not a CPU list: " + server_cpus;
    return out;
  }
  const cpu_set_t* pin = server_cpus.empty() ? nullptr : &cpus;
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so the kernel picks a free port; getsockname then writes it back into addr,
  // which the clients connect to below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, connections + 16) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    out.error = std::string("echo server: ") + std::strerror(errno);
    if (lfd >= 0) ::close(lfd);
    return out;
  }
  // Sized once and not resized afterwards, since the ping threads hold references to the elements.
  std::vector<Client> clients(static_cast<size_t>(connections));
  std::vector<std::thread> servers;
  std::atomic<int64_t> server_cpu_ns{0};
  for (Client& c : clients) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      out.error = std::string("ping-pong connect: ") + std::strerror(errno);
      break;
    }
    no_delay(c.fd);
    // connect completes against the listen backlog without waiting for accept, so this one thread
    // can make both ends in turn.
    int sfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (sfd < 0) {
      out.error = std::string("echo accept: ") + std::strerror(errno);
      break;
    }
    no_delay(sfd);
    servers.emplace_back(echo, sfd, pin, &server_cpu_ns);
  }
  ::close(lfd);
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> pingers;
  if (out.error.empty()) {
    for (Client& c : clients)
      pingers.emplace_back(ping, std::ref(c), std::cref(go), std::cref(stop));
    auto t0 = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (std::thread& t : pingers) t.join();
    out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // Shutting down the client ends makes each echo thread's recv return 0 and its loop end. This
  // must come before the join below, also after a failed setup, when some echo threads may already
  // be running.
  for (Client& c : clients) {
    if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR), ::close(c.fd);
  }
  for (std::thread& t : servers) t.join();
  // Read after the joins, because each echo thread adds its CPU time just before it ends.
  out.server_cpu_seconds = static_cast<double>(server_cpu_ns.load()) / 1e9;
  for (Client& c : clients) {
    out.round_trips += c.round_trips;
    out.latency.merge(c.latency);
    if (c.failed && out.error.empty()) out.error = "a ping-pong connection broke";
  }
  out.ok = out.error.empty();
  return out;
}

}  // namespace corvane
