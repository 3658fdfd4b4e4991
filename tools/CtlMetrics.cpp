// corvanectl metrics: the daemon status in the OpenMetrics text format, for a
// scraper or a node exporter's textfile collector.
//
// Families: the daemon's figures (corvane_*), every cache's settings, gauges and
// counters with the label cache (corvane_cache_*), and one summary of the command
// latency with the label command (quantiles 0.5, 0.99, 0.999, _sum, _count) with
// the largest time as a gauge beside it. A cache figure this tool does not know (a
// newer daemon's) is shown as a gauge under its own name. Units are in the names
// (_bytes, _seconds); counters end in _total. The text ends with "# EOF".
//
// --output FILE writes a temporary file beside FILE and renames it over FILE, so a
// reader sees the old text or the new, never part of one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CtlCommands.h"
#include "CtlStatus.h"

namespace corvane {

namespace {

// Turns one daemon status into metrics text and sends it to standard output or a file. cmd_metrics
// fetches the status, render writes it family by family through a Writer, and write_atomically
// puts the result in place when a file was named. The table of Known figures maps the daemon's
// field names to metric names, types, units and help; a numeric cache field outside the table
// still comes out as a gauge. Text from the daemon passes through label_value or metric_name
// before it joins a line. The status is needed only while render runs, so it is freed before the
// output starts.
struct Known {
  const char* field;
  const char* metric;  // without the corvane_cache_ prefix (counters: without _total)
  const char* type;    // "gauge" or "counter"
  const char* unit;    // "" or the unit of the name's suffix
  const char* help;
};

// The first column must match the daemon's field name exactly. Where a row has a unit, its metric
// name ends in that unit, as OpenMetrics requires: mem_size_bytes becomes memory_size_bytes with
// the unit bytes. Counter rows leave out _total because render adds it to the sample name; with it
// here, the sample would end in _total_total.
const Known kCacheFigures[] = {
    {"sessions", "sessions", "gauge", "", "Sessions bound to the cache."},
    {"hashing", "dependencies_kept", "gauge", "", "1 when the cache keeps dependencies."},
    {"mem_size_bytes", "memory_size_bytes", "gauge", "bytes", "Memory budget (mem-size)."},
    {"fs_size_bytes", "disk_size_bytes", "gauge", "bytes", "Disk budget (fs-size)."},
    {"datum_memory_limit_bytes", "datum_memory_limit_bytes", "gauge", "bytes",
     "Items kept in memory are smaller than this."},
    {"datum_disk_limit_bytes", "datum_disk_limit_bytes", "gauge", "bytes",
     "Items kept on disk are smaller than this (-1: no disk items)."},
    {"lifetime_seconds", "lifetime_seconds", "gauge", "seconds", "Default item lifetime."},
    {"statistics", "statistics_running", "gauge", "", "1 while the statistics log runs."},
    {"memory_used_bytes", "memory_used_bytes", "gauge", "bytes", "Memory held by items."},
    {"disk_used_bytes", "disk_used_bytes", "gauge", "bytes", "Disk space held by items."},
    {"memory_items", "memory_items", "gauge", "", "Items in memory."},
    {"disk_items", "disk_items", "gauge", "", "Items on disk."},
    {"max_key_length_bytes", "max_key_length_bytes", "gauge", "bytes",
     "Longest key or record name accepted (max-key-length)."},
    {"key_mem_size_bytes", "key_budget_bytes", "gauge", "bytes",
     "Budget of key and record-name bytes (key-mem-size)."},
    {"key_name_used_bytes", "key_name_used_bytes", "gauge", "bytes",
     "Bytes of keys and record names held."},
    {"reads", "reads", "counter", "", "Item reads."},
    {"writes", "writes", "counter", "", "Item writes."},
    {"closes", "closes", "counter", "", "Item closes."},
    {"read_opens", "read_opens", "counter", "", "Opens for reading."},
    {"read_hits", "read_hits", "counter", "", "Opens for reading that found the item."},
    {"write_opens", "write_opens", "counter", "", "Opens for writing."},
    {"write_hits", "write_hits", "counter", "", "Opens for writing that replaced an item."},
    {"query_write_opens", "query_write_opens", "counter", "",
     "Opens for writing only when the item is not there."},
    {"query_write_hits", "query_write_hits", "counter", "",
     "Such opens that found the item there."},
    {"session_inits", "session_inits", "counter", "", "Sessions bound."},
    {"session_terms", "session_terms", "counter", "", "Sessions ended by the client."},
    {"purges", "purges", "counter", "", "Items purged."},
};

// Null means the figure is not in the table, and render then falls back to a gauge. The result
// points into the static table, so callers neither free it nor worry about its lifetime.
const Known* known_cache_figure(const std::string& field) {
  for (const Known& k : kCacheFigures) {
    if (field == k.field) return &k;
  }
  return nullptr;
}

// A name made of [a-zA-Z0-9_] only.
std::string metric_name(const std::string& s) {
  // Works byte by byte, so a character of two UTF-8 bytes becomes two underscores. For example,
  // "2nd-hits" first becomes "2nd_hits" and then "_2nd_hits".
  std::string out;
  for (char ch : s) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    out += ok ? ch : '_';
  }
  // A metric name may not start with a digit or be empty. The emptiness test comes first so that
  // out[0] is read only when there is a character.
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out = "_" + out;
  return out;
}

// A label value: valid UTF-8 (other bytes as the text \xNN), with \, " and line
// ends escaped.
std::string label_value(const std::string& raw) {
  // json_printable has to run before the escaping loop: a backslash in its result is then doubled
  // like any other, and a scraper that undoes the escapes gets back the same text.
  std::string s = json_printable(raw);
  std::string out;
  for (char ch : s) {
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '"')
      out += "\\\"";
    else if (ch == '\n')
      out += "\\n";
    else
      out += ch;
  }
  return out;
}

