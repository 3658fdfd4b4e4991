// What every fuzz target sets up once: a log that formats every line (all trace
// flags on, so the formatting of untrusted values is exercised) and drops it, a host
// resolver that never leaves the process, a private temporary directory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/Domain.h"
#include "util/Dprintf.h"

// Formats into the line buffer like any printer, writes nowhere.
class DropPrinter : public Printer {
 public:
  int open(const char*) override { return 0; }
  int write() override { return 0; }
};

inline void install_quiet_logger() { set_global_logger(new Logger(new DropPrinter, ~0)); }

// Names and addresses resolve to nothing, at once: an input naming a host must not
// make the target ask a name server.
inline bool offline_by_name(const char*, HostAnswer&) { return false; }
inline bool offline_by_address(uint32_t, HostAnswer&) { return false; }
inline void install_offline_resolver() { set_resolver(&offline_by_name, &offline_by_address); }

[[noreturn]] inline void die(const char* why) {
  std::fprintf(stderr, "fuzz set-up: %s\n", why);
  std::abort();
}

// A new directory under $TMPDIR (or /tmp), kept for the process's life (the target's
// files are small and bounded; the directory goes with the machine's /tmp).
inline std::string make_temp_dir(const char* stem) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + stem +
                        ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a temporary directory");
  return pattern;
}
