// The registries of the daemon's commands: which handler serves which code, at
// connection level and in a cache session.
#include "daemon/CommandHandlers.h"

#include <atomic>

#include "protocol/CommandTable.h"
#include "protocol/CorvaneCmds.h"
#include "protocol/Wire.h"

namespace corvane {

namespace {
// Set once from the command line, before any table is filled.
std::atomic<bool> oneCallOffered{true};
}  // namespace

void set_one_call_offered(bool offered) {
  oneCallOffered.store(offered, std::memory_order_relaxed);
}

bool one_call_offered() { return oneCallOffered.load(std::memory_order_relaxed); }

void register_connection_commands(CommandTable& t) {
  t.add(ConnectionCmd::CacheInit, "CacheInit", &handle_cache_init);
  if (one_call_offered()) add_version_command(t);
  add_admin_commands(t);
  add_page_command(t);
}

void register_session_commands(CommandTable& t) {
  t.add(SessionCmd::CacheTerm, "CacheTerm", &handle_cache_term);
  add_data_commands(t);
  if (one_call_offered()) add_one_call_commands(t);
  add_query_commands(t);
}

}  // namespace corvane
