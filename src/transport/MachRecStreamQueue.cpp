// The service pass of an outbound queue over one record stream.
#include "transport/MachRecStreamQueue.h"

int EndTransAction::execute() {
  RecordStream* s = stream();
  return s != nullptr && s->end_of_record(true) ? 1 : 0;
}

MachRecStreamQueue::MachRecStreamQueue(const char* service, int port, int type)
    : OutboundTransAction(service, port, type) {}

// Stopping happens here because end_ and the overrides of this class still exist; from the base
// destructor, virtual calls would no longer reach them.
MachRecStreamQueue::~MachRecStreamQueue() { stop_service(); }

void MachRecStreamQueue::service() {
  RecordStream* stream = nullptr;
  if (connect(stream) > 0) {
    TransList list;
    take_ready(list);
    stream->set_encode();
    before_send(*stream);
    send_list(list, *stream);
    connectionLock_.p_shared();
    after_send(*stream);
    connectionLock_.v();
  }
  // Reached after a failed connect too, when stream may still be null.
  end_service(stream);
}

void MachRecStreamQueue::after_send(RecordStream& stream) {
  if (connection_ == nullptr) return;
  stream.set_encode();
  end_.send(stream);
}

int MachRecStreamQueue::send_list(TransList& list, RecordStream& stream) {
  while (!list.empty()) {
    bool lost = false;
    while (!list.empty()) {
      QueuedTransAction* t = nullptr;
      int result = 0;
      connectionLock_.p_shared();
      if (connection_ != nullptr) {
        // A transaction leaves the list only once the connection is known to be there, so a null t
        // below means that nothing was taken.
        t = list.front();
        list.pop_front();
        queueLock_.p();
        inFlight_ = static_cast<int>(list.size()) + 1;  // the one being sent too
        queueLock_.v();
        result = t->send(stream);
        // Read under the lock but acted on after t is settled, since the connection may have gone
        // during the send.
        lost = connection_ == nullptr;
      } else {
        lost = true;
      }
      connectionLock_.v();
      if (t == nullptr) break;  // the connection is gone
      if (result <= 0) {
        // Back at the front, so a retried transaction keeps its place before the later ones.
        if (t->retry(0) > 0) list.push_front(t);
        else delete t;
        break;
      }
      delete t;
      if (lost) break;
    }
    if (!list.empty()) {
      give_back(list);
      break;
    }
    // An empty result ends the outer loop.
    take_ready(list);  // transactions queued while this pass was sending
  }
  queueLock_.p();
  inFlight_ = static_cast<int>(list.size());
  queueLock_.v();
  return static_cast<int>(list.size());
}
