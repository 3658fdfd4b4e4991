// The daemon's configuration step: file, parse, probe, log, host, cache paths.
#include "config/Configure.h"

#include <cerrno>
#include <cstdio>

#include "cache/CacheConfig.h"
#include "config/Parser.h"
#include "transport/NetStream.h"
#include "util/Domain.h"
#include "util/Dprintf.h"
#include "util/TruncPrinter.h"

namespace corvane {

namespace {

// The false result lets a step write "return fail(target)" and stop its callers too when exit
// returns.
bool fail(ConfigTarget& target) {
  target.exit(1);
  return false;
}

bool read_configuration(ConfigTarget& target) {
  const char* fileName = target.config_file_name();
  FILE* file = std::fopen(fileName ? fileName : "", "r");
  if (!file) {
    Dprintf(D_GENERAL, "Cannot open config file %s, errno = %d\n", fileName ? fileName : "", errno);
    return fail(target);
  }
  bool parsed = parse_configuration_file(target, file);
  // Closed before the result is looked at, so a refused file is closed as well.
  std::fclose(file);
  if (!parsed) {
    Dprintf(D_GENERAL, "Cannot parse config file %s.\n", fileName);
    return fail(target);
  }
  return true;
}

// True when a server answers on the local endpoint name.
bool local_endpoint_answers(const char* name, int* error) {
  UnixStream* probe = UnixStream::create(1, 0);
  bool answers = probe && probe->connect_to(name) == 0;
  *error = errno;
  // errno is copied before this delete, which could change it. probe may be null here; deleting
  // null does nothing.
  delete probe;
  return answers;
}

// No answer lets the start go on. An answer ends it unless force start is set, and then the start
// continues with a warning; nothing is removed or taken over here.
bool probe_local_endpoint(ConfigTarget& target) {
  int error = 0;
  if (!local_endpoint_answers(target.named_pipe(), &error)) return true;
  if (target.force_start()) {
    Dprintf(D_GENERAL,
            "Force start: another server answers on the local socket; it is not taken over, "
            "and cache roots another daemon holds stay refused.\n");
    Dprintf(D_GENERAL, "Error returned is %d\n", error);
    Dprintf(D_GENERAL, "Insure no other server is running or using %s, and retry.\n",
            target.named_pipe());
    return true;
  }
  Dprintf(D_GENERAL, "Another cache manager may be running.  Use -f (force start) to override\n");
  return fail(target);
}

bool install_log(ConfigTarget& target) {
  String name = target.log_file();
  if (name.empty()) return true;
  if (name[0] != '/') {
    // The absolute name is stored back in the target, so later readers of log_file see the file
    // that is opened. home must hold its final value by now, which is why parsing comes first.
    name = String(target.home()) + "/" + name;
    target.set_log_file(name.c_str());
  }
  Printer* printer = target.wrap_log() ? new TruncPrinter(name.c_str(), target.log_size())
                                       : new FilePrinter(name.c_str());
  if (printer->open("a+") != 0) {
    // Saved first, because deleting the printer may change errno before it is logged.
    int error = errno;
    delete printer;
    Dprintf(D_GENERAL, "Cannot init log. errno = %d\n", error);
    return fail(target);
  }
  Logger* logger = global_logger();
  // The swap waits until the file is open, so a failed open leaves the logger's printer in place.
  // The printer handed back by set_printer is deleted here.
  delete logger->set_printer(printer);
  logger->add_flags(target.trace_flags());
  return true;
}

}  // namespace

// The probe needs the parsed endpoint name and runs before the log is installed, so a start
// refused because of another server does not open the log file.
bool configure_daemon(ConfigTarget& target) {
  if (!read_configuration(target)) return false;
  if (!probe_local_endpoint(target)) return false;
  if (!install_log(target)) return false;
  if (target.wrap_log())
    Dprintf(D_GENERAL, "Truncating log at %d bytes.\n", target.log_size());
  else
    Dprintf(D_GENERAL, "Log truncation disabled.\n");
  Dprintf(D_GENERAL, "Number of caches: %d\n", target.cache_count());

  String host = full_host_name();
  target.set_host_name(host.c_str());
  target.set_local_host(lookup_host(host.c_str()));

  const String home = target.home();
  target.for_each_cache([&home](CacheConfig& cache) { cache.MakePathsAbsolute(home.c_str()); });
  return true;
}

}  // namespace corvane
