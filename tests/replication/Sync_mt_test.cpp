// Synchronization between two caches in this process over loopback TCP: the
// requester's peer queue, binding, both sides of the item exchange, the retry rule.
#include <sys/stat.h>

#include <future>

#include "SyncFixture.h"
#include "support/Eventually.h"
#include "protocol/StreamPair.h"
#include "util/Domain.h"

using namespace corvane;

namespace {

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = make_cache(dir, "web", &serverOwner);
    ASSERT_EQ(Started, server->Initialize());
    server->SetActive();
    peer.add(server.get());
  }
  // A requester cache of that name, started cold, then synchronized warm.
  std::unique_ptr<SyncCache> requester(const std::string& name = "web", bool hashing = true) {
    auto c = make_cache(dir, name + "-req", &owner, hashing);
    c->name = name.c_str();
    EXPECT_EQ(Started, c->Initialize());
    c->SetActive();
    return c;
  }
  void fill_server() {
    ASSERT_TRUE(put_item(*server, "a", "alpha"));
    ASSERT_TRUE(put_item(*server, "b", "bravo-bravo"));
    ASSERT_TRUE(put_item(*server, "big", std::string(70000, 'x') + "end"));
    ASSERT_EQ(CacheFound, server->AddDependency("a", 1, "rec1"));
    ASSERT_EQ(CacheFound, server->AddDependency("a", 1, "rec2"));
    ASSERT_EQ(CacheFound, server->AddDependency("big", 3, "rec1"));
  }

  TempDir dir;
  TestOwner serverOwner;
  TestOwner owner;
  std::unique_ptr<SyncCache> server;
  FakePeer peer;
};

TEST_F(SyncTest, WarmCacheTakesEveryItemWithItsDependencies) {
  fill_server();
  auto req = requester();
  EXPECT_EQ(Deferred, req->start_sync("127.0.0.1", peer.port(), SyncAll, 1, SyncWarm));
  ASSERT_TRUE(owner.wait_done());
  EXPECT_EQ(1, owner.outcomes().at(0).result);
  EXPECT_TRUE(req->IsActive());
  EXPECT_EQ("alpha", get_item(*req, "a"));
  EXPECT_EQ("bravo-bravo", get_item(*req, "b"));
  EXPECT_EQ(std::string(70000, 'x') + "end", get_item(*req, "big"));
  EXPECT_EQ((std::vector<std::string>{"rec1", "rec2"}), deps_of(*req, "a"));
  EXPECT_EQ((std::vector<std::string>{"rec1"}), deps_of(*req, "big"));
  EXPECT_TRUE(req->CheckInvariants());
  EXPECT_EQ(1, peer.syncs());
}

TEST_F(SyncTest, EmptyPeerCacheSendsNothingAndTheCacheBecomesActive) {
  auto req = requester();
  // Pending until the peer answers, which may already have happened: the outcome
  // below is what counts.
  EXPECT_EQ(Deferred, req->start_sync("127.0.0.1", peer.port(), SyncAll, 2, SyncWarm));
  ASSERT_TRUE(owner.wait_done());
  EXPECT_EQ(1, owner.outcomes().at(0).result);
  EXPECT_TRUE(req->IsActive());
  EXPECT_EQ(0, req->ItemCount());
}

TEST_F(SyncTest, HotStartServesAtOnce) {
  fill_server();
  auto req = requester();
  EXPECT_EQ(Started, req->start_sync("127.0.0.1", peer.port(), SyncAll, 1, SyncHot));
  EXPECT_TRUE(req->IsActive());
  ASSERT_TRUE(owner.wait_done());
  EXPECT_EQ("alpha", get_item(*req, "a"));
}

// Every content and mode keeps both sides in step: a second synchronization on the
// same conversation partner still works afterwards, and so does the data.
struct Combination {
  int content;
  int mode;
  bool dataCopied;  // "b" (not held by the requester) arrives with its data
  bool depsCopied;  // "a" (held) gets the server's names
};

class SyncCombinations : public SyncTest, public ::testing::WithParamInterface<Combination> {};

