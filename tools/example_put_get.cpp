// Stores an item in a cache of a running corvaned and fetches it back.
//
//   example_put_get HOST PORT CACHE
//
// HOST "localhost" goes through the daemon's local socket, any other name through
// TCP to PORT. Exit status 0 when the item came back unchanged.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvane/corvane.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: example_put_get HOST PORT CACHE\n");
    return 2;
  }
  CacheHandle* cache = CacheInit(argv[1], std::atoi(argv[2]), argv[3], 10);
  if (cache == nullptr) return 1;  // the library has said why on standard error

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
