// corvanectl's subcommands and the argument list they read.
#pragma once

#include <string>
#include <vector>

#include "Ctl.h"

namespace corvane {

// The arguments after the subcommand's name. A subcommand takes its options first
// (flag, option), then its positional arguments in order, then checks done().
// "--" ends the options: what follows is positional even when it starts with '-'.
class Args {
 public:
  Args(const std::string& command, std::vector<std::string> words)
      : command_(command), words_(std::move(words)) {}

  // Removes "--name" when present.
  bool flag(const char* name);
  // Removes "--name VALUE" or "--name=VALUE" when present; false when absent or
  // when the value is missing (then error() is set).
  bool option(const char* name, std::string& value);
  // Takes the next positional argument; false when there is none.
  bool positional(std::string& value);
  // True when nothing is left and no option was malformed (otherwise the error
  // names what is wrong).
  bool done();
  // Reports a usage error for this subcommand (error() or message, and the
  // subcommand's synopsis) and returns ExitUsage.
  int usage_error(const std::string& message = "");

 private:
  std::string command_;
  std::vector<std::string> words_;
  std::string error_;
};

// The subcommands; each returns the exit status.
int cmd_shutdown(Ctl& ctl, Args& args);
int cmd_activate(Ctl& ctl, Args& args);
int cmd_deactivate(Ctl& ctl, Args& args);
int cmd_query(Ctl& ctl, Args& args);
int cmd_statistics(Ctl& ctl, Args& args);
int cmd_tranlog(Ctl& ctl, Args& args);
int cmd_trace(Ctl& ctl, Args& args);
int cmd_put(Ctl& ctl, Args& args);
int cmd_get(Ctl& ctl, Args& args);
int cmd_page(Ctl& ctl, Args& args);
int cmd_purge(Ctl& ctl, Args& args);
int cmd_clear(Ctl& ctl, Args& args);
int cmd_list(Ctl& ctl, Args& args);
int cmd_info(Ctl& ctl, Args& args);
int cmd_counters(Ctl& ctl, Args& args);
int cmd_add_dep(Ctl& ctl, Args& args);
int cmd_del_dep(Ctl& ctl, Args& args);
int cmd_invalidate(Ctl& ctl, Args& args);
int cmd_dependents(Ctl& ctl, Args& args);
int cmd_sync(Ctl& ctl, Args& args);
int cmd_check_config(Ctl& ctl, Args& args);
int cmd_status(Ctl& ctl, Args& args);
int cmd_caches(Ctl& ctl, Args& args);
int cmd_latency(Ctl& ctl, Args& args);
int cmd_metrics(Ctl& ctl, Args& args);
int cmd_top(Ctl& ctl, Args& args);

// The synopsis of a subcommand (for usage errors); empty for an unknown one.
std::string command_synopsis(const std::string& command);

}  // namespace corvane