TEST_P(SyncCombinations, StayInStep) {
  const Combination c = GetParam();
  fill_server();
  auto req = requester();
  ASSERT_TRUE(put_item(*req, "a", "mine"));
  req->start_sync("127.0.0.1", peer.port(), c.content, c.mode, SyncHot);
  ASSERT_TRUE(owner.wait_done());
  EXPECT_EQ(1, owner.outcomes().at(0).result) << "the last exchange failed";
  EXPECT_EQ(c.dataCopied ? "bravo-bravo" : "<none>", get_item(*req, "b"));
  // With mode 2 the held item keeps its own data; with mode 1 data content replaces it.
  bool replaced = c.mode == 1 && c.content != SyncDependenciesOnly;
  EXPECT_EQ(replaced ? "alpha" : "mine", get_item(*req, "a"));
  bool names = c.depsCopied && (c.mode == 1);
  std::vector<std::string> expected;
  if (names) expected = {"rec1", "rec2"};
  EXPECT_EQ(expected, deps_of(*req, "a"));
  // The conversation ended cleanly: the peer serves a new one.
  req->start_sync("127.0.0.1", peer.port(), SyncAll, 1, SyncHot);
  ASSERT_TRUE(owner.wait_done());
  EXPECT_EQ(1, owner.outcomes().at(1).result);
  EXPECT_EQ("bravo-bravo", get_item(*req, "b"));
}

INSTANTIATE_TEST_SUITE_P(ContentAndMode, SyncCombinations,
                         ::testing::Values(Combination{SyncAll, 1, true, true},
                                           Combination{SyncAll, 2, true, true},
                                           Combination{SyncDataOnly, 1, true, false},
                                           Combination{SyncDataOnly, 2, true, false},
                                           Combination{SyncDependenciesOnly, 1, false, true},
                                           Combination{SyncDependenciesOnly, 2, false, true}));

TEST_F(SyncTest, EmptyAndBusyServerItemsDoNotBreakTheExchange) {
  // A disk item whose file vanished reads as size 0; an item held by a writer is
  // offered as locked. Both pass without desynchronizing what follows.
  server->fsSize = 1 << 20;
  server->datumDiskLimit = 1 << 20;
  server->datumMemoryLimit = 100;
  server->Counters().diskFree.store(1 << 20);
  ASSERT_TRUE(put_item(*server, "disk", std::string(500, 'd')));
  CacheItem* disk = find_item(*server, "disk");
  ASSERT_NE(nullptr, disk);
  ASSERT_EQ(0, ::unlink(disk->Store()->file_path()->c_str()));
  CorvaneToken busy("busy", 4, 10);
  busy.disposition = CacheWO;
  ItemHandle* writer = server->OpenItem(busy);
  ASSERT_NE(nullptr, writer);
  ASSERT_TRUE(put_item(*server, "z", "zulu"));

  auto req = requester();
  req->start_sync("127.0.0.1", peer.port(), SyncAll, 1, SyncWarm);
  ASSERT_TRUE(owner.wait_done());
  EXPECT_EQ(1, owner.outcomes().at(0).result);
  EXPECT_EQ("zulu", get_item(*req, "z"));
  EXPECT_EQ("<none>", get_item(*req, "busy"));
  EXPECT_EQ("<none>", get_item(*req, "disk"));  // an empty write leaves nothing
  server->CloseItem(writer);
}

TEST_F(SyncTest, RequesterWithoutRoomDrainsTheDataAndGoesOn) {
  fill_server();
  auto req = requester();
  req->datumMemoryLimit = 100;  // "big" cannot be stored
  req->start_sync("127.0.0.1", peer.port(), SyncAll, 1, SyncWarm);
  ASSERT_TRUE(owner.wait_done());
  EXPECT_EQ("<none>", get_item(*req, "big"));
  EXPECT_EQ("alpha", get_item(*req, "a"));
  EXPECT_EQ("bravo-bravo", get_item(*req, "b"));
}

TEST_F(SyncTest, RequesterWithoutDependenciesStillTakesEveryItem) {
  fill_server();
  auto req = requester("web", /*hashing=*/false);
  req->start_sync("127.0.0.1", peer.port(), SyncAll, 1, SyncWarm);
  ASSERT_TRUE(owner.wait_done());
  EXPECT_EQ("alpha", get_item(*req, "a"));
  EXPECT_EQ("bravo-bravo", get_item(*req, "b"));
  EXPECT_EQ(std::string(70000, 'x') + "end", get_item(*req, "big"));
}

