// Handles, binding, switching and ending sessions, and the dependency, query and
// statistics calls, against a scripted daemon on a socket pair.
#include "client/CacheAPI.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <type_traits>

#include "client/FakeServer.h"

using namespace corvane;

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(CacheBind, BindRecordIsExactAndStatusIsKept) {
  StreamPair p;
  CacheHandle* handle = nullptr;
  // The bind blocks until the daemon answers, so it runs on its own thread while the test plays
  // the daemon byte by byte.
  std::thread client([&] { handle = CacheInitStream(p.near.get(), "abc"); });
  // The first word is a record mark: the top bit says last fragment and the rest gives 16 payload
  // bytes. These are three 4-byte integers, the last being the name's length 3, then "abc" and one
  // zero byte to pad it to a multiple of four, 20 bytes with the mark.
  EXPECT_EQ(hex(read_raw(p.far_fd, 20)),
            "80 00 00 10 00 00 00 01 00 00 00 03 00 00 00 03 61 62 63 00");
  write_record(p.far_fd, ints({1}));
  // The handle is written by the client thread, so it may be read only after the join.
  client.join();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(CacheHandleStatus(handle), 1);
  EXPECT_EQ(errno, 0);
  std::thread drain([&] {
    // Two records of one integer each, 4 + 4 bytes apiece: code 1 ends the session and code 0 ends
    // the connection.
    EXPECT_EQ(hex(read_raw(p.far_fd, 16)), "80 00 00 04 00 00 00 01 80 00 00 04 00 00 00 00")
        << "CacheTerm and the end code leave together";
  });
  CacheExit(handle);
  drain.join();
  EXPECT_EQ(CacheHandleStatus(nullptr), -1);
}

TEST(CacheBind, RefusedBindsReleaseTheHandle) {
  // One bind status the daemon may answer with, and what the client should do about it. Only some
  // refusals set a checked errno and send the end code.
  struct Case {
    int status;
    int expectedErrno;  // -1: not checked
    bool endCodeSent;
  };
  for (Case c : {Case{InitNoCache, 2, true}, Case{InitInactive, 19, true},
                 Case{InitPending, -1, false}, Case{77, -1, false}}) {
    StreamPair p;
    std::thread server([&] {
      fake::serve_bind(*p.far, c.status);
      if (c.endCodeSent) {
        // Asking for up to two integers and getting one shows that the record holds the end code
        // and nothing more. The same trick is used wherever record_ints is given a limit above the
        // expected count.
        EXPECT_EQ(fake::record_ints(*p.far, 2), std::vector<int>{0}) << c.status;
      }
    });
    // A value the call would not set itself, so a leftover errno cannot pass for the expected 2 or
    // 19.
    errno = 12345;
    CacheHandle* handle = CacheInitStream(p.near.get(), "c");
    // Saved at once, because the join and the checks after it may change errno.
    int e = errno;
    server.join();
    EXPECT_EQ(handle, nullptr) << c.status;
    if (c.expectedErrno >= 0) { EXPECT_EQ(e, c.expectedErrno) << c.status; }
    // The server thread has already read what it expected, so anything readable now would be an
    // extra record.
    EXPECT_FALSE(readable_now(p.far_fd)) << "nothing more was sent, status " << c.status;
  }
}

TEST(CacheBind, BrokenExchangeGivesNull) {
  StreamPair p;
  // Closed before the bind starts, so the exchange fails without a server thread.
  p.close_far();
  EXPECT_EQ(CacheInitStream(p.near.get(), "c"), nullptr);
}

