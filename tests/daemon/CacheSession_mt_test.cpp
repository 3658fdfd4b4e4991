// The cache session (protocol/CorvaneCmds) served in-process, with the daemon
// object as its command host: when a bound session is counted in its cache, and
// that it is uncounted when its reply cannot go out.
//
// The test holds the session-list lock while the session binds: the session then
// waits for it to join the list, and the test can see whether its reply was
// already sent.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Corvane.h"
#include "protocol/CorvaneCmds.h"
#include "protocol/StreamPair.h"
#include "protocol/Wire.h"
#include "support/Eventually.h"
#include "support/Harness.h"

using namespace corvane;

namespace {

// The CacheInit request after its code: the cache name as a counted string.
std::vector<uint8_t> init_request(const std::string& cache) {
  std::vector<uint8_t> out;
  put_be(out, static_cast<uint32_t>(cache.size()));
  put_be(out, static_cast<uint32_t>(cache.size()));
  out.insert(out.end(), cache.begin(), cache.end());
  out.insert(out.end(), (4 - cache.size() % 4) % 4, 0);
  return out;
}

class CacheSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = static_cast<Cache*>(daemon_.new_cache("web"));
    cache_->root = daemon_root_.c_str();
    cache_->checkExpiration = 0;
    daemon_.add_cache(cache_);
    ASSERT_EQ(Started, cache_->Initialize());
    cache_->SetActive();
  }

  int sessions() const { return Read(cache_->Counters().sessions); }

  // Sends CacheInit for "web" and serves it on a thread of its own, while the test
  // holds the session-list lock; returns once the session waits for that lock.
  void BindWhileTheListIsHeld(StreamPair& pair) REQUIRES(CacheSession::list_lock()) {
    write_record(pair.far_fd, init_request("web"));
    session_ =
        std::thread([this, &pair] { result_ = handle_cache_init(*pair.near, nullptr, nullptr); });
    EXPECT_TRUE(eventually([] { return CacheSession::list_lock().queued() == 1; },
                           "the session waiting to join the session list"));
  }

  TempDir dir_;
  std::string daemon_root_ = dir_.make_dir("web") + "/";
  Corvane daemon_;
  Cache* cache_ = nullptr;
  std::thread session_;
  std::atomic<int> result_{-1};
};

TEST_F(CacheSessionTest, ABoundSessionIsCountedBeforeItsReplyGoesOut) {
  StreamPair pair;
  {
    ExclusiveLock hold(CacheSession::list_lock());
    BindWhileTheListIsHeld(pair);
    EXPECT_FALSE(readable_now(pair.far_fd))
        << "the bound reply went out before the session was counted";
    EXPECT_EQ(0, sessions());
  }
  int reply = -1;
  EXPECT_TRUE(receive_int_record(*pair.far, reply));
  EXPECT_EQ(InitBound, reply);
  EXPECT_EQ(1, sessions()) << "a client that has the reply finds its session counted";
  write_record(pair.far_fd, ints({0}));  // the end of the session
  session_.join();
  EXPECT_EQ(1, result_.load());
  EXPECT_EQ(0, sessions());
}

TEST_F(CacheSessionTest, ASessionWhoseReplyCannotGoOutIsUncounted) {
  StreamPair pair;
  {
    ExclusiveLock hold(CacheSession::list_lock());
    BindWhileTheListIsHeld(pair);
    pair.close_far();  // the client is gone before the reply
  }
  session_.join();
  EXPECT_EQ(0, result_.load());
  EXPECT_EQ(0, sessions());
  ExclusiveLock hold(CacheSession::list_lock());
  EXPECT_EQ(nullptr, CacheSession::list_head()) << "the session stayed in the list";
}

}  // namespace
