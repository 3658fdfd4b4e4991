// RecordStream: XDR items in record-marked records over one endpoint.
//
// Every message is one record: one or more fragments, each a 4-byte big-endian
// header (bit 31 set on the last fragment, bits 0-30 the fragment's length) and
// its bytes. The send and receive buffers hold 32768 bytes each (a fragment
// carries at most 32764 bytes); a record that fits is written with one write().
//
// Discipline: a sender calls set_encode(), puts the items of one message and calls
// end_of_record(true); a receiver calls set_decode(), gets what it needs and calls
// skip_record(), so unread items never leak into the next message.
//
// Read time-out: each wait for input lasts at most the time-out (0: for ever). A
// wait that runs out closes the endpoint and fails with errno ETIMEDOUT; the item
// being read fails. End of file counts as a failure too. With the record deadline on
// (set_record_deadline, the daemon's sessions), the time-out bounds the reading of a
// whole input record instead: it starts at the first wait for the record's bytes and
// ends when skip_record() finishes the record, so a peer that sends a record a byte
// at a time is cut once the record is not complete within the time-out.
//
// Hostile input: the decoders never allocate more than a small bounded amount
// beyond the bytes the peer actually sent: buffers for strings, opaques and lists
// grow as the bytes arrive, so a huge claimed length costs nothing until the bytes
// are there, and fails (at the time-out or end of file) when they never come.
//
// Ownership: the endpoint is not owned (its creator deletes it after the stream).
// Failures: every primitive returns true on success, false on failure (errno says
// why for endpoint failures). Not thread-safe: one thread uses a stream at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "transport/NetStream.h"
#include "util/ByteString.h"
#include "util/String.h"

namespace corvane {

class RecordStream {
 public:
  static constexpr int kBufferSize = 32768;
  static constexpr int kMaxFragment = kBufferSize - 4;

  // Builds the stream over endpoint with 32768-byte buffers, positioned at the start
  // of the first input record. If the buffers cannot be allocated,
  // "xdrrec_create: out of memory\n" goes to standard error and every item fails.
  RecordStream(Socket* endpoint, int timeout_seconds);
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Destroys the buffers; does not close or delete the endpoint.
  virtual ~RecordStream();
  // Called when a read waited longer than the time-out: closes the endpoint and
  // sets errno ETIMEDOUT.
  virtual void timed_out();
  // The endpoint's read, write, recvfrom, send and sendto (flags 0).
  virtual int read(void* buffer, int size);
  virtual int recvfrom(void* buffer, int size);
  virtual int write(const void* buffer, int length);
  virtual int send(const void* buffer, int length);
  virtual int sendto(const void* buffer, int length);

  void set_encode();
  void set_decode();
  bool is_encode() const;
  bool is_decode() const;

  // One item each, encoded or decoded according to the direction.
  bool put_get_int(int& value);
  bool put_get_long(int& value);  // the XDR long: 4 bytes on the wire
  // n bytes (n known to both sides, not sent) and padding to a multiple of 4.
  bool put_get_opaque(void* bytes, int n);
  // Counted string: int L (0 for null or empty), then when L > 0 the XDR string
  // (L again, the characters, padding). Decoding stores a new NUL-terminated buffer
  // of L + 1 bytes (new[]; the caller delete[]s it), or null when L is 0; whatever
  // value was there before is not freed. A second length different from L, or a
  // negative L, fails.
  bool put_get_string(char*& value);
  // The same counted string into or from a String; L 0 gives the empty String.
  bool put_get_String(String& value);

  // Ends the record being written; with send_now true the buffered bytes are
  // written at once as the last fragment. False when the write fails.
  bool end_of_record(bool send_now);
  // Discards the rest of the current input record and moves to the next one.
  bool skip_record();

  // Decodes opaque[n] (padding included) into value, which ends up n bytes long;
  // the buffer grows as the bytes arrive. Encodes value's bytes when encoding
  // (n must equal value.length()). The counted ByteString and ByteStringList
  // codecs, with their length limits, are in protocol/Wire.h.
  bool put_get_bytes(ByteString& value, int n);

  Socket* endpoint() const { return endpoint_; }
  // Read time-out in milliseconds, 0 for none.
  int timeout_ms() const { return timeout_ms_; }
  void set_timeout_ms(int ms) { timeout_ms_ = ms < 0 ? 0 : ms; }
  // With on, the time-out is a deadline for each whole input record (see the top of
  // this file); off (the default) it bounds each wait.
  void set_record_deadline(bool on) {
    record_deadline_ = on;
    deadline_ms_ = 0;
  }
  // A reader that consumes a long record in bounded pieces calls this after each
  // piece: the rest of the record gets a fresh time-out.
  void restart_record_deadline() { deadline_ms_ = 0; }

 private:
  struct XdrState;
  static int read_part(void* handle, void* buffer, int size);
  static int write_part(void* handle, void* buffer, int length);
  bool get_raw(void* buffer, unsigned length);
  bool get_counted(int length, ByteString& into);
  bool put_counted(const char* text, int length);
  int read_wait_ms();
  bool set_receive_timeout(int fd, int wait_ms);
  static int wait_readable(int fd, int wait_ms);

  std::unique_ptr<XdrState> state_;  // XDR handle and record-marking buffers
  Socket* endpoint_;                 // not owned
  int timer_armed_ = 0;              // 1 while a read waits under the time-out
  int timeout_ms_;
  bool record_deadline_ = false;
  int64_t deadline_ms_ = 0;  // the current record's deadline (monotonic ms); 0: not begun
  // The receive time-out last set on receive_timeout_fd_ (0: none), or one of:
  static constexpr int kTimeoutUnknown = -2;  // not set by this stream yet
  static constexpr int kNotASocket = -1;      // takes none: the reads poll first
  int receive_timeout_fd_ = -1;
  int receive_timeout_ms_ = kTimeoutUnknown;
};

}  // namespace corvane