TEST_F(SyncTest, TwoCachesShareOneQueuePerHostAndPort) {
  auto img = make_cache(dir, "img", &serverOwner);
  ASSERT_EQ(Started, img->Initialize());
  ASSERT_TRUE(put_item(*img, "i", "image"));
  peer.add(img.get());
  ASSERT_TRUE(put_item(*server, "w", "web"));
  auto reqWeb = requester("web");
  auto reqImg = requester("img");
  reqWeb->start_sync("127.0.0.1", peer.port(), SyncAll, 1, SyncWarm);
  reqImg->start_sync("127.0.0.1", peer.port(), SyncAll, 1, SyncWarm);
  ASSERT_TRUE(owner.wait_done());
  ASSERT_TRUE(owner.wait_done());
  EXPECT_EQ("web", get_item(*reqWeb, "w"));
  EXPECT_EQ("image", get_item(*reqImg, "i"));
  HostRecord* host = lookup_host("127.0.0.1");
  ASSERT_NE(nullptr, find_peer_queue(host, peer.port()));
  int total = 0, pending = 0;
  find_peer_queue(host, peer.port())->counts(total, pending);
  EXPECT_EQ(2, total);  // both requests went through the one queue
  peer.stop();          // the peer is done with img before img goes
}

TEST_F(SyncTest, UnknownSiteFailsAtOnce) {
  auto req = requester();
  EXPECT_EQ(Failed, req->start_sync("", peer.port(), SyncAll, 2, SyncWarm));
  EXPECT_EQ(0, peer.sessions());
}

TEST_F(SyncTest, RefusedBindRetriesThenGivesUpAndActivates) {
  auto req = requester("nosuch");
  req->start_sync("127.0.0.1", peer.port(), SyncAll, 2, SyncWarm);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(owner.wait_done()) << i;
  for (auto& o : owner.outcomes()) {
    EXPECT_EQ(-1, o.result);
    EXPECT_EQ(2, o.error);  // no such cache
  }
  HostRecord* host = lookup_host("127.0.0.1");
  PeerQueue* queue = find_peer_queue(host, peer.port());
  ASSERT_NE(nullptr, queue);
  EXPECT_TRUE(eventually([&] { return !queue->busy(); }, "the peer queue has gone idle"));
  EXPECT_TRUE(req->IsActive());  // "Abort_Synchronize" makes it active
  EXPECT_EQ(7, static_cast<int>(peer.binds().size()));
}

// A peer that is down: the request waits with growing delays (shortened here) and is
// sent as soon as the peer listens.
TEST(SyncRetry, PeerDownAtFirstThenUp) {
  OutboundTransAction::set_default_delays(50, 200);
  LogWatch& log = *LogWatch::install("Cannot connect to");
  TempDir dir;
  TestOwner owner;
  TestOwner serverOwner;
  auto server = make_cache(dir, "web", &serverOwner);
  ASSERT_EQ(Started, server->Initialize());
  ASSERT_TRUE(put_item(*server, "a", "alpha"));
  FakePeer peer(/*listen_at_once=*/false);
  peer.add(server.get());
  auto req = make_cache(dir, "web-req", &owner);
  req->name = "web";
  ASSERT_EQ(Started, req->Initialize());
  req->start_sync("127.0.0.1", peer.port(), SyncAll, 2, SyncWarm);
  ASSERT_TRUE(log.wait_seen());
  ASSERT_TRUE(peer.listen_now());
  ASSERT_TRUE(owner.wait_done());
  EXPECT_EQ("alpha", get_item(*req, "a"));
  EXPECT_GE(log.count("Delaying 0 seconds and retrying ..."), 1);
  LogWatch::restore();
  OutboundTransAction::set_default_delays(1000, 60000);
}

TEST(SyncRetry, PeerNeverUpGivesUpAfterSevenAttempts) {
  OutboundTransAction::set_default_delays(5, 20);
  LogWatch& log = *LogWatch::install();
  TempDir dir;
  TestOwner owner;
  auto req = make_cache(dir, "web", &owner);
  ASSERT_EQ(Started, req->Initialize());
  ReservedPort nobody;  // connections to it are refused
  ASSERT_GT(nobody.port(), 0);
  int port = nobody.port();
  req->start_sync("127.0.0.1", port, SyncAll, 2, SyncWarm);
  EXPECT_TRUE(req->IsPending());
  PeerQueue* queue = find_peer_queue(lookup_host("127.0.0.1"), port);
  ASSERT_NE(nullptr, queue);
  EXPECT_TRUE(eventually([&] { return !queue->busy(); }, "the peer queue has given up"));
  EXPECT_TRUE(req->IsActive());
  EXPECT_TRUE(owner.outcomes().empty());
  EXPECT_EQ(7, log.count("Cannot connect to"));
  EXPECT_EQ(6, log.count("Delaying"));
  LogWatch::restore();
  OutboundTransAction::set_default_delays(1000, 60000);
}

// ApiSynchronize: which requests are accepted, and what they answer.
struct ApiCase {
  int mode, content, type;
  int reply;   // 2: refused
  int result;  // the command's result
};

class ApiSynchronize : public SyncTest, public ::testing::WithParamInterface<ApiCase> {};

