// The service pass of an outbound queue over one record stream.
#include "transport/MachRecStreamQueue.h"

namespace corvane {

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
    SharedLock hold(connectionLock_);
    after_send(*stream);
  }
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
      {
        SharedLock hold(connectionLock_);
        if (connection_ != nullptr) {
          t = list.front();
          list.pop_front();
          {
            ExclusiveLock queue(queueLock_);
            inFlight_ = static_cast<int>(list.size()) + 1;  // the one being sent too
          }
          result = t->send(stream);
          lost = connection_ == nullptr;
        } else {
          lost = true;
        }
      }
      if (t == nullptr) break;  // the connection is gone
      if (result <= 0) {
        if (t->retry(0) > 0)
          list.push_front(t);
        else
          delete t;
        break;
      }
      delete t;
      if (lost) break;
    }
    if (!list.empty()) {
      give_back(list);
      break;
    }
    take_ready(list);  // transactions queued while this pass was sending
  }
  ExclusiveLock hold(queueLock_);
  inFlight_ = static_cast<int>(list.size());
  return static_cast<int>(list.size());
}

}  // namespace corvane
