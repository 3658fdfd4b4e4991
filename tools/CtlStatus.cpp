// corvanectl status, caches and latency: the daemon status command shown as tables
// or as JSON.
#include "CtlStatus.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <vector>

#include "CtlCommands.h"
#include "client/CacheAPI.h"

namespace corvane {

// Fetches the daemon's status and shows it as tables for people or as JSON. Each command checks
// its arguments, calls fetch_status, formats what it needs and frees the status with
// CacheFreeDaemonStatus; a null result means the failure is already reported and the exit status
// is set. The JSON path goes through section_json, which keeps the daemon's own field names, while
// the tables pick fields by name and go through print_table. Here errno is saved before the
// connection is released, since releasing it may change errno and no_answer needs the cause.
CacheDaemonStatus* fetch_status(const Ctl& ctl, bool reset, int* status) {
  CacheHandle* h = ctl.connect_admin(status);
  if (h == nullptr) return nullptr;
  CacheDaemonStatus* st = CacheGetDaemonStatus(h, reset ? 1 : 0);
  int err = errno;
  Ctl::release_admin(h);
  if (st != nullptr) return st;
  *status = ctl.no_answer(err, ExitRefused,
                          "corvaned at " + ctl.where() +
                              " closed the connection without a status: it takes "
                              "administration from this machine only (unless its "
                              "cache-manager stanza says remote-admin = yes), and a daemon "
                              "older than this tool has no status command");
  return nullptr;
}

// Copies by the stored length, so the text need not end in a zero byte. The result is raw: callers
// that print it pass it through json_printable first.
std::string field_text(const CacheStatusField& f) {
  if (f.type == CacheStatusText) return std::string(f.text, static_cast<size_t>(f.textLength));
  return std::to_string(f.number);
}

// Goes by what the section holds, not by a list of known names, so a field added by a newer daemon
// appears without a change here.
Json section_json(const CacheStatusSection& s) {
  Json j = Json::object();
  for (int i = 0; i < s.count; ++i) {
    const CacheStatusField& f = s.fields[i];
    j.set(f.name, f.type == CacheStatusText ? Json::text(f.text, static_cast<size_t>(f.textLength))
                                            : Json::number(f.number));
  }
  return j;
}

// The unit is chosen from the whole number of microseconds: 42500 is below 1000000, so it is
// divided by 1000 and shown as "42.50ms". Values under 1000 stay exact.
std::string format_us(long long us) {
  char b[32];
  if (us < 1000) {
    std::snprintf(b, sizeof b, "%lldus", us);
  } else if (us < 1000000) {
    std::snprintf(b, sizeof b, "%.2fms", static_cast<double>(us) / 1e3);
  } else {
    std::snprintf(b, sizeof b, "%.2fs", static_cast<double>(us) / 1e6);
  }
  return b;
}

// Units are powers of 1024. For 5242880 the loop divides twice, to 5120 and then 5, leaving u at
// 1, which gives "5.0M". It stops at T, so larger counts show as a bigger number of T.
std::string format_bytes(long long bytes) {
  const char* units = "KMGT";
  double v = static_cast<double>(bytes);
  // Small counts keep all their digits, and negative ones also leave here; past this point the
  // loop runs at least once, so u is a valid index.
  if (bytes < 1024) return std::to_string(bytes);
  int u = -1;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char b[32];
  std::snprintf(b, sizeof b, "%.1f%c", v, units[u]);
  return b;
}

namespace {

// A missing field shows as "-", whereas number_of gives 0 for one.
std::string text_of(const CacheStatusSection& s, const char* name) {
  const CacheStatusField* f = CacheStatusFind(&s, name);
  return f != nullptr ? json_printable(field_text(*f)) : "-";
}

long long number_of(const CacheStatusSection& s, const char* name) {
  return CacheStatusNumberOf(&s, name, 0);
}

// Shows the three largest units that matter and cuts off the rest. 93784000 ms is 93784 s: one day
// leaves 7384 s, which is 2 hours and 184 s, so the result is "1d02h03m" and the last 4 s are
// dropped.
std::string duration(long long ms) {
  long long s = ms / 1000;
  char b[64];
  if (s >= 86400) {
    std::snprintf(b, sizeof b, "%lldd%02lldh%02lldm", s / 86400, s % 86400 / 3600, s % 3600 / 60);
  } else if (s >= 3600) {
    std::snprintf(b, sizeof b, "%lldh%02lldm%02llds", s / 3600, s % 3600 / 60, s % 60);
  } else {
    std::snprintf(b, sizeof b, "%lldm%02llds", s / 60, s % 60);
  }
  return b;
}

// Rows of text cells printed as columns, each as wide as its widest cell; the
// columns from `right` on are aligned right.
void print_table(const std::vector<std::vector<std::string>>& rows, size_t right) {
  // All widths are measured before anything is printed. Rows may differ in length; a column is
  // added when a row first reaches it.
  std::vector<size_t> width;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      if (width.size() <= i) width.push_back(0);
      if (r[i].size() > width[i]) width[i] = r[i].size();
    }
  }
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      // Cannot go below zero, because the width was taken from these same rows.
      std::string pad(width[i] - r[i].size(), ' ');
      if (i > 0) line += "  ";
      // A left-aligned last cell gets no padding, so lines do not end in spaces.
      line += i >= right ? pad + r[i] : (i + 1 < r.size() ? r[i] + pad : r[i]);
    }
    std::printf("%s\n", line.c_str());
  }
}

