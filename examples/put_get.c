/* Stores an item in a cache of a running corvaned and fetches it back, in C.
 *
 *   put_get_c HOST PORT CACHE
 *
 * HOST "localhost" goes through the daemon's local socket, any other name through
 * TCP to PORT. Exit status 0 when the item came back unchanged.
 *
 * Build: cc -std=c11 put_get.c $(pkg-config --cflags --libs corvane)
 */
#include <corvane/corvane_c.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  const char key[] = "greeting";
  char text[] = "hello, cache";
  char back[64] = {0};
  int n = (int)strlen(text);
  int stored = 0, received = 0;
  CacheHandle* cache;
  corvane_token* token;

  if (argc != 4) {
    fprintf(stderr, "usage: put_get_c HOST PORT CACHE\n");
    return 2;
  }
  cache = corvane_init(argv[1], atoi(argv[2]), NULL, argv[3], 10);
  if (cache == NULL) {
    /* errno 2: no such cache, 19: inactive; else the library has said why. */
    fprintf(stderr, "put_get_c: cannot bind to cache \"%s\" (errno %d)\n", argv[3], errno);
    return 1;
  }

  /* Store: open the key for writing (reserving n bytes), write, close. */
  token = corvane_new_buffer_token(key, (int)strlen(key), text, n, n);
  if (corvane_open(token, cache, CacheWO) == CacheFound) {
    stored = corvane_write(token);
    corvane_close(token);
  }
  corvane_free_token(token);

  /* Fetch: open for reading, read into our buffer, close. */
  token = corvane_new_buffer_token(key, (int)strlen(key), back, (int)sizeof back - 1, 0);
  if (corvane_open(token, cache, CacheRO) == CacheFound) {
    received = corvane_read(token);
    corvane_close(token);
  }
  corvane_free_token(token);
  corvane_exit(cache);

  printf("stored %d bytes, read back %d: \"%s\"\n", stored, received, back);
  return stored == n && received == n && strcmp(back, text) == 0 ? 0 : 1;
}
