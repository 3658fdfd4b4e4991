// TransAction: the root of everything that runs as one transaction — the reader of
// one connection (StreamTransAction) and every command object.
//
// run() records the start time, calls before(), execute(), records the end time and
// calls after(), and returns execute()'s result. Times come from the timer clock
// (threads/Timer.h) in seconds and microseconds; only differences are used.
//
// StreamTransAction reads connection-level commands from one connection: one command
// code per record, looked up in the daemon's CommandTable and handed to its handler,
// until a handler or the client ends the conversation. A handler's result steers the
// reader: 0 ends the connection, -1 ends it as a normal finish, any other value reads
// the next command. It owns the peer, and so the connection: deleting the reader
// closes it.
//
// Thread safety: a transaction object is used by the one thread that runs it.
#pragma once

#include "threads/Timer.h"
#include "transport/RecordStream.h"

namespace corvane {

class CommandTable;
class Daemon;
class HostRecord;
class Peer;

class TransAction {
 public:
  TransAction() = default;
  TransAction(const TransAction&) = delete;
  TransAction& operator=(const TransAction&) = delete;

  // Slot order: destructor, execute, before, after.
  virtual ~TransAction();
  virtual int execute() = 0;
  virtual void before();
  virtual void after();

  int run();

  const TimeOfDay& start_time() const { return start_; }
  const TimeOfDay& end_time() const { return end_; }

 protected:
  TimeOfDay start_{};
  TimeOfDay end_{};
};

class StreamTransAction : public TransAction {
 public:
  // Builds the record stream over the peer's stream with the daemon's connection
  // time-out, which also becomes the stream's send time-out (when not 0). Takes
  // ownership of peer.
  StreamTransAction(Peer* peer, CommandTable* table, Daemon* daemon);
  ~StreamTransAction() override;  // deletes the peer, closing the connection

  // Identifies the peer (none: returns 0 at once, nothing read), then dispatches
  // commands until one returns 0 (result 0) or -1 (result 1).
  int execute() override;
  void before() override;
  // Tells the daemon that the session is done.
  void after() override;
  // Reads one command code and runs its handler; always finishes the record.
  // 0 ends the connection, -1 is the client's normal end, other values go on.
  virtual int dispatch_next(HostRecord* host);

  RecordStream& stream() { return stream_; }
  Peer* peer() const { return peer_; }
  Daemon* daemon() const { return daemon_; }

  // The body of a session thread: runs the reader (a StreamTransAction*) and
  // deletes it.
  static void session_thread(void* reader);

 private:
  CommandTable* table_;
  RecordStream stream_;
  Peer* peer_;  // owned
  Daemon* daemon_;
};

// One command per run, for the datagram service (which the daemon never starts).
class DatagramTransAction : public StreamTransAction {
 public:
  using StreamTransAction::StreamTransAction;
  int execute() override;
};

}  // namespace corvane