// Used for values that were divided into seconds. Nine significant digits keep an uptime of
// 1234567890 ms as 1234567.89; whole counts go through std::to_string instead, since this format
// would round those with more than nine digits.
std::string number_text(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.9g", v);
  return b;
}

// Collects the text in memory. It checks nothing: the caller must call family before the samples
// of that family, keep those samples together, and pass labels that are already escaped.
class Writer {
 public:
  // The help text is written as it stands, so it must hold no line end or backslash. An empty unit
  // leaves out the UNIT line.
  void family(const std::string& name, const char* type, const char* unit, const char* help) {
    text_ += "# TYPE " + name + " " + type + "\n";
    if (unit[0] != '\0') text_ += "# UNIT " + name + " " + unit + "\n";
    text_ += "# HELP " + name + " " + help + "\n";
  }
  // Labels come as one joined string such as cache="a",state="b" without braces; an empty string
  // drops the braces too.
  void sample(const std::string& name, const std::string& labels, const std::string& value) {
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += " " + value + "\n";
  }
  // Leaves text_ unchanged, so the end mark is only in the returned copy. Nothing may follow that
  // mark in the output.
  std::string finish() { return text_ + "# EOF\n"; }

 private:
  std::string text_;
};

// OpenMetrics does not allow the samples of one family to be split up. That is why the loops below
// go over the families on the outside and the caches or commands on the inside, even though this
// visits the same sections several times.
std::string render(const CacheDaemonStatus& st) {
  Writer w;
  const CacheStatusSection& d = st.daemon;
  auto n = [&d](const char* f) { return CacheStatusNumberOf(&d, f, 0); };
  const char* version = CacheStatusTextOf(&d, "version", "");
  w.family("corvane_build", "info", "", "The daemon's version.");
  // An info family is declared without a suffix, its sample carries _info, and the value is always
  // 1; the facts are in the labels.
  w.sample("corvane_build_info", "version=\"" + label_value(version) + "\"", "1");
  w.family("corvane_start_time_seconds", "gauge", "seconds",
           "When the daemon started, seconds since the epoch.");
  w.sample("corvane_start_time_seconds", "", std::to_string(n("start_time_seconds")));
  w.family("corvane_uptime_seconds", "gauge", "seconds", "Time since the daemon started.");
  w.sample("corvane_uptime_seconds", "", number_text(static_cast<double>(n("uptime_ms")) / 1e3));
  w.family("corvane_connections_open", "gauge", "", "Connections open now.");
  w.sample("corvane_connections_open", "", std::to_string(n("connections_open")));
  w.family("corvane_connections_served", "counter", "", "Connections accepted and served.");
  w.sample("corvane_connections_served_total", "", std::to_string(n("connections_served")));
  w.family("corvane_sessions", "gauge", "", "Sessions bound, all caches.");
  w.sample("corvane_sessions", "", std::to_string(n("sessions")));
  // Tested first so that a daemon without this figure gets no family at all instead of a
  // misleading 0.
  if (CacheStatusFind(&d, "resident_memory_bytes") != nullptr) {
    w.family("corvane_resident_memory_bytes", "gauge", "bytes",
             "The daemon's resident memory: item data and what it keeps beside it.");
    w.sample("corvane_resident_memory_bytes", "", std::to_string(n("resident_memory_bytes")));
  }

  // Kept parallel to st.caches: labels[i] belongs to caches[i] in every loop below, so the
  // escaping of the name is done once per cache.
  std::vector<std::string> labels;
  for (int i = 0; i < st.cacheCount; ++i)
    labels.push_back("cache=\"" + label_value(CacheStatusTextOf(&st.caches[i], "name", "")) + "\"");
  w.family("corvane_cache", "info", "", "A cache, its state and its synchronization kind.");
  for (int i = 0; i < st.cacheCount; ++i) {
    const CacheStatusSection& c = st.caches[i];
    w.sample("corvane_cache_info",
             labels[i] + ",state=\"" + label_value(CacheStatusTextOf(&c, "state", "")) +
                 "\",sync_type=\"" + label_value(CacheStatusTextOf(&c, "sync_type", "")) + "\"",
             "1");
  }
  // Every numeric figure in the order of the first cache that has it.
  std::vector<std::string> fields;
  for (int i = 0; i < st.cacheCount; ++i) {
    const CacheStatusSection& c = st.caches[i];
    for (int k = 0; k < c.count; ++k) {
      // Text fields such as the name and state have no sample value; they are shown as labels of
      // corvane_cache_info.
      if (c.fields[k].type != CacheStatusNumber) continue;
      std::string f = c.fields[k].name;
      bool have = false;
      // Keeps each name once. If one cache has reads and writes and the next has reads and purges,
      // the list becomes reads, writes, purges, and each gets one family.
      for (const std::string& g : fields) have = have || g == f;
      if (!have) fields.push_back(f);
    }
  }
  for (const std::string& f : fields) {
    const Known* k = known_cache_figure(f);
    std::string name = "corvane_cache_" + metric_name(k != nullptr ? k->metric : f);
    // An unknown figure is not declared a counter, because nothing here tells whether it can go
    // down.
    bool counter = k != nullptr && std::strcmp(k->type, "counter") == 0;
    // The length test keeps f.size() - 6 from wrapping below zero for short names. An unknown
    // queue_bytes gets the unit bytes, while an unknown queue_depth gets none.
    const char* unit = k != nullptr                                                ? k->unit
                       : f.size() > 6 && f.compare(f.size() - 6, 6, "_bytes") == 0 ? "bytes"
                                                                                   : "";
    w.family(name, counter ? "counter" : "gauge", unit,
             k != nullptr ? k->help : "A figure of the cache, as the daemon reports it.");
    for (int i = 0; i < st.cacheCount; ++i) {
      const CacheStatusField* v = CacheStatusFind(&st.caches[i], f.c_str());
      // A cache without the figure gives no sample, so a reader can tell absent from 0. The type
      // is tested again because the name was collected from whichever cache had it as a number.
      if (v == nullptr || v->type != CacheStatusNumber) continue;
      w.sample(counter ? name + "_total" : name, labels[i], std::to_string(v->number));
    }
  }

  const std::string lat = "corvane_command_latency_seconds";
  w.family(lat, "summary", "seconds",
           "Time from a session command's request read to its reply written.");
  for (int i = 0; i < st.latencyCount; ++i) {
    const CacheStatusSection& l = st.latency[i];
    std::string cmd = "command=\"" + label_value(CacheStatusTextOf(&l, "command", "")) + "\"";
    // Latencies arrive in microseconds and are shown in seconds: 850 becomes 0.00085.
    auto sec = [&l](const char* f) {
      return number_text(static_cast<double>(CacheStatusNumberOf(&l, f, 0)) / 1e6);
    };
    // A quantile of no observations is not a number.
    bool none = CacheStatusNumberOf(&l, "count", 0) == 0;
    w.sample(lat, cmd + ",quantile=\"0.5\"", none ? "NaN" : sec("p50_us"));
    w.sample(lat, cmd + ",quantile=\"0.99\"", none ? "NaN" : sec("p99_us"));
    w.sample(lat, cmd + ",quantile=\"0.999\"", none ? "NaN" : sec("p999_us"));
    // Sum and count are written even for a command with no observations; as totals they are truly
    // 0, unlike the quantiles.
    w.sample(lat + "_sum", cmd, sec("sum_us"));
    w.sample(lat + "_count", cmd, std::to_string(CacheStatusNumberOf(&l, "count", 0)));
  }
  // A summary has no sample for a maximum, so it needs a family of its own, and a second loop to
  // keep both families whole.
  const std::string mx = "corvane_command_latency_max_seconds";
  w.family(mx, "gauge", "seconds", "Longest time of a session command.");
  for (int i = 0; i < st.latencyCount; ++i) {
    const CacheStatusSection& l = st.latency[i];
    w.sample(mx, "command=\"" + label_value(CacheStatusTextOf(&l, "command", "")) + "\"",
             number_text(static_cast<double>(CacheStatusNumberOf(&l, "max_us", 0)) / 1e6));
  }
  return w.finish();
}

