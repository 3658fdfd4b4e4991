/* The C interface against a running corvaned: every group of calls once, with the
 * results and errno the C++ calls give.
 *
 *   c_client HOST PORT CACHE: CACHE keeps dependencies. Exit 0 when every check held;
 *   otherwise each failed check is a line on standard error and the exit status is 1.
 */
#define _POSIX_C_SOURCE 200809L

#include <corvane/corvane_c.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Calls the C interface in one straight run, where later checks rest on what earlier ones left in
   the cache. The item c-key, written first, is read back, given a dependency, listed and fetched
   as a page, so removing or reordering a step can break checks far below it. Failed checks are
   counted and the run goes on, except that a null handle from the first bind ends it. Messages
   from the library arrive through a handler that keeps the latest text for comparison. */
static int failures = 0;

/* The condition is evaluated exactly once, which matters because the calls under test are
   themselves the conditions. The do/while wrapper makes the macro a single statement, so it can
   stand in an unbraced if. */
#define CHECK(cond)                                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      fprintf(stderr, "c_client:%d: check failed: %s\n", __LINE__, #cond); \
      ++failures;                                                          \
    }                                                                      \
  } while (0)

static int messages = 0;
static char last_message[256];

/* Registered in main with &messages as context, which is how the count goes up. The text is copied
   and cut to 255 characters, and each message overwrites the one before. */
static void take_message(const char* line, void* context) {
  ++*(int*)context;
  snprintf(last_message, sizeof last_message, "%s", line);
}

