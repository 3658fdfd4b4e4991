// The handlers of the daemon's commands, one per command code, as the CommandTables
// hold them. Each builds its command object on the stack and runs it (see
// protocol/CorvaneCmds.h). Defined in protocol/CorvaneCmds.cpp (session),
// daemon/DataCmds.cpp (data and dependency commands, CachePage) and
// daemon/AdminCmds.cpp (administration and query commands).
#pragma once

class HostRecord;
class RecordStream;

#define CORVANE_HANDLER(name) int name(RecordStream& stream, HostRecord* host, void* context)

// Connection level.
CORVANE_HANDLER(handle_cache_init);
CORVANE_HANDLER(handle_cache_exit);
CORVANE_HANDLER(handle_cache_activate);
CORVANE_HANDLER(handle_cache_deactivate);
CORVANE_HANDLER(handle_cache_log_flags);
CORVANE_HANDLER(handle_cache_statistics);
CORVANE_HANDLER(handle_cache_tranlogging);
CORVANE_HANDLER(handle_cache_query);
CORVANE_HANDLER(handle_cache_page);

// Session level.
CORVANE_HANDLER(handle_cache_term);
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
