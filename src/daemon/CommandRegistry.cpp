// The registries of the daemon's commands: which handler serves which code, at
// connection level and in a cache session.
#include "daemon/CommandHandlers.h"

#include "protocol/CommandTable.h"
#include "protocol/CorvaneCmds.h"
#include "protocol/Wire.h"

void register_connection_commands(CommandTable& t) {
  t.add(ConnectionCmd::CacheInit, "CacheInit", &handle_cache_init);
  add_admin_commands(t);
  add_page_command(t);
}

void register_session_commands(CommandTable& t) {
  t.add(SessionCmd::CacheTerm, "CacheTerm", &handle_cache_term);
  add_data_commands(t);
  add_query_commands(t);
}
