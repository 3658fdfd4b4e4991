// Where the daemon's commands are registered. Each command file keeps its command
// classes to itself and adds run_command<Command> (protocol/CorvaneCmds.h) to a
// CommandTable for each of its codes, in the order listed; register_connection_commands
// and register_session_commands (below, daemon/CommandRegistry.cpp) call them.
#pragma once

namespace corvane {

class CommandTable;

// daemon/AdminCmds.cpp. Connection level: CacheExit, CacheActivate, CacheDeactivate,
// CacheLogFlags, CacheStatistics, CacheTranlogging, CacheQuery, CacheDaemonStatus.
void add_admin_commands(CommandTable& connection);
// daemon/AdminCmds.cpp. Session level: CacheQueryAll, CacheQueryUrl, CacheGetStats.
void add_query_commands(CommandTable& session);
// daemon/DataCmds.cpp. Session level: CacheOpenData, CacheCloseData, CacheWriteData,
// CacheReadData, CachePurge, CacheAddDependency, CacheDeleteDependency,
// CacheInvalidateRecord, CacheClear.
void add_data_commands(CommandTable& session);
// daemon/DataCmds.cpp. Connection level: CachePage.
void add_page_command(CommandTable& connection);
// daemon/DataCmds.cpp. The one-round-trip extension: CacheGet, CachePut and
// CacheGetMany in a session; CacheVersion at connection level.
void add_one_call_commands(CommandTable& session);
void add_version_command(CommandTable& connection);

// daemon/CommandRegistry.cpp. Whether the registries offer the one-round-trip
// extension (on unless the command line's -standard-only turned it off). Set before
// any registry is filled; read by the register functions below.
void set_one_call_offered(bool offered);
bool one_call_offered();

// daemon/AdminCmds.cpp. The shutdown's stop of every cache session: logs the
// "Shutdown" line of each (number: the stopping thread's), stops them and waits
// until they have ended. Called with the session-creation lock held.
void stop_all_sessions(int number);

// daemon/CommandRegistry.cpp. The connection-level registry (CacheInit, CacheVersion,
// then the administration commands, then CachePage) and a cache's session registry
// (CacheTerm, then the data, the one-round-trip and the query commands).
void register_connection_commands(CommandTable& table);
void register_session_commands(CommandTable& table);

}  // namespace corvane
