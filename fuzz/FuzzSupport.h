// What every fuzz target sets up once: a log that formats every line (all trace
// flags on, so the formatting of untrusted values is exercised) and drops it, a host
// resolver that never leaves the process, a private temporary directory.
#pragma once

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/Domain.h"
#include "util/Dprintf.h"

using namespace corvane;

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

// Removes the directories of make_temp_dir when the process exits normally (a
// crashed run leaves them for the one who looks into it).
inline std::vector<std::string>& temp_dirs() {
  static std::vector<std::string>* dirs = new std::vector<std::string>;
  return *dirs;
}
inline void remove_temp_dirs() {
  auto remove_one = [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); };
  for (const std::string& dir : temp_dirs())
    ::nftw(dir.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

// A new directory under $TMPDIR (or /tmp), kept for the process's life.
inline std::string make_temp_dir(const char* stem) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + stem + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a temporary directory");
  if (temp_dirs().empty()) std::atexit(&remove_temp_dirs);
  temp_dirs().push_back(pattern);
  return pattern;
}
