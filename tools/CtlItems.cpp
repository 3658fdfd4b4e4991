// corvanectl's item and session subcommands: put, get, page, purge, clear, list,
// info, counters, add-dep, del-dep, invalidate, dependents and sync. Each binds one
// session (page uses a connection of its own), runs its calls and ends the session.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "CtlCommands.h"
#include "client/CacheAPI.h"
#include "protocol/Wire.h"
#include "transport/RecordStream.h"
#include "util/String.h"

namespace corvane {

namespace {

// The client calls take a key as a pointer and an int length, so keys are handed over by count and
// not by a terminating NUL.
int key_length(const std::string& key) { return static_cast<int>(key.size()); }

// A time for output: seconds in JSON, a UTC date for people (0 is "never").
Json time_value(const Ctl& ctl, long t) {
  // The result type depends on the output mode: with --json a number, so 0 stays 0 and scripts
  // need not parse dates. Otherwise it is text, for example 86400 becomes "1970-01-02 00:00:00
  // UTC". That form is 23 characters for four-digit years, which is the width cmd_list gives its
  // date column.
  if (ctl.options().json) return Json::number(t);
  if (t == 0) return Json::text("never");
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  char buf[40];
  gmtime_r(&tt, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return Json::text(buf);
}

// Builds the object that cmd_info prints and cmd_list collects. The order of the set calls
// matters: cmd_list picks members by position (0 key, 1 size, 3 last opened, 5 dependencies), so a
// member inserted or moved here must be matched there. The caller keeps ownership of info.
Json info_json(const Ctl& ctl, ClientToken* info) {
  Json deps = Json::array();
  int n = CacheItemInfoDependencies(info);
  for (int i = 0; i < n; ++i) {
    int len = 0;
    const char* name = CacheItemInfoNextDependency(info, &len);
    if (name == nullptr) break;
    // The reported length counts one byte beyond the name, so it is dropped: a len of 6 gives a
    // name of 5 characters. A len of 0 gives an empty name, because subtracting 1 first would turn
    // into a huge size_t.
    deps.push(Json::text(name, len > 0 ? static_cast<size_t>(len - 1) : 0));
  }
  Json j = Json::object();
  j.set("key",
        Json::text(info->key != nullptr ? info->key : "", static_cast<size_t>(info->keyLength)))
      .set("size", Json::number(info->length))
      .set("created", time_value(ctl, info->created))
      .set("last_opened", time_value(ctl, info->lastOpened))
      .set("expires", time_value(ctl, info->expires))
      .set("dependencies", deps);
  return j;
}

// Reads what is left of fd into out; false with errno on a read error.
bool read_all(int fd, std::string& out) {
  // Input is taken in blocks of 64 KiB and appended, so a pipe of unknown length works and
  // whatever out already holds is kept.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      // A read interrupted by a signal has transferred nothing and is simply repeated.
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
    // Item lengths are int in the client calls, so reading stops as soon as the total passes
    // INT_MAX instead of taking in an endless input. EFBIG gives the caller an errno to report,
    // since no system call has failed here.
    if (out.size() > static_cast<size_t>(INT_MAX)) {
      errno = EFBIG;
      return false;
    }
  }
}

// Writes data to path through a temporary file in the same directory, so that a
// failed write leaves no partial file behind.
bool write_file(const std::string& path, const std::string& data, std::string& error) {
  // mkstemp needs the six X at the end and replaces them in place, so after the call tmp holds the
  // real name used by the rename and the unlink. Staying in the directory of path keeps both names
  // on one file system, which rename requires.
  std::string tmp = path + ".corvanectl-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    error = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked, so done moves on by what was accepted and the next
    // call continues from there. With 100 bytes of which 60 are taken, the second call offers the
    // last 40.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  int err = errno;
  // mkstemp creates the file readable by its owner alone; the mode is widened to 0644 once the
  // contents are complete and before the file appears under its final name.
  bool ok = done == data.size() && ::fchmod(fd, 0644) == 0;
  // Some file systems report a failed write only at close, so the result of close counts too. It
  // must come before the rename, or an incomplete file could replace a good one.
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  // The rename is the last step and replaces an existing path in one go: a reader sees either the
  // old file or the complete new one. The result has mode 0644 whatever mode the replaced file
  // had.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlink(tmp.c_str());
    error = "cannot write " + path + ": " + std::strerror(err);
  }
  return ok;
}

// Writes with the system call and a byte count, not through stdio, so items containing NUL bytes
// come out unchanged. On false, errno is left for deliver to report.
bool write_stdout(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(1, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Delivers an item's bytes: into the file, or to standard output (with --json as
// the "value" member of meta). Returns the exit status.
int deliver(const Ctl& ctl, Json meta, const std::string& data, const std::string& dest) {
  // A missing destination and "-" mean the same. With a real file name the bytes go to the file
  // and meta gains a "file" member; that metadata is printed only with --json, so a plain get into
  // a file prints nothing on success.
  bool to_stdout = dest.empty() || dest == "-";
  if (!to_stdout) {
    std::string error;
    if (!write_file(dest, data, error)) return ctl.fail(ExitFailed, error);
    meta.set("file", Json::text(dest));
    return ctl.options().json ? ctl.result(meta) : ExitOk;
  }
  // With --json the bytes must travel inside the one JSON result, since raw data on the same
  // stream would break the document for whoever parses it.
  if (ctl.options().json) return ctl.result(meta.set("value", Json::text(data)));
  if (!write_stdout(data)) {
    return ctl.fail(ExitFailed,
                    std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  return ExitOk;
}

// The failure report for an open that did not give CacheFound (or CacheExpired).
int open_failed(const Ctl& ctl, int result, const std::string& cache, const std::string& key) {
  // Separates an absent item (ExitNotFound) from an open that was turned down (ExitRefused), so
  // that scripts can tell the two apart by exit status. Results without a case of their own are
  // reported by name.
  switch (result) {
    case CacheNo: return ctl.fail(ExitNotFound, "no item " + key + " in cache " + cache);
    case CacheLocked: return ctl.fail(ExitRefused, "item " + key + " is locked");
    case CachePending: return ctl.fail(ExitRefused, "cache " + cache + " is pending");
    default: return ctl.fail(ExitRefused, std::string("open refused: ") + CacheResultName(result));
  }
}

// Runs body on a session bound to cache; ends the session afterwards unless body
// gave it up (session.handle null).
template <typename Body>
int with_session(Ctl& ctl, const std::string& cache, Body body) {
  Ctl::Session session;
  int status = ExitOk;
  // When the bind fails there is no session to end: body is not run and the status that bind
  // filled in is passed on.
  if (!ctl.bind(cache, session, &status)) return status;
  status = body(session);
  Ctl::end_session(session);
  return status;
}

// Whether the session's daemon offers the one-round-trip commands. The session's
// handle runs over the connection's stream (CacheInitStream) and cannot ask by
// itself; the connection's handle knows the daemon's address and asks for it.
bool one_call(Ctl::Session& s) {
  // oneCall has three states: 0 not asked yet, 1 offered, -1 not offered. The answer is stored in
  // the handle, so later calls on the same session skip the question. Any answer other than 1
  // counts as not offered, which sends cmd_put and cmd_get down their open, transfer and close
  // path.
  if (s.handle->oneCall == 0) s.handle->oneCall = CacheOneCallOffered(s.conn) == 1 ? 1 : -1;
  return s.handle->oneCall > 0;
}

// The report of a one-round-trip put's result r (stored of length bytes).
int put_outcome(const Ctl& ctl, int r, int stored, int length, bool only_new,
                const std::string& cache, const std::string& key) {
  // Success needs both the result and the full count: a put of 500 bytes counts as stored only
  // when stored is 500 too.
  if (r == CacheFound && stored == length) {
    if (ctl.options().json) {
      Json j = Json::object();
      j.set("cache", Json::text(cache))
          .set("key", Json::text(key))
          .set("stored", Json::number(stored));
      return ctl.result(j);
    }
    std::printf("stored %d bytes under %s\n", stored, key.c_str());
    return ExitOk;
  }
  // This test relies on the one above having taken the complete puts. Under --only-new, a found
  // result without the full count means the key was already taken.
  if (r == CacheFound && only_new) return ctl.fail(ExitRefused, "item " + key + " already exists");
  if (r == CacheNo) return ctl.fail(ExitRefused, ctl.refused_item(cache, length));
  if (r == CacheNA) return ctl.fail(ExitFailed, "the exchange with the cache manager failed");
  return open_failed(ctl, r, cache, key);
}

// A one-round-trip get of the whole item into data; the result (CacheFound or
// CacheExpired with data filled, else why not). A first buffer of 64 KiB; when the
// item is larger, once more with its size (again if it grew meanwhile).
int get_whole(CacheHandle* handle, const std::string& key, std::string& data) {
  // The buffer is filled to its full size because CacheGet writes straight into it and is told
  // data.size() as its room.
  data.assign(65536, '\0');
  for (;;) {
    int length = 0;
    int r = CacheGet(handle, key.data(), key_length(key), data.data(),
                     static_cast<int>(data.size()), &length);
    // CacheTooLong comes with the size needed. An item of 200000 bytes fails the first call with
    // length 200000, and the second call has a buffer of exactly that size. If the item grew in
    // between, the same answer leads to another round.
    if (r == CacheTooLong) {
      data.assign(static_cast<size_t>(length), '\0');
      continue;
    }
    // Cuts the buffer down to the bytes received, so 300 bytes in the 64 KiB buffer leave a string
    // of 300. For other results data ends up empty, and no filler bytes reach the caller.
    data.resize(r == CacheFound || r == CacheExpired ? static_cast<size_t>(length) : 0);
    return r;
  }
}

}  // namespace

// Works in two stages: first the input is opened and its exact size settled, then a session is
// bound and the item stored, by one request where the daemon offers it and otherwise by open,
// write and close. Bad arguments, unreadable input and an empty item are thus reported without
// contacting the daemon.
int cmd_put(Ctl& ctl, Args& args) {
  bool only_new = args.flag("--only-new");
  std::string cache, key, source;
  if (!args.positional(cache) || !args.positional(key)) return args.usage_error();
  // The source is optional, so the result is not checked; source then stays empty, which means
  // standard input.
  args.positional(source);
  if (!args.done()) return args.usage_error();
  if (key.empty()) return args.usage_error("the key must not be empty");

  // A regular file is streamed; anything else (a pipe, a terminal) is read first,
  // because the open must reserve the item's size.
  bool from_stdin = source.empty() || source == "-";
  // Standard input is duplicated so that the closes below can treat both cases alike and leave
  // descriptor 0 open. The duplicate shares its file offset with descriptor 0.
  int fd = from_stdin ? ::dup(0) : ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return ctl.fail(ExitFailed, "cannot open " +
                                    (from_stdin ? std::string("standard input") : source) + ": " +
                                    std::strerror(errno));
  }
  struct stat st;
  std::string data;
  bool streamed = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  long long size = 0;
  if (streamed) {
    // Counts from the current offset, because standard input may be a file that was partly read
    // before: with 1000 bytes and an offset of 200, the item is the remaining 800.
    size = static_cast<long long>(st.st_size) - ::lseek(fd, 0, SEEK_CUR);
  } else if (!read_all(fd, data)) {
    int err = errno;
    ::close(fd);
    return ctl.fail(ExitFailed, "cannot read " +
                                    (from_stdin ? std::string("standard input") : source) + ": " +
                                    std::strerror(err));
  } else {
    size = static_cast<long long>(data.size());
  }
  // The limit protects the conversion to int below. A negative size arises when the offset lies
  // beyond the end of the file.
  if (size < 0 || size > INT_MAX) {
    ::close(fd);
    return ctl.fail(ExitFailed, "the item is too large");
  }
  if (size == 0) {
    // A cache never grants a reservation of 0 bytes, so an empty item cannot be kept.
    ::close(fd);
    return ctl.fail(ExitRefused, "the input is empty: a cache keeps no empty items");
  }
  int length = static_cast<int>(size);
  int status = with_session(ctl, cache, [&](Ctl::Session& s) -> int {
    if (one_call(s)) {
      // One request: the whole item goes with it, so a streamed file is read first.
      if (streamed && !read_all(fd, data)) {
        return ctl.fail(ExitFailed, "cannot read " + source + ": " + std::strerror(errno));
      }
      // length was fixed from the file's status before the session was bound. If the file grew or
      // shrank since then, the put is given up, because the bytes would no longer match the length
      // sent with them.
      if (data.size() != static_cast<size_t>(length)) {
        return ctl.fail(ExitFailed, source + " changed size while it was read");
      }
      int stored = 0;
      int r = CachePut(s.handle, key.data(), key_length(key), data.data(), length,
                       only_new ? CacheWOQ : CacheWO, &stored);
      return put_outcome(ctl, r, stored, length, only_new, cache, key);
    }
    // Without the one-request form, a regular file is handed over as a descriptor and is not
    // loaded into memory here, while other input comes from the buffer filled earlier. fd and data
    // must stay valid until the token is freed, which is why fd is closed after with_session
    // returns.
    ClientToken* t =
        streamed ? CacheNewStreamToken(key.data(), key_length(key), fd, length)
                 : CacheNewBufferToken(key.data(), key_length(key), data.data(), length, length);
    int r = CacheOpen(t, s.handle, only_new ? CacheWOQ : CacheWO);
    int rc = ExitOk;
    // CacheFound alone does not prove that writing was granted: a CacheWOQ open also gives it for
    // an item that already exists. The disposition in the token tells them apart, and only CacheWO
    // leads to a write.
    if (r == CacheFound && t->disposition == CacheWO) {
      int stored = CacheWrite(t);
      CacheClose(t);
      if (stored != length) {
        rc = ctl.fail(ExitFailed, "stored " + std::to_string(stored) + " of " +
                                      std::to_string(length) + " bytes");
      } else {
        Json j = Json::object();
        j.set("cache", Json::text(cache))
            .set("key", Json::text(key))
            .set("stored", Json::number(stored));
        if (ctl.options().json) {
          rc = ctl.result(j);
        } else {
          std::printf("stored %d bytes under %s\n", stored, key.c_str());
        }
      }
    } else if ((r == CacheFound || r == CacheExpired) && only_new) {
      rc = ctl.fail(ExitRefused, "item " + key + " already exists");
    } else if (r == CacheNo) {
      rc = ctl.fail(ExitRefused, ctl.refused_item(cache, length));
    } else {
      rc = open_failed(ctl, r, cache, key);
    }
    CacheFreeToken(t);
    return rc;
  });
  ::close(fd);
  return status;
}

// Fetches the item by one request if offered, otherwise by open, read and close. Both ways build
// the same metadata and finish in deliver. An expired item is still delivered, with a warning on
// standard error or, with --json, as the "expired" member.
int cmd_get(Ctl& ctl, Args& args) {
  std::string cache, key, dest;
  if (!args.positional(cache) || !args.positional(key)) return args.usage_error();
  args.positional(dest);
  if (!args.done()) return args.usage_error();
  return with_session(ctl, cache, [&](Ctl::Session& s) -> int {
    if (one_call(s)) {
      std::string data;
      int r = get_whole(s.handle, key, data);
      if (r == CacheNA) return ctl.fail(ExitFailed, "the exchange with the cache manager failed");
      if (r != CacheFound && r != CacheExpired) return open_failed(ctl, r, cache, key);
      if (r == CacheExpired && !ctl.options().json) {
        std::fprintf(stderr, "corvanectl: warning: item %s has expired\n", key.c_str());
      }
      Json meta = Json::object();
      meta.set("cache", Json::text(cache))
          .set("key", Json::text(key))
          .set("size", Json::number(static_cast<int64_t>(data.size())))
          .set("expired", Json::boolean(r == CacheExpired));
      return deliver(ctl, meta, data, dest);
    }
    // The size is not known before the open, so the token starts without a buffer; CacheSetBuffer
    // supplies one afterwards.
    ClientToken* t = CacheNewBufferToken(key.data(), key_length(key), nullptr, 0, 0);
    int r = CacheOpen(t, s.handle, CacheRO);
    if (r != CacheFound && r != CacheExpired) {
      CacheFreeToken(t);
      return open_failed(ctl, r, cache, key);
    }
    // The open tells the size: read into a buffer of exactly that many bytes.
    std::string data(static_cast<size_t>(t->length > 0 ? t->length : 0), '\0');
    CacheSetBuffer(t, data.empty() ? nullptr : data.data(), static_cast<int>(data.size()));
    int received = data.empty() ? 0 : CacheRead(t);
    CacheClose(t);
    Json meta = Json::object();
    meta.set("cache", Json::text(cache))
        .set("key", Json::text(key))
        .set("size", Json::number(t->length))
        .set("expired", Json::boolean(r == CacheExpired));
    // The length is copied out because the token is freed before the comparison and the message
    // that use it.
    int length = t->length;
    CacheFreeToken(t);
    // A short read is an error and nothing is delivered, so an existing destination file is left
    // untouched.
    if (received != length) {
      return ctl.fail(ExitFailed, "received " + std::to_string(received) + " of " +
                                      std::to_string(length) + " bytes");
    }
    if (r == CacheExpired && !ctl.options().json) {
      std::fprintf(stderr, "corvanectl: warning: item %s has expired\n", key.c_str());
    }
    return deliver(ctl, meta, data, dest);
  });
}

// CachePage over a connection of our own, so that the local socket option is
// honoured: int 22, the cache name, the key; then the found flag, the token and the
// item's chunks, and the end code.
int cmd_page(Ctl& ctl, Args& args) {
  std::string cache, key, dest;
  if (!args.positional(cache) || !args.positional(key)) return args.usage_error();
  args.positional(dest);
  if (!args.done()) return args.usage_error();
  int status = ExitOk;
  CacheHandle* h = ctl.connect_admin(&status);
  if (h == nullptr) return status;
  // The stream belongs to the handle, so this reference must not be used after release_admin. The
  // request is written in encode mode and ended as one record before the stream is switched to
  // decode for the reply.
  RecordStream& s = *h->stream;
  s.set_encode();
  int code = ConnectionCmd::CachePage;
  String name(cache.c_str());
  bool ok = s.put_get_int(code) && s.put_get_String(name) &&
            put_bytes(s, key.data(), key_length(key)) && s.end_of_record(true);
  int found = 0;
  CorvaneToken token;
  std::string data;
  if (ok) {
    s.set_decode();
    ok = s.put_get_int(found);
  }
  if (ok && found == 1) {
    ok = token.xdr(s) && token.length >= 0;
    std::string chunk(static_cast<size_t>(MaxChunk), '\0');
    for (;;) {
      if (!ok) break;
      // Asks for no more than is still missing from the announced length, so data stays within it.
      // After the last byte room is 0 and the loop still goes round once more: it ends on the End
      // status, not on the byte count.
      int room = token.length - static_cast<int>(data.size());
      int kept = 0;
      ChunkStatus cs = receive_chunk(s, chunk.data(), room < MaxChunk ? room : MaxChunk, kept);
      if (cs == ChunkStatus::End) break;
      if (cs != ChunkStatus::Data) ok = false;
      data.append(chunk.data(), static_cast<size_t>(kept));
    }
  } else if (ok) {
    // A reply without an item has nothing more to decode; the rest of its record is skipped so
    // that the closing code is exchanged from a record boundary.
    s.skip_record();
  }
  if (ok) send_int_record(s, 0);
  // errno is saved first, since releasing the connection makes calls of its own that may change
  // it.
  int err = errno;
  Ctl::release_admin(h);
  if (!ok) {
    return ctl.fail(ExitFailed, std::string("the page exchange failed: ") + std::strerror(err));
  }
  if (found != 1) return ctl.fail(ExitNotFound, "no item " + key + " in cache " + cache);
  // An End that arrives early leaves ok true, so the count is compared separately: 3000 bytes of
  // an announced 5000 are reported as a failure and not delivered.
  if (static_cast<int>(data.size()) != token.length) {
    return ctl.fail(ExitFailed, "received " + std::to_string(data.size()) + " of " +
                                    std::to_string(token.length) + " bytes");
  }
  Json meta = Json::object();
  meta.set("cache", Json::text(cache))
      .set("key", Json::text(key))
      .set("size", Json::number(token.length))
      .set("age", Json::number(static_cast<long>(std::time(nullptr)) - token.created))
      .set("expired", Json::boolean(token.result == CacheExpired));
  return deliver(ctl, meta, data, dest);
}

int cmd_purge(Ctl& ctl, Args& args) {
  std::string cache, key;
  if (!args.positional(cache) || !args.positional(key) || !args.done()) {
    return args.usage_error();
  }
  return with_session(ctl, cache, [&](Ctl::Session& s) -> int {
    // The daemon answers a purge with 1 whether the item was there or not.
    ClientItemInfo* info = CacheQueryKey(s.handle, key.data(), key_length(key));
    // This lookup is what makes a missing item visible. The item may still disappear between the
    // lookup and the purge; the purge then succeeds all the same.
    if (info == nullptr) return ctl.fail(ExitNotFound, "no item " + key + " in cache " + cache);
    CacheFreeToken(info);
    if (CachePurgeKey(s.handle, key.data(), key_length(key)) != 1) {
      return ctl.fail(ExitFailed, "the purge exchange failed");
    }
    return ctl.result(
        Json::object().set("cache", Json::text(cache)).set("purged", Json::text(key)));
  });
}

int cmd_clear(Ctl& ctl, Args& args) {
  std::string cache;
  if (!args.positional(cache) || !args.done()) return args.usage_error();
  return with_session(ctl, cache, [&](Ctl::Session& s) -> int {
    if (CacheClear(s.handle) != 1) {
      // A failed send has released the handle; whether it did is not told, so the
      // handle is not touched again.
      Ctl::abandon_session(s, true);
      return ctl.fail(ExitFailed, "the clear exchange failed");
    }
    return ctl.result(
        Json::object().set("cache", Json::text(cache)).set("cleared", Json::boolean(true)));
  });
}

int cmd_list(Ctl& ctl, Args& args) {
  std::string cache;
  if (!args.positional(cache) || !args.done()) return args.usage_error();
  return with_session(ctl, cache, [&](Ctl::Session& s) -> int {
    CacheTokenList* list = CacheQueryAll(s.handle);
    Json items = Json::array();
    CacheTokenListRewind(list);
    while (ClientToken* t = CacheTokenListNext(list)) items.push(info_json(ctl, t));
    CacheFreeTokenList(list);
    if (ctl.options().json) return ctl.result(items);
    // One line per item: key, size, last open, records it depends on.
    std::printf("%-24s %10s  %-23s %s\n", "KEY", "SIZE", "LAST OPENED", "DEPENDS ON");
    for (const Json& item : items.elements()) {
      // The positions come from the order in info_json: 0 key, 1 size, 3 last opened, 5
      // dependencies. The date is already text here, because the JSON case returned above.
      const auto& m = item.members();
      std::string deps;
      for (const Json& d : m[5].second.elements()) {
        // Keys and record names are passed through json_printable before they reach the table; the
        // JSON output above takes them as they are.
        deps += (deps.empty() ? "" : ",") + json_printable(d.string_value());
      }
      std::printf("%-24s %10lld  %-23s %s\n", json_printable(m[0].second.string_value()).c_str(),
                  static_cast<long long>(m[1].second.number_value()),
                  m[3].second.string_value().c_str(), deps.c_str());
    }
    return ExitOk;
  });
}

int cmd_info(Ctl& ctl, Args& args) {
  std::string cache, key;
  if (!args.positional(cache) || !args.positional(key) || !args.done()) {
    return args.usage_error();
  }
  return with_session(ctl, cache, [&](Ctl::Session& s) -> int {
    ClientItemInfo* info = CacheQueryKey(s.handle, key.data(), key_length(key));
    if (info == nullptr) return ctl.fail(ExitNotFound, "no item " + key + " in cache " + cache);
    Json j = info_json(ctl, info);
    CacheFreeToken(info);
    return ctl.result(j);
  });
}

int cmd_counters(Ctl& ctl, Args& args) {
  bool reset = args.flag("--reset");
  std::string cache;
  if (!args.positional(cache) || !args.done()) return args.usage_error();
  return with_session(ctl, cache, [&](Ctl::Session& s) -> int {
    // The second argument carries --reset to the daemon as 1 or 0. The returned block is owned
    // here and freed after its values have been copied into the JSON object.
    CacheStats* st = CacheGetStats(s.handle, reset ? 1 : 0);
    if (st == nullptr) return ctl.fail(ExitFailed, "the statistics exchange failed");
    Json j = Json::object();
    j.set("reads", Json::number(st->reads))
        .set("writes", Json::number(st->writes))
        .set("closes", Json::number(st->closes))
        .set("read_only_opens", Json::number(st->readOnlyOpens))
        .set("read_only_hits", Json::number(st->readOnlyHits))
        .set("write_opens", Json::number(st->writeOpens))
        .set("write_hits", Json::number(st->writeHits))
        .set("query_write_opens", Json::number(st->queryWriteOpens))
        .set("query_write_hits", Json::number(st->queryWriteHits))
        .set("session_inits", Json::number(st->sessionInits))
        .set("session_terms", Json::number(st->sessionTerms))
        .set("purges", Json::number(st->purges));
    CacheFreeStats(st);
    return ctl.result(j);
  });
}

int cmd_add_dep(Ctl& ctl, Args& args) {
  std::string cache, key, record;
  if (!args.positional(cache) || !args.positional(key) || !args.positional(record) ||
      !args.done()) {
    return args.usage_error();
  }
  return with_session(ctl, cache, [&](Ctl::Session& s) -> int {
    // One exchange is enough here: the result itself tells a cache without dependencies
    // (CacheNoHashing) from a missing item, unlike the removal in cmd_del_dep, which has to look
    // first.
    int r = CacheAddDependency(s.handle, key.data(), key_length(key), record.c_str());
    if (r == CacheNoHashing) {
      return ctl.fail(ExitRefused, "cache " + cache + " keeps no dependencies");
    }
    if (r != CacheFound) return ctl.fail(ExitNotFound, "no item " + key + " in cache " + cache);
    return ctl.result(
        Json::object().set("key", Json::text(key)).set("depends_on", Json::text(record)));
  });
}

int cmd_del_dep(Ctl& ctl, Args& args) {
  std::string cache, key, record;
  if (!args.positional(cache) || !args.positional(key) || !args.positional(record) ||
      !args.done()) {
    return args.usage_error();
  }
  return with_session(ctl, cache, [&](Ctl::Session& s) -> int {
    // A status of 1 stands for a cache that keeps dependencies. It is checked first so that the
    // user learns this reason and not that a single item lacks the record.
    if (CacheHandleStatus(s.handle) != 1) {
      return ctl.fail(ExitRefused, "cache " + cache + " keeps no dependencies");
    }
    // The daemon acknowledges the removal whether the dependency was there or not.
    ClientItemInfo* info = CacheQueryKey(s.handle, key.data(), key_length(key));
    if (info == nullptr) return ctl.fail(ExitNotFound, "no item " + key + " in cache " + cache);
    bool depends = false;
    for (int i = 0, n = CacheItemInfoDependencies(info); i < n && !depends; ++i) {
      int len = 0;
      const char* name = CacheItemInfoNextDependency(info, &len);
      if (name == nullptr) break;
      // Drops the extra byte counted in len, as info_json does; with it, the comparison with the
      // record typed by the user would not match. The loop stops at the first match.
      depends = record == std::string(name, len > 0 ? static_cast<size_t>(len - 1) : 0);
    }
    CacheFreeToken(info);
    if (!depends) {
      return ctl.fail(ExitNotFound, "item " + key + " does not depend on record " + record);
    }
    // The session is abandoned when this fails, so that with_session does not go on using a handle
    // whose exchange broke off.
    if (CacheDeleteDependency(s.handle, key.data(), key_length(key), record.c_str()) != 1) {
      Ctl::abandon_session(s, true);
      return ctl.fail(ExitFailed, "the exchange failed");
    }
    return ctl.result(
        Json::object().set("key", Json::text(key)).set("removed_dependency", Json::text(record)));
  });
}

// invalidate (purge 1) and dependents (purge 0).
static int dependent_keys(Ctl& ctl, Args& args, int purge) {
  // Both commands make the same call and differ in the purge argument and in the JSON label:
  // "purged" for 1, "dependents" for 0. Either way the affected keys are listed, and an empty list
  // is reported as not found.
  std::string cache, record;
  if (!args.positional(cache) || !args.positional(record) || !args.done()) {
    return args.usage_error();
  }
  return with_session(ctl, cache, [&](Ctl::Session& s) -> int {
    if (CacheHandleStatus(s.handle) != 1) {
      return ctl.fail(ExitRefused, "cache " + cache + " keeps no dependencies");
    }
    CacheTokenList* list = CacheInvalidateRecord(s.handle, record.c_str(), purge);
    Json keys = Json::array();
    CacheTokenListRewind(list);
    while (ClientToken* t = CacheTokenListNext(list)) {
      keys.push(Json::text(t->key != nullptr ? t->key : "", static_cast<size_t>(t->keyLength)));
    }
    CacheFreeTokenList(list);
    // A record exists only while items depend on it.
    if (keys.elements().empty()) {
      return ctl.fail(ExitNotFound, "no item of cache " + cache + " depends on record " + record);
    }
    if (ctl.options().json) {
      return ctl.result(Json::object()
                            .set("record", Json::text(record))
                            .set(purge ? "purged" : "dependents", keys));
    }
    return ctl.result(keys);
  });
}

int cmd_invalidate(Ctl& ctl, Args& args) { return dependent_keys(ctl, args, 1); }
int cmd_dependents(Ctl& ctl, Args& args) { return dependent_keys(ctl, args, 0); }

namespace {

// Picks word's number from names (1-based), or 0.
int choice(const std::string& word, std::initializer_list<const char*> names) {
  int i = 1;
  for (const char* n : names) {
    if (word == n) return i;
    ++i;
  }
  return 0;
}

}  // namespace

int cmd_sync(Ctl& ctl, Args& args) {
  // These defaults stand when an option is absent. The results of the option calls are not
  // checked, because a missing value is remembered in args and makes done() fail.
  std::string port_text = "7175", mode_text = "missing", content_text = "all", type_text = "hot";
  args.option("--site-port", port_text);
  args.option("--mode", mode_text);
  args.option("--content", content_text);
  args.option("--type", type_text);
  std::string cache, site;
  if (!args.positional(cache) || !args.positional(site) || !args.done()) {
    return args.usage_error();
  }
  long long port = 0;
  if (!parse_int(port_text, 1, 65535, &port)) return args.usage_error("bad --site-port");
  // The words are turned into numbers and checked before a session is bound, so a misspelt option
  // costs no connection. With the defaults, mode is 2, content 1 and type 4.
  int mode = choice(mode_text, {"all", "missing"});
  int content = choice(content_text, {"all", "data", "dependencies"});
  int type = choice(type_text, {"cold", "disk", "warm", "hot"});
  if (mode == 0) return args.usage_error("--mode is all or missing");
  if (content == 0) return args.usage_error("--content is all, data or dependencies");
  if (type == 0) return args.usage_error("--type is cold, disk, warm or hot");
  return with_session(ctl, cache, [&](Ctl::Session& s) -> int {
    // The exchange is made here rather than with CacheSynchronize, which does not
    // return the daemon's answer.
    RecordStream& rs = *s.handle->stream;
    rs.set_encode();
    int code = SessionCmd::ApiSynchronize, p = static_cast<int>(port);
    String site_name(site.c_str());
    // The fields go out in a fixed order: command, site name, port, mode, content, type.
    // Reordering them would make the daemon take one number for another. The && chain stops at the
    // first failure, so no reply is awaited for a request that was not sent completely.
    int reply = -1;
    bool ok = rs.put_get_int(code) && rs.put_get_String(site_name) && rs.put_get_int(p) &&
              rs.put_get_int(mode) && rs.put_get_int(content) && rs.put_get_int(type) &&
              rs.end_of_record(true) && receive_int_record(rs, reply);
    if (!ok) {
      // After a failed exchange the stream may stand in the middle of a record, so the session is
      // given up and not ended in the normal way.
      Ctl::abandon_session(s);
      return ctl.fail(ExitFailed, "the synchronize exchange failed");
    }
    switch (reply) {
      // Both 0 and 1 mean that the synchronization was started; 1 adds that the cache waits for
      // it, shown as "cache_waits". The result reports the start, not the completion.
      case 0:
      case 1:
        return ctl.result(Json::object()
                              .set("cache", Json::text(cache))
                              .set("site", Json::text(site))
                              .set("port", Json::number(port))
                              .set("started", Json::boolean(true))
                              .set("cache_waits", Json::boolean(reply == 1)));
      case 3: return ctl.fail(ExitNotFound, "unknown site: " + site);
      default: return ctl.fail(ExitRefused, "the cache manager refused the synchronization");
    }
  });
}

}  // namespace corvane
