// Stores an item in a cache of a running corvaned and fetches it back.
//
//   example_put_get HOST PORT CACHE
//
// HOST "localhost" goes through the daemon's local socket, any other name through
// TCP to PORT. Exit status 0 when the item came back unchanged.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvane/corvane.h"

using namespace corvane;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: example_put_get HOST PORT CACHE\n");
    return 2;
  }
  // Connect, then bind the connection to the cache: a failure of each says why.
  CacheHandle* connection = CacheConnect(argv[1], std::atoi(argv[2]), nullptr, 10);
  if (connection == nullptr) return 1;  // the library has said why on standard error
  CacheHandle* cache = CacheSwitch(connection, argv[3]);
  if (cache == nullptr) {  // the connection is closed
    if (errno == 2) {
      std::fprintf(stderr, "example_put_get: no such cache \"%s\"\n", argv[3]);
    } else if (errno == 19) {
      std::fprintf(stderr, "example_put_get: cache \"%s\" is inactive\n", argv[3]);
    } else {
      std::fprintf(stderr, "example_put_get: cannot bind to cache \"%s\"\n", argv[3]);
    }
    return 1;
  }

  const char key[] = "greeting";
  char text[] = "hello, cache";
  int n = static_cast<int>(std::strlen(text));

  // Store: open the key for writing (reserving n bytes), write, close.
  ClientToken* put = CacheNewBufferToken(key, static_cast<int>(std::strlen(key)), text, n, n);
  int stored = 0;
  if (CacheOpen(put, cache, CacheWO) == CacheFound) {
    stored = CacheWrite(put);
    CacheClose(put);
  }
  CacheFreeToken(put);

  // Fetch: open for reading, read into our buffer, close.
  char back[64] = {0};
  ClientToken* get = CacheNewBufferToken(key, static_cast<int>(std::strlen(key)), back,
                                         static_cast<int>(sizeof back) - 1, 0);
  int received = 0;
  if (CacheOpen(get, cache, CacheRO) == CacheFound) {
    received = CacheRead(get);
    CacheClose(get);
  }
  CacheFreeToken(get);
  CacheExit(cache);

  std::printf("stored %d bytes, read back %d: \"%s\"\n", stored, received, back);
  return stored == n && received == n && std::strcmp(back, text) == 0 ? 0 : 1;
}
