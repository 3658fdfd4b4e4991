// MachRecStreamQueue: the record-stream layer of an outbound queue.
//
// It supplies the service thread's pass (connect, take the ready transactions, send
// them one after the other over the one record stream, end the conversation with
// the end transaction, disconnect) and the sending of a list. The end transaction is
// a record holding the single int 0, which ends the peer's connection-level reader.
//
// Thread safety: service and send_list run on the service thread only; everything
// else is as in OutboundTransAction.
#pragma once

#include "transport/OutboundTransAction.h"

namespace corvane {

// The transaction that ends a conversation: its code 0 is the whole record.
class EndTransAction : public QueuedTransAction {
 public:
  EndTransAction() : QueuedTransAction(0) {}
  // Ends the output record with send-now: 1 when it was written, else 0.
  int execute() override;
};

class MachRecStreamQueue : public OutboundTransAction {
 public:
  MachRecStreamQueue(const char* service, int port, int type);
  ~MachRecStreamQueue() override;

  void service() override;
  int send_list(TransList& list, RecordStream& stream) override;
  // While a connection is stored: switches the stream to encoding and sends the end
  // transaction. Called with connectionLock_ held shared.
  void after_send(RecordStream& stream) REQUIRES_SHARED(connectionLock_) override;

 protected:
  EndTransAction end_;
};

}  // namespace corvane
