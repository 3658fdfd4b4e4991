// Cache start-up, the end of deferred starts, the periodic backup thread (the
// queue itself is daemon/BackupQueue.h), and the shutdown of every cache.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "daemon/Corvane.h"
#include "util/Dprintf.h"

namespace corvane {

namespace {

void periodic_thread(void* daemon) { static_cast<Corvane*>(daemon)->periodic_loop(); }

// What is wrong with a root the start-up needs (relative, or missing), as the end of
// the line below; empty when it is neither.
String root_hint(const char* what, const String& path) {
  if (path.empty() || path[0] != '/') {
    return String::format(
        " Its %s %s is not an absolute path: give it, or home in the "
        "cache-manager stanza, as one.",
        what, path.c_str());
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return String::format(
        " Its %s %s does not exist: create it (mkdir -p %s) or change "
        "\"%s =\", then restart.",
        what, path.c_str(), path.c_str(), what);
  }
  return String();
}

// The line after "Cannot start cache %s.  Deleting...": what is deleted, and for a
// root (or sync-root) that is relative or missing, what to do about it.
void explain_failed_start(const Cache& c) {
  String hint = root_hint("root", c.root);
  if (hint.empty() && c.SyncType() == SyncDisk) hint = root_hint("sync-root", c.syncRoot);
  Dprintf(D_GENERAL,
          "Cache %s is removed from the cache table and not served; no files are deleted "
          "(the lines above say why it failed).%s\n",
          c.name.c_str(), hint.c_str());
}

}  // namespace

void Corvane::run() {
  bool need_periodic = false;
  std::vector<Cache*> failed;
  for (Cache* c : caches_in_order()) {
    c->DumpSettings();
    if (c->SyncType() == SyncDisk) need_periodic = true;
    switch (c->Initialize()) {
      case Started: c->SetActive(); break;
      case Deferred:
        // Initialize left it pending; not marked again, since the deferred start
        // may already have ended and made it active.
        Dprintf(D_GENERAL, "Deferred start cache %s.\n", c->name.c_str());
        break;
      case StartedInactive:
        Dprintf(D_GENERAL, "Cache %s initialized but inactive.\n", c->name.c_str());
        break;
      case Failed:
        Dprintf(D_GENERAL, "Cannot start cache %s.  Deleting...\n", c->name.c_str());
        explain_failed_start(*c);
        failed.push_back(c);
        break;
      default: break;
    }
  }
  for (Cache* c : failed) {
    remove_cache(c);
    delete c;
  }
  if (cache_count() == 0) {
    Dprintf(D_GENERAL, "No startable caches.  Exiting ...\n");
    fprintf(stderr, "No startable caches.  Check log for more information.  Exiting ...\n");
    exit(1);
  }
  String service = serviceName_;
  start_inet_service(port_, service.c_str());
  start_local_service(localName_.c_str());
  if (need_periodic) {
    int rc = start_thread(&periodic_thread, this, 0, 4);
    if (rc < 0) Dprintf(D_GENERAL, "Cannot start new backup thread. rc = %d\n", errno);
  }
  mark_started();
}

void Corvane::periodic_loop() {
  for (;;) {
    intervalTimer_->wait(syncInterval_);
    drain_backups();
  }
}

void Corvane::queue_backup(CacheItem* item, int op) { backups_.add(item, op); }

void Corvane::drain_backups() { backups_.drain(); }

void Corvane::deferred_init_done(Cache* cache, const void* result, int error) {
  if (cache == nullptr) return;
  ExclusiveLock hold(cacheTableLock_);
  if (result != nullptr || cache->SyncType() == SyncHot) {
    if (cache->IsInactive()) {
      Dprintf(D_GENERAL,
              "Deferred initialization not completed because cache %s is marked inactive.\n",
              cache->name.c_str());
    } else {
      cache->SetActive();
      if (result != nullptr)
        Dprintf(D_GENERAL, "Deferred initialization complete.  Cache %s started.\n",
                cache->name.c_str());
      else
        Dprintf(D_GENERAL, "Optional deferred initialization failed.  Cache %s started cold.\n",
                cache->name.c_str());
    }
  } else {
    Dprintf(D_GENERAL, "Deferred initialization failed.  Cache %s deactivated. Init errno = %d\n",
            cache->name.c_str(), error);
    cache->Deactivate(nullptr);
  }
}

void Corvane::terminate() {
  Dprintf(D_GENERAL, "Terminating caches\n");
  Completion done;
  {
    ExclusiveLock hold(cacheTableLock_);
    for (Cache* c = cacheCursor_.first(); c != nullptr; c = cacheCursor_.next())
      c->Deactivate(&done);
  }
  // Every statistics thread, also one a session's stop or an administration
  // command had stopped before, writes its closing line before the process ends.
  done.wait();
  // Every way of stopping comes here: what the caches changed since the last
  // periodic drain reaches the backup files before the process ends.
  backups_.drain_and_close();
  shutdown();
  exit(0);
  end_process(0);
}

}  // namespace corvane