TEST(CacheBind, SwitchEndsTheSessionAndBindsAnotherCache) {
  BoundPair b;
  ASSERT_NE(b.handle, nullptr);
  // Switching keeps the connection: the old session ends with CacheTerm, then a new bind record
  // goes out on the same stream. The daemon side has to read them in that order.
  std::thread server([&] {
    EXPECT_EQ(fake::record_ints(*b.pair.far, 2), std::vector<int>{SessionCmd::CacheTerm});
    EXPECT_EQ(fake::serve_bind(*b.pair.far, InitBoundHashing), "other");
  });
  // On success the same handle object is returned, now bound to the other cache.
  EXPECT_EQ(CacheSwitch(b.handle, "other"), b.handle);
  server.join();
  EXPECT_EQ(CacheHandleStatus(b.handle), 1);

  // A refused switch leaves three records to read: CacheTerm, the bind and the end code. Without
  // the last read the client's closing record would go unnoticed.
  std::thread refuse([&] {
    fake::record_ints(*b.pair.far, 2);
    fake::serve_bind(*b.pair.far, InitNoCache);
    fake::record_ints(*b.pair.far, 2);
  });
  EXPECT_EQ(CacheSwitch(b.handle, "missing"), nullptr);
  refuse.join();
  b.handle = nullptr;  // released by the failed switch
  EXPECT_EQ(CacheSwitch(nullptr, "x"), nullptr);
}

TEST(CacheBind, ExitOnADeadConnectionIsQuiet) {
  BoundPair b;
  ASSERT_NE(b.handle, nullptr);
  b.pair.close_far();
  // Capturing starts right before the exit, so a complaint about the failed send would be caught.
  CaptureStderr();
  CacheExit(b.handle);
  // CacheExit has released the handle, so the pair must not hold on to it.
  b.handle = nullptr;
  EXPECT_EQ(GetCapturedStderr(), "");
  CacheExit(nullptr);
}

// ---- Dependencies ------------------------------------------------------------------

TEST(CacheDependencies, AddAndDeleteSendKeyAndRecord) {
  BoundPair b;
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    EXPECT_EQ(fake::get_int(s), SessionCmd::CacheAddDependency);
    // The key holds a zero byte, so the expected value needs its explicit length 3. Keys travel as
    // counted bytes, while the record name travels as text.
    EXPECT_EQ(fake::get_bytes(s), std::string("k\0y", 3));
    EXPECT_EQ(fake::get_string(s), "rec");
    fake::end(s);
    // The daemon's integer is passed through as the call's result, here CacheNoHashing and, for
    // the delete below, 1.
    fake::reply_int(s, CacheNoHashing);
    EXPECT_EQ(fake::get_int(s), SessionCmd::CacheDeleteDependency);
    EXPECT_EQ(fake::get_bytes(s), "k");
    EXPECT_EQ(fake::get_string(s), "rec");
    fake::end(s);
    fake::reply_int(s, 1);
  });
  EXPECT_EQ(CacheAddDependency(b.handle, "k\0y", 3, "rec"), CacheNoHashing);
  EXPECT_EQ(CacheDeleteDependency(b.handle, "k", 1, "rec"), 1);
  server.join();
  EXPECT_EQ(CacheAddDependency(nullptr, "k", 1, "r"), 0);
}

TEST(CacheDependencies, FailedSendReleasesTheHandle) {
  // Pairs a call with the start of the message it prints when its command cannot be sent.
  struct Case {
    const char* message;
    std::function<void(CacheHandle*)> call;
  };
  std::vector<Case> cases = {
      {"Cannot send CacheAddDependency command to cache manager.  errno = ",
       [](CacheHandle* h) { EXPECT_EQ(CacheAddDependency(h, "k", 1, "r"), 0); }},
      {"Cannot send CacheDeleteDependency command to cache manager.  errno = ",
       [](CacheHandle* h) { EXPECT_EQ(CacheDeleteDependency(h, "k", 1, "r"), 0); }},
      {"Cannot send CacheInvalidateRecord command to cache manager.  errno = ",
       [](CacheHandle* h) { EXPECT_EQ(CacheInvalidateKeys(h, "r"), nullptr); }},
      {"Cannot send Clear command to cache manager.  errno = ",
       [](CacheHandle* h) { EXPECT_EQ(CacheClear(h), 0); }},
  };
  for (const Case& c : cases) {
    // Each case needs a new pair, because the failed call releases the handle it was given.
    BoundPair b;
    b.pair.close_far();
    CaptureStderr();
    c.call(b.handle);  // the handle is released: ASan reports a use after this
    std::string err = GetCapturedStderr();
    b.handle = nullptr;
    // rfind with position 0 matches only at the start, so this is a prefix test. The errno number
    // after the prefix is left open.
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
  }
}