int main(int argc, char** argv) {
  const char* host;
  int port;
  const char* cache;
  CacheHandle* h;
  char value[] = "value from C";
  int n = (int)strlen(value);
  corvane_token* t;
  char back[64];
  CacheTokenList* list;
  CacheStats* stats;
  CacheQueryReply q;
  char* page = NULL;
  int age = -1, status = -1, result = -1;

  if (argc != 4) {
    fprintf(stderr, "usage: c_client HOST PORT CACHE\n");
    return 2;
  }
  host = argv[1];
  port = atoi(argv[2]);
  cache = argv[3];

  corvane_set_message_handler(take_message, &messages);
  CHECK(corvane_read(NULL) == 0);
  /* A count of exactly 1 holds because the null read is the first call after the handler is
     installed. */
  CHECK(messages == 1 && strcmp(last_message, "CacheRead: no token supplied!") == 0);

  /* Cleared first so that a value left by an earlier call cannot satisfy the check for 2. */
  errno = 0;
  CHECK(corvane_init(host, port, NULL, "no-such-cache", 10) == NULL);
  CHECK(errno == 2);

  h = corvane_init(host, port, NULL, cache, 10);
  CHECK(h != NULL);
  /* Everything below needs the handle. CHECK has already reported the failure, so status 1 agrees
     with the count. */
  if (h == NULL) return 1;
  CHECK(corvane_handle_status(h) == 1);

  /* Write and read back with buffer tokens; the token's fields. */
  t = corvane_new_buffer_token("c-key", 5, value, n, n);
  CHECK(corvane_open(t, h, CacheWO) == CacheFound);
  CHECK(corvane_write(t) == n);
  corvane_close(t);
  corvane_free_token(t);

  memset(back, 0, sizeof back);
  t = corvane_new_buffer_token("c-key", 5, back, (int)sizeof back, 0);
  CHECK(corvane_open(t, h, CacheRO) == CacheFound);
  CHECK(corvane_token_result(t) == CacheFound);
  CHECK(corvane_token_disposition(t) == CacheRO);
  /* The token was made with length 0, yet reports 12 here: the open fills in the stored length
     before any data is read. */
  CHECK(corvane_token_length(t) == n);
  CHECK(corvane_token_key_length(t) == 5 && strcmp(corvane_token_key(t), "c-key") == 0);
  CHECK(corvane_token_created(t) > 0);
  /* The token works on the caller's own array, so back has to outlive it. */
  CHECK(corvane_token_buffer(t) == back);
  CHECK(corvane_read(t) == n && memcmp(back, value, (size_t)n) == 0);
  corvane_close(t);
  corvane_free_token(t);
  CHECK(strcmp(corvane_result_name(CacheFound), "CacheFound") == 0);
  CHECK(strcmp(corvane_disp_name(CacheWOQ), "CacheWOQ") == 0);

  /* The buffered writer. */
  t = corvane_open_buffered(h, "c-buffered", 10, 6, CacheWO, &result);
  CHECK(t != NULL && result == CacheFound);
  if (t != NULL) {
    CHECK(corvane_append(t, "abc", 3) == 3);
    CHECK(corvane_append(t, "def", 3) == 3);
    corvane_close(t);
    corvane_free_token(t);
  }

  /* Whole items between the cache and files. */
  {
    /* These are arrays, not pointers to literals, because mkstemp writes the chosen name over the
       X characters. */
    char in_name[] = "/tmp/corvane_c_inXXXXXX";
    char out_name[] = "/tmp/corvane_c_outXXXXXX";
    int in_fd = mkstemp(in_name);
    int out_fd = mkstemp(out_name);
    FILE* f;
    char got[32] = {0};
    CHECK(in_fd >= 0 && out_fd >= 0);
    if (in_fd >= 0 && out_fd >= 0) {
      CHECK(write(in_fd, "from a file", 11) == 11);
      /* Both descriptors are closed first because the transfers take path names. CacheWO moves the
         file into the cache, and CacheRO moves the item out to a file. */
      close(in_fd);
      close(out_fd);
      CHECK(corvane_file_transfer(h, "c-file", 6, in_name, CacheWO, &result) == 11);
      CHECK(result == CacheFound);
      CHECK(corvane_file_transfer(h, "c-file", 6, out_name, CacheRO, &result) == 11);
      f = fopen(out_name, "rb");
      CHECK(f != NULL);
      if (f != NULL) {
        /* Asking for 32 bytes and getting 11 also shows that nothing follows the item in the file. */
        CHECK(fread(got, 1, sizeof got, f) == 11 && memcmp(got, "from a file", 11) == 0);
        fclose(f);
      }
      /* Removes c-file again, since the count of listed items further down leaves it out. */
      CHECK(corvane_purge_key(h, "c-file", 6) == 1);
    }
    unlink(in_name);
    unlink(out_name);
  }

  /* A miss, and a negative descriptor reported at the transfer. */
  t = corvane_new_buffer_token("absent", 6, back, (int)sizeof back, 0);
  CHECK(corvane_open(t, h, CacheRO) == CacheNo);
  corvane_free_token(t);
  /* The result is still CacheFound although 0 bytes moved: the item was found and only the
     transfer failed, which the message reports. */
  CHECK(corvane_stream_transfer(h, "c-key", 5, 0, -1, CacheRO, &result) == 0);
  CHECK(result == CacheFound);
  CHECK(strcmp(last_message, "CacheStreamRead: file is not open.") == 0);

  /* Dependencies and queries. */
  CHECK(corvane_add_dependency(h, "c-key", 5, "rec") == CacheFound);
  t = corvane_query_key(h, "c-key", 5);
  CHECK(t != NULL);
  if (t != NULL) {
    int len = 0;
    CHECK(corvane_token_length(t) == n);
    CHECK(corvane_item_info_dependencies(t) == 1);
    CHECK(strcmp(corvane_item_info_next_dependency(t, &len), "rec") == 0);
    /* The second call returns NULL because "rec" is the one dependency. It also shows that the
       length pointer may be null. */
    CHECK(corvane_item_info_next_dependency(t, NULL) == NULL);
    corvane_free_token(t);
  }
  list = corvane_query_all(h);
  CHECK(list != NULL);
  if (list != NULL) {
    int count = 0;
    corvane_token_list_rewind(list);
    while (corvane_token_list_next(list) != NULL) ++count;
    /* The two are c-key and c-buffered: c-file was purged and "absent" was never stored. This
       needs a cache that was empty when the program started. */
    CHECK(count == 2);
    corvane_free_token_list(list);
  }
  list = corvane_query_dependent_keys(h, "rec");
  CHECK(list != NULL);
  if (list != NULL) {
    corvane_token* k;
    corvane_token_list_rewind(list);
    k = corvane_token_list_next(list);
    CHECK(k != NULL && corvane_token_key_length(k) == 5 &&
          memcmp(corvane_token_key(k), "c-key", 5) == 0);
    corvane_free_token_list(list);
  }
  CHECK(corvane_delete_dependency(h, "c-key", 5, "rec") == 1);
  /* The list is NULL because no key depends on "rec" any more. Starting from a nonzero errno
     proves that the call itself sets 0, which tells an empty answer from a failure. */
  errno = EPIPE;
  CHECK(corvane_invalidate_keys(h, "rec") == NULL);
  CHECK(errno == 0);

  stats = corvane_get_stats(h, 0);
  CHECK(stats != NULL);
  if (stats != NULL) {
    CHECK(stats->writes >= 2 && stats->readOnlyHits >= 1);
    corvane_free_stats(stats);
  }

  /* A page read over its own connection. */
  CHECK(corvane_page_read(host, port, cache, 10, "c-key", 5, &page, &age, &status) == n);
  CHECK(status == CacheFound && page != NULL && memcmp(page, value, (size_t)n) == 0);
  /* The page buffer belongs to the caller. It starts as NULL, so freeing it is harmless if the
     read never set it. */
  free(page);

  /* One round trip per operation: a put, a get, a get of two keys (one missing). */
  {
    char got[64];
    int got_length = -1, stored = -1;
    const void* keys[2] = {"c-one", "c-none"};
    int key_lengths[2] = {5, 6}, sizes[2] = {64, 64}, lengths[2] = {-1, -1};
    int results[2] = {-1, -1};
    char many0[64], many1[64];
    void* buffers[2] = {many0, many1};
    CHECK(corvane_one_call_offered(h) == 1);
    CHECK(corvane_put(h, "c-one", 5, "one call", 8, CacheWO, &stored) == CacheFound);
    CHECK(stored == 8);
    CHECK(corvane_get(h, "c-one", 5, got, (int)sizeof got, &got_length) == CacheFound);
    CHECK(got_length == 8 && memcmp(got, "one call", 8) == 0);
    /* The return value counts the keys answered, not the hits: it is 2 although c-none is missing.
       Each key's outcome is in results, and the missing one has its length changed from -1 to 0. */
    CHECK(corvane_get_many(h, 2, keys, key_lengths, buffers, sizes, lengths, results) == 2);
    CHECK(results[0] == CacheFound && lengths[0] == 8 && memcmp(many0, "one call", 8) == 0);
    CHECK(results[1] == CacheNo && lengths[1] == 0);
  }

  CHECK(corvane_purge_key(h, "c-buffered", 10) == 1);
  /* Two items, c-key and c-one, are still stored here, so the 1 is a status and not a count of
     items removed. */
  CHECK(corvane_clear(h) == 1);
  corvane_exit(h);

  /* A connection bound afterwards; a switch to a cache that is not there frees it. */
  h = corvane_switch(corvane_connect(host, port, NULL, 10), cache);
  CHECK(h != NULL);
  errno = 0;
  /* The handle is gone after this call, so h must not be used again or passed to corvane_exit. */
  CHECK(corvane_switch(h, "no-such-cache") == NULL && errno == 2);

  /* Administration. */
  CHECK(corvane_query(corvane_connect(host, port, NULL, 10), cache, 1, &q) == 0);
  /* Each administrative call gets a connection of its own, made in the argument and not kept. The
     state reads 0 here and 2 after the deactivation. */
  CHECK(q.found == 1 && q.state == 0 && q.dependencies == 1 && q.detailsKnown == 1);
  CHECK(corvane_deactivate(corvane_connect(host, port, NULL, 10), cache) == 1);
  CHECK(corvane_query(corvane_connect(host, port, NULL, 10), cache, 0, &q) == 0);
  CHECK(q.state == 2);
  CHECK(corvane_activate(corvane_connect(host, port, NULL, 10), cache) == 1);
  errno = 0;
  CHECK(corvane_set_tranlog(NULL, cache, 1) == -1 && errno == EINVAL);

  corvane_set_message_handler(NULL, NULL);
  /* LibraryPrograms_test compares standard output with exactly "ok\n", so nothing else may be
     printed there. */
  if (failures == 0) printf("ok\n");
  return failures == 0 ? 0 : 1;
}
