// CommandHost: what the server-side commands ask of the program that serves them.
//
// The commands (protocol/CorvaneCmds.h) sit below the daemon object and must not
// include it; the daemon implements this interface instead and registers itself
// with set_command_host() when it is built. With no host registered (tests of the
// command layer), no cache is found, the timing lines are off and administration is
// accepted from this machine only.
//
// Thread safety: every operation is called from many session threads at once; the
// implementation must be thread-safe. trace_flags_now() runs twice per command and
// must not take a lock. The registered host lives until it is unregistered.
#pragma once

namespace corvane {

class Cache;

class CommandHost {
 public:
  virtual ~CommandHost() = default;

  // The cache of that name, or null. The cache lives as long as the host.
  virtual Cache* find_cache(const char* name) = 0;
  // The trace flags in force now (bits of the daemon's log mask).
  virtual int trace_flags_now() const = 0;
  // Whether administration commands are accepted from hosts other than this one.
  virtual bool remote_admin() const = 0;
  // How long a session's open waits for an item another session holds, seconds
  // (0: no limit; the wait still ends when the session is stopped).
  virtual int item_wait_seconds() const { return 0; }
};

// The registered host, or null. Lock-free.
CommandHost* command_host();
// Registers host (null: none). A host that goes away first unregisters itself.
void set_command_host(CommandHost* host);
// Unregisters host when it is the registered one (and leaves another alone).
void clear_command_host(CommandHost* host);

}  // namespace corvane