TEST(CacheDependencies, InvalidateListsTheDependentKeys) {
  BoundPair b;
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    // The flag after the record name separates the two calls: 0 only lists the dependent keys and
    // 1 also purges them. The order has to match the order of the calls in the client loop below.
    for (int purge : {0, 1}) {
      EXPECT_EQ(fake::get_int(s), SessionCmd::CacheInvalidateRecord);
      EXPECT_EQ(fake::get_string(s), "R");
      EXPECT_EQ(fake::get_int(s), purge);
      fake::end(s);
      ByteStringList keys;
      keys.add(ByteString("one", 3));
      keys.add(ByteString("two!", 4));
      // The stream has just been read from and must be turned to encoding before the reply is
      // written.
      s.set_encode();
      EXPECT_TRUE(put_get_ByteStringList(s, keys) && s.end_of_record(true));
    }
    fake::record_ints(s, 3);
    fake::reply_int(s, 0);  // an empty list
  });
  for (auto call : {&CacheQueryDependentKeys, &CacheInvalidateKeys}) {
    CacheTokenList* list = call(b.handle, "R");
    ASSERT_NE(list, nullptr);
    // Rewinding returns the number of tokens and puts the cursor before the first one.
    EXPECT_EQ(CacheTokenListRewind(list), 2);
    ClientToken* t = CacheTokenListNext(list);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->sameKey("one", 3));
    t = CacheTokenListNext(list);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->sameKey("two!", 4));
    EXPECT_EQ(CacheTokenListNext(list), nullptr);
    CacheFreeTokenList(list);
  }
  // The empty list sent by the daemon reaches the caller as null, so there is nothing to free.
  EXPECT_EQ(CacheInvalidateRecord(b.handle, "nothing", 1), nullptr);
  server.join();
}

// ---- Queries and statistics --------------------------------------------------------

void send_item_info(RecordStream& s, const char* key, int length,
                    std::initializer_list<const char*> deps) {
  // Writes one item description without ending the record, so the caller can put a flag or a count
  // in front and several items behind it. The key is sent without its terminator, while each
  // dependency counts it, so "a" has length 2.
  ItemInfo info;
  info.token.setKey(key, static_cast<int>(strlen(key)));
  info.token.length = length;
  info.token.created = 5;
  for (const char* d : deps) info.dependencies.add(ByteString::from_text(d, true));
  EXPECT_TRUE(info.xdr(s));
}

TEST(CacheQueries, QueryKeyFoundMissingAndNextReplyInStep) {
  BoundPair b;
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    EXPECT_EQ(fake::get_int(s), SessionCmd::CacheQueryUrl);
    EXPECT_EQ(fake::get_bytes(s), "gone");
    fake::end(s);
    s.set_encode();
    // The 99 is a surplus value behind the "not found" flag. The client must drop the rest of the
    // record, or the next query would read 99 as its flag.
    int zero = 0, junk = 99;
    EXPECT_TRUE(s.put_get_int(zero) && s.put_get_int(junk) && s.end_of_record(true));
    EXPECT_EQ(fake::get_int(s), SessionCmd::CacheQueryUrl);
    // The key is left unread; ending the record discards it.
    fake::end(s);
    s.set_encode();
    int one = 1;
    EXPECT_TRUE(s.put_get_int(one));
    send_item_info(s, "here", 42, {"a", "b"});
    EXPECT_TRUE(s.end_of_record(true));
  });
  EXPECT_EQ(CacheQueryKey(b.handle, "gone", 4), nullptr);
  ClientItemInfo* info = CacheQueryKey(b.handle, "here", 4);
  server.join();
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->sameKey("here", 4));
  EXPECT_EQ(info->length, 42);
  EXPECT_EQ(info->created, 5);
  EXPECT_EQ(info->result, CacheNo);
  EXPECT_EQ(info->disposition, CacheNone);
  EXPECT_EQ(CacheItemInfoDependencies(info), 2);
  int len = 0;
  EXPECT_STREQ(CacheItemInfoNextDependency(info, &len), "a");
  // One letter plus the terminating zero.
  EXPECT_EQ(len, 2);
  EXPECT_STREQ(CacheItemInfoNextDependency(info, &len), "b");
  EXPECT_EQ(CacheItemInfoNextDependency(info), nullptr);
  // Asking for the count moves the cursor back to the start, so a loop that calls it between steps
  // would keep getting "a".
  EXPECT_EQ(CacheItemInfoDependencies(info), 2) << "rewinds";
  EXPECT_STREQ(CacheItemInfoNextDependency(info), "a");
  CacheFreeToken(info);

  // A null handle gives a null result and one line on stderr from each call, and nothing is sent.
  CaptureStderr();
  EXPECT_EQ(CacheQueryKey(nullptr, "x", 1), nullptr);
  EXPECT_EQ(CacheGetStats(nullptr, 0), nullptr);
  EXPECT_EQ(GetCapturedStderr(),
            "CacheQueryKey invalid handle (not open)\nCacheGetStats invalid handle (not open)\n");
}

