// Expiration: items nobody opened for longer than the cache's lifetime leave the
// cache in a sweep that the cache's expiration thread runs every
// check-expiration milliseconds.
//
// The sweep holds indexLock for its whole length and walks the LRU list from the
// oldest end, stopping at the first item that has not expired: opens move items
// to the newest end and set their lastOpen, so newer items opened later.
#include "cache/Cache.h"
#include "cache/CacheLog.h"

namespace corvane {

void Cache::Expire() {
  long now = Now();
  ExclusiveLock hold(indexLock);
  int n = 0;
  while (CacheItem* item = lruOldest_) {
    if (!(item->LastOpen() + lifetime < now)) break;
    PurgeItem(item, nullptr);
    ++n;
  }
  SESSION_LOG(D_MANAGER, 'M', "Expiration", LogThreadNumber(), name.c_str(), " delete %d objects\n",
              n);
}

// Waits check-expiration milliseconds between sweeps. The wait is on a signal
// with a time limit rather than a timer so that the destructor's wake-up cannot
// be missed; nothing else ends the loop.
void Cache::ExpirationLoop() {
  while (!expireStop_.load()) {
    expireWake_.wait(checkExpiration);
    if (expireStop_.load()) break;
    Expire();
  }
  expireDone_.post();
}

void Cache::ExpirationThread(void* cache) { static_cast<Cache*>(cache)->ExpirationLoop(); }

int Cache::StartExpirationTimer() {
  expireRunning_.store(true);
  int rc = start_thread(&Cache::ExpirationThread, this, 0, 4);
  if (rc < 0) {
    expireRunning_.store(false);
    SESSION_LOG(D_GENERAL, 'A', "Init", LogThreadNumber(), name.c_str(),
                " Cannot start timer thread.  rc = %d\n", rc);
  }
  return rc;
}

}  // namespace corvane