// Writes text to path through a temporary file in the same directory and a rename.
// False with *error set when any step fails (the temporary file is then removed).
bool write_atomically(const std::string& path, const std::string& text, std::string* error) {
  // The temporary name extends the target path so that both are in the same directory; rename
  // cannot move a file between file systems.
  std::string tmp = path + ".tmp.XXXXXX";
  // mkstemp replaces the X characters in place, so it needs a writable, zero-terminated buffer.
  // Later calls must use name, not tmp, which still holds the pattern.
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    *error = "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  // mkstemp creates the file readable by its owner only; a collector running as another user must
  // be able to read it.
  bool ok = fchmod(fd, 0644) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    // write may take less than it was given. If 4096 of 10000 bytes go out, done becomes 4096 and
    // the next turn offers the remaining 5904. An interrupted call is repeated with done
    // unchanged.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  int err = errno;
  // close stands on the left of && so that it runs even after an earlier failure and the
  // descriptor is not leaked.
  ok = close(fd) == 0 && ok;
  if (ok && rename(name.data(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(name.data());
    *error = "cannot write " + path + ": " + std::strerror(err);
  }
  return ok;
}

}  // namespace

// Arguments are checked before the daemon is contacted, so a usage error costs no connection.
int cmd_metrics(Ctl& ctl, Args& args) {
  std::string output;
  bool to_file = args.option("--output", output);
  if (!args.done()) return args.usage_error();
  // With an empty name the temporary file would land in the current directory, and the rename to
  // "" would then fail.
  if (to_file && output.empty()) return args.usage_error("--output needs a file name");
  int status = ExitOk;
  // Passes false for reset, so a scrape leaves the latency histograms as they are.
  CacheDaemonStatus* st = fetch_status(ctl, false, &status);
  if (st == nullptr) return status;
  std::string text = render(*st);
  CacheFreeDaemonStatus(st);
  if (to_file) {
    std::string error;
    if (!write_atomically(output, text, &error)) return ctl.fail(ExitFailed, error);
    return ExitOk;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return ExitOk;
}

}  // namespace corvane