TEST(CacheQueries, QueryAllListsEveryItemInOrder) {
  BoundPair b;
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    EXPECT_EQ(fake::record_ints(s, 2), std::vector<int>{SessionCmd::CacheQueryAll});
    // A count of 0 is a complete reply, and the client turns it into null.
    fake::reply_int(s, 0);
    EXPECT_EQ(fake::record_ints(s, 2), std::vector<int>{SessionCmd::CacheQueryAll});
    s.set_encode();
    // The count and all three descriptions share one record, so the client must read exactly as
    // many items as announced.
    int n = 3;
    EXPECT_TRUE(s.put_get_int(n));
    send_item_info(s, "a", 1, {});
    send_item_info(s, "b", 2, {"r"});
    send_item_info(s, "cc", 3, {});
    EXPECT_TRUE(s.end_of_record(true));
  });
  EXPECT_EQ(CacheQueryAll(b.handle), nullptr);
  CacheTokenList* list = CacheQueryAll(b.handle);
  server.join();
  ASSERT_NE(list, nullptr);
  CacheTokenListRewind(list);
  std::vector<std::string> keys;
  while (ClientToken* t = CacheTokenListNext(list)) keys.emplace_back(t->key, t->keyLength);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "cc"}));
  CacheFreeTokenList(list);
}

TEST(CacheQueries, HostileItemCountCostsOnlyWhatArrives) {
  BoundPair b;
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    fake::record_ints(s, 2);
    s.set_encode();
    // Announces 2147483647 items but sends one. The client has to stop where the record ends and
    // keep what it got, and must not size its list by the count.
    int n = 0x7fffffff;
    EXPECT_TRUE(s.put_get_int(n));
    send_item_info(s, "only", 1, {});
    EXPECT_TRUE(s.end_of_record(true));
    // The next request gets its own reply.
    EXPECT_EQ(fake::record_ints(s, 1), std::vector<int>{SessionCmd::CacheClear});
    fake::reply_int(s, 1);
  });
  CacheTokenList* list = CacheQueryAll(b.handle);
  ASSERT_NE(list, nullptr);
  CacheTokenListRewind(list);
  ASSERT_NE(CacheTokenListNext(list), nullptr);
  EXPECT_EQ(CacheTokenListNext(list), nullptr);
  CacheFreeTokenList(list);
  // Getting 1 here shows that the short listing left the stream at the start of the next reply.
  EXPECT_EQ(CacheClear(b.handle), 1);
  server.join();
}