void print_status(const CacheDaemonStatus& st) {
  const CacheStatusSection& d = st.daemon;
  time_t started = static_cast<time_t>(number_of(d, "start_time_seconds"));
  // The dash stays if the time cannot be converted.
  char when[64] = "-";
  struct tm tm {};
  if (gmtime_r(&started, &tm) != nullptr)
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
  std::printf("corvaned %s, pid %lld, up %s (since %s)\n", text_of(d, "version").c_str(),
              number_of(d, "pid"), duration(number_of(d, "uptime_ms")).c_str(), when);
  std::printf("connections: %lld open, %lld served; sessions: %lld; caches: %lld",
              number_of(d, "connections_open"), number_of(d, "connections_served"),
              number_of(d, "sessions"), number_of(d, "caches"));
  // An older daemon does not report its memory.
  if (CacheStatusFind(&d, "resident_memory_bytes") != nullptr)
    std::printf("; resident memory: %s",
                format_bytes(number_of(d, "resident_memory_bytes")).c_str());
  // The line end waits until here so that the resident memory can still join the connections line;
  // the second one leaves a blank line before the table.
  std::printf("\n\n");
  std::vector<std::vector<std::string>> rows = {
      {"CACHE", "STATE", "SYNC", "SESSIONS", "ITEMS", "MEMORY", "DISK", "LIFETIME"}};
  // Cells must follow the order of the heading row. Items are shown as memory+disk, such as
  // 120+30, and memory and disk as used/budget.
  for (int i = 0; i < st.cacheCount; ++i) {
    const CacheStatusSection& c = st.caches[i];
    rows.push_back({text_of(c, "name"), text_of(c, "state"), text_of(c, "sync_type"),
                    std::to_string(number_of(c, "sessions")),
                    std::to_string(number_of(c, "memory_items")) + "+" +
                        std::to_string(number_of(c, "disk_items")),
                    format_bytes(number_of(c, "memory_used_bytes")) + "/" +
                        format_bytes(number_of(c, "mem_size_bytes")),
                    format_bytes(number_of(c, "disk_used_bytes")) + "/" +
                        format_bytes(number_of(c, "fs_size_bytes")),
                    std::to_string(number_of(c, "lifetime_seconds")) + "s"});
  }
  // Column 3 is SESSIONS: the three text columns before it are aligned left, the figures right.
  print_table(rows, 3);
}

// Every command section the daemon sent gets a row, also one with a count of 0. Only the command
// name is aligned left.
void print_latency(const CacheDaemonStatus& st) {
  std::vector<std::vector<std::string>> rows = {{"COMMAND", "COUNT", "P50", "P99", "P99.9", "MAX"}};
  for (int i = 0; i < st.latencyCount; ++i) {
    const CacheStatusSection& l = st.latency[i];
    rows.push_back({text_of(l, "command"), std::to_string(number_of(l, "count")),
                    format_us(number_of(l, "p50_us")), format_us(number_of(l, "p99_us")),
                    format_us(number_of(l, "p999_us")), format_us(number_of(l, "max_us"))});
  }
  print_table(rows, 1);
}

}  // namespace

int cmd_status(Ctl& ctl, Args& args) {
  if (!args.done()) return args.usage_error();
  int status = ExitOk;
  CacheDaemonStatus* st = fetch_status(ctl, false, &status);
  if (st == nullptr) return status;
  if (ctl.options().json) {
    Json caches = Json::array();
    for (int i = 0; i < st->cacheCount; ++i) caches.push(section_json(st->caches[i]));
    Json latency = Json::array();
    for (int i = 0; i < st->latencyCount; ++i) latency.push(section_json(st->latency[i]));
    Json j = Json::object();
    j.set("daemon", section_json(st->daemon)).set("caches", caches).set("latency", latency);
    // The result of writing the JSON becomes the exit status, so it is kept until the daemon
    // status has been freed below.
    status = ctl.result(j);
  } else {
    print_status(*st);
    std::fflush(stdout);
  }
  CacheFreeDaemonStatus(st);
  return status;
}

// Puts the names in a Json array for both forms of output. field_text makes its own copy of each
// name, so the daemon status can be freed before anything is printed.
int cmd_caches(Ctl& ctl, Args& args) {
  if (!args.done()) return args.usage_error();
  int status = ExitOk;
  CacheDaemonStatus* st = fetch_status(ctl, false, &status);
  if (st == nullptr) return status;
  Json names = Json::array();
  for (int i = 0; i < st->cacheCount; ++i) {
    const CacheStatusField* f = CacheStatusFind(&st->caches[i], "name");
    // A section without a name is left out instead of giving an empty entry.
    if (f != nullptr) names.push(Json::text(field_text(*f)));
  }
  CacheFreeDaemonStatus(st);
  if (ctl.options().json) return ctl.result(names);
  for (const Json& n : names.elements())
    std::printf("%s\n", json_printable(n.string_value()).c_str());
  std::fflush(stdout);
  return ExitOk;
}

int cmd_latency(Ctl& ctl, Args& args) {
  // The flag must be read before args.done() checks for arguments left over.
  bool reset = args.flag("--reset");
  if (!args.done()) return args.usage_error();
  int status = ExitOk;
  // With --reset, the same request that returns the figures also empties the histograms, so this
  // output is the last view of them.
  CacheDaemonStatus* st = fetch_status(ctl, reset, &status);
  if (st == nullptr) return status;
  if (ctl.options().json) {
    Json latency = Json::array();
    for (int i = 0; i < st->latencyCount; ++i) latency.push(section_json(st->latency[i]));
    status = ctl.result(latency);
  } else {
    print_latency(*st);
    std::fflush(stdout);
  }
  CacheFreeDaemonStatus(st);
  return status;
}

}  // namespace corvane
