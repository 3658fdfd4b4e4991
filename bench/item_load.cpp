// item_load: stores N items of one size over C connections (one thread each,
// one request in flight per connection), once into corvaned and once into a
// memcached, and reports the time and the server's resident memory per item.
//
//   item_load corvane PORT CACHE PID [N [SIZE [CONNS]]]
//   item_load memcached PORT PID [N [SIZE [CONNS]]]
//
// Keys are "item-%09d" (14 bytes), values SIZE bytes (default 100), N default
// 1000000, CONNS default 32. PID is the server's process: its VmRSS is read
// before and after the load. Prints one line: items, seconds, items/s, RSS
// before and after in KiB, and (after - before) / N bytes per item. Exit 1 when
// a store fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane.h"

namespace {

long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int key_of(int i, char* buf) { return std::snprintf(buf, 16, "item-%09d", i); }

std::string make_value(int size) {
  std::string v(static_cast<size_t>(size), 'v');
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>('a' + i % 26);
  return v;
}

// Stores items [from, to) through corvaned: open for writing, write, close.
bool load_corvane(int port, const char* cache, int from, int to, int size) {
  CacheHandle* h = CacheInit("127.0.0.1", port, nullptr, cache, 30);
  if (h == nullptr) return false;
  std::string value = make_value(size);
  ClientToken* tok = CacheNewBufferToken("k", 1, value.data(), size, size);
  char key[16];
  bool ok = true;
  for (int i = from; i < to && ok; ++i) {
    tok->setKey(key, key_of(i, key));
    tok->length = size;
    tok->result = CacheNo;
    if (CacheOpen(tok, h, CacheWO) != CacheFound) {
      ok = false;
      break;
    }
    ok = CacheWrite(tok) == size;
    CacheCloseData(tok);
  }
  CacheFreeToken(tok);
  CacheExit(h);
  return ok;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Stores items [from, to) through memcached's text protocol, one set at a time.
bool load_memcached(int port, int from, int to, int size) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  std::string value = make_value(size);
  std::string request;
  char key[16];
  char reply[64];
  bool ok = true;
  for (int i = from; i < to && ok; ++i) {
    int n = key_of(i, key);
    request.assign("set ");
    request.append(key, static_cast<size_t>(n));
    request.append(" 0 0 " + std::to_string(size) + "\r\n");
    request.append(value);
    request.append("\r\n");
    ok = write_all(fd, request.data(), request.size());
    // "STORED\r\n": read until the line ends.
    size_t got = 0;
    while (ok) {
      ssize_t r = ::read(fd, reply + got, sizeof reply - got);
      if (r <= 0) {
        ok = false;
        break;
      }
      got += static_cast<size_t>(r);
      if (got >= 2 && reply[got - 1] == '\n') break;
      if (got == sizeof reply) ok = false;
    }
    ok = ok && got >= 8 && std::memcmp(reply, "STORED\r\n", 8) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool corvane = argc >= 5 && std::strcmp(argv[1], "corvane") == 0;
  bool memcached = argc >= 4 && std::strcmp(argv[1], "memcached") == 0;
  if (!corvane && !memcached) {
    std::fprintf(stderr,
                 "usage: item_load corvane PORT CACHE PID [N [SIZE [CONNS]]]\n"
                 "       item_load memcached PORT PID [N [SIZE [CONNS]]]\n");
    return 2;
  }
  int port = std::atoi(argv[2]);
  const char* cache = corvane ? argv[3] : nullptr;
  int next = corvane ? 4 : 3;
  int pid = std::atoi(argv[next++]);
  int items = argc > next ? std::atoi(argv[next]) : 1000000;
  int size = argc > next + 1 ? std::atoi(argv[next + 1]) : 100;
  int conns = argc > next + 2 ? std::atoi(argv[next + 2]) : 32;
  if (items <= 0 || size <= 0 || conns <= 0) return 2;

  long before = rss_kib(pid);
  std::atomic<int> failed{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    int from = static_cast<int>(static_cast<long long>(items) * c / conns);
    int to = static_cast<int>(static_cast<long long>(items) * (c + 1) / conns);
    threads.emplace_back([&, from, to] {
      bool ok = corvane ? load_corvane(port, cache, from, to, size)
                        : load_memcached(port, from, to, size);
      if (!ok) failed.fetch_add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long after = rss_kib(pid);
  std::printf(
      "%s: %d items of %d bytes over %d connections in %.2f s (%.0f/s); RSS %ld -> "
      "%ld KiB: %.1f bytes/item%s\n",
      argv[1], items, size, conns, seconds, items / seconds, before, after,
      static_cast<double>(after - before) * 1024.0 / items,
      failed.load() ? " (STORES FAILED)" : "");
  return failed.load() ? 1 : 0;
}
