// The outbound record-stream queue on its own: what a conversation looks like on the
// wire, retry decisions, cancelling.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "support/Eventually.h"
#include "support/Harness.h"
#include "transport/MachRecStreamQueue.h"
#include "transport/NetStream.h"
#include "transport/RecordStream.h"
#include "util/Domain.h"

using namespace corvane;

namespace {

// Writes one int after the code and ends the record; counts its retries.
class Note : public QueuedTransAction {
 public:
  Note(int code, int value, std::atomic<int>* retries = nullptr, int keep = 1 << 30)
      : QueuedTransAction(code), value_(value), retries_(retries), keep_(keep) {}
  int execute() override {
    return stream()->put_get_int(value_) && stream()->end_of_record(true) ? 1 : 0;
  }
  int retry(int) override {
    int n = retries_ ? ++*retries_ : 0;
    return n <= keep_ ? 1 : 0;
  }

 private:
  int value_;
  std::atomic<int>* retries_;
  int keep_;
};

// Listens on a port the system chose, accepts one connection and keeps every byte
// until the other side closes.
class Recorder {
 public:
  Recorder() {
    socket_.reset(InetStream::create(1, 0));
    EXPECT_EQ(0, socket_->listen_on(0, nullptr, 4));
    port_ = socket_->local_port();
    thread_ = std::thread([this] {
      std::unique_ptr<InetStream> conn(socket_->accept_stream());
      char buf[4096];
      int n;
      while (conn && (n = conn->read(buf, sizeof buf)) > 0)
        bytes_.append(buf, static_cast<size_t>(n));
    });
  }
  std::string wait_bytes() {
    thread_.join();
    return bytes_;
  }
  int port() const { return port_; }

 private:
  int port_ = -1;
  std::unique_ptr<InetStream> socket_;
  std::thread thread_;
  std::string bytes_;
};

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

HostRecord* loopback() { return lookup_host("127.0.0.1"); }

TEST(OutboundQueue, SendsEveryTransactionThenTheEndRecord) {
  Recorder peer;
  MachRecStreamQueue queue("zilk_corvaned", peer.port(), 1);
  queue.enqueue(new Note(7, 70), loopback());
  queue.enqueue(new Note(8, 80), loopback());
  std::string bytes = peer.wait_bytes();
  std::string note7 = be32(0x80000008u) + be32(7) + be32(70);
  std::string note8 = be32(0x80000008u) + be32(8) + be32(80);
  std::string end = be32(0x80000004u) + be32(0);
  // Both notes in one conversation, or one conversation each; each ends with the 0.
  EXPECT_TRUE(bytes == note7 + note8 + end || bytes == note7 + end) << bytes.size();
  EXPECT_TRUE(eventually([&] { return !queue.busy(); }, "the queue has gone idle"));
  int total = 0, pending = 0;
  queue.counts(total, pending);
  EXPECT_EQ(2, total);
}

TEST(OutboundQueue, GivesUpWhenNoTransactionWantsToWait) {
  OutboundTransAction::set_default_delays(5, 10);
  std::atomic<int> retries{0};
  {
    ReservedPort nobody;  // connections to it are refused
    ASSERT_GT(nobody.port(), 0);
    MachRecStreamQueue queue("zilk_corvaned", nobody.port(), 1);
    queue.enqueue(new Note(7, 1, &retries, 2), loopback());
    EXPECT_TRUE(eventually([&] { return !queue.busy(); }, "the queue has given up"));
  }
  EXPECT_EQ(3, retries.load());  // kept twice, dropped at the third failure
  OutboundTransAction::set_default_delays(1000, 60000);
}

TEST(OutboundQueue, CancelWhileQueuedDoesNotBlock) {
  OutboundTransAction::set_default_delays(60000, 60000);
  ReservedPort nobody;  // connections to it are refused
  ASSERT_GT(nobody.port(), 0);
  auto* queue = new MachRecStreamQueue("zilk_corvaned", nobody.port(), 1);
  auto* keep = new Note(7, 1);
  auto* cancelled = new Note(8, 2);
  queue->enqueue(keep, loopback());
  queue->enqueue(cancelled, loopback());
  cancelled->cancel_and_wait();  // removed from the queue and deleted at once
  int total = 0, pending = 0;
  queue->counts(total, pending);
  EXPECT_EQ(1, pending);
  delete queue;  // flushes and stops the sleeping service thread
  OutboundTransAction::set_default_delays(1000, 60000);
}

}  // namespace