TEST(CacheQueries, StatisticsAndSynchronize) {
  BoundPair b;
  std::thread server([&] {
    RecordStream& s = *b.pair.far;
    EXPECT_EQ(fake::record_ints(s, 3), (std::vector<int>{SessionCmd::CacheGetStats, 1}));
    CacheStats st;
    // Two different values in separate fields, so mixed-up fields would be noticed.
    st.reads = 3;
    st.purges = 4;
    s.set_encode();
    EXPECT_TRUE(put_get_CacheStats(s, st) && s.end_of_record(true));
    EXPECT_EQ(fake::record_ints(s, 3), (std::vector<int>{SessionCmd::CacheGetStats, 0}));
    s.set_encode();
    // A single integer is less than the full set of counters, so decoding runs out of data and the
    // call returns null. The handle survives this, as the synchronize request after it shows.
    int few = 7;
    EXPECT_TRUE(s.put_get_int(few) && s.end_of_record(true));  // cut short
    EXPECT_EQ(fake::get_int(s), SessionCmd::ApiSynchronize);
    EXPECT_EQ(fake::get_string(s), "peer");
    std::vector<int> rest;
    for (int i = 0; i < 4; ++i) rest.push_back(fake::get_int(s));
    fake::end(s);
    // The four numbers go out in the order of the call's arguments after the peer name.
    EXPECT_EQ(rest, (std::vector<int>{7175, 2, 1, 3}));
    fake::reply_int(s, 1);
  });
  CacheStats* st = CacheGetStats(b.handle, 1);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->reads, 3);
  EXPECT_EQ(st->purges, 4);
  CacheFreeStats(st);
  CaptureStderr();
  EXPECT_EQ(CacheGetStats(b.handle, 0), nullptr);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("CacheGetStats: Cannot receive response from cache manager.  errno = ", 0),
            0u)
      << err;
  EXPECT_EQ(CacheSynchronize(b.handle, "peer", 7175, 2, 1, 3), 1);
  server.join();
  EXPECT_EQ(CacheSynchronize(nullptr, "peer", 1, 1, 1, 1), 0);
}

// A copy would free the description's list (or a writer's buffer) twice.
static_assert(!std::is_copy_constructible_v<ClientItemInfo> &&
              !std::is_copy_assignable_v<ClientToken>);

TEST(CacheTokenLists, CapacityCursorAndNulls) {
  CacheTokenList* list = CacheNewTokenList(2);
  // The list takes over the tokens it accepts, and freeing it frees them.
  EXPECT_EQ(CacheTokenListAdd(list, new ClientToken("a", 1)), 1);
  EXPECT_EQ(CacheTokenListAdd(list, new ClientToken("b", 1)), 1);
  // Lives on the stack, which works only because the full list refuses it and so never owns it.
  ClientToken extra("c", 1);
  EXPECT_EQ(CacheTokenListAdd(list, &extra), 0);
  EXPECT_EQ(CacheTokenListRewind(list), 2);
  EXPECT_TRUE(CacheTokenListNext(list)->sameKey("a", 1));
  EXPECT_TRUE(CacheTokenListNext(list)->sameKey("b", 1));
  EXPECT_EQ(CacheTokenListNext(list), nullptr);
  CacheFreeTokenList(list);
  EXPECT_EQ(CacheTokenListRewind(nullptr), 0);
  EXPECT_EQ(CacheTokenListNext(nullptr), nullptr);
  CacheFreeTokenList(nullptr);
  // A plain token carries no dependency list: the count is 0 and there is no next name.
  EXPECT_EQ(CacheItemInfoDependencies(&extra), 0);
  EXPECT_EQ(CacheItemInfoNextDependency(&extra), nullptr);
}

TEST(CacheTokenLists, SendTokenAndReceiveItemInfo) {
  StreamPair p;
  ClientToken t("key", 3, 9);
  // Sending a token does not end the record; that is left to the caller on the next line. No
  // thread is needed, as the small record waits in the socket until the far side reads it.
  ASSERT_EQ(CacheSendToken(p.near.get(), &t), 1);
  ASSERT_TRUE(p.near->end_of_record(true));
  CorvaneToken back = fake::get_token(*p.far);
  fake::end(*p.far);
  EXPECT_TRUE(back.sameKey(t));
  EXPECT_EQ(back.length, 9);

  p.far->set_encode();
  send_item_info(*p.far, "item", 4, {"x"});
  ASSERT_TRUE(p.far->end_of_record(true));
  ClientItemInfo* info = CacheReceiveItemInfo(p.near.get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(CacheItemInfoDependencies(info), 1);
  CacheFreeToken(info);
  // Receiving a description does not finish its record either, so the rest is skipped before the
  // next receive. That one then meets the closed connection and returns null.
  p.near->skip_record();
  p.close_far();
  EXPECT_EQ(CacheReceiveItemInfo(p.near.get()), nullptr);
}

}  // namespace
