/*
 * These defaults do no work and report success where a result is due.
 */
#include "cache/CacheOwner.h"

namespace corvane {

void CacheOwner::queue_backup(CacheItem*, int) {}

void CacheOwner::register_commands(Cache&, CommandTable&) {}

// Not Deferred: no synchronization begins here that could end the wait.
InitResult CacheOwner::start_sync(Cache&, const String&, int, int, int, int) { return Started; }

bool CacheOwner::restore_backups(Cache&) { return true; }

int CacheOwner::write_backup(CacheItem*) { return 1; }

}  // namespace corvane
