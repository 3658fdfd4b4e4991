// CommandTable: the registry of command handlers of one protocol level, indexed by
// command code. The daemon holds one for connection-level commands; every cache holds
// one for its session commands.
//
// Filled before any connection is served and only read afterwards, so lookups take no
// lock; add() is not safe against concurrent readers.
#pragma once

#include "util/String.h"

namespace corvane {

class RecordStream;
class HostRecord;

// A command handler: reads its request from the stream, acts, replies. The host is the
// peer's host record, the context whatever the caller passes (the session in a cache
// session, null at connection level). Result: 0 ends the connection, -1 is a normal
// end, any other value goes on reading commands.
using CommandHandler = int (*)(RecordStream& stream, HostRecord* host, void* context);

class CommandTable {
 public:
  // A table of `size` empty entries (codes 0 to size - 1).
  explicit CommandTable(int size);
  ~CommandTable();
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // Stores name and handler in entry `code`. Returns false (and stores nothing) when
  // the code is outside 0..size - 1.
  bool add(int code, const char* name, CommandHandler handler);
  // True for code 0, and for a code in 1..size - 1 whose entry has a handler.
  bool has(int code) const;
  // Calls the entry's handler and returns its result; 0 (end the connection) when the
  // code has no handler.
  int call(int code, RecordStream& stream, HostRecord* host, void* context) const;
  // The name stored for the code; the empty String for a code without an entry.
  const String& name(int code) const;
  int size() const { return size_; }

 private:
  struct Entry {
    String name;
    CommandHandler handler = nullptr;
  };
  int size_;        // constant after construction
  Entry* entries_;  // owned; size_ entries
};

}  // namespace corvane
