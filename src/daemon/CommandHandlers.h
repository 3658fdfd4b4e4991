// The daemon's command registries and the handlers they hold, one per command code.
// Each handler builds its command object on the stack and runs it (see
// protocol/CorvaneCmds.h). Defined in daemon/DataCmds.cpp (data and dependency
// commands, CachePage) and daemon/AdminCmds.cpp (administration and query commands);
// the session's own, CacheInit and CacheTerm, are declared in protocol/CorvaneCmds.h.
#pragma once

class CommandTable;
class HostRecord;
class RecordStream;

// Registers the connection-level commands (CacheInit, CacheExit, CacheActivate,
// CacheDeactivate, CacheLogFlags, CacheStatistics, CacheTranlogging, CacheQuery,
// CachePage, in that order) / the session commands of a cache. Defined in
// daemon/CommandRegistry.cpp.
void register_connection_commands(CommandTable& table);
void register_session_commands(CommandTable& table);

#define CORVANE_HANDLER(name) int name(RecordStream& stream, HostRecord* host, void* context)

// Connection level.
CORVANE_HANDLER(handle_cache_exit);
CORVANE_HANDLER(handle_cache_activate);
CORVANE_HANDLER(handle_cache_deactivate);
CORVANE_HANDLER(handle_cache_log_flags);
CORVANE_HANDLER(handle_cache_statistics);
CORVANE_HANDLER(handle_cache_tranlogging);
CORVANE_HANDLER(handle_cache_query);
CORVANE_HANDLER(handle_cache_page);

// Session level.
CORVANE_HANDLER(handle_open_data);
CORVANE_HANDLER(handle_close_data);
CORVANE_HANDLER(handle_write_data);
CORVANE_HANDLER(handle_read_data);
CORVANE_HANDLER(handle_purge);
CORVANE_HANDLER(handle_add_dependency);
CORVANE_HANDLER(handle_delete_dependency);
CORVANE_HANDLER(handle_invalidate_record);
CORVANE_HANDLER(handle_clear);
CORVANE_HANDLER(handle_query_all);
CORVANE_HANDLER(handle_query_url);
CORVANE_HANDLER(handle_get_stats);

#undef CORVANE_HANDLER
