// The registries of the daemon's commands: which handler serves which code, at
// connection level and in a cache session.
#include "daemon/CommandHandlers.h"

#include "protocol/CommandTable.h"
#include "protocol/CorvaneCmds.h"
#include "protocol/Wire.h"

void register_connection_commands(CommandTable& t) {
  t.add(ConnectionCmd::CacheInit, "CacheInit", &handle_cache_init);
  t.add(ConnectionCmd::CacheExit, "CacheExit", &handle_cache_exit);
  t.add(ConnectionCmd::CacheActivate, "CacheActivate", &handle_cache_activate);
  t.add(ConnectionCmd::CacheDeactivate, "CacheDeactivate", &handle_cache_deactivate);
  t.add(ConnectionCmd::CacheLogFlags, "CacheLogFlags", &handle_cache_log_flags);
  t.add(ConnectionCmd::CacheStatistics, "CacheStatistics", &handle_cache_statistics);
  t.add(ConnectionCmd::CacheTranlogging, "CacheTranlogging", &handle_cache_tranlogging);
  t.add(ConnectionCmd::CacheQuery, "CacheQuery", &handle_cache_query);
  t.add(ConnectionCmd::CachePage, "CachePage", &handle_cache_page);
}

void register_session_commands(CommandTable& t) {
  t.add(SessionCmd::CacheTerm, "CacheTerm", &handle_cache_term);
  t.add(SessionCmd::CacheOpenData, "CacheOpenData", &handle_open_data);
  t.add(SessionCmd::CacheCloseData, "CacheCloseData", &handle_close_data);
  t.add(SessionCmd::CacheWriteData, "CacheWriteData", &handle_write_data);
  t.add(SessionCmd::CacheReadData, "CacheReadData", &handle_read_data);
  t.add(SessionCmd::CachePurge, "CachePurge", &handle_purge);
  t.add(SessionCmd::CacheAddDependency, "CacheAddDependency", &handle_add_dependency);
  t.add(SessionCmd::CacheDeleteDependency, "CacheDeleteDependency", &handle_delete_dependency);
  t.add(SessionCmd::CacheInvalidateRecord, "CacheInvalidateRecord", &handle_invalidate_record);
  t.add(SessionCmd::CacheClear, "CacheClear", &handle_clear);
  t.add(SessionCmd::CacheQueryAll, "CacheQueryAll", &handle_query_all);
  t.add(SessionCmd::CacheQueryUrl, "CacheQueryUrl", &handle_query_url);
  t.add(SessionCmd::CacheGetStats, "CacheGetStats", &handle_get_stats);
}