TEST_P(ApiSynchronize, AcceptsOnlyValidRequests) {
  const ApiCase c = GetParam();
  auto req = requester();
  StreamPair pair;
  pair.far->set_encode();
  String site("127.0.0.1");
  int port = peer.port(), mode = c.mode, content = c.content, type = c.type;
  ASSERT_TRUE(pair.far->put_get_String(site) && pair.far->put_get_int(port) &&
              pair.far->put_get_int(mode) && pair.far->put_get_int(content) &&
              pair.far->put_get_int(type) && pair.far->end_of_record(true));
  EXPECT_EQ(c.result, api_synchronize(*pair.near, req.get()));
  int reply = -1;
  ASSERT_TRUE(receive_int_record(*pair.far, reply));
  EXPECT_EQ(c.reply, reply);
  if (reply == 2) {
    EXPECT_TRUE(req->IsActive());
    EXPECT_EQ(0, peer.syncs());
  } else {
    ASSERT_TRUE(owner.wait_done());
    EXPECT_TRUE(req->IsActive());
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, ApiSynchronize,
                         ::testing::Values(ApiCase{1, 1, SyncWarm, 1, 1},
                                           ApiCase{2, 1, SyncHot, 0, 1},
                                           ApiCase{1, 3, SyncHot, 0, 1},
                                           ApiCase{3, 1, SyncWarm, 2, 0},
                                           ApiCase{1, 4, SyncWarm, 2, 0}, ApiCase{1, 1, 5, 2, 0},
                                           ApiCase{0, 1, SyncWarm, 2, 0}));

// The requester's side of an exchange, scripted on the far end of a stream pair.
struct ScriptedRequester {
  RecordStream& s;
  bool token(CorvaneToken& t) {
    s.set_decode();
    return t.xdr(s) && s.skip_record();
  }
  std::string key(const CorvaneToken& t) { return std::string(t.key ? t.key : "", t.keyLength); }
  // Takes the offered data: acknowledges every chunk, then sends the total.
  bool take_data(std::string& out) {
    if (!send_int_record(s, 2)) return false;
    char buffer[MaxChunk];
    for (;;) {
      int kept = 0;
      ChunkStatus st = receive_chunk(s, buffer, sizeof buffer, kept);
      if (st == ChunkStatus::End) break;
      if (st != ChunkStatus::Data) return false;
      out.append(buffer, static_cast<size_t>(kept));
    }
    return send_int_record(s, static_cast<int>(out.size()));
  }
};

bool request_sync(RecordStream& s, int content) {
  s.set_encode();
  return s.put_get_int(content) && s.end_of_record(true);
}

// A requester that asks and then says nothing more holds no lock of the cache: its
// writers, purges and readers go on.
TEST_F(SyncTest, SilentRequesterHoldsUpNoWriterOfTheCache) {
  fill_server();
  StreamPair pair(0);  // no read time-out: the server waits for the requester for ever
  ASSERT_TRUE(request_sync(*pair.far, SyncAll));
  auto served =
      std::async(std::launch::async, [&] { return handle_synchronize(*pair.near, server.get()); });
  ScriptedRequester requester{*pair.far};
  int count = 0;
  ASSERT_TRUE(receive_int_record(*pair.far, count));
  EXPECT_EQ(3, count);
  CorvaneToken first;
  ASSERT_TRUE(requester.token(first));  // the server now waits for the answer
  auto writes = std::async(std::launch::async, [&] {
    bool ok = put_item(*server, "new", "written meanwhile");
    CorvaneToken gone("b", 1);
    server->PurgeKey(gone);
    return ok && get_item(*server, "new") == "written meanwhile";
  });
  bool done = writes.wait_for(kWaitBound) == std::future_status::ready;
  pair.close_far();  // the requester goes: the server's exchange ends
  ASSERT_TRUE(done) << "a write waited for the silent requester";
  EXPECT_TRUE(writes.get());
  ASSERT_EQ(std::future_status::ready, served.wait_for(kWaitBound));
  EXPECT_EQ(0, served.get());  // the stream broke
  EXPECT_TRUE(server->CheckInvariants());
}

// Items purged and added while they are being served: the walk goes on from the key
// it stands at, a purged item taken is sent whole, and as many tokens come as the
// count said.
TEST_F(SyncTest, ItemsChangingDuringTheExchangeKeepItInStep) {
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_TRUE(put_item(*server, k, std::string(3, *k)));
  StreamPair pair(10);
  ASSERT_TRUE(request_sync(*pair.far, SyncDataOnly));
  auto served =
      std::async(std::launch::async, [&] { return handle_synchronize(*pair.near, server.get()); });
  ScriptedRequester r{*pair.far};
  int count = 0;
  ASSERT_TRUE(receive_int_record(*pair.far, count));
  ASSERT_EQ(4, count);
  CorvaneToken t;
  ASSERT_TRUE(r.token(t));
  EXPECT_EQ("a", r.key(t));
  for (const char* k : {"a", "c"}) server->PurgeKey(CorvaneToken(k, 1));
  ASSERT_TRUE(send_int_record(*pair.far, 0));  // declined
  ASSERT_TRUE(r.token(t));
  EXPECT_EQ("b", r.key(t));  // after the purged "a"
  server->PurgeKey(CorvaneToken("b", 1));
  std::string data;
  ASSERT_TRUE(r.take_data(data));
  EXPECT_EQ("bbb", data);  // purged, and still sent whole
  ASSERT_TRUE(r.token(t));
  EXPECT_EQ("d", r.key(t));  // "c" went
  ASSERT_TRUE(send_int_record(*pair.far, 0));
  ASSERT_TRUE(r.token(t));  // the fourth place: nothing is left to fill it
  EXPECT_EQ(0, t.keyLength);
  EXPECT_EQ(CacheNA, t.result);
  ASSERT_TRUE(send_int_record(*pair.far, 0));
  ASSERT_EQ(std::future_status::ready, served.wait_for(kWaitBound));
  EXPECT_EQ(1, served.get());
  EXPECT_EQ(1, server->ItemCount());
  EXPECT_TRUE(server->CheckInvariants());
}

// A synchronization from this "daemon" itself is refused, by every form of its
// address, and only at its own port.
TEST_F(SyncTest, SynchronizationWithItselfIsRefused) {
  auto req = requester();
  ReservedPort own;  // a port no one serves: nothing can be reached there
  ASSERT_GT(own.port(), 0);
  owner.servingPort = own.port();
  struct Case {
    std::string site;
    int port;
    bool self;
  } cases[] = {{"127.0.0.1", own.port(), true},
               {"localhost", own.port(), true},
               {"LocalHost", own.port(), true},
               {"127.0.0.2", own.port(), true},
               {"127.1.2.3", own.port(), true},
               {local_host_name().c_str(), own.port(), !local_host_name().empty()},
               {non_loopback_address(), own.port(), !non_loopback_address().empty()},
               {"127.0.0.1", own.port() + 1, false},
               {"localhost", own.port() - 1, false}};
  for (const Case& c : cases) {
    if (c.site.empty()) continue;
    EXPECT_EQ(c.self, req->names_this_daemon(c.site.c_str(), c.port)) << c.site << ":" << c.port;
  }
  owner.servingPort = 0;  // not known: nothing is refused
  EXPECT_FALSE(req->names_this_daemon("127.0.0.1", own.port()));
  owner.servingPort = own.port();

  LogWatch& log = *LogWatch::install();
  // The start of a warm cache from itself serves at once, without asking anyone;
  // ApiSynchronize answers "refused".
  EXPECT_EQ(Started, req->start_sync("127.0.0.1", own.port(), SyncAll, 2, SyncWarm));
  EXPECT_TRUE(req->IsActive());
  StreamPair pair;
  pair.far->set_encode();
  String site("localhost");
  int port = own.port(), mode = 1, content = 1, type = SyncHot;
  ASSERT_TRUE(pair.far->put_get_String(site) && pair.far->put_get_int(port) &&
              pair.far->put_get_int(mode) && pair.far->put_get_int(content) &&
              pair.far->put_get_int(type) && pair.far->end_of_record(true));
  EXPECT_EQ(1, api_synchronize(*pair.near, req.get()));
  int reply = -1;
  ASSERT_TRUE(receive_int_record(*pair.far, reply));
  EXPECT_EQ(2, reply);
  EXPECT_EQ(nullptr, find_peer_queue(lookup_host("127.0.0.1"), own.port()));  // nothing queued
  EXPECT_EQ(2, log.count("Refused synchronization with"));
  EXPECT_EQ(1, log.count("Refused synchronization with localhost port " +
                         std::to_string(own.port()) + ": that is this daemon."));
  LogWatch::restore();
}

TEST_F(SyncTest, HandleSynchronizeWithoutContentEndsTheConnection) {
  StreamPair pair;
  pair.far->set_encode();
  ASSERT_TRUE(pair.far->end_of_record(true));  // an empty record
  EXPECT_EQ(0, handle_synchronize(*pair.near, server.get()));
}

}  // namespace
