// Statistics: the event counters, their snapshot, and the statistics thread that
// appends one line of counters and gauges to the statistics file every
// stat-interval.
//
// Each start of the thread is one run (StatsRun) with its own wake-up signal and
// its own file, so a thread stopped and a thread started right after it never
// share a flag or a file: a stop applies to the run current when it is made.
// A stopped run lives on until its thread has written the closing line; the cache
// lists every run not yet ended (statsRuns_), so a deactivation with a completion
// waits for each of them, however it was stopped. statsLock guards the runs'
// flags and completions, that list, the interval and the reading and resetting of
// the counters; files are written outside it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "cache/Cache.h"
#include "cache/CacheLog.h"

namespace corvane {

struct Cache::StatsRun {
  explicit StatsRun(Cache* c) : cache(c) {}
  Cache* cache;
  Signal wake;  // posted by the stop
  // Guarded by the cache's statsLock.
  bool running = true;
  std::vector<Completion*> done;  // each joined for this run, left when it ends
  StatsRun* next = nullptr;       // in the cache's statsRuns_
  FILE* file = nullptr;           // used by the run's thread only
};

namespace {
struct tm LocalTime(long seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  return tm;
}

// True when lines can be appended to path: it is a file open for writing, or it
// does not exist and its directory takes new files (nothing is created here: the
// file appears with its first line).
bool CanAppendTo(const String& path, int& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  error = errno;
  if (error != ENOENT) return false;
  const char* text = path.c_str();
  const char* slash = strrchr(text, '/');
  String dir = slash == nullptr ? String(".")
               : slash == text  ? String("/")
                                : String(text, static_cast<size_t>(slash - text));
  if (::access(dir.c_str(), W_OK | X_OK) == 0) return true;
  error = errno;
  return false;
}

int Take(std::atomic<int>& counter, bool reset) {
  return reset ? counter.exchange(0, std::memory_order_relaxed)
               : counter.load(std::memory_order_relaxed);
}
}  // namespace

void Cache::StartStatistics(int interval) {
  StatsRun* run = nullptr;
  {
    ExclusiveLock hold(statsLock);
    if (interval != 0) statInterval = interval;
    if (!statsRun_ && statInterval > 0) {
      run = new StatsRun(this);
      statsRun_ = run;
      run->next = statsRuns_;
      statsRuns_ = run;
    }
  }
  if (!run) return;

  // A file that cannot be opened is found now, not by the thread each interval:
  // gathering does not start, so a query shows it off, and the log says why once.
  int error = 0;
  if (!CanAppendTo(statFile, error)) {
    SESSION_LOG(D_GENERAL, 'A', "Statistics", LogThreadNumber(), name.c_str(),
                " cannot open %s. errno = %d\n", statFile.c_str(), error);
    SESSION_LOG(D_GENERAL, 'A', "Statistics", LogThreadNumber(), name.c_str(),
                " Statistics gathering not started: the statistics file %s cannot be opened "
                "(%s)\n",
                statFile.c_str(), strerror(error));
  } else {
    int rc = start_thread(&Cache::StatisticsThread, run, 0, 4);
    if (rc >= 0) return;
    SESSION_LOG(D_GENERAL, 'A', "Init", LogThreadNumber(), name.c_str(),
                " Cannot start data collection thread. rc= %d\n", rc);
  }
  EndStatisticsRun(run);
}

void Cache::EndStatisticsRun(StatsRun* run) {
  std::vector<Completion*> done;
  {
    ExclusiveLock hold(statsLock);
    if (statsRun_ == run) statsRun_ = nullptr;
    for (StatsRun** at = &statsRuns_; *at; at = &(*at)->next) {
      if (*at == run) {
        *at = run->next;
        break;
      }
    }
    done.swap(run->done);
  }
  delete run;
  // The cache may be destroyed once these are left: nothing of it is touched
  // afterwards.
  for (Completion* c : done) c->leave();
}

void Cache::StopStatistics() { StopStatisticsWith(nullptr); }

void Cache::StopStatisticsWith(Completion* done) {
  ExclusiveLock hold(statsLock);
  if (StatsRun* run = statsRun_) {
    run->running = false;
    statsRun_ = nullptr;
    run->wake.post();
  }
  if (!done) return;
  for (StatsRun* run = statsRuns_; run; run = run->next) {
    done->join();
    run->done.push_back(done);
  }
}

void Cache::Deactivate(Completion* done) {
  state.store(Inactive);
  StopStatisticsWith(done);
}

bool Cache::StatisticsRunning() {
  ExclusiveLock hold(statsLock);
  return statsRun_ != nullptr;
}

int Cache::StatisticsInterval() {
  ExclusiveLock hold(statsLock);
  return statInterval;
}

void Cache::StatisticsThread(void* run) {
  StatsRun* r = static_cast<StatsRun*>(run);
  r->cache->StatisticsLoop(r);
}

void Cache::StatisticsLoop(void* runPointer) {
  StatsRun* run = static_cast<StatsRun*>(runPointer);
  int interval = StatisticsInterval();
  for (;;) {
    run->wake.wait(interval > 0 ? interval : -1);
    bool running;
    {
      ExclusiveLock hold(statsLock);
      running = run->running;
      interval = statInterval;
    }
    if (!running) break;
    if (IsActive()) {
      WriteStatistics(run->file);
      if (!run->file) {
        // Logged by WriteStatistics; gathering ends rather than fail every interval.
        ExclusiveLock hold(statsLock);
        if (statsRun_ == run) statsRun_ = nullptr;
        run->running = false;
        break;
      }
    }
  }
  if (run->file) {
    WriteClosingLine(run->file);
    fclose(run->file);
    run->file = nullptr;
  }
  EndStatisticsRun(run);
}

void Cache::WriteStatistics(FILE*& file) {
  struct tm tm = LocalTime(Now());
  if (!file) {
    int fd = ::open(statFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    file = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!file) {
      int error = errno;
      if (fd >= 0) ::close(fd);
      SESSION_LOG(D_GENERAL, 'A', "Statistics", LogThreadNumber(), name.c_str(),
                  " cannot open %s. errno = %d\n", statFile.c_str(), error);
      return;
    }
    fprintf(file, "%d/%d/%d %02d:%02d:%02d %s Initialization: interval %d seconds\n", tm.tm_mon + 1,
            tm.tm_mday, tm.tm_year, tm.tm_hour, tm.tm_min, tm.tm_sec, name.c_str(),
            StatisticsInterval() / 1000);
  }
  CacheCounters& c = counters;
  ExclusiveLock hold(statsLock);
  bool reset = resetStatCounters != 0;
  int events[12] = {
      Take(c.reads, reset),     Take(c.writes, reset),     Take(c.closes, reset),
      Take(c.readOpens, reset), Take(c.writeOpens, reset), Take(c.queryWriteOpens, reset),
      Take(c.readHits, reset),  Take(c.writeHits, reset),  Take(c.queryWriteHits, reset),
      Take(c.inits, reset),     Take(c.terms, reset),      Take(c.purges, reset)};
  int gauges[7] = {Read(c.memoryUsed),  Read(c.diskUsed),  Read(c.memoryFree), Read(c.diskFree),
                   Read(c.memoryItems), Read(c.diskItems), Read(c.sessions)};
  hold.unlock();
  fprintf(file,
          "%d/%d %02d:%02d:%02d %s %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d\n",
          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, name.c_str(), events[0],
          events[1], events[2], events[3], events[4], events[5], events[6], events[7], events[8],
          events[9], events[10], events[11], gauges[0], gauges[1], gauges[2], gauges[3], gauges[4],
          gauges[5], gauges[6]);
  fflush(file);
}

void Cache::WriteClosingLine(FILE*& file) {
  struct tm tm = LocalTime(Now());
  fprintf(file, "%d/%d %02d:%02d:%02d %s Termination\n", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
          tm.tm_min, tm.tm_sec, name.c_str());
  fflush(file);
}

CacheStats Cache::GetStatistics(bool reset) {
  CacheCounters& c = counters;
  CacheStats s;
  ExclusiveLock hold(statsLock);
  s.reads = Take(c.reads, reset);
  s.writes = Take(c.writes, reset);
  s.closes = Take(c.closes, reset);
  s.readOnlyOpens = Take(c.readOpens, reset);
  s.readOnlyHits = Take(c.readHits, reset);
  s.writeOpens = Take(c.writeOpens, reset);
  s.writeHits = Take(c.writeHits, reset);
  s.queryWriteOpens = Take(c.queryWriteOpens, reset);
  s.queryWriteHits = Take(c.queryWriteHits, reset);
  s.sessionInits = Take(c.inits, reset);
  s.sessionTerms = Take(c.terms, reset);
  s.purges = Take(c.purges, reset);
  return s;
}

}  // namespace corvane
